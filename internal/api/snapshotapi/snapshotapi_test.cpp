/*
 * Exercises the snapshot and snapshot-setting handlers over HTTP, with in-memory fakes in place of
 * the snapshot manager. A request goes from Do to the test server, which puts the user named by a
 * header into the context, then through the router to a handler whose calls land in the closures
 * that SetUp placed in Deps. The fake factory hands out short-lived controllers over per-drive
 * state that lasts for the whole test, so a test prepares that state, sends requests and inspects
 * it afterwards. Deletions and setting changes run their completion inside the request, while a
 * take stays pending until FinishTake releases it. Events, notices and journal lines collect in
 * fixture vectors, so a take's outcome can be looked for there after FinishTake and not before.
 */
#include "internal/api/snapshotapi/snapshotapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "orvane/auth/user.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/zdpath/service_path.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::snapshotapi {
namespace {

using json = nlohmann::json;
namespace ifc = snapshot::interfaces;
namespace errs = snapshot::errors;
namespace srv = vask::http::server;

// Matches lower-case hex alone, with 8, 9, a or b at the start of the fourth group. The route
// patterns embed it, so an id in another form matches no route and gets the router's 404 before a
// handler runs.
constexpr std::string_view kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The snapshots of one drive as the manager keeps them: listings newest
// first, one take at a time whose completion the test releases, names unique,
// locked snapshots kept by single and unforced deletions.
struct DriveState {
  // Guards the fields below while controller calls and FinishTake use them. It is not recursive,
  // so completions are run after it is released.
  std::mutex mu;
  std::vector<model::Snapshot> snapshots;  // newest first
  // Set by TakeSnapshot and cleared by FinishTake. A take arriving in between is refused with
  // ErrConcurrent, which the route answers with 409.
  bool taking = false;
  ifc::Callback pending;  // the take's completion
  model::Snapshot pending_snapshot;
  // Stays in force for later operations too, until the test sets another value.
  std::optional<vask::errors::Error> fail;  // thrown by every operation
  // The applied options of the recorded calls, oldest first. A call that then throws `fail` is
  // recorded as well.
  std::vector<ifc::Config> configs;
};

// Holds nothing but a pointer to the drive's state. The factory makes a new controller per
// request, and what one request changed is there for the next because the state is shared.
class FakeController final : public ifc::DriveController {
 public:
  explicit FakeController(std::shared_ptr<DriveState> s) : s_(std::move(s)) {}
  void DeleteSnapshot(const ifc::Ctx&, const model::Uuid& id, const ifc::Options& options) override {
    auto cfg = Record(options);
    std::vector<model::Snapshot> deleted;
    {
      std::lock_guard lock(s_->mu);
      // A locked snapshot is passed over in the search, so it ends in the same not-found error as
      // an id that does not exist. The route therefore answers 404 for both.
      auto it = std::find_if(s_->snapshots.begin(), s_->snapshots.end(),
                             [&](const auto& s) { return s.basic.id == id && !s.locked; });
      if (it == s_->snapshots.end()) throw vask::errors::Error("snapshot with cond", errs::ErrNotFound());
      deleted.push_back(*it);
      s_->snapshots.erase(it);
    }
    // The completion runs after the lock is released, so it may come back to this drive without
    // deadlocking. It also runs before the method returns, so events it reports are there when the
    // request is answered.
    if (cfg.callback) cfg.callback(nullptr, deleted);
  }
  void DeleteSnapshots(const ifc::Ctx&, const ifc::Options& options) override {
    auto cfg = Record(options);
    std::vector<model::Snapshot> deleted;
    {
      std::lock_guard lock(s_->mu);
      std::vector<model::Snapshot> kept;
      // Sorts the snapshots into two lists and keeps their order in both. With "keep" locked and
      // "free" unlocked, an unforced call deletes "free" and keeps "keep"; with force both are
      // deleted.
      for (auto& s : s_->snapshots) (cfg.force || !s.locked ? deleted : kept).push_back(s);
      s_->snapshots = kept;
    }
    // Called even when nothing was deleted, with an empty list. The caller's completion has to
    // cope with that and report no event.
    if (cfg.callback) cfg.callback(nullptr, deleted);
  }
  std::vector<model::Snapshot> GetSnapshots(const ifc::Ctx&, ifc::Pagination* page,
                                            const ifc::Options& options) override {
    auto cfg = Record(options);
    std::lock_guard lock(s_->mu);
    page->offset = cfg.offset;
    // A limit of 0 stands for "none given" and takes the default. The listing test expects 256 in
    // that case, for the personal drive too, although 128 is the most a caller may name there.
    page->limit = cfg.limit > 0 ? cfg.limit : ifc::kDefaultListLimit;
    // The total counts the whole drive and not the page, so a client can tell that more snapshots
    // follow.
    page->total = static_cast<std::int64_t>(s_->snapshots.size());
    std::vector<model::Snapshot> out;
    // An offset past the end skips the loop and gives an empty page. With c, b, a stored, offset 1
    // and limit 1 start at b and stop once it is added. The conversion to an unsigned index relies
    // on the route having refused negative offsets.
    for (std::size_t i = cfg.offset; i < s_->snapshots.size() && out.size() < std::size_t(page->limit); ++i) {
      out.push_back(s_->snapshots[i]);
    }
    return out;
  }
  // Does nothing: it neither records its options nor throws `fail`, and it calls no completion.
  void RestoreSnapshot(const ifc::Ctx&, const model::Uuid&, const ifc::Options&) override {}
  // Accepts the take and returns at once. The snapshot is put aside and joins the drive's list
  // when FinishTake reports success, which lets a test look at the time between the answer and the
  // completion.
  void TakeSnapshot(const ifc::Ctx&, std::string_view, model::Snapshot& snapshot,
                    const ifc::Options& options) override {
    auto cfg = Record(options);
    std::lock_guard lock(s_->mu);
    // Thrown before the pending fields are touched, so a refused second take leaves the first
    // one's completion and snapshot in place.
    if (s_->taking) throw errs::ErrConcurrent();
    s_->taking = true;
    s_->pending = cfg.callback;
    s_->pending_snapshot = snapshot;
  }
  void UpdateSnapshot(const ifc::Ctx&, const model::Uuid& id, const model::SnapshotUpdate& update,
                      const ifc::Options& options) override {
    // Must come before the lock below, because Record locks the same mutex itself.
    Record(options);
    std::lock_guard lock(s_->mu);
    // The whole list is checked for the name before anything is changed, so a refused rename
    // leaves the description and lock as they were. The snapshot's own entry is skipped, so giving
    // it the name it already has is no duplicate.
    for (const auto& s : s_->snapshots) {
      if (update.name && s.name == *update.name && s.basic.id != id) throw errs::ErrDuplicateKey();
    }
    // An id that matches nothing falls through without an error, which is why the route answers
    // 200 for an unknown snapshot.
    for (auto& s : s_->snapshots) {
      if (s.basic.id != id) continue;
      // An absent field leaves the stored value alone, while a field that is present but empty
      // overwrites it. A patch with an empty description thus clears the description.
      if (update.name) s.name = *update.name;
      if (update.description) s.description = *update.description;
      if (update.locked) s.locked = *update.locked;
    }
  }

