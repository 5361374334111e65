#include "internal/model/analytics.h"

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"

namespace sundrel::model {

namespace db = vask::database;

namespace {
nlohmann::json InfoJson(const AnalyticsDriveRecordInfo& i) {
  nlohmann::json j{{"model", i.model}, {"status", i.status}, {"created_at", JSONTime(i.created_at)}};
  if (!i.firmware_version.empty()) j["firmware_version"] = i.firmware_version;
  return j;
}
}  // namespace

View AnalyticsDriveRecordInfo::ToView() const {
  View v{{"model", model}, {"status", status}, {"created_at", JSONTime(created_at)}};
  if (!firmware_version.empty()) v.emplace("firmware_version", firmware_version);
  return v;
}

void AnalyticsDriveRecord::SetRecordInfo(const AnalyticsDriveRecordInfo& record) {
  std::string encoded = vask::jsonx::Marshal(InfoJson(record));
  info = std::move(encoded);
}

void CreateAnalyticsDriveRecord(db::Executor& ex, const AnalyticsDriveRecord& r) {
  ex.Exec("INSERT INTO analytics_drive_records (info) VALUES ($1::jsonb)", {r.info});
}

std::vector<AnalyticsDriveRecord> FindAnalyticsDriveRecords(db::Executor& ex) {
  std::vector<AnalyticsDriveRecord> out;
  for (const db::Row& row : ex.Query("SELECT info::text FROM analytics_drive_records ORDER BY id")) {
    out.push_back({row.Get<std::string>(0)});
  }
  return out;
}

std::int64_t DeleteAnalyticsDriveRecords(db::Executor& ex) { return ex.Exec("DELETE FROM analytics_drive_records"); }

AnalyticsEventName LoginEventName(std::string_view login_type, bool success) {
  return std::string(login_type) + (success ? "_login_success" : "_login_failure");
}

DriveStorageType DriveStorageTypeOfQuota(std::int64_t quota) {
  if (quota == -1) return std::string(kDriveStorageUnlimited);
  if (quota == 0) return std::string(kDriveStorageNoPersonalDrive);
  return std::string(kDriveStorageLimited);
}

std::string ReportConnections::ToJsonb() const {
  nlohmann::json j{{"conns", nlohmann::json::parse(conns.ToJSON())},
                   {"drop_conns", nlohmann::json::parse(drop_conns.ToJSON())}};
  return vask::jsonx::Marshal(j);
}

std::string ReportMetric::ToJSON() const {
  nlohmann::json file_types_json = nlohmann::json::parse(file_types.record.ToJsonb());
  file_types_json["updated_at"] = file_types.updated_at;
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& f : drive_failures) failures.push_back(InfoJson(f));
  nlohmann::json storage = nlohmann::json::array();
  for (const auto& s : personal_drive_storage) storage.push_back({{"type", s.type}, {"count", s.count}});
  nlohmann::json j{{"manager_count", manager_count},
                   {"user_count", user_count},
                   {"connections", nlohmann::json::parse(vask::meta::Marshal(connections))},
                   {"personal_drive_count", personal_drive_count},
                   {"shared_drive_count", shared_drive_count},
                   {"personal_drive_storage", std::move(storage)},
                   {"file_types", std::move(file_types_json)},
                   {"personal_drive_encrypted_count", personal_drive_encrypted_count},
                   {"deactivated_personal_drive_encrypted_count", deactivated_personal_drive_encrypted_count},
                   {"deleted_user_personal_drive_encrypted_count", deleted_user_personal_drive_encrypted_count},
                   {"shared_drive_encrypted_count", shared_drive_encrypted_count},
                   {"deactivated_shared_drive_encrypted_count", deactivated_shared_drive_encrypted_count},
                   {"need_encryption_migration", need_encryption_migration},
                   {"encryption_migration_report", nlohmann::json::parse(vask::meta::Marshal(encryption_migration_report))},
                   {"shared_link_count", shared_link_count},
                   {"drive_failures", std::move(failures)}};
  return vask::jsonx::Marshal(j);
}

FeaturesMetric ReadFeaturesMetric(db::Executor& ex) {
  FeaturesMetric m;
  for (const db::Row& row : ex.Query("SELECT name, enable, extract(epoch from updated_at)::bigint FROM services ORDER BY name")) {
    m.features.push_back({row.Get<std::string>(0), row.Get<bool>(1), row.Get<std::int64_t>(2)});
  }
  return m;
}

}  // namespace sundrel::model
