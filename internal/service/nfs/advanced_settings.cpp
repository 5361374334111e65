/*
 * Reads and replaces the stored NFS clients and per-drive rules, and turns them into export
 * configurations for the daemon. A save is validated and flattened into table rows, then applied
 * under the exports lock in one transaction that locks the drives, refuses encrypted or absent
 * ones, rewrites both tables and sends the configuration last. If the transaction fails after
 * something was sent, the exports are rebuilt from the stored rows. Events are queued only after
 * the transaction, from the difference between old and new clients and the drives newly isolated.
 * Reading joins the stored rows with drive facts supplied by a replaceable callback.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "internal/model/setting.h"
#include "internal/service/nfs/service.h"
#include "vask/errors/error.h"

namespace sundrel::service::nfs {

namespace errors = vask::errors;
namespace db = vask::database;

namespace {

// "$1, $2, ..." for n values.
std::string Placeholders(std::size_t n) {
  std::string out;
  // The cast lets ids be bound as text: n = 2 gives "$1::uuid, $2::uuid". For n = 0 the result is
  // empty and "IN ()" is not valid SQL, so callers check for an empty list first.
  for (std::size_t i = 1; i <= n; ++i) out += fmt::format("{}${}::uuid", i == 1 ? "" : ", ", i);
  return out;
}

// Pairs with Placeholders: the value at position i binds to $i+1, so both must be given the same
// list.
std::vector<db::Value> IdValues(const std::vector<model::Uuid>& ids) {
  std::vector<db::Value> out;
  for (const auto& id : ids) out.emplace_back(id.String());
  return out;
}

// What the caller may hand in: checked before anything is read or written,
// so no name that is not a host or an address reaches an exports line.
void Validate(const model::NFSSettings& settings) {
  // Keyed by client and drive together: one drive may go to two clients, and one client may appear
  // in two connections, as long as no pair repeats.
  std::set<std::pair<std::string, model::Uuid>> seen;
  for (const auto& c : settings.connections) {
    // Checked once per connection, so a client without drives is tested too.
    if (!IsExportableClient(c.client)) {
      throw errors::Invalid(fmt::format("invalid nfs client {:?}: not an IP address or host name", c.client));
    }
    for (const auto& d : c.shared_drives) {
      if (d.id.IsNil()) throw errors::Invalid(fmt::format("invalid shared drive id for nfs client {}", c.client));
      if (d.permission != model::kNFSPermissionReadOnly && d.permission != model::kNFSPermissionReadWrite) {
        throw errors::Invalid(fmt::format("invalid nfs permission {:?} (\"ro\" or \"rw\")", d.permission));
      }
      if (!seen.emplace(c.client, d.id).second) {
        throw errors::Invalid(
            fmt::format("shared drive {} given twice for nfs client {}", d.id.String(), c.client));
      }
    }
  }
}

// Returns the distinct ids, in id order, of the drives that are encrypted or being encrypted. The
// executor has to be the transaction that does the save, since the row locks last only as long as
// the transaction that took them.
std::vector<model::Uuid> EncryptedDriveIDsInConnections(db::Executor& ex,
                                                        const std::vector<model::NFSConnection>& connections) {
  std::set<model::Uuid> distinct;
  for (const auto& c : connections) {
    for (const auto& d : c.shared_drives) distinct.insert(d.id);
  }
  // Without drives there is nothing to lock, and the query would have an empty IN list.
  if (distinct.empty()) return {};
  std::vector<model::Uuid> ids(distinct.begin(), distinct.end());
  std::set<model::Uuid> found;
  try {
    try {
      // Every row of the drives is locked until the save ends, whatever its
      // status (a row is locked only when it matches the query): an
      // encryption that changes one waits for the save, and one that
      // changed it first is waited for and seen here.
      for (const db::Row& row :
           ex.Query(fmt::format("SELECT shared_drive_id, status FROM shared_drive_encryptions "
                                "WHERE shared_drive_id IN ({}) ORDER BY shared_drive_id FOR SHARE",
                                Placeholders(ids.size())),
                    IdValues(ids))) {
        // A NULL status reads as "", which counts as not encrypted.
        const auto status = row.Get<std::optional<std::string>>(1).value_or("");
        if (status == "encrypted" || status == "encrypting") found.insert(row.Get<model::Uuid>(0));
      }
    } catch (const std::exception& e) {
      throw errors::Wrapf(e, "query encrypted drives");
    }
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "check encrypted drives in NFS connections");
  }
  return {found.begin(), found.end()};
}

// The settings flattened to the two tables. A client without drives is listed in clients but has
// no rule, which keeps it stored.
struct Rows {
  std::vector<std::string> clients;  // in order of first appearance
  std::vector<model::NFSSharedDriveRule> rules;
};

// Merges repeated clients but keeps every drive. Connections a:{d1,d2}, b:{}, a:{d3} give clients
// [a, b] and the rules (d1,a), (d2,a), (d3,a). Relies on Validate having refused repeated pairs.
Rows ConvertToNFSClientsAndRules(const std::vector<model::NFSConnection>& connections) {
  Rows out;
  std::set<std::string> seen;
  for (const auto& c : connections) {
    if (seen.insert(c.client).second) out.clients.push_back(c.client);
    for (const auto& d : c.shared_drives) {
      model::NFSSharedDriveRule r;
      r.shared_drive_id = d.id;
      r.client = c.client;
      try {
        // async belongs to the connection and is copied into each of its rules; permission and
        // no_root_squash are set per drive.
        r.options = model::NFSRuleOptions{.permission = d.permission, .async = c.async, .no_root_squash = d.no_root_squash}
                        .ToJsonb();
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "convert to nfs rules");
      }
      out.rules.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

// Collects rules plus clients without rules, adds drive facts where they can be had, and groups
// the result into connections. A database failure is thrown, while a failure to get drive facts is
// only logged.
model::NFSSettings NFSService::GetAdvancedSettings() {
  model::NFSSharedDriveRules rules;
  try {
    db_->Transaction([&](db::Executor& tx) {
      try {
        rules = model::FindNFSSharedDriveRules(tx);
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "get nfs rules");
      }
      try {
        // Clients stored without drives have no rule row, so the first read misses them. Each
        // becomes a rule with only its client filled in, and so still reaches ToNFSConnections.
        for (const db::Row& row : tx.Query(
                 "SELECT name, error_codes FROM nfs_clients "
                 "WHERE name NOT IN (SELECT client FROM nfs_shared_drive_rules) ORDER BY name")) {
          model::NFSSharedDriveRule r;
          r.client = row.Get<std::string>(0);
          r.nfs_client = model::NFSClient{r.client, model::SliceString::Scan(row.Get<std::string>(1)).items};
          rules.push_back(std::move(r));
        }
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "get nfs extra clients");
      }
    });
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "get nfs settings");
  }
  std::map<model::Uuid, model::NFSDriveFacts> drives;
  GetSharedDrivesFunc getter;
  {
    // Only the copy is made under the mutex; the callback runs after it is released, so a slow one
    // does not block whoever needs the mutex.
    std::lock_guard lock(getter_mu_);
    getter = get_shared_drives_;
  }
  if (getter) {
    try {
      for (const auto& d : getter()) {
        drives[d.basic.id] = model::NFSDriveFacts{
            d.name, d.status,
            std::string(model::EncryptionStatusText(d.encryption_status.value_or(model::EncryptionStatus::kUnencrypted)))};
      }
    } catch (const std::exception& e) {
      logger_.Errorf("get shared drives: {}", e.what());
      // The settings are still returned, but with no drive facts at all instead of a partial set.
      drives.clear();
    }
  }
  model::NFSSettings out;
  try {
    out.connections = model::ToNFSConnections(rules, drives);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "convert to nfs connections");
  }
  return out;
}

// Replaces the whole configuration: clients and rules absent from the settings are deleted. Throws
// if anything is refused or fails before the commit; otherwise returns the drives whose isolation
// flag this save turned on.
IsolationChange NFSService::UpdateAdvancedSettings(const model::NosUser& user, const model::NFSSettings& settings) {
  Validate(settings);
  std::map<model::Uuid, bool> squash;
  for (const auto& c : settings.connections) {
    // One entry per drive, true if at least one client asks for no_root_squash: false for client a
    // and true for client b gives true. The map's id order also sets the order in which the rows
    // are locked below.
    for (const auto& d : c.shared_drives) squash[d.id] = squash[d.id] || d.no_root_squash;
  }
  Rows rows = ConvertToNFSClientsAndRules(settings.connections);

  std::vector<model::Uuid> newly_isolated;
  std::vector<std::string> old_clients;
  // Under the rebuilds' lock: the configuration sent here and the rows it is
  // built from are not overtaken by a rebuild of older rows.
  exports_->Locked([&] {
    // Lives outside the transaction so that the catch block can still tell whether the daemon was
    // reached before the rollback.
    bool sent = false;
    try {
      db_->Transaction([&](db::Executor& tx) {
        // Filled by the transaction body and read after it, so each run of the body starts from
        // empty lists.
        newly_isolated.clear();
        old_clients.clear();
        std::map<model::Uuid, bool> isolated_now;
        std::vector<model::Uuid> missing;
        try {
          // In id order, so that two saves lock the drives alike.
          for (const auto& [id, _] : squash) {
            auto row = tx.QueryRow(
                "SELECT nfs_isolated FROM shared_drives WHERE id = $1::uuid AND type = 'shared' FOR UPDATE",
                {id.String()});
            if (!row) missing.push_back(id);
            // An absent drive is noted as not isolated; that value goes unused, since the save is
            // refused before the flags are updated.
            isolated_now[id] = row && row->Get<bool>(0);
          }
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "query current NFS isolation state");
        }
        // Checked here, with the drives' rows locked: a drive whose
        // encryption began after an earlier check would otherwise be
        // exported all the same.
        if (!EncryptedDriveIDsInConnections(tx, settings.connections).empty()) {
          throw errors::Invalid(std::string(kErrDriveIsEncrypted), std::string(kErrDriveIsEncrypted));
        }
        // A rule for a drive that is not there would be stored and never
        // exported; the whole save is refused instead.
        if (!missing.empty()) {
          throw errors::Invalid(fmt::format("shared drive {} not found", missing.front().String()));
        }
        for (const auto& [id, on] : squash) {
          // Only a change from false to true is written and reported. Dropping no_root_squash
          // later does not clear the flag here.
          if (!on || isolated_now[id]) continue;
          try {
            tx.Exec("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1::uuid", {id.String()});
          } catch (const std::exception& e) {
            throw errors::Wrapf(e, "update nfs_isolated for drive {}", id.String());
          }
          newly_isolated.push_back(id);
        }
        try {
          // The deleted names are the previous client list, needed after the commit to work out
          // which clients were added or removed.
          for (const db::Row& row : tx.Query("DELETE FROM nfs_clients RETURNING name")) {
            old_clients.push_back(row.Get<std::string>(0));
          }
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "delete nfs clients");
        }
        try {
          tx.Exec("DELETE FROM nfs_shared_drive_rules");
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "delete nfs shared drive rules");
        }
        try {
          for (const auto& name : rows.clients) {
            // Error codes start empty, so codes recorded for a client before this save do not
            // survive it.
            tx.Exec("INSERT INTO nfs_clients (name, error_codes) VALUES ($1, '')", {name});
          }
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "create nfs clients");
        }
        try {
          for (const auto& r : rows.rules) {
            tx.Exec("INSERT INTO nfs_shared_drive_rules (shared_drive_id, client, options) VALUES ($1::uuid, $2, $3::jsonb)",
                    {r.shared_drive_id.String(), r.client, r.options});
          }
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "create nfs shared drive rules");
        }
        // The rebuild's reading: a drive that is not active is not exported.
        std::vector<RuleWithDrive> stored;
        try {
          // Read through the same transaction, so it sees the rows just inserted though they are
          // not committed yet.
          stored = ReadActiveRules(tx);
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "find nfs rules");
        }
        std::vector<client::NFSExportConfig> configs;
        try {
          configs = ConvertToNFSExportConfigs(stored, exports_->squash_ids(), exports_->service_paths(), logger_);
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "convert to nfs export configs");
        }
        try {
          // Last step of the body: an earlier database error leaves the exports untouched, and an
          // error here rolls the rows back. The commit can still fail afterwards, which is why
          // sent is needed.
          exports_->HandleConfigReplaceAll(tx, configs, &sent);
        } catch (const std::exception& e) {
          throw errors::Wrapf(e, "replace all nfs export configs");
        }
      });
    } catch (const std::exception& e) {
      logger_.Errorf("failed to update nfs connections: {}", e.what());
      if (sent) {
        // The daemon holds exports of rows that were rolled back: send the
        // stored ones again.
        try {
          // Runs after the rollback, so it reads the rows from before this save. The lock is
          // already held here, hence the Locked variant.
          exports_->RebuildLocked();
        } catch (const std::exception& again) {
          logger_.Errorf("failed to restore nfs exports after a failed save: {}", again.what());
        }
      }
      // Passes on the save's own error, even if restoring the exports failed as well.
      throw;
    }
  });

  // Old clients {a, b} and new clients {b, c} give added [c] and removed [a]; b causes no event.
  const std::set<std::string> old_set(old_clients.begin(), old_clients.end());
  const std::set<std::string> new_set(rows.clients.begin(), rows.clients.end());
  std::vector<std::string> added, removed;
  for (const auto& n : rows.clients) {
    if (!old_set.contains(n)) added.push_back(n);
  }
  for (const auto& n : old_clients) {
    if (!new_set.contains(n)) removed.push_back(n);
  }
  // The job gets its own copies of the list and the user, because it may run after this function
  // has returned.
  if (!added.empty()) Background([this, added, user] { WriteSysEvents(kEventConnectionsAdded, added, user); });
  if (!removed.empty()) Background([this, removed, user] { WriteSysEvents(kEventConnectionRemoved, removed, user); });
  if (!newly_isolated.empty()) {
    std::map<model::Uuid, std::string> names;
    // The save is already committed, so a failed lookup must not make it look failed: the events
    // go out with empty names instead.
    try {
      for (const db::Row& row :
           db_->Query(fmt::format("SELECT id, name FROM shared_drives WHERE id IN ({})", Placeholders(newly_isolated.size())),
                      IdValues(newly_isolated))) {
        names[row.Get<model::Uuid>(0)] = row.Get<std::string>(1);
      }
    } catch (const std::exception& e) {
      logger_.Warnf("failed to fetch names for newly isolated drives: {}", e.what());
    }
    for (const auto& id : newly_isolated) {
      std::string name;
      if (auto it = names.find(id); it != names.end()) {
        name = it->second;
      } else {
        logger_.Warnf("newly isolated drive {} not found, reporting event with empty name", id.String());
      }
      Background([this, name, user] { ReportNFSSquashChangedEvent(name, user); });
    }
  }
  return IsolationChange{std::move(newly_isolated)};
}

}  // namespace sundrel::service::nfs