 private:
  // Folds the options into one Config, notes it and throws the failure the test has set. The
  // operations that use it call it first, so a failing call changes no snapshot. It takes the lock
  // itself and must not be called with the lock held.
  ifc::Config Record(const ifc::Options& options) {
    auto cfg = ifc::Apply(options);
    std::lock_guard lock(s_->mu);
    s_->configs.push_back(cfg);
    if (s_->fail) throw *s_->fail;
    return cfg;
  }
  std::shared_ptr<DriveState> s_;
};

// A drive's setting: the upsert removes `removed` and hands them to its
// completion.
struct SettingState {
  // Empty while the drive has no setting; reading it then throws not found, which the routes
  // answer with 404.
  std::optional<model::SnapshotSetting> setting;
  // Chosen by the test and not worked out from the new maximum. The list stays until the test
  // replaces it, so a later upsert would hand over the same snapshots again.
  std::vector<model::Snapshot> removed;
  std::vector<model::SnapshotSetting> upserts;
};

// Keeps the setting exactly as the API passes it in. Tests can therefore see which fields of the
// old setting a partial change carried over.
class FakeSettingController final : public ifc::DriveSettingController {
 public:
  explicit FakeSettingController(std::shared_ptr<SettingState> s) : s_(std::move(s)) {}
  void DeleteSnapshotSetting(const ifc::Ctx&) override { s_->setting.reset(); }
  model::SnapshotSetting GetSnapshotSetting(const ifc::Ctx&) override {
    if (!s_->setting) throw vask::errors::Error("snapshot setting", errs::ErrNotFound());
    return *s_->setting;
  }
  void UpsertSnapshotSetting(const ifc::Ctx&, model::SnapshotSetting& setting, const ifc::Options& options) override {
    s_->upserts.push_back(setting);
    s_->setting = setting;
    auto cfg = ifc::Apply(options);
    // Runs before the upsert returns, so the deletion events of a lowered maximum have been
    // reported by the time the request is answered.
    if (cfg.callback) cfg.callback(nullptr, s_->removed);
  }

 private:
  std::shared_ptr<SettingState> s_;
};

// Builds the key for both maps of the factory, such as "sd:team" or "pd:alice". The prefix keeps a
// user and a shared drive with the same name apart.
std::string KeyOf(const model::drivepath::PathHelper& ph) {
  return ph.IsSharedDriveSnapshot() ? "sd:" + ph.SharedDriveName() : "pd:" + ph.Username();
}

// Controllers by the path helper's user or drive name.
class FakeFactory final : public ifc::DriveControllerFactory,
                          public ifc::PersonalDriveSettingManager,
                          public ifc::SharedDriveSettingManager {
 public:
  // Filled by SetUp. A drive that is missing here has no controller, and asking for one throws not
  // found.
  std::map<std::string, std::shared_ptr<DriveState>> drives;
  // Filled on first use, unlike `drives`. A test can fetch an entry once a request has touched
  // that drive's setting.
  std::map<std::string, std::shared_ptr<SettingState>> settings;
  std::shared_ptr<ifc::DriveController> DriveController(const model::drivepath::PathHelper& ph) override {
    auto it = drives.find(KeyOf(ph));
    if (it == drives.end()) throw vask::errors::Error("user", errs::ErrNotFound());
    return std::make_shared<FakeController>(it->second);
  }
  std::shared_ptr<ifc::DriveSettingController> DriveSettingController(const model::drivepath::PathHelper& ph) override {
    // The look-up inserts a null pointer for a new key, which the next line replaces. A drive
    // without a setting thus still gets a controller, and the not-found error comes from reading
    // the setting.
    auto& s = settings[KeyOf(ph)];
    if (!s) s = std::make_shared<SettingState>();
    return std::make_shared<FakeSettingController>(s);
  }
  // The lists of all settings are empty, so the tests of the two list routes cover who may call
  // them and the shape of the answer.
  std::vector<model::PersonalDriveSnapshotSetting> GetPersonalDriveSnapshotSettings(const ifc::Ctx&) override {
    return {};
  }
  std::vector<model::SharedDriveSnapshotSetting> GetSharedDriveSnapshotSettings(const ifc::Ctx&) override {
    return {};
  }
};

// One event as handed to the `report` closure, kept whole so that a test can look into its
// message.
struct Reported {
  std::string type;
  std::string message;  // the new event's message name
  json data;            // its data and panel data as JSON text fields
  // Owned here. Tests cast it to the concrete message type and read through the raw pointer, which
  // is valid until the entry is removed, for instance by reported_.clear().
  std::unique_ptr<google::protobuf::Message> m;
};

// Builds a snapshot with a fresh random id, so two calls with the same name still give different
// snapshots.
model::Snapshot Snap(std::string name, bool locked = false, int minute = 0) {
  model::Snapshot s;
  s.basic.id = model::Uuid::NewRandom();
  // A fixed time, 54 times 365 or 19710 days after the clock's zero point, plus the given minutes.
  // The fake does not sort by it: a listing follows the order of the vector, so a test has to
  // write its snapshots newest first.
  s.basic.created_at = model::Time{} + std::chrono::hours(24 * 365 * 54) + std::chrono::minutes(minute);
  s.name = std::move(name);
  s.locked = locked;
  return s;
}

// The closures in Deps read the fixture's members at the time of the call. A test can therefore
// change pool_states_, items_ or quota_ between two requests and the next request sees the new
// value.
class SnapshotAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // alice is a plain user and admin the one manager, as check_manager below decides by comparing
    // with admin_.
    alice_ = model::Uuid::NewRandom();
    admin_ = model::Uuid::NewRandom();
    users_[alice_] = "alice";
    users_[admin_] = "admin";
    factory_->drives["pd:alice"] = std::make_shared<DriveState>();
    factory_->drives["pd:admin"] = std::make_shared<DriveState>();
    factory_->drives["sd:team"] = std::make_shared<DriveState>();
    // A drive with a controller and a path but no database row, for the case where the row look-up
    // is what fails.
    factory_->drives["sd:ghost"] = std::make_shared<DriveState>();
    team_id_ = model::Uuid::NewRandom();

