/*
 * Describes the console and publishes an event when that description, the global credentials or
 * the credentials of certain users may have changed. Handlers and callbacks turn their trigger
 * into a reason text and a payload and end in Publish, which logs a failed send and goes on.
 * Shared drive changes run as tasks, because they may wait and read the database. The observer and
 * update callbacks hold only weak pointers, so they may outlive the manager. storage_ready_ links
 * the start task, which sets it first, with the storage handler, which reports changes against it.
 */
#include "internal/nid/manager.h"

#include <algorithm>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/model/shared_drive.h"
#include "internal/shadowuser/manager.h"
#include "internal/shareddriveevent/event.h"
#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::nid {

namespace {

constexpr std::string_view kDriveApplication = "drive";

std::vector<std::string> IDTexts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

// "[a b c]", the form the reasons print a list of users in.
std::string IDList(const std::vector<Uuid>& ids) { return fmt::format("[{}]", fmt::join(IDTexts(ids), " ")); }

// Appends id unless it is there already, keeping the first order seen.
void AddUnique(std::vector<Uuid>& ids, std::set<Uuid>& seen, const Uuid& id) {
  // The set answers whether an id is known, the vector keeps the order; both must be passed
  // together on each call for the same list.
  if (seen.insert(id).second) ids.push_back(id);
}

}  // namespace

bool IsCriticalEventType(std::string_view event_type) {
  return std::find(std::begin(kCriticalEventTypes), std::end(kCriticalEventTypes), event_type) !=
         std::end(kCriticalEventTypes);
}

// Hardware data is required and its absence throws, while pool usage is optional: without it the
// capacities keep their default values and the rest is still reported.
model::KelvoInfo GenerateKelvoInfo(const Sources& sources) {
  model::KelvoInfo info;
  zdc::quotagroup::PoolGroupUsage usage;
  bool usage_read = false;
  try {
    usage = sources.usage();
    // Usage can fail in two ways, by an exception or by an error inside the result. Both leave
    // usage_read false.
    usage_read = !usage.error.has_value();
  } catch (const std::exception&) {
    usage_read = false;
  }

  const auto hardware = sources.hardware();
  if (!hardware) throw vask::errors::Unavailable("missing hardware info");

  for (const auto& i : sources.interfaces(hardware->sys_id)) {
    // Skipping unconnected ports keeps entries without an address out of both lists, and the lists
    // stay parallel: one login URL per address.
    if (!i.connected) continue;
    info.ip.push_back(i.address);
    info.metadata.drive_login_url.push_back(fmt::format("https://{}/sundrel", i.address));
  }
  const auto status = sources.console_status();
  info.mac = status.mac;
  info.name = status.name;
  info.model = hardware->short_name;
  if (usage_read) {
    // Total is derived, not read: personal 30, shared 50, other 5 and free 15 give 85 used and 100
    // total.
    info.metadata.used_capacity = usage.personal_drive_usage + usage.shared_drive_usage + usage.other_usage;
    info.metadata.total_capacity = info.metadata.used_capacity + usage.free;
  }
  return info;
}

nlohmann::json KelvoInfoJSON(const model::KelvoInfo& info) {
  nlohmann::json ip = nlohmann::json::array();
  for (const auto& a : info.ip) ip.push_back(a);
  // Starts as null and becomes an array at the first push_back, so without addresses the field is
  // sent as null, whereas "ip" is sent as an empty array.
  nlohmann::json urls = nullptr;
  for (const auto& u : info.metadata.drive_login_url) urls.push_back(u);
  nlohmann::json metadata = {{"drive_login_url", std::move(urls)},
                             {"used_capacity", info.metadata.used_capacity},
                             {"total_capacity", info.metadata.total_capacity}};
  // The key is left out when there are no events, so ordinary updates do not carry it.
  if (!info.metadata.critical_events.empty()) {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : info.metadata.critical_events) {
      events.push_back({{"timestamp", e.timestamp}, {"event_type", e.event_type}, {"event_copy", e.event_copy}});
    }
    metadata["critical_events"] = std::move(events);
  }
  return {{"mac", info.mac}, {"ip", std::move(ip)}, {"name", info.name}, {"model", info.model},
          {"metadata", std::move(metadata)}};
}

// The recipients are named one by one: all_users is false and group_ids is null. An empty list of
// ids is written as an empty array.
nlohmann::json UserCredentialUpdateJSON(const std::vector<Uuid>& user_ids) {
  return {{"all_users", false}, {"group_ids", nullptr}, {"user_ids", IDTexts(user_ids)}};
}

