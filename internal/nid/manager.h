#pragma once

// The identity product's publisher: the console record (`KelvoInfo`) sent
// through the console's message box, periodically and whenever something it
// shows changes, and the announcements that the global SMB credentials or
// some users' credentials may have changed. The credentials themselves never
// travel this way: the identity product fetches them from the HTTP API.
//
//   auto nid = nid::Manager::New(logger, std::move(deps));   // follows the shadow accounts
//   cron.Add(schedule, [nid] { nid->PeriodicUpdateKelvoInfo(); });
//   handle = pools.AddOnStoragePoolReadyCallback([nid](auto&&...) { nid->UpdateGlobalCredentialsOnStorageChange(); });
//   auto stop_start = nid->UpdateGlobalCredentialsOnStart(list_applications);
//   nid->OnSharedDriveChanged(shared_drives->OnChanged());
//   ...
//   stop_start();
//   nid->Stop();
//
// Every publication either reaches the message box or is logged and dropped;
// none is retried. The reason given with each goes only to the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/model/account_secret.h"
#include "internal/model/policy.h"
#include "internal/model/system_log.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "orvane/pkg/hardware/hardware.h"
#include "orvane/pkg/messagebox/messagebox.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace sundrel::nid {

using model::Uuid;

// The message-box events of the identity product; all of type kEventType in
// kNamespace.
inline constexpr std::string_view kEventType = "event";
inline constexpr std::string_view kNamespace = "common:controller";
inline constexpr std::string_view kEventKelvoUpdated = "nid_kelvo_updated";
inline constexpr std::string_view kEventGlobalCredentialUpdated = "drive_identity_global_credential_updated";
inline constexpr std::string_view kEventUserCredentialUpdated = "drive_identity_user_credential_updated";

// The system log's event types that make the console record carry a
// critical event.
inline constexpr std::string_view kCriticalEventTypes[] = {
    "storageAtRisk", "storageFailed", "consoleStorageUsageLimitReached", "consoleStorageUsageApproachingLimit"};
bool IsCriticalEventType(std::string_view event_type);

// What the console status says of the console; empty texts for absent
// sections.
struct ConsoleStatus {
  std::string mac;
  std::string name;
};

// One network interface of the console model, in the model's port order.
struct Interface {
  std::string address;
  bool connected = false;
};

// Where the console record's facts come from. Every member is required.
struct Sources {
  // The minimum pool's usage by drive group; a throw or a set `error` means
  // the usage could not be read.
  std::function<zdc::quotagroup::PoolGroupUsage()> usage;
  // The hardware record; nothing when the console core has not sent one.
  std::function<std::optional<orvane::hardware::Hardware>()> hardware;
  // The interfaces of the model with that system id.
  std::function<std::vector<Interface>(int sys_id)> interfaces;
  std::function<ConsoleStatus()> console_status;
};

// The console record. A failed usage read gives both capacities 0; a
// missing hardware record throws "missing hardware info" (kind
// unavailable).
model::KelvoInfo GenerateKelvoInfo(const Sources& sources);

// The record as the identity product reads it: `ip` always an array,
// `drive_login_url` null when no interface is connected, `critical_events`
// left out when empty.
nlohmann::json KelvoInfoJSON(const model::KelvoInfo& info);
// {"all_users": false, "group_ids": null, "user_ids": [...]}.
nlohmann::json UserCredentialUpdateJSON(const std::vector<Uuid>& user_ids);

// Sends one event to the message box; throws when the box refuses it.
using PublishFn = std::function<void(const orvane::messagebox::MessageBoxEvent&)>;
// The names of the console's applications; throws when they cannot be read.
using ListApplicationsFn = std::function<std::vector<std::string>(const vask::ctx::Context&)>;