    Deps deps;
    deps.log = log_.Logger();
    deps.controllers = factory_;
    deps.pool_states = [this] { return pool_states_; };
    deps.check_manager = [this](const model::Uuid& id) { return id == admin_; };
    deps.user_by_id = [this](const std::string& id) {
      auto uid = model::Uuid::MustParse(id);
      // Tested before the [] look-up, since that would insert an empty name and make the unknown
      // user count as known from then on.
      if (!users_.contains(uid)) throw frame::ErrAccess();
      model::User u;
      u.basic.id = uid;
      u.username = users_[uid];
      // The storage profile's id doubles as the id of the personal drive. The journal lines and
      // the events of a bulk deletion are expected to carry it.
      u.applied_policy_id = profile_;
      return u;
    };
    deps.directory_user = [this](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.username = users_[id];
      u.first_name = users_[id];
      u.full_name = users_[id] + " Full";
      return u;
    };
    deps.shared_drive_id = [this](const std::string& name) {
      if (name != "team") throw vask::errors::NotFound("record not found");
      return team_id_;
    };
    deps.shared_drive_by_name = [this](const std::string& name) {
      // For a name other than "team" the record stays empty instead of the call throwing, as Deps
      // asks of this look-up. The look-up by id above throws in the same case.
      model::SharedDrive d;
      if (name == "team") {
        d.basic.id = team_id_;
        d.name = name;
      }
      return d;
    };
    deps.user_drive_id = [this](const std::string&) { return profile_.String(); };
    deps.my_drive_path = [this](const std::string& username, const std::string& id) {
      return model::drivepath::NewPathHelper(paths_, "/volume1/.srv/.sundrel", username, "/snapshot/mydrive/" + id);
    };
    // Only existing shared drives have a path.
    deps.shared_drive_path = [this](const std::string& name, const std::string& id) {
      // The routes turn this error into 403, so a manager who names an unknown drive gets 403 and
      // not 404. "ghost" passes here and fails later, at its row.
      if (name != "team" && name != "ghost") throw vask::errors::Invalid("invalid path");
      return model::drivepath::NewPathHelper(paths_, "/volume1/.srv/.sundrel", "",
                                             "/snapshot/shared/" + name + "/" + id);
    };
    deps.report = [this](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      std::lock_guard lock(mu_);
      // The elements of a braced list are evaluated from left to right, so the descriptor's name
      // is read before the message is moved away.
      reported_.push_back({e.type, m->GetDescriptor()->name(), {}, std::move(m)});
    };
    deps.notify_personal_take = [this](const model::Uuid& user, const model::PersonalDriveSnapshot& s,
                                       const std::string& code) {
      std::lock_guard lock(mu_);
      // The error code comes last and is empty for a take that succeeded, so such a line ends in a
      // space, as in "<id> alice ".
      notices_.push_back(user.String() + " " + s.username + " " + code);
    };
    deps.notify_shared_take = [this](const model::Uuid& user, const model::SharedDriveSnapshot& s,
                                     const std::string& code) {
      std::lock_guard lock(mu_);
      notices_.push_back(user.String() + " " + s.shared_drive_name + " " + code);
    };
    deps.journal_take = [this](const std::string& user, const std::string& drive, const std::string& snapshot,
                               model::Time, bool shared) {
      std::lock_guard lock(mu_);
      journal_.push_back(user + " " + drive + " " + snapshot + (shared ? " shared" : " personal"));
    };
    deps.subvol_items = [this] { return items_; };
    deps.deletion_status = [this](const model::Uuid&, const std::vector<std::string>& names) {
      model::SnapshotDeletion d;
      // Without names the record stays as constructed, and the route is then expected to answer 0
      // for the system count and null for both drive lists.
      if (!names.empty()) d.system = static_cast<std::int64_t>(names.size());
      return d;
    };
    // The same factory object serves as controller factory and as both setting managers, so
    // settings and snapshots of a drive are reached through one place.
    deps.personal_settings = factory_;
    deps.shared_settings = factory_;
    deps.user_details = [this](const model::Uuid& id) {
      // An unknown id throws kind forbidden, as Deps lays down. For a user named in the route the
      // handlers are still expected to answer 404.
      if (!users_.contains(id)) throw vask::errors::Error(vask::errors::Kind::kForbidden, "access prohibited");
      model::User u;
      u.basic.id = id;
      u.username = users_[id];
      u.first_name = users_[id];
      u.applied_policy = std::make_shared<model::Policy>();
      // Read from quota_ at the time of the call. With a quota of 0 the user counts as having no
      // personal drive, and a PUT of its setting is refused.
      u.applied_policy->quota = quota_;
      return u;
    };
    // Takes a copy, so it has to come before the next line moves `deps` away.
    settings_api_ = std::make_shared<SnapshotSettingAPI>(deps);
    api_ = std::make_shared<SnapshotAPI>(std::move(deps));

