#include "internal/storage/usage/manager.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/eventcenter/center.h"
#include "internal/model/shared_drive.h"
#include "internal/model/size_text.h"
#include "internal/model/sys_event.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/events.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/sysevent/storage_storagePool.pb.h"
#include "vask/database/db.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/strings/strings.h"

namespace sundrel::storage::usage {

namespace db = vask::database;
using model::SysEventDataParam;

namespace {

constexpr float kApproachingLevel = 90.0f;
constexpr float kReachedLevel = 99.9f;

std::string PoolName(int number) { return fmt::format("Storage Pool {}", number); }

SysEventDataParam Text(std::string text, std::string id = {}) {
  SysEventDataParam p;
  p.id = std::move(id);
  p.text = std::move(text);
  return p;
}

// "$1, $2, ..." for n values.
std::string Placeholders(std::size_t n, std::string_view each = "${}") {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += fmt::format(fmt::runtime(each), i);
  }
  return out;
}

std::vector<db::Value> Values(const std::vector<std::string>& keys) {
  return std::vector<db::Value>(keys.begin(), keys.end());
}

// The legacy event of the chosen name with its record, and the new message.
template <typename Record>
void Report(eventcenter::EventCenter& events, bool approaching, const AlertNames& names, const Record& data,
            std::unique_ptr<google::protobuf::Message> message) {
  events.ProcessAndReportNewEvent(
      model::NewSysEvent(std::string(approaching ? names.approaching : names.reached), data), std::move(message));
}

std::string DisplayName(const model::NosUser& user) {
  return std::string(vask::strings::Trim(user.first_name + " " + user.last_name));
}

}  // namespace

float FillLevel(std::int64_t usage, std::int64_t limit) {
  const std::int64_t scaled = usage * 100;
  return static_cast<float>(static_cast<double>(scaled) / (static_cast<double>(limit) + 1));
}

std::string UsedText(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g %s", value, kUnits[unit]);
  return buf;
}

bool IsStoragePoolFull(client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::string& pool_id) {
  auto q = zdc.DriveQuotaGroupGet(paths.GetServicePathByStoragePoolID(pool_id)->String(), client::QuotaGroup::kGlobal,
                                  true);
  const client::QuotaInfo info = q.value_or(client::QuotaInfo{});
  return FillLevel(info.usage, info.limit) > kReachedLevel;
}

std::string AlertKey(std::string_view name, std::string_view subject) {
  if (subject.empty()) return std::string(name);
  return fmt::format("{}:{}", name, subject);
}

UsageManager::UsageManager(vask::logger::Logger log, std::shared_ptr<db::DB> database,
                           client::Daemon& zdc, const zdpath::ServicePaths& paths,
                           std::shared_ptr<eventcenter::EventCenter> events, GetUserFn get_user)
    : log_(std::move(log)),
      db_(std::move(database)),
      zdc_(&zdc),
      paths_(paths),
      events_(std::move(events)),
      get_user_(std::move(get_user)) {}

UsageManager::~UsageManager() {
  if (subscriber_) {
    subscriber_->Close();
    observable_->Unregister(subscriber_);
  }
}

void UsageManager::OnPoolUsageChanged(std::shared_ptr<vask::observer::subject::Observable> observable) {
  if (!observable) return;
  observable_ = std::move(observable);
  subscriber_ = std::make_shared<vask::observer::subscriber::Closable>([this](const std::any& value) {
    const auto* ev = std::any_cast<storage::PoolUsageChangedEvent>(&value);
    if (ev == nullptr) return;
    CheckPoolUsage(ev->pool_number, ev->pool_id, static_cast<std::int64_t>(ev->usage),
                   static_cast<std::int64_t>(ev->capacity));
  });
  observable_->Register(subscriber_);
}

void UsageManager::Resolve(const std::vector<std::string>& keys) {
  try {
    db_->Exec(fmt::format("DELETE FROM ongoing_alerts WHERE key IN ({})", Placeholders(keys.size())), Values(keys));
  } catch (const std::exception& e) {
    log_.Errorf("Resolve alerts failed: {}", e.what());
  }
}

