/*
 * Builds the periodic usage report from the database and sends it through the Manager, followed by
 * a features trace and, when there are any, the operation counts. Everything read from the
 * database is collected before the first send, so a failing query ends the run with nothing sent.
 * Collect also notes how far it read into the stored drive failures and connections. Run deletes
 * up to those marks only once the report was accepted, so records of a refused report stay for a
 * later run.
 */
#include "internal/analytics/report.h"

#include <chrono>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/analytics/connections.h"
#include "internal/analytics/manager.h"
#include "internal/analytics/operations.h"
#include "internal/model/basic.h"
#include "internal/model/policy.h"
#include "internal/model/setting.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/meta/meta.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::analytics {

namespace db = vask::database;

namespace {

// The query must yield a row with the number in its first column; count(*) does so even over an
// empty table.
std::int64_t Count(db::Executor& ex, std::string_view sql, const std::vector<db::Value>& args = {}) {
  return ex.MustQueryRow(sql, args).Get<std::int64_t>(0);
}

// A missing key or a value that is not an integer, such as "5" or 2.5, counts as 0.
std::int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The latest stored file-type count (none yet: zeros).
model::FileTypesReport LatestFileTypes(db::Executor& ex) {
  model::FileTypesReport out;
  auto row = ex.QueryRow(
      "SELECT coalesce(record::text, '{}'), extract(epoch from updated_at)::bigint FROM file_type_stats "
      "ORDER BY updated_at DESC LIMIT 1");
  if (!row) return out;
  // Set before the record is parsed, so an unreadable record still reports its time, with zero
  // counts.
  out.updated_at = row->Get<std::int64_t>(1);
  // With exceptions switched off, bad JSON gives a discarded value, which the object check below
  // turns away.
  nlohmann::json j = nlohmann::json::parse(row->Get<std::string>(0), nullptr, false);
  if (!j.is_object()) return out;
  if (auto c = j.find("count"); c != j.end() && c->is_object()) {
    out.record.count.videos = Int(*c, "videos");
    out.record.count.audios = Int(*c, "audios");
    out.record.count.images = Int(*c, "images");
    out.record.count.docs = Int(*c, "docs");
    out.record.count.others = Int(*c, "others");
  }
  // Read from the record itself, not from "count", so it is kept even when the counts are missing.
  out.record.run_time.value = std::chrono::milliseconds(Int(j, "run_time"));
  return out;
}

// Encrypted personal drives by the state of the user whose applied profile
// they are: active (not deactivated), deactivated, or no user left.
constexpr std::string_view kEncryptedPersonal =
    "SELECT count(*) FROM personal_drive_encryptions e WHERE e.status = 'encrypted' AND ";

}  // namespace

Reporter::Reporter(vask::logger::Logger logger, std::shared_ptr<Manager> manager, std::shared_ptr<db::DB> db)
    : logger_(std::move(logger)), manager_(std::move(manager)), db_(std::move(db)) {}