    router_ = vask::http::router::New("/api");
    // The route variable carries the id pattern, so handlers behind it are reached with
    // well-formed lower-case ids.
    const std::string id = "{snapshotId:" + std::string(kUUID) + "}";
    router_->GET("/v1/snapshots/mydrive",
                 [api = api_](vask::http::router::Context& c) { api->GetMyDriveSnapshots(c); });
    router_->POST("/v1/snapshots/mydrive",
                  [api = api_](vask::http::router::Context& c) { api->TakeMyDriveSnapshot(c); });
    router_->DELETE("/v1/snapshots/mydrive",
                    [api = api_](vask::http::router::Context& c) { api->DeleteMyDriveSnapshots(c); });
    router_->PATCH("/v1/snapshots/mydrive/" + id,
                   [api = api_](vask::http::router::Context& c) { api->UpdateMyDriveSnapshot(c); });
    router_->DELETE("/v1/snapshots/mydrive/" + id,
                    [api = api_](vask::http::router::Context& c) { api->DeleteMyDriveSnapshot(c); });
    router_->PUT("/v1/snapshots/mydrive/" + id + "/lock",
                 [api = api_](vask::http::router::Context& c) { api->UpdateMyDriveSnapshotLock(c); });
    router_->DELETE("/v1/snapshots/personal/{userId:" + std::string(kUUID) + "}",
                    [api = api_](vask::http::router::Context& c) { api->DeleteUserSnapshots(c); });
    router_->GET("/v1/snapshots/shared/{sharedDriveName}",
                 [api = api_](vask::http::router::Context& c) { api->GetSharedDriveSnapshots(c); });
    router_->POST("/v1/snapshots/shared/{sharedDriveName}",
                  [api = api_](vask::http::router::Context& c) { api->TakeSharedDriveSnapshot(c); });
    router_->DELETE("/v1/snapshots/shared/{sharedDriveName}",
                    [api = api_](vask::http::router::Context& c) { api->DeleteSharedDriveSnapshots(c); });
    router_->PATCH("/v1/snapshots/shared/{sharedDriveName}/" + id,
                   [api = api_](vask::http::router::Context& c) { api->UpdateSharedDriveSnapshot(c); });
    router_->DELETE("/v1/snapshots/shared/{sharedDriveName}/" + id,
                    [api = api_](vask::http::router::Context& c) { api->DeleteSharedDriveSnapshot(c); });
    router_->PUT("/v1/snapshots/shared/{sharedDriveName}/" + id + "/lock",
                 [api = api_](vask::http::router::Context& c) { api->UpdateSharedDriveSnapshotLock(c); });
    router_->GET("/v1/snapshot-deletion", [api = api_](vask::http::router::Context& c) { api->GetDeletion(c); });
    const std::string user = "{userId:" + std::string(kUUID) + "}";
    router_->GET("/v1/snapshot-settings/mydrive",
                 [api = settings_api_](vask::http::router::Context& c) { api->GetMyDriveSetting(c); });
    router_->GET("/v1/snapshot-settings/personal",
                 [api = settings_api_](vask::http::router::Context& c) { api->GetUsersSettings(c); });
    router_->GET("/v1/snapshot-settings/shared",
                 [api = settings_api_](vask::http::router::Context& c) { api->GetSharedSettings(c); });
    router_->PATCH("/v1/snapshot-settings/mydrive",
                   [api = settings_api_](vask::http::router::Context& c) { api->UpdateMyDriveSetting(c); });
    router_->GET("/v1/snapshot-settings/personal/" + user,
                 [api = settings_api_](vask::http::router::Context& c) { api->GetUserSetting(c); });
    router_->PUT("/v1/snapshot-settings/personal/" + user,
                 [api = settings_api_](vask::http::router::Context& c) { api->UpsertUserSetting(c); });
    router_->PATCH("/v1/snapshot-settings/personal/" + user,
                   [api = settings_api_](vask::http::router::Context& c) { api->UpdateUserSetting(c); });
    router_->DELETE("/v1/snapshot-settings/personal/" + user,
                    [api = settings_api_](vask::http::router::Context& c) { api->DeleteUserSetting(c); });
    router_->GET("/v1/snapshot-settings/shared/{sharedDriveName}",
                 [api = settings_api_](vask::http::router::Context& c) { api->GetSharedSetting(c); });
    router_->PUT("/v1/snapshot-settings/shared/{sharedDriveName}",
                 [api = settings_api_](vask::http::router::Context& c) { api->UpsertSharedSetting(c); });
    // The handler uses router_ through `this`, so the router has to be complete before the server
    // is started here.
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Signed in as the user the header names.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        // WithValue returns a new context, which has to be stored back in the request before the
        // router runs.
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  // Sends one request as the given user, adding the "/api" prefix that the router was made with.
  // The JSON content type is set when there is a body, so callers pass "{}" where a route wants an
  // empty object.
  srv::testing::ClientResponse Do(const model::Uuid& as, std::string_view method, const std::string& target,
                                  std::string_view body = {}) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, body);
  }
  // Gives the message of an error answer, or an empty string when the body is no JSON or has no
  // "err" object. The parse is told not to throw, so a malformed answer shows up as a failed
  // comparison instead of an exception.
  static std::string Msg(const srv::testing::ClientResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("err") || !j["err"].is_object()) return "";
    return j["err"].value("msg", "");
  }
  // The key must be one that SetUp registered. For an unknown key the map inserts a null pointer,
  // which is then dereferenced.
  DriveState& Drive(const std::string& key) { return *factory_->drives[key]; }
  // Finishes the pending take of the drive.
  void FinishTake(const std::string& key, std::exception_ptr err) {
    auto& d = Drive(key);
    ifc::Callback cb;
    model::Snapshot s;
    {
      std::lock_guard lock(d.mu);
      cb = d.pending;
      s = d.pending_snapshot;
      d.taking = false;
      // Put at the front to keep the list newest first, and before the completion runs. A failed
      // take adds nothing.
      if (!err) d.snapshots.insert(d.snapshots.begin(), s);
    }
    // Fails when no take has been accepted on this drive. The assertion leaves this helper but not
    // the calling test.
    ASSERT_TRUE(cb);
    // The snapshot is passed along with an error too, since the notice and the journal of a failed
    // take still name it.
    cb(err, {s});
  }

  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;  // the legacy folders
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::map<model::Uuid, std::string> users_;
  model::Uuid alice_, admin_, team_id_, profile_ = model::Uuid::NewRandom();
  // One pool in state 2, which is provisioned. A take needs such a pool, and replacing the list
  // with {1} makes it answer 500.
  std::vector<int> pool_states_{2};
  std::vector<std::string> items_;
  // Guards the three vectors below while closures append to them. Tests read them without it,
  // after the request has been answered or FinishTake has returned.
  std::mutex mu_;
  std::vector<Reported> reported_;
  std::vector<std::string> notices_, journal_;
  std::shared_ptr<SnapshotAPI> api_;
  std::shared_ptr<SnapshotSettingAPI> settings_api_;
  // 1 << 30, or 1073741824. What matters to the tests is that it is not 0, so that users have a
  // personal drive.
  std::int64_t quota_ = 1 << 30;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  // Declared last and therefore destroyed first, before the router and the members its handler
  // reaches through `this`.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(SnapshotAPITest, ListingLimitsAndOffsets) {
  struct Case {
    std::string target;
    int status;
    std::string msg;
    // The limit the answer reports, which for a request without one is the default. It is not
    // looked at for refused requests.
    int limit;
  };
  // The pairs 128 and 129, and 256 and 257, sit on both sides of the two listing limits. A limit
  // of 0 and an empty offset count as not given, while a negative number or text is refused.
  const std::vector<Case> cases = {
      {"/v1/snapshots/mydrive", 200, "", 256},
      {"/v1/snapshots/mydrive?limit=0", 200, "", 256},
      {"/v1/snapshots/mydrive?limit=128", 200, "", 128},
      {"/v1/snapshots/mydrive?limit=129", 400, "invalid limit", 0},
      {"/v1/snapshots/mydrive?limit=-1", 400, "invalid limit", 0},
      {"/v1/snapshots/mydrive?offset=-1", 400, "invalid offset", 0},
      {"/v1/snapshots/mydrive?offset=abc", 400, "invalid offset", 0},
      {"/v1/snapshots/mydrive?offset=", 200, "", 256},
      {"/v1/snapshots/shared/team?limit=256", 200, "", 256},
      {"/v1/snapshots/shared/team?limit=257", 400, "invalid limit", 0},
  };
  for (const auto& c : cases) {
    // Shared drives are open to managers alone, so alice would get 403 there and the limits would
    // go untested.
    auto as = c.target.find("shared") != std::string::npos ? admin_ : alice_;
    auto r = Do(as, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status != 200) continue;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["type"], "collection") << c.target;
    EXPECT_EQ(j["limit"], c.limit) << c.target;
  }
  // 400 answers carry the parser's error in their metadata.
  EXPECT_NE(Do(alice_, "GET", "/v1/snapshots/mydrive?limit=129").body.find("invalid limit"), std::string::npos);

  auto& d = Drive("pd:alice");
  d.snapshots = {Snap("c", false, 3), Snap("b", false, 2), Snap("a", false, 1)};
  auto j = json::parse(Do(alice_, "GET", "/v1/snapshots/mydrive?offset=1&limit=1").body);
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["name"], "b");
  EXPECT_EQ(j["total"], 3);
  EXPECT_TRUE(j["data"][0].contains("createdAt"));
  // An offset beyond the last snapshot is no error: the page is empty and the total still says 3.
  j = json::parse(Do(alice_, "GET", "/v1/snapshots/mydrive?offset=10").body);
  EXPECT_TRUE(j["data"].empty());
  EXPECT_EQ(j["total"], 3);
}