void UsageManager::Mark(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  try {
    db_->Exec(fmt::format("INSERT INTO ongoing_alerts (key, created_at) VALUES {} ON CONFLICT (key) DO NOTHING",
                          Placeholders(keys.size(), "(${}, now())")),
              Values(keys));
  } catch (const std::exception& e) {
    log_.Errorf("Put alert keys failed: {}", e.what());
  }
}

UsageManager::Decision UsageManager::Decide(const std::string& subject, const AlertNames& names, float level) {
  const std::string approaching = AlertKey(names.approaching, subject);
  const std::string reached = AlertKey(names.reached, subject);
  auto exists = [&](const std::string& key) -> std::optional<bool> {
    try {
      auto row = db_->QueryRow("SELECT EXISTS(SELECT 1 FROM ongoing_alerts WHERE key = $1)", {key});
      return row && row->Get<bool>(0);
    } catch (const std::exception& e) {
      log_.Errorf("Check ongoing alert '{}' failed: {}", key, e.what());
      return std::nullopt;
    }
  };
  Decision d;
  if (level > kReachedLevel) {
    auto raised = exists(reached);
    if (raised && !*raised) d = {true, false, {approaching, reached}};
  } else if (level > kApproachingLevel) {
    Resolve({reached});
    auto raised = exists(approaching);
    if (raised && !*raised) d = {true, true, {approaching}};
  } else {
    Resolve({approaching, reached});
  }
  return d;
}

void UsageManager::CheckPoolUsage(int pool_number, const std::string& pool_id, std::int64_t usage, std::int64_t limit) {
  const Decision d = Decide(pool_id, kPoolAlerts, FillLevel(usage, limit));
  if (!d.fire) return;
  const std::string name = PoolName(pool_number);
  const std::string total = model::GetHumanReadableSizeForLimit(limit);
  model::SysEventDataStoragePoolUsage data;
  data.pool = Text(name, pool_id);
  if (d.approaching) data.used = Text(UsedText(usage));
  data.limit = Text(total);
  data.action = Text("Manage Storage");
  std::unique_ptr<google::protobuf::Message> message;
  if (d.approaching) {
    auto m = std::make_unique<sysevent::StoragePoolAlmostFullV1>();
    m->mutable_data()->set_storagepool(name);
    m->mutable_data()->set_used(UsedText(usage));
    m->mutable_data()->set_total(total);
    m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
    message = std::move(m);
  } else {
    auto m = std::make_unique<sysevent::StoragePoolFullV1>();
    m->mutable_data()->set_storagepool(name);
    m->mutable_data()->set_total(total);
    m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
    message = std::move(m);
  }
  Report(*events_, d.approaching, kPoolAlerts, data, std::move(message));
  Mark(d.mark);
}

void UsageManager::Run() {
  // The console itself has no limit of its own to watch.
  CheckAllDrivesUsage();
}

void UsageManager::CheckAllDrivesUsage() {
  CheckPersonalDrives();
  CheckSharedDrives();
}

