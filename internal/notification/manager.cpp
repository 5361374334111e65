/*
 * Turns happenings into client events and pushes them to the connected clients. Most constructors
 * here only wrap a function in a notification; it runs when Events() is called, so recipients are
 * looked up then and not at construction. NotifyClients takes the resulting events, serialises
 * each one once and hands the bytes to the hub for the matching connections. The look-ups for
 * drives go through drive_deps_, which points into the caches the manager owns.
 */
#include "internal/notification/manager.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/shareddrive/cache/cache.h"
#include "internal/userservice/cache/cache.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "orvane/pkg/notification/notification.h"
#include "vask/errors/error.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// Leaves the key out altogether instead of sending an empty string.
void PutIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void BaseNotification::AddEvent(std::string name, bool to_all, std::vector<std::string> to, std::string body) {
  logger_.Debugf("[notification] add event: {}", name);
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& id : to) {
    // The set takes a copy before the id is moved, so the move touches only first occurrences: {a,
    // b, a} gives {a, b}.
    if (seen.insert(id).second) unique.push_back(std::move(id));
  }
  events_.push_back({std::move(name), to_all, std::move(unique), std::move(body)});
}

// A null database gives an empty list without a log line; only a failed read is logged. An event
// with an empty list and no to-all flag reaches nobody.
std::vector<std::string> BaseNotification::AdminRecipients(vask::database::Executor* db, std::string_view what) {
  if (!db) return {};
  try {
    return drive::AdminUserIDs(*db);
  } catch (const std::exception& e) {
    logger_.Errorf("{}: failed to get admin user ids: {}", what, e.what());
    return {};
  }
}

// An event without a body goes out with {}, so the message carries JSON in either case.
std::string BuildMessage(const event::Event& e) { return orvane::ncpv4::MarshalJSONBytesEvent(e.name, e.Body()); }

// Defined here so that the header needs no cache headers. Both caches share one database and the
// same lifetime and query timeout.
struct Manager::Caches {
  Caches(std::shared_ptr<vask::database::DB> db, std::chrono::milliseconds ttl, std::chrono::milliseconds timeout)
      : users(db, ttl, timeout), shared_drives(db, ttl, timeout) {}
  userservice::cache::UserCache users;
  shareddrive::cache::SharedDriveCache shared_drives;
};

// The caches are built from deps_, not from the parameter, which has been moved from by then. This
// relies on deps_ being declared before caches_.
Manager::Manager(ManagerDeps deps)
    : deps_(std::move(deps)), caches_(std::make_unique<Caches>(deps_.db, deps_.cache_ttl, deps_.cache_query_timeout)) {
  if (deps_.service_paths == nullptr) throw vask::errors::Invalid("notification manager: no service paths");
  // The addresses of the two caches stay valid as long as the manager does, because caches_ is
  // never replaced.
  drive_deps_ = drive::Deps{.logger = deps_.logger,
                            .db = deps_.db,
                            .quota = deps_.quota,
                            .zdc = deps_.zdc,
                            .service_paths = deps_.service_paths,
                            .users = &caches_->users,
                            .shared_drives = &caches_->shared_drives,
                            .expand = deps_.expand,
                            .file_system_type = deps_.file_system_type};
}

// Has to stand where Caches is complete, or the unique_ptr could not delete it.
Manager::~Manager() = default;

// Events go out in the order given. One that fails to serialise is logged and skipped, and the
// rest still go.
void Manager::NotifyClients(const event::Events& events) {
  if (deps_.logger.Enabled(vask::logger::Level::kDebug)) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    deps_.logger.Debugf("notify events: {}", fmt::join(names, ","));
  }
  for (const auto& e : events) {
    deps_.logger.Infof("Send ws event {} with payload {} to [{}]", e.name, e.Body(), fmt::join(e.to, " "));
    std::string bytes;
    try {
      bytes = BuildMessage(e);
    } catch (const std::exception& err) {
      deps_.logger.Errorf("failed to compile message while notifying, err: {}", err.what());
      continue;
    }
    // Checked after building, so without a hub the events are still logged and their build errors
    // still show.
    if (!deps_.hub) continue;
    if (e.to_all) {
      deps_.hub->NotifyAll(bytes);
      continue;
    }
    for (const auto& user : e.to) {
      // An empty id names nobody; it never widens the push.
      if (user.empty()) continue;
      // The connections are read anew for each user. A user with three connections gets the
      // message on all three, one with none is passed over, and an id listed twice is served
      // twice, as repeats are dropped in AddEvent and not here.
      for (const auto& key : deps_.hub->Clients()) {
        if (deps_.hub->KeyBelongsToUser(user, key)) deps_.hub->Notify(key, bytes);
      }
    }
  }
}