TEST_F(SnapshotAPITest, TakeAnswersBeforeTheSnapshotExistsAndReportsItsCompletion) {
  auto r = Do(alice_, "POST", "/v1/snapshots/mydrive", R"({"description":"before upgrade","locked":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"], "OK");
  // The answer is already 200 while the drive has no snapshot yet, since acceptance and completion
  // are separate steps.
  EXPECT_TRUE(Drive("pd:alice").snapshots.empty());
  // A second take while the first runs.
  r = Do(alice_, "POST", "/v1/snapshots/mydrive", "{}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Msg(r), "Duplicated resource");
  EXPECT_TRUE(Drive("pd:alice").pending_snapshot.locked);
  EXPECT_EQ(Drive("pd:alice").pending_snapshot.description, "before upgrade");
  // Copied while the take is pending; the journal line written at its completion must name the
  // same id.
  const std::string id = Drive("pd:alice").pending_snapshot.basic.id.String();

  FinishTake("pd:alice", std::make_exception_ptr(errs::ErrStoragePoolFull()));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], alice_.String() + " alice E_STORAGE_POOL_FULL");
  // The take failed, yet it is journalled, because the journal records the attempt together with
  // its snapshot id.
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0], alice_.String() + " " + profile_.String() + " " + id + " personal");
  EXPECT_TRUE(reported_.empty());  // personal takes report no system event

  // The description's limit is 40 characters; an empty body takes an
  // unlocked snapshot.
  EXPECT_EQ(Do(alice_, "POST", "/v1/snapshots/mydrive", json{{"description", std::string(41, 'x')}}.dump()).status,
            400);
  // Works because the 41-character request was refused before it reached the controller. Had that
  // one been accepted, this take would have met a running one and got 409.
  ASSERT_EQ(Do(alice_, "POST", "/v1/snapshots/mydrive", json{{"description", std::string(40, 'x')}}.dump()).status,
            200);
  FinishTake("pd:alice", nullptr);
  ASSERT_EQ(Do(alice_, "POST", "/v1/snapshots/mydrive", "{}").status, 200);
  EXPECT_FALSE(Drive("pd:alice").pending_snapshot.locked);
  // The last notice belongs to the 40-character take, which succeeded and so has an empty code.
  // The take just sent is still pending and has produced none.
  EXPECT_EQ(notices_.back(), alice_.String() + " alice ");

  // No provisioned pool.
  pool_states_ = {1};
  r = Do(alice_, "POST", "/v1/snapshots/mydrive", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("storage is not ready"), std::string::npos);
}

TEST_F(SnapshotAPITest, SharedDriveTakeReportsSystemEvents) {
  ASSERT_EQ(Do(admin_, "POST", "/v1/snapshots/shared/team", "{}").status, 200);
  FinishTake("sd:team", nullptr);
  ASSERT_EQ(Do(admin_, "POST", "/v1/snapshots/shared/team", "{}").status, 200);
  FinishTake("sd:team", std::make_exception_ptr(errs::ErrStoragePoolFull()));
  // One event per take, the success first. FinishTake runs the completion directly, so both are
  // present without waiting.
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0].type, "sharedDriveSnapshotTaken");
  auto* created = dynamic_cast<sysevent::SnapshotCreatedV1*>(reported_[0].m.get());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->data().drive(), "team");
  EXPECT_EQ(created->panel_data().performedby().id(), admin_.String());
  EXPECT_EQ(created->panel_data().drive().id(), team_id_.String());
  EXPECT_EQ(reported_[1].type, "sharedDriveSnapshotGenerationFailed");
  auto* failed = dynamic_cast<sysevent::SnapshotCreationFailedV1*>(reported_[1].m.get());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->panel_data().targetuser().id(), admin_.String());
  ASSERT_EQ(journal_.size(), 2u);  // failed takes are journalled too
  EXPECT_NE(journal_[1].find(" shared"), std::string::npos);

  // A drive with a path but no row answers 404 with its name.
  auto r = Do(admin_, "POST", "/v1/snapshots/shared/ghost", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Msg(r), "shared drive ghost not found");
}

TEST_F(SnapshotAPITest, SharedDriveRoutesAreForManagersOnlyAndUnknownDrivesAreForbidden) {
  const std::string some = model::Uuid::NewRandom().String();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/snapshots/shared/team"},
      {"POST", "/v1/snapshots/shared/team"},
      {"DELETE", "/v1/snapshots/shared/team"},
      {"PATCH", "/v1/snapshots/shared/team/" + some},
      {"DELETE", "/v1/snapshots/shared/team/" + some},
      {"PUT", "/v1/snapshots/shared/team/" + some + "/lock"},
      {"DELETE", "/v1/snapshots/personal/" + admin_.String()},
  };
  for (const auto& [method, target] : routes) {
    // The body "{}" is valid for the routes that read one, so the 403 comes from the manager check
    // and not from a malformed request.
    EXPECT_EQ(Do(alice_, method, target, "{}").status, 403) << method << " " << target;
  }
  EXPECT_EQ(Do(admin_, "GET", "/v1/snapshots/shared/nosuch").status, 403);
  // Without a signed-in user.
  auto r = srv::testing::Do(server_->Port(), "GET", "/api/v1/snapshots/mydrive");
  EXPECT_EQ(r.status, 403);
  // An upper-case id matches no route.
  std::string upper = some;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Do(alice_, "DELETE", "/v1/snapshots/mydrive/" + upper).status, 404);
}

