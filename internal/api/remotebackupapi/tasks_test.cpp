/*
 * Sends HTTP requests to a test server and checks the answers of the remote backup handlers, whose
 * dependencies are fakes. The fixture makes a temporary folder and wires fakes, handler, router
 * and server together; the user of a request travels in a header that the server callback puts
 * into the request context. Tests mostly plant tasks straight in the fake's map and then compare
 * status, error text, stored state and recorded events. Handlers may run on another thread, so the
 * recording callbacks take a mutex, and events are reported inline. The last test calls the
 * download name helpers directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/api/remotebackupapi/task_routes_testing.h"
#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "orvane/auth/user.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/strings/strings.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
using vask::errors::Error;
namespace rb = remotebackup;
namespace srv = vask::http::server;
namespace fs = std::filesystem;

// Lower-case hex with 8, 9, a or b at the start of the fourth group, the same form AddTaskRoutes
// uses. An id planted by hand must fit it, or the router turns the request away before a handler
// runs.
constexpr std::string_view kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The task manager's side as the engine answers: its own error values, a
// name unique among tasks, one run at a time, and batches task by task.
class Tasks final : public TaskService {
 public:
  // Applies the options to a config and honours the id filter alone; brief mode makes no
  // difference here. Ids without a task are simply left out, which is how the batch handler finds
  // out what was deleted.
  model::RemoteBackupTasks GetTasks(const Ctx&, const std::vector<rb::GetOption>& options) override {
    rb::GetConfig cfg;
    for (const auto& o : options) o(cfg);
    std::lock_guard lk(mu);
    model::RemoteBackupTasks out;
    for (const auto& [id, t] : tasks) {
      // An empty filter means every task, not none.
      if (cfg.task_ids.empty() || std::find(cfg.task_ids.begin(), cfg.task_ids.end(), id) != cfg.task_ids.end()) {
        out.push_back(t);
      }
    }
    return out;
  }
  // Wraps the engine's error, so the client reads "task: not found" with status 404.
  model::RemoteBackupTask GetTask(const Ctx&, const Uuid& id, const std::vector<rb::GetOption>&) override {
    std::lock_guard lk(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) throw Error("task", rb::ErrNotFound());
    return it->second;
  }
  void CreateTask(const Ctx&, model::RemoteBackupTask& task) override {
    std::lock_guard lk(mu);
    // Names are compared under the same lock that covers the insertion, so two requests cannot
    // both take one name.
    for (const auto& [id, t] : tasks) {
      if (t.name == task.name) throw Error("create task", rb::ErrConflictTaskName());
    }
    task.created_by.basic.id = task.user_id;
    // The handler leaves the type empty for a remote given by id. The prefix then decides:
    // "rsync-tmp-0b7e" becomes rsync and other ids become smb.
    if (task.remote.type.empty()) task.remote.type = task.remote.id.starts_with("rsync-tmp-") ? "rsync" : "smb";
    // Replaces the temporary id with the lasting one, "task-" and the task id, the form that
    // NeedReauth looks up.
    task.remote.id = "task-" + task.basic.id.String();
    tasks[task.basic.id] = task;
  }
  model::RemoteBackupTask PatchTask(const Ctx&, const Uuid& id, const model::RemoteBackupTaskUpdate& u,
                                    bool force) override {
    std::lock_guard lk(mu);
    // Kept so that a test can see how the handler read the force parameter.
    last_force = force;
    // Throws for an unknown id, but the handler has loaded the task by then. Of the changes, name
    // and sources alone are applied, as no test reads the others back.
    auto& t = tasks.at(id);
    if (u.name) t.name = *u.name;
    if (u.source_dirs) t.source_dirs = *u.source_dirs;
    return t;
  }
  void DeleteTask(const Ctx&, const Uuid& id) override {
    std::lock_guard lk(mu);
    // A planted failure leaves the task in the map, so a later listing still shows it. Deleting an
    // id that is not there is no error.
    if (fail_delete.contains(id)) throw Error(Error(vask::errors::Kind::kInternal, "disk gone"));
    tasks.erase(id);
  }
  // Takes no lock itself: DeleteTask locks the mutex, which is not recursive, so holding it here
  // would hang. Pause and resume are accepted and do nothing.
  void OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<Uuid>& ids) override {
    if (op != "pause" && op != "resume" && op != "delete") throw Error("operation " + op, rb::ErrNotSupported());
    // Errors are gathered and thrown at the end, so a task that fails does not keep the later ones
    // from being deleted.
    model::ErrorList errs;
    for (const auto& id : ids) {
      try {
        if (op == "delete") DeleteTask(ctx, id);
      } catch (const std::exception& e) {
        errs.Add(Error("task " + id.String(), e));
      }
    }
    errs.ThrowIfAny();
  }
  void RunTaskAsync(const Ctx&, const Uuid& id, const std::string& trigger) override {
    std::lock_guard lk(mu);
    if (!tasks.contains(id)) throw Error("task", rb::ErrNotFound());
    // The insertion doubles as the test: it reports false when the id is already in the set, and
    // no trigger is recorded then.
    if (!running.insert(id).second) throw rb::ErrTaskAlreadyRunning();
    triggers.push_back(trigger);
  }
  void StopTask(const Ctx&, const Uuid& id) override {
    std::lock_guard lk(mu);
    running.erase(id);
  }
  void CheckTaskHealth(const Ctx&, const model::RemoteBackupTask&) override {
    std::lock_guard lk(mu);
    ++health_checks;
  }
  void RemoveDstDirRenameRequiredAlert(const Ctx&, const Uuid&) override {}
  rb::ErrorListInfo GetTaskRunErrorList(const Ctx&, const Uuid& run_id, const std::string& name) override {
    std::lock_guard lk(mu);
    // Counted before the run is looked up, so failed lookups count too and a test can tell whether
    // a refused name got this far.
    ++error_list_lookups;
    auto it = runs.find(run_id);
    if (it == runs.end()) throw vask::database::RecordNotFound();
    rb::ErrorListInfo info;
    info.task = tasks.at(it->second.task_id);
    info.task_run = it->second;
    // A link as the last part of the path is refused rather than followed. The descriptor is owned
    // by the returned info from here on.
    int fd = ::open((log_dir / run_id.String() / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Error(vask::errors::Kind::kNotFound, "open error list: file does not exist");
    info.log_file = vask::files::UniqueFd(fd);
    return info;
  }

  std::mutex mu;
  std::map<Uuid, model::RemoteBackupTask> tasks;
  std::map<Uuid, model::RemoteBackupTaskRun> runs;
  // Tests put ids into the first set to make deletions fail; the second is kept by RunTaskAsync
  // and StopTask.
  std::set<Uuid> fail_delete, running;
  std::vector<std::string> triggers;
  bool last_force = false;
  int health_checks = 0, error_list_lookups = 0;
  fs::path log_dir;
};

// The cloud storage side: a restore status for each planted task, and one restoration with one
// drive whose log can be opened.
class Cloud final : public CloudBackup {
 public:
  std::string ActiveRestoreStatusForTask(const Ctx&, const Uuid& id) override {
    // An empty string stands for no active restore, the case in which the handler marks a task as
    // restorable.
    return active.contains(id) ? active[id] : "";
  }
  DriveErrorLog OpenDriveErrorLog(const Ctx&, const Uuid& restoration, const Uuid& drive) override {
    if (restoration != restoration_id || drive != drive_id) {
      throw Error(vask::errors::Kind::kNotFound, "restoration not found");
    }
    DriveErrorLog out;
    out.restoration.basic.id = restoration;
    // A fixed time, so the download name is known in advance and ends in
    // "Mar-07-2025_14-03-09.log".
    out.restoration.finished_at = model::Time(std::chrono::seconds(1741356189));
    out.file = vask::files::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return out;
  }
  std::map<Uuid, std::string> active;
  Uuid restoration_id = Uuid::NewRandom(), drive_id = Uuid::NewRandom();
  std::string path;
};

// One recorded event. The last field is the whole message as debug text, not just the task's name,
// so tests search it for parts.
struct Reported {
  std::string type;
  std::string message;
  std::string task;
};

// Shared setting for the route tests, with two managers, of whom one is the owner, and a plain
// user. Fakes outlive a call to Build, so tasks planted before it are still there afterwards.
class RemoteBackupAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call below writes the final name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/rbapi-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tasks_->log_dir = dir_ / "logs";
    fs::create_directories(dir_ / "drives" / "team" / "Projects");
    fs::create_directories(dir_ / "drives" / "locked");
    fs::create_directories(dir_ / "drives" / "mine" / "Docs");
    // A link inside the drive that leads out of it, so the tests can show that it is refused as a
    // source.
    fs::create_symlink("/etc", dir_ / "drives" / "team" / "escape");
    Build(true);
  }
  void TearDown() override {
    // The server goes first, as its handlers read files below the folder that is deleted next.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Wires everything anew around the same fakes. It replaces the router that the running server's
  // callback uses, so call it while no request is under way.
  void Build(bool with_cloud) {
    Deps d;
    d.log = vask::logger::Logger();
    d.tasks = tasks_;
    if (with_cloud) d.ncs = cloud_;
    d.check_manager = [this](const Uuid& id) { return id == admin_ || id == other_admin_; };
    d.directory_user = [](const Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      // The space at the end makes the event check cover trimming, as the name has to come out as
      // "Ann Lee".
      u.last_name = "Lee ";
      return u;
    };
    d.user_details = [this](const Uuid& id) {
      model::User u;
      u.basic.id = id;
      u.username = id == admin_ ? "ann" : "bob";
      // The second manager is not the owner, so it passes the manager check but is refused
      // personal folders.
      u.is_owner = id == admin_;
      return u;
    };
    // "/shared/<drive>/..." and "/mydrive/..." under the test folder.
    d.source_location = [](const model::User&, const std::string& dir) {
      SourceLocation loc;
      // The path begins with a slash, so the first piece is empty: "/shared/team/Projects" gives
      // "", "shared", "team" and "Projects", and the names start at index 1.
      auto parts = vask::strings::Split(dir, '/');
      if (parts.size() >= 3 && parts[1] == "shared") {
        loc.kind = SourceLocation::Kind::kSharedDrive;
        loc.shared_drive = std::string(parts[2]);
      } else if (parts.size() >= 2 && parts[1] == "mydrive") {
        loc.kind = SourceLocation::Kind::kMyDrive;
      } else if (parts.size() >= 3 && parts[1] == "personal") {
        loc.kind = SourceLocation::Kind::kMyDrive;
      }
      // A path of none of the three forms leaves with the default location; "/usb/stick" is one,
      // and the creation test expects it to be an invalid path.
      return loc;
    };
    d.nfs_isolated = [](const std::string& drive) { return drive == "isolated"; };
    d.source_exists = [this](const model::User&, const std::string& dir) {
      // Both prefixes are eight characters long up to the cut: "/shared/team/Projects" gives
      // "team/Projects", and "/mydrive/Docs" gives "mine/Docs".
      std::string rel = dir.starts_with("/shared/") ? dir.substr(8) : "mine" + dir.substr(8);
      // Resolved beneath the drive root: a link on the way is not followed.
      auto root = rel.substr(0, rel.find('/'));
      // For a drive without a folder behind it the lookup is made on the drive's root itself, as
      // ".".
      auto rest = rel.size() > root.size() ? rel.substr(root.size() + 1) : std::string(".");
      int rootfd = ::open((dir_ / "drives" / root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (rootfd < 0) return false;
      struct stat st {};
      // Looks at a link in the last place and not at its target, so "escape" is no directory here
      // although it points to one.
      bool ok = ::fstatat(rootfd, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      ::close(rootfd);
      return ok;
    };
    d.credential_decryptable = [this](const Ctx&, const Uuid& account) { return account != expired_account_; };
    d.smb_config = [](const Ctx&, const std::string& remote) {
      // One task id ending stands for a passing failure, so the same callback serves both SMB
      // cases of the flag test.
      if (remote.ends_with("0000000000a1")) throw Error(vask::errors::Kind::kUnavailable, "rclone socket down");
      model::SMBServerConfig cfg;
      cfg.name = remote;
      return cfg;  // no password
    };
    d.decrypt = [](const std::string& sealed) {
      if (sealed != "sealed") throw std::runtime_error("bad seal");
      return std::string("pw");
    };
    d.list_dir = [this](const Ctx&, const std::string& remote, const std::string& path) {
      std::lock_guard lk(mu_);
      // Records each listing, so a test can see which folder was asked for and that some checks
      // ask for none.
      listed_.push_back(remote + ":" + path);
      if (path == "missing") throw Error("list", rb::ErrDirectoryNotFound());
      return std::vector<model::DirEntry>{};
    };
    d.storage_usage = [this](const Ctx&, const std::string&) {
      std::lock_guard lk(mu_);
      ++usage_reads_;
      return usage_;
    };
    d.report = [this](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      std::lock_guard lk(mu_);
      // The message is destroyed when this callback ends, so its type and content are copied out
      // as strings.
      reported_.push_back({e.type, m->GetTypeName(), m->DebugString()});
    };
    // Runs the report on the handler's own thread, so the events are recorded by the time the
    // handler returns.
    d.spawn = [](std::function<void()> f) { f(); };
    api_ = std::make_shared<RemoteBackupAPI>(std::move(d));
    router_ = vask::http::router::New("/api");
    const std::string id = "{taskId:" + std::string(kUUID) + "}";
    remotebackupapi::testing::AddTaskRoutes(*router_, api_);
    // Each route holds its own shared pointer to the handler object, so that object lives as long
    // as the router does.
    router_->POST("/v1/remote-backup/check-task/" + id,
                  [api = api_](vask::http::router::Context& c) { api->CheckTask(c); });
    router_->POST("/v1/remote-backup/run-task/" + id,
                  [api = api_](vask::http::router::Context& c) { api->RunTask(c); });
    router_->POST("/v1/remote-backup/stop-task/" + id,
                  [api = api_](vask::http::router::Context& c) { api->StopTask(c); });
    router_->GET("/v1/remote-backup/error-lists/{taskRunId:" + std::string(kUUID) + "}/{filename:.*}",
                 [api = api_](vask::http::router::Context& c) { api->GetErrorList(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Takes the place of the login step: the id from the header becomes the user in the request
      // context. Without the header the context stays without a user.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  // A null body sends neither content nor a content type, while an empty object is still sent as
  // "{}". The "/api" prefix is added here, so targets start at "/v1".
  srv::testing::ClientResponse Do(const Uuid& as, std::string_view method, const std::string& target,
                                  const json& body = nullptr, srv::Headers h = {}) {
    h.Set("X-UserId", as.String());
    std::string text;
    if (!body.is_null()) {
      h.Set("Content-Type", "application/json");
      text = body.dump();
    }
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, text);
  }
  // Parses without throwing: a reply that is not JSON gives a discarded value, and the helpers
  // below then return an empty string.
  static json Body(const srv::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  static std::string Msg(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j.contains("err") && j["err"].is_object() ? j["err"].value("msg", "") : "";
  }
  static std::string ErrorOf(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    // A reply of another shape makes one of these steps throw. The result is then an empty string,
    // so the test fails on its comparison, with the body shown where the test prints it.
    try {
      return j["err"]["metadata"]["error"].get<std::string>();
    } catch (...) {
      return "";
    }
  }
  static std::string CodeOf(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    try {
      return j["err"]["metadata"]["code"].get<std::string>();
    } catch (...) {
      return "";
    }
  }
  // A body that creation accepts as it stands, so a case that changes one field is refused for
  // that field alone. The source is one of the folders made in SetUp.
  json NewTask(const std::string& name, json remote = {{"type", "local"}}) {
    return {{"name", name},
            {"schedule", {{"interval", 60}, {"weekdays", "*"}, {"firstRunTime", "01:00"}, {"lastRunTime", "02:00"},
                          {"enable", true}}},
            {"remote", remote},
            {"sourceDirs", {"/shared/team/Projects"}},
            {"destinationDir", "backups"}};
  }
  // Puts a task into the map past the creation rules and returns a reference to the entry. Map
  // entries do not move, so a test can go on editing it, but the reference ends when the task is
  // deleted; tests that delete take a copy.
  model::RemoteBackupTask& Stored(const std::string& name, const std::string& type, Uuid owner = {}) {
    model::RemoteBackupTask t;
    t.basic.id = Uuid::NewRandom();
    t.name = name;
    t.user_id = owner.IsNil() ? admin_ : owner;
    // The change handler's check that the owner exists depends on this field, so a planted task
    // needs it to be changeable.
    t.created_by.basic.id = t.user_id;
    t.remote.type = type;
    t.destination_dir = "bucket/x";
    std::lock_guard lk(tasks_->mu);
    return tasks_->tasks[t.basic.id] = t;
  }
  std::vector<Reported> Events() {
    std::lock_guard lk(mu_);
    return reported_;
  }

  fs::path dir_;
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::shared_ptr<Cloud> cloud_ = std::make_shared<Cloud>();
  Uuid admin_ = Uuid::NewRandom(), other_admin_ = Uuid::NewRandom(), plain_user_ = Uuid::NewRandom();
  Uuid expired_account_ = Uuid::NewRandom();
  std::mutex mu_;
  std::vector<std::string> listed_;
  int usage_reads_ = 0;
  model::RemoteStorageUsage usage_{.total = 1000, .used = 10, .free = 990};
  std::vector<Reported> reported_;
  std::shared_ptr<RemoteBackupAPI> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

// Tells the two layers of refusal apart by their text: a broken field rule gives the bare message,
// while the later checks add a reason. Refused requests must store nothing and report nothing,
// which is checked once after the loop.
TEST_F(RemoteBackupAPITest, CreationRulesAndEvents) {
  struct Case {
    std::string name;
    json body;
    int status;
    std::string error;  // metadata "error" of a bad request
  };
  // Braces around a single string make an array of one element, so {"/"} passed as the value is a
  // list of sources and not a string.
  auto with = [this](json b, const std::string& key, json v) {
    b[key] = std::move(v);
    return b;
  };
  auto schedule_with = [this](const std::string& key, json v) {
    json b = NewTask("a");
    b["schedule"][key] = std::move(v);
    return b;
  };
  // Interval 4 breaks a field rule and gets the bare text, while 0 gets through to the schedule
  // check and comes back with its reason.
  const std::vector<Case> cases = {
      {"s3 by type", NewTask("a", {{"type", "s3"}}), 400, "invalid request body: unsupported type \"s3\""},
      {"schedule interval 0", schedule_with("interval", 0), 400, "invalid request body: interval can't be 0"},
      {"schedule interval 4", schedule_with("interval", 4), 400, "invalid request body"},
      {"schedule repeated weekday", schedule_with("weekdays", "1,1"), 400,
       "invalid request body: schedule weekdays: invalid value: invalid schedule: duplicated weekday found: 1"},
      {"schedule minute of one digit", schedule_with("firstRunTime", "1:5"), 400,
       "invalid request body: schedule first run time: invalid format: 1:5"},
      {"schedule last hour before the first", schedule_with("lastRunTime", "00:59"), 400,
       "invalid request body: invalid first and last run time"},
      {"both", NewTask("a", {{"type", "local"}, {"id", "tmp-1-abcdef01"}}), 400,
       "invalid request body: only one of id or type can be set"},
      {"neither", NewTask("a", json::object()), 400, "invalid request body: either id or type must be set"},
      {"blank destination", with(NewTask("a"), "destinationDir", "   "), 400,
       "invalid request body: destinationDir must be set"},
      {"empty schedule", with(NewTask("a"), "schedule", json::object()), 400, "invalid request body"},
      {"blank name", with(NewTask("a"), "name", " \t"), 400, "invalid request body"},
      {"no sources", with(NewTask("a"), "sourceDirs", json::array()), 400, "invalid request body"},
      {"negative bandwidth", with(NewTask("a"), "bwLimit", -1), 400, "invalid request body"},
      {"not json", "nope", 400, "invalid request body"},
      {"rsync root", with(NewTask("a", {{"id", "rsync-tmp-1"}}), "sourceDirs", {"/"}), 400,
       "invalid request body: empty source directory"},
      {"rsync traversal", with(NewTask("a", {{"id", "rsync-tmp-1"}}), "sourceDirs", {"a/../b"}), 400,
       "invalid request body: source directory contains path traversal: \"a/../b\""},
      {"rsync star", with(NewTask("a", {{"id", "rsync-tmp-1"}}), "sourceDirs", {"a*b"}), 400,
       "invalid request body: source directory contains invalid characters: \"a*b\""},
      {"usb source", with(NewTask("a"), "sourceDirs", {"/usb/stick"}), 400, "invalid path: /usb/stick"},
      {"missing source", with(NewTask("a"), "sourceDirs", {"/shared/team/nope"}), 400,
       "invalid path: /shared/team/nope"},
      {"link out of the drive", with(NewTask("a"), "sourceDirs", {"/shared/team/escape"}), 400,
       "invalid path: /shared/team/escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body given as a plain string is sent raw, since Do would put quotes around it and turn it
    // into valid JSON.
    auto r = c.body.is_string() ? srv::testing::Do(server_->Port(), "POST", "/api/v1/remote-backup/tasks",
                                                   [&] {
                                                     srv::Headers h;
                                                     h.Set("X-UserId", admin_.String());
                                                     return h;
                                                   }(),
                                                   "nope")
                                : Do(admin_, "POST", "/v1/remote-backup/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << r.body;
  }
  EXPECT_TRUE(tasks_->tasks.empty());
  EXPECT_TRUE(Events().empty());

  // The isolated drive has no folder on disk, so getting this code and not an invalid path also
  // shows that isolation is checked before existence.
  auto isolated = Do(admin_, "POST", "/v1/remote-backup/tasks", with(NewTask("a"), "sourceDirs", {"/shared/isolated"}));
  EXPECT_EQ(isolated.status, 403);
  EXPECT_EQ(Msg(isolated), "Forbidden");
  EXPECT_EQ(CodeOf(isolated), "E_SRC_NFS_ISOLATED");

  // This is the one remote type that may go without a destination folder.
  auto ncs = Do(admin_, "POST", "/v1/remote-backup/tasks", with(NewTask("cloud", {{"type", "ncs"}}), "destinationDir", ""));
  EXPECT_EQ(ncs.status, 200) << ncs.body;
  // These folders do not exist here, so the request succeeds because rsync sources are checked as
  // text. The leading slashes are gone from the answer, and accents and symbols are allowed.
  auto rsync = Do(admin_, "POST", "/v1/remote-backup/tasks",
                  with(NewTask("pull", {{"id", "rsync-tmp-0b7e"}}), "sourceDirs", {"/Photos/2024", "/Fotos/Été ☀"}));
  ASSERT_EQ(rsync.status, 200) << rsync.body;
  EXPECT_EQ(Body(rsync)["data"]["sourceDirs"], json({"Photos/2024", "Fotos/Été ☀"}));
  // The name is taken by the rsync task, although the remote differs.
  auto dup = Do(admin_, "POST", "/v1/remote-backup/tasks", NewTask("pull"));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(ErrorOf(dup), "the name already exists");

  auto events = Events();
  // Two tasks were created; the isolated source and the repeated name have left no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "remoteBackupTaskCreated");
  EXPECT_EQ(events[0].message, "sundrel.sysevent.BackupTaskCreatedV1");
  EXPECT_NE(events[0].task.find("user: \"Ann Lee\""), std::string::npos) << events[0].task;
  EXPECT_NE(events[0].task.find("task: \"cloud\""), std::string::npos);
  EXPECT_NE(events[0].task.find(admin_.String()), std::string::npos);
}

TEST_F(RemoteBackupAPITest, OnlyManagersAndOnlyLowerCaseIds) {
  auto& t = Stored("t", "local");
  auto r = Do(plain_user_, "GET", "/v1/remote-backup/tasks");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Msg(r), "no permission: operation is restricted to system managers only");
  // The route pattern takes lower-case hex alone, so the same id in capitals finds no route,
  // although the task exists.
  std::string upper = t.basic.id.String();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Do(admin_, "GET", "/v1/remote-backup/tasks/" + upper).status, 404);
  auto missing = Do(admin_, "GET", "/v1/remote-backup/tasks/" + Uuid::NewRandom().String());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Msg(missing), "task: not found");
}

TEST_F(RemoteBackupAPITest, DerivedFlags) {
  // A copy and not a reference, because the entry is erased and put back below.
  auto smb = Stored("smb", "smb");
  {
    std::lock_guard lk(tasks_->mu);
    auto flaky = tasks_->tasks[smb.basic.id];
    tasks_->tasks.erase(smb.basic.id);
    // The ending is the one for which the SMB callback throws, so this task meets a passing
    // failure, and its flag must stay off while the other SMB task's is on.
    flaky.basic.id = Uuid::MustParse("00000000-0000-4000-8000-0000000000a1");
    flaky.name = "flaky";
    tasks_->tasks[flaky.basic.id] = flaky;
    tasks_->tasks[smb.basic.id] = smb;
  }
  // One account that no longer decrypts, one rsync secret that does, and one cloud task with a
  // restore under way cover the remaining branches.
  auto& s3 = Stored("s3", "s3");
  s3.remote.account_id = expired_account_;
  auto& pull = Stored("pull", "rsync");
  pull.remote.encrypted_secret = "sealed";
  auto& cloud_idle = Stored("cloud busy", "ncs");
  // The text does not matter: a status that is not empty counts as an active restore.
  cloud_->active[cloud_idle.basic.id] = "idle";
  Stored("cloud free", "ncs");

  auto r = Do(admin_, "GET", "/v1/remote-backup/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, json> by_name;
  // Kept in a variable because the loop below walks a part of it; a temporary would be gone before
  // the first step.
  const json all = Body(r);
  for (const auto& t : all["data"]) by_name[t["name"].get<std::string>()] = t;
  EXPECT_EQ(by_name["smb"]["needReauth"], true);
  // The default makes an absent field count as false, so the check holds whether or not the answer
  // writes the flag out.
  EXPECT_FALSE(by_name["flaky"].value("needReauth", false));
  EXPECT_EQ(by_name["s3"]["needReauth"], true);
  EXPECT_FALSE(by_name["pull"].value("needReauth", false));
  EXPECT_EQ(by_name["cloud busy"]["restorable"], false);
  EXPECT_EQ(by_name["cloud free"]["restorable"], true);
  // Absent, not false: the flag is not set for a task of another remote type.
  EXPECT_FALSE(by_name["smb"].contains("restorable"));
  EXPECT_EQ(Body(r)["total"], 6);

  // The tasks live in the shared fake, so they are still there for the new handler.
  Build(false);  // no cloud storage configured
  auto one = Do(admin_, "GET", "/v1/remote-backup/tasks/" + cloud_idle.basic.id.String());
  ASSERT_EQ(one.status, 200);
  EXPECT_FALSE(Body(one)["data"].contains("restorable")) << one.body;
}

TEST_F(RemoteBackupAPITest, PatchRules) {
  auto& t = Stored("mine", "local");
  const std::string path = "/v1/remote-backup/tasks/" + t.basic.id.String();
  // Another manager may rename a task it does not own, and "True" is one of the accepted spellings
  // of force.
  auto rename = Do(other_admin_, "PATCH", path + "?force=True", {{"name", "renamed"}});
  EXPECT_EQ(rename.status, 200) << rename.body;
  EXPECT_TRUE(tasks_->last_force);
  // "yes" is not an error; it just does not force.
  EXPECT_EQ(Do(other_admin_, "PATCH", path + "?force=yes", {{"name", "again"}}).status, 200);
  EXPECT_FALSE(tasks_->last_force);

  auto sources = Do(other_admin_, "PATCH", path, {{"sourceDirs", {"/shared/team/Projects"}}});
  EXPECT_EQ(sources.status, 403);
  // The message names the field as the client wrote it. The folder itself is valid, so the refusal
  // comes from ownership alone.
  EXPECT_EQ(Msg(sources), "no permission: modification to sourceDirs is only allowed for the owner");

  // An isolated source is kept, but the folders after it are still checked.
  auto kept = Do(admin_, "PATCH", path, {{"sourceDirs", {"/shared/isolated", "/shared/team/Projects"}}});
  EXPECT_EQ(kept.status, 200) << kept.body;
  // The isolated source is passed over, but the link behind it is still refused, so the check must
  // not stop at the first folder it keeps.
  auto second = Do(admin_, "PATCH", path, {{"sourceDirs", {"/shared/isolated", "/shared/team/escape"}}});
  EXPECT_EQ(second.status, 400) << second.body;
  // The second manager is not the owner of the system, so the personal folder is refused in the
  // source check, before the rule about the task's owner is reached.
  auto personal =
      Do(other_admin_, "PATCH", path, {{"name", "x"}, {"sourceDirs", {"/shared/isolated", "/personal/" + admin_.String()}}});
  EXPECT_EQ(personal.status, 403);
  EXPECT_EQ(Msg(personal), "no permission: operation is restricted to owner only");

  // An empty schedule counts as broken and not as "no change"; to leave it alone the field has to
  // be absent.
  auto empty_schedule = Do(admin_, "PATCH", path, {{"schedule", json::object()}});
  EXPECT_EQ(empty_schedule.status, 400);
  auto blank_dst = Do(admin_, "PATCH", path, {{"destinationDir", "  "}});
  EXPECT_EQ(blank_dst.status, 400);

  {
    std::lock_guard lk(tasks_->mu);
    // A nil creator id is how a task looks whose owner has been deleted.
    tasks_->tasks[t.basic.id].created_by.basic.id = Uuid();
  }
  // The caller may not change sources either, so the message shows that the check for a deleted
  // owner comes first.
  auto orphan = Do(other_admin_, "PATCH", path, {{"sourceDirs", {"/shared/team/Projects"}}});
  EXPECT_EQ(orphan.status, 403);
  EXPECT_EQ(Msg(orphan), "task owner has been deleted");
  {
    std::lock_guard lk(tasks_->mu);
    // The creator has to exist again, or the answer would still be the one for a deleted owner.
    tasks_->tasks[t.basic.id].created_by.basic.id = admin_;
    tasks_->tasks[t.basic.id].created_by.status = model::kUserStatusDeactivated;
  }
  EXPECT_EQ(Msg(Do(other_admin_, "PATCH", path, {{"name", "y"}})), "task owner has been deactivated");
}

TEST_F(RemoteBackupAPITest, DeletionsLeaveEventsForTheTasksThatWent) {
  // Copies, since the requests erase the entries and the ids are needed afterwards.
  auto a = Stored("a", "local");
  auto b = Stored("b", "local");
  auto c = Stored("c", "local");
  EXPECT_EQ(Do(admin_, "DELETE", "/v1/remote-backup/tasks/" + a.basic.id.String()).status, 200);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].type, "remoteBackupTaskDeleted");
  EXPECT_EQ(Events()[0].message, "sundrel.sysevent.BackupTaskDeletedV1");

  // The batch deletes one task and fails on the other. The answer is an error, yet the one that
  // went must still get its event.
  tasks_->fail_delete.insert(c.basic.id);
  auto batch = Do(admin_, "POST", "/v1/remote-backup/tasks-batch-operation",
                  {{"action", "delete"}, {"tasks", {b.basic.id.String(), c.basic.id.String()}}});
  EXPECT_EQ(batch.status, 500) << batch.body;
  auto events = Events();
  // One event from the single deletion and one from the batch; the task that stayed has none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].task.find(b.basic.id.String()), std::string::npos);

  // The unknown action passes the body rules and is refused by the task service, whose text
  // reaches the client.
  auto archive = Do(admin_, "POST", "/v1/remote-backup/tasks-batch-operation",
                    {{"action", "archive"}, {"tasks", {c.basic.id.String()}}});
  EXPECT_EQ(archive.status, 400);
  EXPECT_EQ(ErrorOf(archive), "operation archive: not supported");
  // An empty task list breaks a field rule, so the valid action is never tried.
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/tasks-batch-operation", {{"action", "pause"}, {"tasks", json::array()}})
                .status,
            400);
}

// The remote type decides what a check looks at. The counters and the recorded listings show which
// lookups were made, not just the final status.
TEST_F(RemoteBackupAPITest, ChecksByRemoteType) {
  auto& s3 = Stored("s3", "s3");
  auto& pull = Stored("pull", "rsync");
  pull.remote.encrypted_secret = "sealed";
  auto& gd = Stored("gd", "googleDrive");
  gd.destination_dir = "missing";
  // Stored as a local task in spite of its name; its destination is the one that the listing
  // callback reports as not found.
  auto& smb = Stored("smb", "local");
  smb.destination_dir = "missing";
  auto& full = Stored("full", "local");

  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-task/" + s3.basic.id.String()).status, 200);
  // For this type the check reads no storage usage and lists the first part of the destination:
  // "bucket" out of "bucket/x".
  EXPECT_EQ(usage_reads_, 0);
  ASSERT_EQ(listed_.size(), 1u);
  EXPECT_EQ(listed_[0], "task-" + s3.basic.id.String() + ":bucket");
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-task/" + pull.basic.id.String()).status, 200);
  // The rsync check adds no listing, though both checks so far have reached the health check.
  EXPECT_EQ(listed_.size(), 1u);
  EXPECT_EQ(tasks_->health_checks, 2);
  // A destination that is not found is accepted for this type but is a 404 for the local task
  // below.
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-task/" + gd.basic.id.String()).status, 200);
  auto missing = Do(admin_, "POST", "/v1/remote-backup/check-task/" + smb.basic.id.String());
  EXPECT_EQ(missing.status, 404);

  // The limit is met at equality: 999 used of 1000 still passes, and 1000 of 1000 is over quota.
  usage_ = {.total = 1000, .used = 999};
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-task/" + full.basic.id.String()).status, 200);
  usage_ = {.total = 1000, .used = 1000};
  auto quota = Do(admin_, "POST", "/v1/remote-backup/check-task/" + full.basic.id.String());
  EXPECT_EQ(quota.status, 507);
  EXPECT_EQ(CodeOf(quota), "E_STORAGE_QUOTA_EXCEEDED");

  // The SMB callback returns settings without a password, so this check ends in a request to sign
  // in again.
  auto& old_smb = Stored("old smb", "smb");
  auto reauth = Do(admin_, "POST", "/v1/remote-backup/check-task/" + old_smb.basic.id.String());
  EXPECT_EQ(reauth.status, 403);
  EXPECT_EQ(CodeOf(reauth), "E_NEED_REAUTH");

  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/run-task/" + full.basic.id.String()).status, 200);
  auto again = Do(admin_, "POST", "/v1/remote-backup/run-task/" + full.basic.id.String());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Msg(again), "backup task is already running");
  // Read after the refused second run, so the single entry shows that this run recorded no
  // trigger.
  EXPECT_EQ(tasks_->triggers, std::vector<std::string>{"manual"});
  // Stopping takes the id out of the running set, so the next run is accepted.
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/stop-task/" + full.basic.id.String()).status, 200);
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/run-task/" + full.basic.id.String()).status, 200);
}

TEST_F(RemoteBackupAPITest, ErrorListDownloads) {
  auto& t = Stored("Nightly", "local");
  model::RemoteBackupTaskRun run;
  run.run.basic.id = Uuid::NewRandom();
  // The run's creation time, not the current time, goes into the download name.
  run.run.basic.created_at = model::Time(std::chrono::seconds(1741356189));  // 2025-03-07 14:03:09 UTC
  run.task_id = t.basic.id;
  tasks_->runs[run.run.basic.id] = run;
  fs::create_directories(tasks_->log_dir / run.run.basic.id.String());
  std::ofstream(tasks_->log_dir / run.run.basic.id.String() / "errors.log") << "0123456789";
  const std::string base = "/v1/remote-backup/error-lists/" + run.run.basic.id.String() + "/";

  auto r = Do(admin_, "GET", base + "errors.log");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.headers.Get("Content-Disposition"),
            "attachment; filename*=utf-8''Backup_Nightly_Mar-07-2025_14-03-09_errors.log");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private");
  EXPECT_EQ(r.headers.Get("X-Accel-Buffering"), "no");
  srv::Headers range;
  // Both ends are included and counting starts at 0, so 2 to 4 of "0123456789" is "234".
  range.Set("Range", "bytes=2-4");
  auto part = Do(admin_, "GET", base + "errors.log", nullptr, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  srv::Headers since;
  // Sending back the time from the first answer means "not changed since", so the file is not sent
  // again.
  since.Set("If-Modified-Since", r.headers.Get("Last-Modified"));
  EXPECT_EQ(Do(admin_, "GET", base + "errors.log", nullptr, since).status, 304);

  // The names that reach the handler are refused before any lookup; the
  // router itself turns away climbing and NUL paths.
  for (const std::string bad : {"a/b", "a%5Cb", "..%2Fx", "../x", "a%00b"}) {
    SCOPED_TRACE(bad);
    auto b = Do(admin_, "GET", base + bad);
    EXPECT_GE(b.status, 300) << b.body;
    if (bad.starts_with("a")) {
      // The slash and the encoded backslash are refused by the handler with 400, while the NUL
      // path finds no route and gets 404.
      EXPECT_EQ(b.status, bad == "a%00b" ? 404 : 400) << b.body;
    }
  }
  // The full, the ranged and the conditional download made one lookup each; the refused names
  // added none.
  EXPECT_EQ(tasks_->error_list_lookups, 3);

  // A cloud restoration's drive log under the restoration's id.
  cloud_->path = (dir_ / "restore.log").string();
  std::ofstream(cloud_->path) << "failed a.txt\n";
  auto log = Do(admin_, "GET", "/v1/remote-backup/error-lists/" + cloud_->restoration_id.String() + "/" +
                                   cloud_->drive_id.String() + ".log");
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.headers.Get("Content-Disposition"),
            fmt::format("attachment; filename*=utf-8''NCS_Restore_{}_{}_Mar-07-2025_14-03-09.log",
                        cloud_->restoration_id.String(), cloud_->drive_id.String()));
  // Neither id is known here. With a name that is not a drive id the answer is a server error,
  // while the drive log below is answered as not found.
  auto notes = Do(admin_, "GET", "/v1/remote-backup/error-lists/" + Uuid::NewRandom().String() + "/notes.log");
  EXPECT_EQ(notes.status, 500);
  auto unknown_drive = Do(admin_, "GET", "/v1/remote-backup/error-lists/" + Uuid::NewRandom().String() + "/" +
                                             cloud_->drive_id.String() + ".log");
  EXPECT_EQ(unknown_drive.status, 404);
}

TEST(ErrorListNameTest, LongNamesAreCutOnCharacterBoundaries) {
  const model::Time at(std::chrono::seconds(1741356189));
  EXPECT_EQ(ErrorListDownloadName("Nightly", at, "errors.log"), "Backup_Nightly_Mar-07-2025_14-03-09_errors.log");
  std::string long_name;
  // 240 bytes of name, more than the whole result may have, so the name part has to be cut.
  for (int i = 0; i < 120; ++i) long_name += "é";  // two bytes each
  const auto name = ErrorListDownloadName("x" + long_name, at, "errors.log");
  // A result of 222 bytes has room for "Backup_x" with 8, the ending with 32, and 182 bytes or 91
  // whole characters between them. One byte less is allowed, since a cut may fall inside a
  // character.
  EXPECT_LE(name.size(), 222u);
  EXPECT_GE(name.size(), 221u);
  EXPECT_TRUE(name.ends_with("_Mar-07-2025_14-03-09_errors.log"));
  // Every cut character is whole: the name part after "Backup_x" is pairs.
  const auto cut = name.substr(8, name.find("_Mar") - 8);
  EXPECT_EQ(cut.size() % 2, 0u);
  // The length is given for the string with the NUL, because a plain literal would end at it and
  // become just "a".
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a/b", std::string("a\0b", 3), "a\\b", ".."}) {
    EXPECT_FALSE(IsValidErrorListFilename(bad)) << bad;
  }
  EXPECT_TRUE(IsValidErrorListFilename("errors.log"));
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