// Registration happens here and not in the constructor, because the callback needs a weak pointer,
// which exists only once a shared_ptr owns the object.
std::shared_ptr<Manager> Manager::New(vask::logger::Logger logger, Deps deps) {
  std::shared_ptr<Manager> m(new Manager(std::move(logger), std::move(deps)));
  if (m->deps_.shadow_users) {
    // The manager keeps the subscriber in shadow_sub_; a shared pointer in the callback would
    // close a cycle, and the destructor would never run.
    std::weak_ptr<Manager> weak = m;
    m->shadow_sub_ = vask::observer::subscriber::New([weak](const std::any& v) {
      if (auto self = weak.lock()) self->OnShadowUserChange(v);
    });
    m->deps_.shadow_users->Register(m->shadow_sub_);
  }
  return m;
}

Manager::Manager(vask::logger::Logger logger, Deps deps) : logger_(std::move(logger)), deps_(std::move(deps)) {}

Manager::~Manager() { Stop(); }

// The flag is set first, under the lock, so no new task can start once the wait for the running
// ones begins. The wait and the unregistering happen outside the lock, so a Spawn in the meantime
// returns false instead of blocking. A repeated call, as from the destructor, finds no subscriber
// left to unregister.
void Manager::Stop() {
  std::shared_ptr<vask::observer::subscriber::Subscriber> sub;
  {
    std::lock_guard lock(spawn_mu_);
    stopping_ = true;
    sub = std::move(shadow_sub_);
  }
  // Cuts the rename waits short and waits for the tasks.
  tasks_.Stop();
  if (sub && deps_.shadow_users) deps_.shadow_users->Unregister(sub);
}

bool Manager::Spawn(std::function<void()> fn) {
  // Held over both the test and the start; otherwise Stop could run between them and a task would
  // begin after the tasks were stopped.
  std::lock_guard lock(spawn_mu_);
  if (stopping_) return false;
  // Stop (and so the destructor) waits for the task, so it never runs on a
  // manager being destroyed.
  return tasks_.Start([fn = std::move(fn)](std::stop_token) { fn(); });
}

// True after the full time, false when Stop cut the wait short; the caller should then give up its
// work.
bool Manager::Sleep(std::chrono::milliseconds d) { return !vask::ctx::SleepOrStop(tasks_.Token(), d); }

// A null data pointer sends an event without a payload. A send that throws is logged and not
// repeated, so callers get no sign of it. The info line is written before the attempt and does not
// prove delivery.
void Manager::Publish(std::string_view reason, std::string_view name, const nlohmann::json* data,
                      std::string_view failure) {
  orvane::messagebox::Event event{std::string(kEventType), std::string(kNamespace), std::string(name)};
  if (data) event.SetData(*data);
  logger_.Infof("{}. publish NID event: {}", reason, name);
  try {
    deps_.publish(event);
  } catch (const std::exception& e) {
    logger_.Errorf("{} err: {}", failure, e.what());
  }
}

model::KelvoInfo Manager::GenerateKelvoInfo() const { return nid::GenerateKelvoInfo(deps_.sources); }

// Turns the exception for missing data into a log line and none, so the event handlers can simply
// skip the update.
std::optional<model::KelvoInfo> Manager::LoggedKelvoInfo() const {
  try {
    return GenerateKelvoInfo();
  } catch (const std::exception& e) {
    logger_.Errorf("generate kelvo info err: {}", e.what());
    return std::nullopt;
  }
}

void Manager::UpdateKelvoInfo(std::string_view reason) {
  const auto info = LoggedKelvoInfo();
  if (!info) return;
  const auto data = KelvoInfoJSON(*info);
  Publish(reason, kEventKelvoUpdated, &data, "send kelvo info update to nid");
}

void Manager::PeriodicUpdateKelvoInfo() { UpdateKelvoInfo("periodic update"); }

void Manager::OnConsoleStatusChangedHandler() { UpdateKelvoInfo("console status changed"); }

// The description holds addresses and login URLs, so a network change makes it outdated; the
// global credential event goes out even if the description could not be built.
void Manager::OnNetworkChangedHandler() {
  UpdateKelvoInfo("network changed");
  UpdateGlobalCredential("network changed");
}