TEST_F(SnapshotAPITest, PatchNameRulesAndDuplicates) {
  auto& d = Drive("pd:alice");
  d.snapshots = {Snap("one"), Snap("two")};
  // Names the first snapshot by id, so the target holds while the cases below rename it.
  const std::string target = "/v1/snapshots/mydrive/" + d.snapshots[0].basic.id.String();
  struct Case {
    json body;
    int status;
    std::string text;
  };
  // The cases run in order against the same snapshot. The 200-character name is accepted and
  // stored, the empty object leaves it so, "two" collides with the second snapshot, and the last
  // case sets the name checked after the loop. A single space counts as an empty name, while a
  // space inside a name is a forbidden character.
  const std::vector<Case> cases = {
      {{{"name", ""}}, 400, "snapshot name cannot be empty"},
      {{{"name", " "}}, 400, "snapshot name cannot be empty"},
      {{{"name", "a b"}}, 400, "snapshot name cannot contain '/', '@', '#', or space"},
      {{{"name", "a/b"}}, 400, "snapshot name cannot contain '/', '@', '#', or space"},
      {{{"name", "a\tb"}}, 400, "snapshot name contains invalid characters"},
      {{{"name", "caf\xc3\xa9"}}, 400, "snapshot name contains invalid characters"},
      {{{"description", std::string(41, 'd')}}, 400, ""},
      {{{"name", std::string(200, 'n')}}, 200, ""},
      {json::object(), 200, ""},
      {{{"name", "two"}}, 409, "duplicate key"},
      {{{"name", "Renamed"}, {"description", ""}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(alice_, "PATCH", target, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // Searched for in the whole body, since the detail of an error need not stand in the message
    // field.
    if (!c.text.empty()) EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  EXPECT_EQ(d.snapshots[0].name, "Renamed");
  // An id of no snapshot changes nothing and succeeds.
  EXPECT_EQ(Do(alice_, "PATCH", "/v1/snapshots/mydrive/" + model::Uuid::NewRandom().String(),
               R"({"name":"x"})").status,
            200);
}

TEST_F(SnapshotAPITest, LockedSnapshotsSurviveSingleAndUnforcedDeletion) {
  auto& d = Drive("pd:alice");
  d.snapshots = {Snap("keep"), Snap("free")};
  const std::string keep = d.snapshots[0].basic.id.String();
  ASSERT_EQ(Do(alice_, "PUT", "/v1/snapshots/mydrive/" + keep + "/lock", R"({"locked":true})").status, 200);
  EXPECT_TRUE(d.snapshots[0].locked);
  // The snapshot is locked by now, so the deletion does not find it and the answer is 404, with
  // the controller's error text.
  auto r = Do(alice_, "DELETE", "/v1/snapshots/mydrive/" + keep);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Msg(r), "snapshot with cond: not found");
  // Any deletion with "force=yes" counts as unforced here: "free" goes and the locked "keep"
  // stays. With "force=true", used next, the locked one goes too.
  ASSERT_EQ(Do(alice_, "DELETE", "/v1/snapshots/mydrive?force=yes").status, 200);
  ASSERT_EQ(d.snapshots.size(), 1u);
  EXPECT_EQ(d.snapshots[0].name, "keep");
  ASSERT_EQ(Do(alice_, "DELETE", "/v1/snapshots/mydrive?force=true").status, 200);
  EXPECT_TRUE(d.snapshots.empty());
  // The last recorded config is that of the forced deletion, which shows that the flag travelled
  // from the query to the controller.
  EXPECT_TRUE(d.configs.back().force);
  // An empty lock body unlocks.
  d.snapshots = {Snap("again", true)};
  ASSERT_EQ(Do(alice_, "PUT", "/v1/snapshots/mydrive/" + d.snapshots[0].basic.id.String() + "/lock", "{}").status,
            200);
  EXPECT_FALSE(d.snapshots[0].locked);
  EXPECT_TRUE(reported_.empty());  // own-drive deletions report nothing
}

TEST_F(SnapshotAPITest, ManagerDeletionsReportByCount) {
  auto& d = Drive("pd:alice");
  d.snapshots = {Snap("a"), Snap("b"), Snap("c")};
  // Three deleted snapshots give one event with a count, while the two further down give one event
  // per snapshot. The change from single to summed events lies between 2 and 3.
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/personal/" + alice_.String()).status, 200);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].type, "personalDriveSnapshotsDeleted");
  auto* many = dynamic_cast<sysevent::SnapshotDeletedMultipleV1*>(reported_[0].m.get());
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->data().count(), 3);
  EXPECT_EQ(many->data().user(), "admin Full");
  EXPECT_EQ(many->data().drive(), "alice's personal drive");
  EXPECT_EQ(many->panel_data().drive().id(), profile_.String());

  // Frees the stored messages, so `many` must not be read after this line.
  reported_.clear();
  d.snapshots = {Snap("a"), Snap("b")};
  // Copied before the request, because the deletion replaces the list that `d.snapshots[1]` refers
  // to.
  const std::string second = d.snapshots[1].basic.id.String();
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/personal/" + alice_.String()).status, 200);
  ASSERT_EQ(reported_.size(), 2u);
  auto* one = dynamic_cast<sysevent::SnapshotDeletedV1*>(reported_[1].m.get());
  ASSERT_NE(one, nullptr);
  // The second event names the second snapshot, so events follow the order of the deleted list.
  EXPECT_EQ(one->panel_data().snapshotversion().id(), second);
  EXPECT_EQ(one->panel_data().snapshotversion().driveid(), profile_.String());
  EXPECT_NE(one->data().time().find(" +0000 UTC"), std::string::npos) << one->data().time();

  // The manager's own drive through the same route, and nothing deleted.
  reported_.clear();
  Drive("pd:admin").snapshots = {Snap("x"), Snap("y"), Snap("z")};
  // Three snapshots would give an event on another user's drive. Here the manager is the owner,
  // and nothing is reported.
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/personal/" + admin_.String()).status, 200);
  // alice's drive was emptied by the request before, so the completion receives an empty list.
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/personal/" + alice_.String()).status, 200);
  EXPECT_TRUE(reported_.empty());

  // Shared drives: three give one event, one gives one.
  Drive("sd:team").snapshots = {Snap("a"), Snap("b"), Snap("c"), Snap("d", true)};
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/shared/team").status, 200);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].type, "sharedDriveSnapshotsDeleted");
  const std::string locked = Drive("sd:team").snapshots[0].basic.id.String();
  // The empty body unlocks the snapshot. Without this step the single deletion below would answer
  // 404.
  ASSERT_EQ(Do(admin_, "PUT", "/v1/snapshots/shared/team/" + locked + "/lock", "{}").status, 200);
  ASSERT_EQ(Do(admin_, "DELETE", "/v1/snapshots/shared/team/" + locked).status, 200);
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[1].type, "sharedDriveSnapshotDeleted");
  auto* v2 = dynamic_cast<sysevent::SnapshotDeletedV2*>(reported_[1].m.get());
  ASSERT_NE(v2, nullptr);
  // In this message the time field carries the snapshot's name, unlike SnapshotDeletedV1 above,
  // whose time field holds a formatted time.
  EXPECT_EQ(v2->data().time(), "d");
  EXPECT_EQ(v2->panel_data().snapshotversion().id(), locked);
  EXPECT_EQ(v2->panel_data().snapshotversion().driveid(), team_id_.String());
}

TEST_F(SnapshotAPITest, ManagerErrorsMapToTheirAnswers) {
  struct Case {
    vask::errors::Error err;
    int status;
    std::string msg;
  };
  // A wrapped error shows its own text, a colon and then its cause, as in "get snapshot setting:
  // not found". The entry with an empty message is the 500, which is checked by other means below.
  const std::vector<Case> cases = {
      {vask::errors::Error("get snapshot setting", errs::ErrNotFound()), 404, "get snapshot setting: not found"},
      {errs::ErrFailedRetentionCond(), 403, "snapshot retention can't be performed"},
      {errs::ErrTotalLimitReached(), 403, "total snapshot limit reached"},
      {errs::ErrPaused(), 403, "snapshot paused"},
      {errs::ErrPausedAlready(), 403, "paused already"},
      {errs::ErrLimitExceeded(), 403, "snapshot limit exceeded"},
      {errs::ErrConcurrent(), 409, "Duplicated resource"},
      {vask::errors::Error(vask::errors::Kind::kInternal, "failed to query: connection refused"), 500, ""},
  };
  for (const auto& c : cases) {
    Drive("pd:alice").fail = c.err;
    auto r = Do(alice_, "GET", "/v1/snapshots/mydrive");
    EXPECT_EQ(r.status, c.status) << c.err.what();
    if (!c.msg.empty()) EXPECT_EQ(Msg(r), c.msg) << r.body;
    if (c.status == 500) {
      EXPECT_NE(r.body.find("snapshot operation failed"), std::string::npos) << r.body;
      // The internal text belongs in the log; a client must not receive it.
      EXPECT_EQ(r.body.find("connection refused"), std::string::npos) << r.body;
    }
  }
  // A user without a row: the controller is never asked.
  EXPECT_EQ(Do(model::Uuid::NewRandom(), "GET", "/v1/snapshots/mydrive").status, 500);
}

TEST_F(SnapshotAPITest, AManagerNamingAUserThatDoesNotExistGets404) {
  const std::string nobody = model::Uuid::NewRandom().String();
  // The two user look-ups of the fixture throw access errors for an unknown id. The routes have to
  // turn these into 404, or a manager could not tell a missing user from a missing right.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"DELETE", "/v1/snapshots/personal/" + nobody},
      {"PATCH", "/v1/snapshot-settings/personal/" + nobody},
      {"GET", "/v1/snapshot-settings/personal/" + nobody},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    auto r = Do(admin_, method, target, method == "PATCH" ? R"({"maxSnapshots":2})" : "");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Msg(r), "user not found") << r.body;
  }
  // A plain user is refused before the look-up.
  EXPECT_EQ(Do(alice_, "DELETE", "/v1/snapshots/personal/" + nobody).status, 403);
}