struct Deps {
  Sources sources;
  PublishFn publish;
  // The users, the managers group and the shared drives' members.
  std::shared_ptr<vask::database::DB> db;
  // The shadow accounts' change observable (shadowuser::UpdateUserEvent
  // values); null: not followed.
  vask::observer::subject::Observable* shadow_users = nullptr;
  // Whether any storage pool is provisioned.
  std::function<bool()> any_pool_provisioned;
  // The wait before announcing the members of a renamed shared drive
  // (section "nid", key "delayUserCredentialUpdatedEventOnSharedDriveRename").
  std::chrono::milliseconds rename_delay{0};
  // The start-up routine's first wait and its wait between two reads of the
  // console's applications.
  std::chrono::milliseconds start_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds start_retry{std::chrono::seconds(1)};
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Subscribes to the shadow accounts' changes until Stop.
  static std::shared_ptr<Manager> New(vask::logger::Logger logger, Deps deps);
  // Waits for the shared-drive notifications still being handled.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends the shadow-account subscription, cuts short the rename waits and
  // waits for the shared-drive notifications under way. Idempotent.
  void Stop();

  model::KelvoInfo GenerateKelvoInfo() const;
  void UpdateKelvoInfo(std::string_view reason);
  void PeriodicUpdateKelvoInfo();
  void OnConsoleStatusChangedHandler();
  void OnNetworkChangedHandler();
  // The console record with the log record as its one critical event.
  void PublishCriticalEvent(const model::SysLog& record);
  void UpdateGlobalCredential(std::string_view reason);
  void UpdateUserCredentials(std::string_view reason, const std::vector<Uuid>& user_ids);
  // A shadow-account change: "delete" and "update" announce the users'
  // credentials; "create" and other types announce nothing.
  void OnShadowUserChange(const std::any& payload);

  // What the pool lifecycle's ready and not-ready hooks run: the global
  // credential is announced once per change between "some pool
  // provisioned" and "none", and not before the start-up routine has seen
  // the drive application.
  void UpdateGlobalCredentialsOnStorageChange();

  // The user service's hooks: a user's status changed; a personal drive (by
  // its user's name) changed.
  std::function<void(const model::User&)> PostUserStatusUpdate();
  std::function<void(const std::string& username, const std::string&, const model::Policy&)>
  PostPersonalDriveUpdate();
  // The service manager's post-update hook: "smb" and "time-machine"
  // announce the global credential.
  std::function<void(const std::string& service_name)> PostServiceUpdate();

  // Starts the start-up routine on a task of its own and returns its stop,
  // which cancels it and waits until it has ended.
  std::function<void()> UpdateGlobalCredentialsOnStart(ListApplicationsFn list_applications);

  // Follows the shared drives' changes: each notification is handled on a
  // task of its own (a rename waits the rename delay there), its failure
  // logged as "on shared drive changed: ...".
  void OnSharedDriveChanged(vask::observer::subject::Observable& changes);
  // One shared-drive change (a shareddriveevent::Event; other values are
  // ignored). Throws on a failed member or manager read.
  void HandleSharedDriveChange(const std::any& payload);

  // 0 not yet known, 1 no pool provisioned, 2 some pool provisioned.
  std::int64_t StorageReady() const { return storage_ready_.load(); }

 private:
  Manager(vask::logger::Logger logger, Deps deps);
  void Publish(std::string_view reason, std::string_view name, const nlohmann::json* data, std::string_view failure);
  // The console record, or nothing with the failure logged.
  std::optional<model::KelvoInfo> LoggedKelvoInfo() const;
  // Runs fn on a task of the manager; false once stopping.
  bool Spawn(std::function<void()> fn);
  // Waits d or until Stop; false when stopped.
  bool Sleep(std::chrono::milliseconds d);

  vask::logger::Logger logger_;
  Deps deps_;
  std::shared_ptr<vask::observer::subscriber::Subscriber> shadow_sub_;
  std::atomic<std::int64_t> storage_ready_{0};

  // Set under the lock before the tasks are stopped, so that no task starts
  // once Stop has begun.
  std::mutex spawn_mu_;
  bool stopping_ = false;
  // Last: its tasks use everything above, so they are joined first.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::nid