// Recipients come first: with none, the storage figures are not read at all. A drive without
// figures still sends the event, with {} as its body.
void Manager::SendPersonalDriveUpdatedEvent(const std::string& username) {
  auto d = drive::NewPersonalDrive(drive_deps_, username);
  auto ids = d->UserIDs();
  if (ids.empty()) return;
  NotifyClients({{"MY_DRIVE_UPDATED", false, std::move(ids), d->Storage().value_or("")}});
}

// Goes to this one user; an empty user id reaches nobody, as NotifyClients skips it.
void Manager::SendPersonalDriveDeletedEvent(const std::string& user_id, const std::string& id) {
  NotifyClients({{"MY_DRIVE_DELETED", false, {user_id}, json{{"id", id}}.dump()}});
}

// The strings are captured by copy because the function runs after this call has returned. It uses
// nothing of the manager itself.
NotificationPtr Manager::NewUploadNotification(std::string user_id, std::string upload_id, std::string task_id,
                                               std::string upload_err_code, std::string original_path,
                                               std::string actual_path) {
  return std::make_unique<FnNotification>(deps_.logger, [=](FnNotification& n) {
    json body = json::object();
    PutIfNotEmpty(body, "id", upload_id);
    PutIfNotEmpty(body, "taskID", task_id);
    // The error code alone picks the event. Upload "u1" with code "E1" and no task id gives
    // UPLOAD_FAILED with {"errorCode":"E1","id":"u1"}; the paths are only sent on success.
    if (!upload_err_code.empty()) {
      PutIfNotEmpty(body, "errorCode", upload_err_code);
      n.AddEvent("UPLOAD_FAILED", false, {user_id}, body.dump());
      return;
    }
    PutIfNotEmpty(body, "originalPath", original_path);
    PutIfNotEmpty(body, "actualPath", actual_path);
    n.AddEvent("UPLOAD_COMPLETED", false, {user_id}, body.dump());
  });
}

// Sent to all clients, so the recipient list stays empty and no database is needed.
NotificationPtr Manager::NewSMBEnabledNotification() {
  return std::make_unique<FnNotification>(deps_.logger,
                                          [](FnNotification& n) { n.AddEvent("SMB_CONNECTIVITY_ENABLED", true, {}, ""); });
}

NotificationPtr Manager::NewTimeMachineEnabledNotification() {
  return std::make_unique<FnNotification>(deps_.logger,
                                          [](FnNotification& n) { n.AddEvent("TIME_MACHINE_ENABLED", true, {}, ""); });
}

// The notification holds its own share of the database, so it doesn't depend on the manager still
// existing when it is asked.
NotificationPtr Manager::AdminNotification(std::string name, std::function<std::string()> body, std::string what) {
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, name = std::move(name), body = std::move(body), what = std::move(what)](
                        FnNotification& n) {
        std::vector<std::string> ids;
        try {
          // Thrown inside the try so that a missing database is logged in the same way as a failed
          // read.
          if (!db) throw vask::errors::Unavailable("no database");
          ids = drive::AdminUserIDs(*db);
        } catch (const std::exception& e) {
          n.Logger().Errorf("{}: {}", what, e.what());
          // No event is added, and the body function is not called.
          return;
        }
        // A null body function gives an empty body, sent as {}. The call is outside the try, so an
        // exception from it reaches the caller of Events().
        n.AddEvent(name, false, std::move(ids), body ? body() : std::string());
      });
}

NotificationPtr Manager::NewNFSEnabledNotification() {
  return AdminNotification("NFS_CONNECTIVITY_ENABLED", nullptr, "failed to get drive manager");
}

// Load only changes the event's name; recipients and the empty body are the same in both cases.
NotificationPtr Manager::NewSystemPerfFileOperationStatusNotif(bool busy) {
  return AdminNotification(busy ? "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY" : "SYSTEM_PERF_FILE_OPERATION_STATUS_OK",
                           nullptr, "failed to get drive admin IDs");
}

NotificationPtr Manager::NewRemoteAccessOffNotif() {
  return AdminNotification("REMOTE_ACCESS_OFF", nullptr, "failed to get drive admin IDs");
}

// Throws where AdminRecipients would return an empty list, so the caller can tell a failed read
// from having no administrators.
std::vector<std::string> Manager::AdminUserIDs() {
  if (!deps_.db) throw vask::errors::Unavailable("no database");
  return drive::AdminUserIDs(*deps_.db);
}

// An unset callback counts as a nil owner, and both end in NotFound. On success the list holds
// exactly one id.
std::vector<std::string> Manager::ConsoleOwnerIDList() {
  model::Uuid owner = deps_.console_owner ? deps_.console_owner() : model::Uuid();
  if (owner.IsNil()) throw vask::errors::NotFound("get owner ID err");
  return {owner.String()};
}

}  // namespace sundrel::notification