TEST_F(SnapshotAPITest, DeletionStatus) {
  auto r = Do(alice_, "GET", "/v1/snapshot-deletion");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body)["data"];
  EXPECT_EQ(j["system"], 0);
  EXPECT_TRUE(j["personalDrives"].is_null()) << r.body;
  EXPECT_TRUE(j["sharedDrives"].is_null()) << r.body;
  // One name waiting in the cleaner, which the deletion_status closure counts as one system item.
  items_ = {"leftover"};
  EXPECT_EQ(json::parse(Do(admin_, "GET", "/v1/snapshot-deletion").body)["data"]["system"], 1);
}

TEST(SnapshotPaths, DefaultPathsRefuseWhatIsNoDriveName) {
  // Declared before `deps`, which keeps a plain pointer to it, so it is destroyed after `deps`.
  zdpath::ServicePaths paths;
  Deps deps;
  deps.service_paths = &paths;
  FillDefaultPaths(deps);
  // Names that would leave the drive's own folder or stand for no folder: empty, the two dot names
  // and one with a slash. The default helpers must throw instead of forming a path from them.
  for (const std::string name : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(deps.shared_drive_path(name, ""), std::exception) << name;
  }
  EXPECT_THROW(deps.my_drive_path("", ""), std::exception);
}

// A complete schedule that passes the checks with the default arguments, so a case changes the one
// field it is about.
json Schedule(std::string first, std::string last, std::string weekdays = "*", std::string monthdays = "",
              int interval = 60) {
  return {{"interval", interval}, {"weekdays", weekdays}, {"monthdays", monthdays},
          {"firstRunTime", first}, {"lastRunTime", last}, {"enable", true}};
}