// Sends the usual full description with this one record added. If the description cannot be built
// or the record gives no event, nothing is published.
void Manager::PublishCriticalEvent(const model::SysLog& record) {
  auto info = LoggedKelvoInfo();
  if (!info) return;
  model::SysEvent event;
  try {
    event = record.GetEvent();
  } catch (const std::exception& e) {
    logger_.Errorf("get sys event err: {}", e.what());
    return;
  }
  // Replaces the whole list, so each message carries exactly one event. The timestamp is cut to
  // whole seconds: 1999 ms becomes 1.
  info->metadata.critical_events = {{
      .timestamp = std::chrono::duration_cast<std::chrono::seconds>(record.created_at.time_since_epoch()).count(),
      .event_type = event.type,
      .event_copy = record.message,
  }};
  const auto data = KelvoInfoJSON(*info);
  Publish(fmt::format("critical event {} occurred", event.type), kEventKelvoUpdated, &data,
          "publish critical events to nid");
}

void Manager::UpdateGlobalCredential(std::string_view reason) {
  Publish(reason, kEventGlobalCredentialUpdated, nullptr, "publish global credential updated event to nid");
}

void Manager::UpdateUserCredentials(std::string_view reason, const std::vector<Uuid>& user_ids) {
  const auto data = UserCredentialUpdateJSON(user_ids);
  Publish(reason, kEventUserCredentialUpdated, &data, "publish user credential updated event to nid");
}

void Manager::OnShadowUserChange(const std::any& payload) {
  // The pointer form of any_cast returns null for another type instead of throwing into the
  // notifier.
  const auto* e = std::any_cast<shadowuser::UpdateUserEvent>(&payload);
  if (!e) {
    logger_.Warn("payload type is not shadow user update user event");
    return;
  }
  // Deletion and update differ only in the logged reason; the payload is the same. Other event
  // types are passed over silently.
  if (e->type == shadowuser::kEventDelete) {
    UpdateUserCredentials(fmt::format("shadow user credentials of users {} deleted", IDList(e->user_ids)), e->user_ids);
  } else if (e->type == shadowuser::kEventUpdate) {
    UpdateUserCredentials(fmt::format("shadow user credentials of users {} updated", IDList(e->user_ids)), e->user_ids);
  }
}

// Reports only a change of state, where 1 stands for no pool provisioned and 2 for at least one.
// With a pool provisioned, a stored 1 becomes 2 and "storage ready" is sent; a stored 2 does not
// match the expected 1 and nothing happens. Any other stored value matches neither way.
void Manager::UpdateGlobalCredentialsOnStorageChange() {
  bool any = false;
  try {
    any = deps_.any_pool_provisioned();
  } catch (const std::exception& e) {
    // Without the pools' states nothing is known to have changed.
    logger_.Errorf("get storage pool provision states err: {}", e.what());
    return;
  }
  std::int64_t expected = any ? 1 : 2;
  // Comparing and storing in one atomic step lets only one of several simultaneous calls see the
  // change and publish it.
  if (!storage_ready_.compare_exchange_strong(expected, any ? 2 : 1)) return;
  UpdateGlobalCredential(any ? "storage ready" : "all storage not ready");
}

std::function<void(const model::User&)> Manager::PostUserStatusUpdate() {
  return [weak = weak_from_this()](const model::User& u) {
    if (auto self = weak.lock()) self->UpdateUserCredentials(fmt::format("user {} status updated", u.basic.id.String()), {u.basic.id});
  };
}

// The callback receives a user name while the event needs an id, so the id is looked up first. If
// that fails, the error is logged and no event is sent.
std::function<void(const std::string&, const std::string&, const model::Policy&)> Manager::PostPersonalDriveUpdate() {
  return [weak = weak_from_this()](const std::string& username, const std::string&, const model::Policy&) {
    auto self = weak.lock();
    if (!self) return;
    Uuid id;
    try {
      id = access::GetUserID(*self->deps_.db, username);
    } catch (const std::exception& e) {
      self->logger_.Errorf("get user id of {} err: {}", username, e.what());
      return;
    }
    self->UpdateUserCredentials(fmt::format("personal drive of user {} updated", id.String()), {id});
  };
}

std::function<void(const std::string&)> Manager::PostServiceUpdate() {
  return [weak = weak_from_this()](const std::string& name) {
    // Updates of other services are dropped before the manager is even looked up.
    if (name != "smb" && name != "time-machine") return;
    if (auto self = weak.lock()) self->UpdateGlobalCredential(fmt::format("{} service updated", name));
  };
}