void UsageManager::CheckPersonalDrives() {
  struct Row {
    std::string user_id, username, policy_id, pool_id;
  };
  std::vector<Row> rows;
  try {
    for (const db::Row& r : db_->Query(
             "SELECT users.id::text, users.username, p.id::text, COALESCE(p.storage_pool_id::text, '') FROM users "
             "INNER JOIN policies p ON users.applied_policy_id = p.id AND p.enable = true "
             "ORDER BY users.created_at, users.id")) {
      rows.push_back({r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2), r.Get<std::string>(3)});
    }
  } catch (const std::exception& e) {
    log_.Warnf("find users from db err: {}", e.what());
  }
  for (const Row& row : rows) {
    client::QuotaInfo quota;
    try {
      auto srv = paths_.GetServicePathByStoragePoolID(row.pool_id);
      quota = zdc_->DriveQuotaGet(zdpath::DrivePath(srv, zdpath::DriveType::kPersonal, row.username).String(), true)
                  .value_or(client::QuotaInfo{});
    } catch (const std::exception& e) {
      log_.Warnf("failed to get my drive {} quota info: {}", row.username, e.what());
      continue;
    }
    model::NosUser user;
    try {
      user = get_user_(row.user_id);
    } catch (const std::exception& e) {
      log_.Errorf("get user from nlp-go err: {}", e.what());
      continue;
    }
    // The daemon reports 0 for a drive without a quota: it has no limit to
    // come close to.
    if (quota.limit == 0) {
      Resolve({AlertKey(kPersonalDriveAlerts.approaching, row.user_id),
               AlertKey(kPersonalDriveAlerts.reached, row.user_id)});
      continue;
    }
    const Decision d = Decide(row.user_id, kPersonalDriveAlerts, FillLevel(quota.usage, quota.limit));
    if (!d.fire) continue;
    const std::string name = DisplayName(user);
    const std::string directory_id = user.id.String();
    const std::string total = model::GetHumanReadableSizeForLimit(quota.limit);
    model::SysEventDataMyDriveStorageUsage data;
    data.user = Text(name, directory_id);
    if (d.approaching) data.used = Text(UsedText(quota.usage));
    data.limit = Text(total);
    data.action = Text("Manage Drive", row.user_id);
    std::unique_ptr<google::protobuf::Message> message;
    if (d.approaching) {
      auto m = std::make_unique<sysevent::PersonalDriveAlmostFullV1>();
      m->mutable_data()->set_user(name);
      m->mutable_data()->set_used(UsedText(quota.usage));
      m->mutable_data()->set_total(total);
      m->mutable_panel_data()->mutable_targetuser()->set_id(directory_id);
      m->mutable_panel_data()->mutable_personaldrive()->set_id(row.policy_id);
      message = std::move(m);
    } else {
      auto m = std::make_unique<sysevent::PersonalDriveFullV1>();
      m->mutable_data()->set_user(name);
      m->mutable_data()->set_total(total);
      m->mutable_panel_data()->mutable_targetuser()->set_id(directory_id);
      m->mutable_panel_data()->mutable_personaldrive()->set_id(row.policy_id);
      message = std::move(m);
    }
    Report(*events_, d.approaching, kPersonalDriveAlerts, data, std::move(message));
    Mark(d.mark);
  }
}

void UsageManager::CheckSharedDrives() {
  std::vector<model::SharedDrive> drives;
  try {
    db_->Find(model::SharedDrivesTable(), drives);
  } catch (const std::exception& e) {
    log_.Warnf("find shared drives from db err: {}", e.what());
  }
  for (const model::SharedDrive& drive : drives) {
    const std::string id = drive.basic.id.String();
    client::QuotaInfo quota;
    try {
      auto srv = paths_.GetServicePathByStoragePoolID(drive.settings.storage_pool_id);
      quota = zdc_->DriveQuotaGet(zdpath::DrivePath(srv, zdpath::DriveType::kShared, drive.name).String(), true)
                  .value_or(client::QuotaInfo{});
    } catch (const std::exception& e) {
      log_.Warnf("failed to get shared drive {} quota info: {}", drive.name, e.what());
      continue;
    }
    if (quota.limit == 0) {
      Resolve({AlertKey(kSharedDriveAlerts.approaching, id), AlertKey(kSharedDriveAlerts.reached, id)});
      continue;
    }
    const Decision d = Decide(id, kSharedDriveAlerts, FillLevel(quota.usage, quota.limit));
    if (!d.fire) continue;
    const std::string total = model::GetHumanReadableSizeForLimit(quota.limit);
    model::SysEventDataSharedDriveStorageUsage data;
    data.shared_drive = Text(drive.name, id);
    if (d.approaching) data.used = Text(UsedText(quota.usage));
    data.limit = Text(total);
    data.action = Text("Manage Drive", id);
    std::unique_ptr<google::protobuf::Message> message;
    if (d.approaching) {
      auto m = std::make_unique<sysevent::SharedDriveAlmostFullV1>();
      m->mutable_data()->set_shareddrive(drive.name);
      m->mutable_data()->set_used(UsedText(quota.usage));
      m->mutable_data()->set_total(total);
      m->mutable_panel_data()->mutable_shareddrive()->set_id(id);
      message = std::move(m);
    } else {
      auto m = std::make_unique<sysevent::SharedDriveFullV1>();
      m->mutable_data()->set_shareddrive(drive.name);
      m->mutable_data()->set_total(total);
      m->mutable_panel_data()->mutable_shareddrive()->set_id(id);
      message = std::move(m);
    }
    Report(*events_, d.approaching, kSharedDriveAlerts, data, std::move(message));
    Mark(d.mark);
  }
}

}  // namespace sundrel::storage::usage
