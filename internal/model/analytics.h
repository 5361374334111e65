#pragma once

// Analytics: stored drive-failure records and the metric records that the
// analytics routine sends.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/setting.h"
#include "vask/database/db.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

struct AnalyticsDriveRecordInfo {
  std::string model;
  std::string firmware_version;
  std::string status;
  Time created_at{};
  // {model, firmware_version (left out when empty), status, created_at}.
  View ToView() const;
};

// Table analytics_drive_records.
struct AnalyticsDriveRecord {
  std::string info = "{}";  // jsonb: AnalyticsDriveRecordInfo
  static constexpr std::string_view TableName() { return "analytics_drive_records"; }
  // Stores the JSON of the info; on an encoding error Info stays unchanged.
  void SetRecordInfo(const AnalyticsDriveRecordInfo& record);
};
void CreateAnalyticsDriveRecord(vask::database::Executor& db, const AnalyticsDriveRecord& record);
std::vector<AnalyticsDriveRecord> FindAnalyticsDriveRecords(vask::database::Executor& db);
std::int64_t DeleteAnalyticsDriveRecords(vask::database::Executor& db);

using AnalyticsEventName = std::string;
using AnalyticsEventType = std::string;
inline constexpr std::string_view kAnalyticsEventTypeLogin = "login";

using LoginType = std::string;
inline constexpr std::string_view kLoginTypeNorvi = "norvi";
inline constexpr std::string_view kLoginTypeLocalNOS = "local_nos";
inline constexpr std::string_view kLoginTypeLocalDrivePortal = "local_drive_portal";
inline constexpr std::string_view kLoginTypeCloudDrivePortal = "cloud_drive_portal";
inline constexpr std::string_view kLoginTypeNID = "nid";
inline constexpr std::string_view kLoginTypeSamba = "samba";
// "<login type>_login_success" or "<login type>_login_failure".
AnalyticsEventName LoginEventName(std::string_view login_type, bool success);

struct EventMetric {
  AnalyticsEventName name;
  AnalyticsEventType type;
  std::string user_id;
  std::string os;
  std::string browser;
  std::string error_type;
  std::string error_msg;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = EventMetric;
    return vask::meta::Record("EventMetric", F("Name", "event_name", &R::name), F("Type", "event_type", &R::type),
                              F("UserID", "anonymous_user_id", &R::user_id), F("OS", "os", &R::os),
                              F("Browser", "browser", &R::browser), F("ErrorType", "error_type", &R::error_type),
                              F("ErrorMsg", "error_msg", &R::error_msg));
  }
};

using DriveStorageType = std::string;
inline constexpr std::string_view kDriveStorageUnlimited = "unlimited";
inline constexpr std::string_view kDriveStorageLimited = "limited";
inline constexpr std::string_view kDriveStorageNoPersonalDrive = "no_personal_drive";
// The kind of a profile quota: -1 unlimited, 0 no personal drive, else limited.
DriveStorageType DriveStorageTypeOfQuota(std::int64_t quota);

struct DriveStorageSetting {
  DriveStorageType type;
  std::int64_t count = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("DriveStorageSetting", F("Type", "type", &DriveStorageSetting::type),
                              F("Count", "count", &DriveStorageSetting::count));
  }
};

struct ReportConnections {
  ConnectionRecordGroup conns;
  ConnectionRecordGroup drop_conns;
  // {"conns":...,"drop_conns":...}
  std::string ToJsonb() const;
};

struct ReportMetric {
  std::int64_t manager_count = 0;
  std::int64_t user_count = 0;
  vask::meta::Any connections;  // the connection report
  std::int64_t personal_drive_count = 0;
  std::int64_t shared_drive_count = 0;
  std::vector<DriveStorageSetting> personal_drive_storage;
  FileTypesReport file_types;
  std::int64_t personal_drive_encrypted_count = 0;
  std::int64_t deactivated_personal_drive_encrypted_count = 0;
  std::int64_t deleted_user_personal_drive_encrypted_count = 0;
  std::int64_t shared_drive_encrypted_count = 0;
  std::int64_t deactivated_shared_drive_encrypted_count = 0;
  bool need_encryption_migration = false;
  vask::meta::Any encryption_migration_report;
  std::int64_t shared_link_count = 0;
  std::vector<AnalyticsDriveRecordInfo> drive_failures;
  std::string ToJSON() const;
};

// One row of the services table as analytics reads it.
struct Feature {
  std::string name;
  bool enabled = false;
  std::int64_t updated_at = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Feature", F("Name", "name", &Feature::name), F("Enabled", "enabled", &Feature::enabled),
                              F("UpdatedAt", "updated_at", &Feature::updated_at));
  }
};

struct FeaturesMetric {
  std::vector<Feature> features;
  static constexpr auto Fields() {
    return vask::meta::Record("FeaturesMetric", vask::meta::F("Features", "features", &FeaturesMetric::features));
  }
};
// The services rows (enable as enabled, updated_at in Unix seconds).
FeaturesMetric ReadFeaturesMetric(vask::database::Executor& db);

// Request counts per latency bucket (upper bounds in milliseconds).
struct OperationLatencyHistogram {
  std::int64_t le50 = 0, le100 = 0, le200 = 0, le400 = 0, le800 = 0, le1600 = 0, le3200 = 0, le6400 = 0,
               le30000 = 0, le60000 = 0, le90000 = 0, inf = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = OperationLatencyHistogram;
    return vask::meta::Record("OperationLatencyHistogram", F("50", "50", &R::le50), F("100", "100", &R::le100),
                              F("200", "200", &R::le200), F("400", "400", &R::le400), F("800", "800", &R::le800),
                              F("1600", "1600", &R::le1600), F("3200", "3200", &R::le3200),
                              F("6400", "6400", &R::le6400), F("30000", "30000", &R::le30000),
                              F("60000", "60000", &R::le60000), F("90000", "90000", &R::le90000),
                              F("inf", "inf", &R::inf));
  }
};

struct OperationStat {
  std::string api_id;
  std::string method;
  int status_code = 0;
  std::int64_t request_count = 0;
  OperationLatencyHistogram latency;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = OperationStat;
    return vask::meta::Record("OperationStat", F("APIID", "api_id", &R::api_id), F("Method", "method", &R::method),
                              F("StatusCode", "status_code", &R::status_code),
                              F("RequestCount", "request_count", &R::request_count),
                              F("Latency", "latency", &R::latency));
  }
};

struct OperationMetric {
  std::int64_t time_bucket_start = 0;
  std::int64_t time_bucket_end = 0;
  std::vector<OperationStat> operations;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = OperationMetric;
    return vask::meta::Record("OperationMetric", F("TimeBucketStart", "time_bucket_start", &R::time_bucket_start),
                              F("TimeBucketEnd", "time_bucket_end", &R::time_bucket_end),
                              F("Operations", "operations", &R::operations));
  }
};

}  // namespace sundrel::model