// Polls in its own thread until the drive application is listed, then publishes once and ends. The
// thread holds a shared pointer, so the manager stays alive while it runs. Calling the returned
// function asks it to stop and waits for it; a second call finds nothing to join.
std::function<void()> Manager::UpdateGlobalCredentialsOnStart(ListApplicationsFn list_applications) {
  auto task = std::make_shared<std::jthread>([self = shared_from_this(), list = std::move(list_applications)](
                                                 std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto wait = [&](std::chrono::milliseconds d) {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends only by timeout or by a stop request,
      // and the token tells which. True means that the full delay has passed.
      return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    };
    if (!wait(self->deps_.start_delay)) return;
    for (;;) {
      std::vector<std::string> apps;
      try {
        // A failed listing leaves apps empty, so the loop warns and tries again after start_retry.
        // The token in the context passes a stop request on to the listing call.
        apps = list(vask::ctx::Background().WithStopToken(stop));
      } catch (const std::exception& e) {
        self->logger_.Warnf(
            "trigger NID global credential update on drive start: failed to get console applications: {}", e.what());
      }
      if (std::find(apps.begin(), apps.end(), kDriveApplication) != apps.end()) {
        self->UpdateGlobalCredential("drive ready");
        bool any = false;
        try {
          any = self->deps_.any_pool_provisioned();
        } catch (const std::exception& e) {
          self->logger_.Errorf("get storage pool provision states err: {}", e.what());
        }
        // Gives the storage handler its starting point. If the pools could not be read, any is
        // still false and 1 is stored, so a later check that finds a provisioned pool will
        // publish.
        self->storage_ready_.store(any ? 2 : 1);
        return;
      }
      if (!wait(self->deps_.start_retry)) return;
    }
  });
  return [task] {
    task->request_stop();
    if (task->joinable()) task->join();
  };
}

void Manager::OnSharedDriveChanged(vask::observer::subject::Observable& changes) {
  changes.Register(vask::observer::subscriber::New([weak = weak_from_this()](const std::any& v) {
    auto self = weak.lock();
    if (!self) return;
    const auto* e = std::any_cast<shareddriveevent::Event>(&v);
    if (!e) return;
    // The event is copied because the task can run after the notification has returned. The task
    // gets a plain pointer on purpose: as the last shared owner it would run the destructor, which
    // waits for this very task. After Stop the change is dropped.
    self->Spawn([self = self.get(), event = *e] {
      try {
        self->HandleSharedDriveChange(event);
      } catch (const std::exception& err) {
        self->logger_.Errorf("on shared drive changed: {}", err.what());
      }
    });
  }));
}

// Publishes one credential update for everyone the change may touch: current members, members
// before the update, and administrators. Failed database reads are thrown with context and logged
// by the task that called this.
void Manager::HandleSharedDriveChange(const std::any& payload) {
  const auto* found = std::any_cast<shareddriveevent::Event>(&payload);
  if (!found) return;
  auto event = *found;
  using shareddriveevent::Action;
  auto& drive = event.shared_drive;
  const auto* extras = event.Extras();

  // People removed from the drive appear only in the original list. If members A and B become B
  // and C, the ids are collected as B, C, A, followed by the administrators not yet among them.
  std::vector<model::Member> before;
  if (event.action == Action::kUpdate && extras) {
    if (extras->HasUpdateMembers()) before = extras->update_members->original_members;
    if (extras->HasUpdateName() && deps_.rename_delay.count() > 0) {
      // The identity product reads the new share name only once the rename
      // has reached the SMB configuration.
      if (!Sleep(deps_.rename_delay)) return;
    }
  }
  // Events may arrive without members. They are read after the rename wait, so the list is the one
  // in force when the event is sent.
  if (!drive.members) {
    try {
      drive.FillMembers(*deps_.db);
    } catch (const std::exception& e) {
      throw vask::errors::Error("fill shared drive members", e);
    }
  }
  std::vector<Uuid> users;
  std::set<Uuid> seen;
  for (const auto& m : *drive.members) AddUnique(users, seen, m.user.basic.id);
  for (const auto& m : before) AddUnique(users, seen, m.user.basic.id);
  std::vector<Uuid> admins;
  try {
    admins = access::GetAdminIDs(*deps_.db);
  } catch (const std::exception& e) {
    throw vask::errors::Error("get admin ids", e);
  }
  for (const auto& id : admins) AddUnique(users, seen, id);

  // The word serves only the logged reason and does not change what is published. A status that is
  // neither active nor deactivated stays "updated".
  std::string word = "updated";
  if (event.action == Action::kCreate) {
    word = "created";
  } else if (event.action == Action::kDelete) {
    word = "deleted";
  } else if (extras && extras->HasUpdateStatus()) {
    if (drive.IsActive()) {
      word = "reactivated";
    } else if (drive.IsDeactivated()) {
      word = "deactivated";
    }
  }
  UpdateUserCredentials(fmt::format("shared drive {} {}", drive.basic.id.String(), word), users);
}

}  // namespace sundrel::nid