// Errors from the queries are not caught here; they leave to Run, which logs them and gives up the
// run.
Reporter::Collected Reporter::Collect() {
  Collected out;
  model::ReportMetric& r = out.report;
  db::Executor& ex = *db_;
  const std::string managers = model::ManagerGroupID.String();
  const std::string personal = std::string(model::kPolicyTypePersonal);
  const std::string deactivated_user = std::string(model::kUserStatusDeactivated);

  r.user_count = Count(ex, "SELECT count(*) FROM users");
  r.manager_count = Count(ex, "SELECT count(*) FROM groups_users WHERE group_id = $1", {managers});
  r.personal_drive_count =
      Count(ex, "SELECT count(*) FROM policies WHERE type = $1 AND enable AND quota <> 0", {personal});
  r.shared_drive_count = Count(ex, "SELECT count(*) FROM shared_drives");

  // Users by the kind of personal drive their applied profile gives.
  std::int64_t unlimited = 0, limited = 0, none = 0;
  // The left join keeps users without an applied profile and puts them in the quota 0 group. Rows
  // are grouped by quota, not by kind, so several rows can add to one total: quotas with 2 and 3
  // users that are both limited make 5.
  for (const db::Row& row : ex.Query("SELECT coalesce(p.quota, 0), count(*) FROM users u "
                                     "LEFT JOIN policies p ON p.id = u.applied_policy_id GROUP BY 1")) {
    const auto kind = model::DriveStorageTypeOfQuota(row.Get<std::int64_t>(0));
    const auto n = row.Get<std::int64_t>(1);
    if (kind == model::kDriveStorageUnlimited) unlimited += n;
    else if (kind == model::kDriveStorageNoPersonalDrive) none += n;
    else limited += n;
  }
  // All three kinds are listed, also those at zero.
  r.personal_drive_storage = {{std::string(model::kDriveStorageUnlimited), unlimited},
                              {std::string(model::kDriveStorageLimited), limited},
                              {std::string(model::kDriveStorageNoPersonalDrive), none}};

  r.file_types = LatestFileTypes(ex);

  // A fragment that ends inside its WHERE clause, so a further condition can be appended with AND.
  // Used within EXISTS, it counts an encrypted drive once however many matching users there are.
  const std::string kUserOf = "users u WHERE u.applied_policy_id = e.policy_id";
  r.personal_drive_encrypted_count =
      Count(ex, std::string(kEncryptedPersonal) + "EXISTS (SELECT 1 FROM " + kUserOf + " AND u.status <> $1)",
            {deactivated_user});
  r.deactivated_personal_drive_encrypted_count =
      Count(ex, std::string(kEncryptedPersonal) + "EXISTS (SELECT 1 FROM " + kUserOf + " AND u.status = $1)",
            {deactivated_user});
  r.deleted_user_personal_drive_encrypted_count =
      Count(ex, std::string(kEncryptedPersonal) + "NOT EXISTS (SELECT 1 FROM " + kUserOf + ")");
  // The join leaves out encryption rows whose shared drive no longer exists.
  const std::string kEncryptedShared =
      "SELECT count(*) FROM shared_drive_encryptions e JOIN shared_drives d ON d.id = e.shared_drive_id "
      "WHERE e.status = 'encrypted' AND d.status = $1";
  r.shared_drive_encrypted_count = Count(ex, kEncryptedShared, {std::string(model::kSharedDriveStatusActive)});
  r.deactivated_shared_drive_encrypted_count =
      Count(ex, kEncryptedShared, {std::string(model::kSharedDriveStatusDeactivated)});

  // Links that still open: not revoked, not expired.
  r.shared_link_count = Count(ex, "SELECT count(*) FROM file_sharings WHERE revoked_at IS NULL "
                                  "AND (expires_at IS NULL OR expires_at > now())");

  StoredConnections connections = ReadStoredConnections(ex);
  r.connections = vask::meta::Any(nlohmann::json::parse(connections.report.ToJsonb()));
  // Moved only after the report above was serialised; this mark later limits which connection
  // records are deleted.
  out.newest_connection = std::move(connections.newest);

  // The order by id matters: the last id seen becomes the mark, and the delete in Run covers
  // everything up to it.
  for (const db::Row& row : ex.Query("SELECT id, info::text FROM analytics_drive_records ORDER BY id")) {
    // Taken before the parse, so a record that is skipped as unreadable is still cleared with the
    // others. With ids 4, 5 and 6 and a broken 5, two failures are reported and the mark is 6.
    out.last_failure_id = row.Get<std::int64_t>(0);
    nlohmann::json j = nlohmann::json::parse(row.Get<std::string>(1), nullptr, false);
    if (!j.is_object()) continue;
    model::AnalyticsDriveRecordInfo info;
    info.model = j.value("model", "");
    info.firmware_version = j.value("firmware_version", "");
    info.status = j.value("status", "");
    if (auto it = j.find("created_at"); it != j.end() && it->is_string()) {
      // A time that can't be parsed leaves created_at at its default; the failure itself is still
      // reported.
      try {
        info.created_at = std::chrono::time_point_cast<model::Time::duration>(
            vask::timeutil::ParseRFC3339(it->get<std::string>()));
      } catch (const std::exception&) {
      }
    }
    r.drive_failures.push_back(std::move(info));
  }

  manager_->FillMigrationReport(r);
  return out;
}

void Reporter::Run() {
  Collected collected;
  model::FeaturesMetric features;
  // The features are read here too, before any send, so a failure there also holds back the report
  // and its records stay stored.
  try {
    collected = Collect();
    features = model::ReadFeaturesMetric(*db_);
  } catch (const std::exception& e) {
    logger_.Errorf("collect analytics report err: {}", e.what());
    return;
  }
  if (manager_->SendTrace(kNamespaceReport, nlohmann::json::parse(collected.report.ToJSON()))) {
    // Only the records this report carried: newer ones wait for the next.
    if (collected.last_failure_id > 0) {
      // Caught on its own so that the remaining traces still go out; records left behind are
      // carried by the next report again.
      try {
        db_->Exec("DELETE FROM analytics_drive_records WHERE id <= $1", {collected.last_failure_id});
      } catch (const std::exception& e) {
        logger_.Errorf("delete reported drive failure records err: {}", e.what());
      }
    }
    if (collected.newest_connection) {
      try {
        DeleteStoredConnections(*db_, *collected.newest_connection);
      } catch (const std::exception& e) {
        logger_.Errorf("delete reported connection records err: {}", e.what());
      }
    }
  }
  // Sent whether or not the report was accepted, and nothing is deleted on its account.
  manager_->SendTrace(kNamespaceFeatures, nlohmann::json::parse(vask::meta::Marshal(features)));

  std::shared_ptr<OperationsCollector> operations;
  {
    // The lock covers only the copy of the pointer. The upload runs without it, so SetOperations
    // need not wait for the network, and the copy keeps the collector alive if it is replaced
    // meanwhile.
    std::lock_guard lock(operations_mu_);
    operations = operations_;
  }
  if (!operations) return;
  // Flush restarts the counts and the time bucket even when nothing was counted, so after an idle
  // period the next bucket starts at this run, not at the last one that was sent.
  model::OperationMetric metric = operations->Flush();
  if (metric.operations.empty()) return;
  manager_->SendTrace(kNamespaceOperations, nlohmann::json::parse(vask::meta::Marshal(metric)));
}

// May be called while Run is working; a run that has already copied the pointer finishes with the
// old collector. Passing null stops the operations trace.
void Reporter::SetOperations(std::shared_ptr<OperationsCollector> operations) {
  std::lock_guard lock(operations_mu_);
  operations_ = std::move(operations);
}

}  // namespace sundrel::analytics
