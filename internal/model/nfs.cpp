#include "internal/model/nfs.h"

#include <algorithm>

#include "internal/model/setting.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;

std::string NFSRuleOptions::ToJsonb() const { return vask::meta::Marshal(*this); }

std::vector<NFSConnection> ToNFSConnections(const NFSSharedDriveRules& rules,
                                            const std::map<Uuid, NFSDriveFacts>& drives) {
  std::vector<NFSConnection> out;
  std::map<std::string, std::size_t> index;
  for (const auto& rule : rules) {
    auto [it, added] = index.try_emplace(rule.client, out.size());
    if (added) {
      NFSConnection c;
      c.client = rule.client;
      if (rule.nfs_client) c.error_codes = rule.nfs_client->error_codes;
      out.push_back(std::move(c));
    }
    if (rule.shared_drive_id.IsNil()) continue;
    NFSRuleOptions opts;
    try {
      vask::meta::Unmarshal(rule.options, opts);
    } catch (const std::exception& e) {
      throw vask::errors::Error(vask::errors::Kind::kInvalid,
                                fmt::format("decode nfs rule options (client {})", rule.client), e);
    }
    NFSConnection& c = out[it->second];
    c.async = opts.async;
    NFSSharedDrive d;
    d.id = rule.shared_drive_id;
    d.permission = opts.permission;
    d.no_root_squash = opts.no_root_squash;
    if (auto f = drives.find(rule.shared_drive_id); f != drives.end()) {
      d.name = f->second.name;
      d.status = f->second.status;
      d.encryption_status = f->second.encryption_status;
    }
    c.shared_drives.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const NFSConnection& a, const NFSConnection& b) { return a.client < b.client; });
  return out;
}

void SaveNFSClient(db::Executor& ex, const NFSClient& c) {
  ex.Exec(
      "INSERT INTO nfs_clients (name, error_codes) VALUES ($1, $2) "
      "ON CONFLICT (name) DO UPDATE SET error_codes = EXCLUDED.error_codes",
      {c.name, SliceString{c.error_codes}.Value()});
}

void SaveNFSSharedDriveRule(db::Executor& ex, NFSSharedDriveRule& r) {
  // Options must be JSON of the rule options before they are stored.
  NFSRuleOptions check;
  vask::meta::Unmarshal(r.options, check);
  auto row = ex.QueryRow(
      "INSERT INTO nfs_shared_drive_rules (shared_drive_id, client, options) VALUES ($1, $2, $3::jsonb) "
      "ON CONFLICT (shared_drive_id, client) DO UPDATE SET options = EXCLUDED.options, updated_at = now() "
      "RETURNING created_at, updated_at",
      {r.shared_drive_id.String(), r.client, r.options});
  r.created_at = row->Get<Time>(0);
  r.updated_at = row->Get<Time>(1);
}

std::int64_t DeleteNFSSharedDriveRule(db::Executor& ex, const Uuid& drive_id, const std::string& client) {
  return ex.Exec("DELETE FROM nfs_shared_drive_rules WHERE shared_drive_id = $1 AND client = $2",
                 {drive_id.String(), client});
}

NFSSharedDriveRules FindNFSSharedDriveRules(db::Executor& ex) {
  NFSSharedDriveRules out;
  for (const db::Row& row :
       ex.Query("SELECT r.shared_drive_id, r.client, r.options::text, r.created_at, r.updated_at, c.name, c.error_codes "
                "FROM nfs_shared_drive_rules r LEFT JOIN nfs_clients c ON c.name = r.client "
                "ORDER BY r.shared_drive_id, r.client")) {
    NFSSharedDriveRule r;
    r.shared_drive_id = row.Get<Uuid>(0);
    r.client = row.Get<std::string>(1);
    r.options = row.Get<std::string>(2);
    r.created_at = row.Get<Time>(3);
    r.updated_at = row.Get<Time>(4);
    if (!row.IsNull(5)) r.nfs_client = NFSClient{row.Get<std::string>(5), SliceString::Scan(row.Get<std::optional<std::string>>(6).value_or("")).items};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sundrel::model