TEST_F(SnapshotAPITest, SettingBodyChecks) {
  const std::string put = "/v1/snapshot-settings/personal/" + alice_.String();
  struct Case {
    json body;
    int status;
    // Some texts end in a quote. That pins the end of the JSON string, so an answer with more
    // words after the value would not match.
    std::string text;  // in the answer
  };
  // A schedule with no field set counts as missing, and so does one with just "enable" false,
  // while a first run time alone is enough. Intervals of 0, 4 and 721 are refused. Month days are
  // not checked once week days are given, so "1" with "99" passes. An end in an earlier hour is
  // refused, as 18:00 to 08:00, but 10:30 to 10:00 passes, being within the same hour.
  const std::vector<Case> cases = {
      {{{"schedule", Schedule("08:00", "18:00")}}, 400, "invalid request body: missing fields"},
      {{{"maxSnapshots", 10}}, 400, "invalid request body: missing fields"},
      {{{"schedule", Schedule("08:00", "18:00")}, {"maxSnapshots", 0}}, 400, ""},
      {{{"schedule", Schedule("08:00", "18:00")}, {"maxSnapshots", 129}}, 400, "maxSnapshots exceeds limit"},
      {{{"schedule", Schedule("08:00", "18:00")}, {"maxSnapshots", 128}}, 200, ""},
      {{{"schedule", Schedule("08:00", "18:00", "*", "", 0)}, {"maxSnapshots", 1}}, 400, "interval can't be 0"},
      {{{"schedule", Schedule("08:00", "18:00", "*", "", 4)}, {"maxSnapshots", 1}}, 400, ""},
      {{{"schedule", {{"interval", 721}}}, {"maxSnapshots", 1}}, 400, ""},
      {{{"schedule", json::object()}, {"maxSnapshots", 1}}, 400, ""},
      {{{"schedule", {{"enable", false}}}, {"maxSnapshots", 1}}, 400, ""},
      {{{"schedule", {{"firstRunTime", "08:00"}}}, {"maxSnapshots", 1}}, 200, ""},
      {{{"schedule", Schedule("08:00", "18:00", "1,1")}, {"maxSnapshots", 1}}, 400,
       "invalid request body: schedule weekdays: invalid value: invalid schedule: duplicated weekday found: 1"},
      {{{"schedule", Schedule("08:00", "18:00", "7")}, {"maxSnapshots", 1}}, 400, "schedule weekdays"},
      {{{"schedule", Schedule("08:00", "18:00", "", "29")}, {"maxSnapshots", 1}}, 400,
       "invalid request body: schedule monthdays: invalid value: invalid schedule: monthday out of range: 29"},
      {{{"schedule", Schedule("08:00", "18:00", "", "1, 15,L")}, {"maxSnapshots", 1}}, 200, ""},
      {{{"schedule", Schedule("08:00", "18:00", "1", "99")}, {"maxSnapshots", 1}}, 200, ""},
      {{{"schedule", Schedule("9:00", "18:00")}, {"maxSnapshots", 1}}, 200, ""},
      {{{"schedule", Schedule("9:5", "18:00")}, {"maxSnapshots", 1}}, 400,
       "invalid request body: schedule first run time: invalid format: 9:5\""},
      {{{"schedule", Schedule("08:00", "7:60")}, {"maxSnapshots", 1}}, 400,
       "invalid request body: schedule last run time: invalid format: 7:60\""},
      {{{"schedule", Schedule("24:00", "18:00")}, {"maxSnapshots", 1}}, 400, "schedule first run time"},
      {{{"schedule", Schedule("12:60", "18:00")}, {"maxSnapshots", 1}}, 400, "schedule first run time"},
      {{{"schedule", Schedule("18:00", "08:00")}, {"maxSnapshots", 1}}, 400,
       "invalid request body: invalid first and last run time"},
      {{{"schedule", Schedule("10:30", "10:00")}, {"maxSnapshots", 1}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(admin_, "PUT", put, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.text.empty()) EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body.dump() << " " << r.body;
  }
  // A shared drive takes up to 256; a name without a drive is forbidden.
  const json schedule = Schedule("08:00", "18:00");
  EXPECT_EQ(Do(admin_, "PUT", "/v1/snapshot-settings/shared/team", json{{"schedule", schedule}, {"maxSnapshots", 256}}.dump()).status,
            200);
  EXPECT_EQ(Do(admin_, "PUT", "/v1/snapshot-settings/shared/team", json{{"schedule", schedule}, {"maxSnapshots", 257}}.dump()).status,
            400);
  // The path look-up throws for this name, which gives 403 even though the body is valid and the
  // caller a manager.
  EXPECT_EQ(Do(admin_, "PUT", "/v1/snapshot-settings/shared/nosuch", json{{"schedule", schedule}, {"maxSnapshots", 2}}.dump()).status,
            403);
  EXPECT_EQ(Do(alice_, "PUT", "/v1/snapshot-settings/shared/team", json{{"schedule", schedule}, {"maxSnapshots", 2}}.dump()).status,
            403);
  // No personal drive: PUT refused, DELETE carried out.
  quota_ = 0;
  EXPECT_EQ(Do(admin_, "PUT", put, json{{"schedule", schedule}, {"maxSnapshots", 2}}.dump()).status, 403);
  EXPECT_EQ(Do(admin_, "DELETE", put).status, 200);
  // The entry exists because the earlier PUT requests created it, so the dereference is valid and
  // the check is that its setting is gone.
  EXPECT_FALSE(factory_->settings["pd:alice"]->setting);
}

TEST_F(SnapshotAPITest, SettingPatchesAndTheirEvents) {
  EXPECT_EQ(Do(alice_, "GET", "/v1/snapshot-settings/mydrive").status, 404);
  for (const std::string list : {"/v1/snapshot-settings/personal", "/v1/snapshot-settings/shared"}) {
    EXPECT_EQ(Do(alice_, "GET", list).status, 403) << list;
    auto listed = Do(admin_, "GET", list);
    ASSERT_EQ(listed.status, 200) << list;
    EXPECT_EQ(json::parse(listed.body)["type"], "collection");
  }
  // A patch changes an existing setting and does not create one, so it answers 404 until the PUT
  // below.
  EXPECT_EQ(Do(alice_, "PATCH", "/v1/snapshot-settings/mydrive", "{}").status, 404);
  const std::string user = "/v1/snapshot-settings/personal/" + alice_.String();
  ASSERT_EQ(Do(admin_, "PUT", user, json{{"schedule", Schedule("08:00", "18:00")}, {"maxSnapshots", 10}}.dump()).status,
            200);
  // The reference stays valid for the rest of the test, because the factory keeps the state object
  // and upserts replace its contents only.
  auto& st = *factory_->settings["pd:alice"];
  EXPECT_FALSE(st.setting->paused);
  // Gives the stored setting an id and, on the next line, the paused flag. Neither can be sent in
  // a body, so finding them after the patch shows that it started from the stored setting.
  st.setting->basic.id = model::Uuid::NewRandom();
  st.setting->paused = true;
  const auto id = st.setting->basic.id;

  // The own drive: maxSnapshots is refused whatever its value; a schedule of
  // only an interval replaces the whole schedule.
  EXPECT_EQ(Do(alice_, "PATCH", "/v1/snapshot-settings/mydrive", R"({"maxSnapshots":10})").status, 403);
  ASSERT_EQ(Do(alice_, "PATCH", "/v1/snapshot-settings/mydrive", R"({"schedule":{"interval":60}})").status, 200);
  EXPECT_EQ(st.setting->schedule.interval, 60);
  // The earlier week days "*" are gone: a schedule in a patch replaces the old one as a whole, and
  // fields left out of it fall back to empty or false.
  EXPECT_EQ(st.setting->schedule.weekdays, "");
  EXPECT_FALSE(st.setting->schedule.enable);
  EXPECT_EQ(st.setting->max_snapshots, 10);
  EXPECT_EQ(st.setting->basic.id, id);
  EXPECT_TRUE(st.setting->paused);
  auto r = Do(alice_, "GET", "/v1/snapshot-settings/mydrive");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["data"]["user"]["name"], "alice") << r.body;

  // A manager lowering alice's maximum: five removed give one event.
  st.removed = {Snap("1"), Snap("2"), Snap("3"), Snap("4"), Snap("5")};
  ASSERT_EQ(Do(admin_, "PATCH", user, R"({"maxSnapshots":5})").status, 200);
  ASSERT_EQ(reported_.size(), 1u);
  auto* many = dynamic_cast<sysevent::SnapshotDeletedMultipleV1*>(reported_[0].m.get());
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->data().count(), 5);
  // These events name the drive by the user's id, whereas the bulk deletion names it by the
  // storage profile's id.
  EXPECT_EQ(many->panel_data().drive().id(), alice_.String());
  // Two removed give one event each.
  st.removed = {Snap("1"), Snap("2")};
  ASSERT_EQ(Do(admin_, "PATCH", user, R"({"maxSnapshots":3})").status, 200);
  // The one summed event from before plus two single ones.
  ASSERT_EQ(reported_.size(), 3u);
  EXPECT_NE(dynamic_cast<sysevent::SnapshotDeletedV1*>(reported_[2].m.get()), nullptr);
  // The owner-manager on the own drive through the user route: nothing.
  Do(admin_, "PUT", "/v1/snapshot-settings/personal/" + admin_.String(),
     json{{"schedule", Schedule("08:00", "18:00")}, {"maxSnapshots", 10}}.dump());
  // The PUT before this line created the entry for admin. Its removed list is set afterwards, so
  // the PUT itself had nothing to report.
  factory_->settings["pd:admin"]->removed = {Snap("1"), Snap("2"), Snap("3")};
  ASSERT_EQ(Do(admin_, "PATCH", "/v1/snapshot-settings/personal/" + admin_.String(), R"({"maxSnapshots":2})").status,
            200);
  // Unchanged at 3: a manager lowering the maximum of the own drive reports nothing, even through
  // the route for users.
  EXPECT_EQ(reported_.size(), 3u);
}

}  // namespace
}  // namespace sundrel::api::snapshotapi
