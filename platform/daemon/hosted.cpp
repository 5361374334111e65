#include "platform/daemon/hosted.h"
#include "platform/daemon/rclone_service.h"
#include "platform/daemon/rsync_sources.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/contracts/bindings.h"
#include "platform/alarm/standin.h"
#include "platform/control/api.h"
#include "platform/daemon/directory.h"
#include "platform/daemon/json_http.h"
#include "platform/daemon/message_box.h"
#include "platform/daemon/msgraph_service.h"
#include "platform/daemon/oauthprov_service.h"
#include "platform/daemon/providers_service.h"
#include "platform/daemon/ncs_services.h"
#include "platform/ncore/standin.h"
#include "platform/sandbox/sandbox.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/gocryptfs.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/nfs_exports.h"
#include "platform/zdcd/smb_status_feed.h"
#include "proto/norvi/core/console/v1/api.pb.h"
#include "proto/norvi/firmware/accessory/v1/api.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

// These ports and addresses are fixed, while the console core's HTTP port is chosen at start and
// kept from one run to the next where possible.
constexpr std::uint16_t kAlarmManagerPort = 11010;
constexpr std::uint16_t kAlarmUserPort = 11011;
constexpr const char* kConsoleGrpc = "127.0.0.1:11051";
constexpr const char* kStorageGrpc = "127.0.0.1:11060";
constexpr const char* kFileServiceGrpc = "127.0.0.1:11062";

// The endpoints document of the previous start, or an empty object.
json PreviousEndpoints(const Paths& paths) {
  std::ifstream in(paths.run_dir + "/endpoints.json");
  // On a first start there is no such file; the empty object makes the callers' lookups fall back
  // to their defaults.
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so also
  // ends as the empty object.
  json doc = json::parse(ss.str(), nullptr, false);
  return doc.is_object() ? doc : json::object();
}

// Hides a hub's message types behind functions that take JSON text or a status, so streams of
// different types fit in one map. The lambdas hold the hub by reference: the hub must outlive the
// returned control, and a control has to be dropped when its hub is replaced.
template <typename Req, typename Rep>
StreamControl Bind(contracts::StreamHub<Req, Rep>& hub) {
  StreamControl c;
  c.set = [&hub](std::string_view j) { hub.Set(sundrel::contracts::FromJson<Rep>(j, true)); };
  c.push = [&hub](std::string_view j) { hub.Push(sundrel::contracts::FromJson<Rep>(j, true)); };
  // An OK status closes the open streams normally; another status is handed to them as their
  // failure.
  c.end = [&hub](grpc::Status s) {
    if (s.ok()) {
      hub.End();
    } else {
      hub.Fail(std::move(s));
    }
  };
  c.refuse = [&hub](std::optional<grpc::Status> s) { hub.SetOpenError(std::move(s)); };
  c.stats = [&hub] { return json{{"open", hub.OpenStreams()}, {"opened", hub.TimesOpened()}}; };
  return c;
}

}  // namespace

// Looks up the exact upper-case gRPC name: "NOT_FOUND" gives NOT_FOUND, while "not_found" or an
// empty name throws Invalid. The keys are views of string literals, so they stay valid for as long
// as the static table does.
grpc::StatusCode StatusCodeFromName(std::string_view name) {
  static const std::map<std::string_view, grpc::StatusCode> codes = {
      {"OK", grpc::StatusCode::OK},
      {"CANCELLED", grpc::StatusCode::CANCELLED},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
  };
  auto it = codes.find(name);
  if (it == codes.end()) throw vask::errors::Invalid(fmt::format("unknown gRPC status code {:?}", name));
  return it->second;
}

// --- configuration daemon

namespace {

// Whether real encrypted folders can be made here: FUSE is open to this
// process and gocryptfs is on PATH.
bool GocryptfsUsable() {
  // Both read and write access are needed, as a FUSE file system exchanges its requests and
  // replies over this device.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return false;
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset; the empty string then yields no folders and the answer
  // is false.
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in "/bin::/usr/bin", would otherwise make the lookup test the program's
    // name directly below "/".
    if (dir.empty()) continue;
    if (::access((dir + "/" + zdcd::kGocryptfsProgram).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Only works out the options and builds the daemon; listening begins in Start. The two modes that
// need a sandbox are checked first, so a refused combination throws before a folder is created or
// a daemon exists.
ZdcdService::ZdcdService(const ServiceEnv& env, bool btrfs, bool real_smb, bool zfs_datasets) : env_(env) {
  zdcd::Options o;
  o.btrfs = btrfs;
  if (zfs_datasets) {
    // Its read-only and encrypted datasets are mounts: only a sandbox's own
    // mount namespace may hold them.
    if (!env.paths.InsideSandbox()) throw vask::errors::Invalid("the ZFS dataset mode runs only inside a sandbox");
    o.zfs_datasets = true;
  }
  if (real_smb) {
    // smbd takes loopback port 445: only a sandbox's own network has it free.
    if (!env.paths.InsideSandbox()) throw vask::errors::Invalid("the real SMB mode runs only inside a sandbox");
    // A non-empty folder is also what Endpoints goes by to report "smbConf". FirmwareService reads
    // its sessions from the smb.conf of this same folder, so the two paths must stay equal.
    o.real_smb_dir = env.paths.state_dir + "/smb";
  }
  o.socket_path = env.paths.run_dir + "/zdcd.sock";
  o.state_dir = env.paths.state_dir + "/zdcd";
  // The datasets of the stand-in's ZFS pools report their pool's space.
  o.zfs_pools_dir = env.paths.state_dir;
  if (env.paths.InsideSandbox()) {
    o.root = "/";
    // With "/" as the root, the sandbox's fixed paths are handed over as the allowed ones; outside
    // a sandbox the list stays as it is, because the root is a private folder there.
    for (const auto& fixed : sandbox::FixedPaths()) o.allowed.push_back(fixed.path);
    o.samba_config_dir = "/etc/samba/config.d";
    // Account files under /etc are used only when the check against the root's own "fs/etc"
    // confirms that they are copies; otherwise account_dir keeps its default.
    if (zdcd::AccountFilesAreCopies("/etc", env.paths.root + "/fs/etc")) o.account_dir = "/etc";
    // exportfs checks the NFS exports on the sandbox's own exports files.
    if (zdcd::SandboxExportsBound()) o.exports_file = "/etc/exports.d/sundrel.exports";
    // The sandbox's mount namespace is the daemon's own: encrypted folders
    // (the download archives', drives encrypted in place) are real gocryptfs
    // mounts there, as they are real eCryptfs mounts on a console.
    o.gocryptfs = GocryptfsUsable();
    if (!o.gocryptfs) env.logger.Warn("gocryptfs or FUSE is unavailable: encrypted folders are only recorded");
  } else {
    // Outside its sandbox the fixed paths are the machine's own: never touch them.
    o.root = env.paths.root + "/fs";
    // Does nothing when the folder is already there from an earlier run, and throws if it cannot
    // be made.
    fs::create_directories(o.root);
    o.samba_config_dir = o.root + "/etc/samba/config.d";
  }
  // The options are moved away here, so the methods below read them back through
  // daemon_->options().
  daemon_ = std::make_unique<zdcd::Daemon>(std::move(o), env.logger);
}

ZdcdService::~ZdcdService() = default;

void ZdcdService::Start() {
  daemon_->Start();
  env_.logger.Infof("listening on {}", daemon_->options().socket_path);
}
void ZdcdService::Stop() { daemon_->Stop(); }
void ZdcdService::Reset() { daemon_->Reset(); }
json ZdcdService::Endpoints() const {
  json e = {{"socket", daemon_->options().socket_path}, {"root", daemon_->options().root}};
  // Present only in the real SMB mode, so a reader can tell the mode by the key.
  if (!daemon_->options().real_smb_dir.empty()) e["smbConf"] = daemon_->options().real_smb_dir + "/smb.conf";
  return e;
}
// The program's state and service folders go below the stand-in's root, so
// that nothing it makes by default lands on the machine's own /config or
// first volume. The service folders lie on the console's fixed path "/srv"
// (the sandbox's own inside it), which the daemon serves: the download
// archives' encrypted folder is mounted there.
json ZdcdService::ConfigSections() const {
  return {{"zdc", {{"socket", daemon_->options().socket_path}}},
          {"paths", {{"stateRoot", env_.paths.state_dir + "/sundrel"},
                     {"serviceRoot", env_.paths.FixedRoot() + "/srv/.sundrel"}}}};
}

// --- console core

namespace {

// A console core always reports its state when a status stream opens; the
// stand-in's starts as a set-up, running console, as its information says.
void SetDefaultConsoleStatus(ncore::StandIn& standin) {
  norvi::core::console::v1::ConsoleStatusResponse status;
  status.set_state(norvi::core::console::v1::STATE_RUNNING);
  standin.Grpc().console_status.Set(status);
}

// The console core and the directory share one user store: "getUserById"
// answers the directory's user (model "/directory/users") as the console
// core's user record, the owner role giving "isOwner".
void AnswerUsersFromDirectory(ncore::StandIn& standin, Model& model) {
  standin.SetHandler("getUserById", [&model](const ncore::IpcRequest& request) {
    // A payload that is not a string becomes an empty id and gets the same 404 as an unknown user.
    const std::string id = request.payload.is_string() ? request.payload.get<std::string>() : "";
    const json users = model.Get("/directory/users");
    if (id.empty() || !users.is_object() || !users.contains(id) || !users[id].is_object()) {
      return ncore::IpcReply{404, "user not found", nullptr};
    }
    const json& u = users[id];
    bool owner = false;
    if (u.contains("roles") && u["roles"].is_array()) {
      // One matching role is enough, wherever it stands in the list; entries that are not objects
      // are passed over.
      for (const auto& role : u["roles"]) owner = owner || (role.is_object() && role.value("system_key", "") == "owner");
    }
    // A full record with defaults is built first, so a user with few fields still gives every key
    // the caller may read.
    json record = {{"unique_id", id}, {"isOwner", owner}, {"isSuperAdmin", false}, {"scopes", json::array()},
                   {"permissions", json::object()}, {"sso_uuid", u.value("sso_id", "")}};
    // Explicit fields of the user win over the derived values, but only when they have the right
    // type. A user with the owner role and "isOwner": false is answered as false, while "isOwner":
    // "no" is ignored and the role decides.
    if (u.contains("isOwner") && u["isOwner"].is_boolean()) record["isOwner"] = u["isOwner"];
    if (u.contains("isSuperAdmin") && u["isSuperAdmin"].is_boolean()) record["isSuperAdmin"] = u["isSuperAdmin"];
    if (u.contains("scopes") && u["scopes"].is_array()) {
      for (const auto& scope : u["scopes"]) {
        if (scope.is_string()) record["scopes"].push_back(scope);
      }
    }
    if (u.contains("permissions") && u["permissions"].is_object()) record["permissions"] = u["permissions"];
    return ncore::IpcReply{0, "", record};
  });
}

}  // namespace

// Asks for the port of the previous start, so that addresses handed out earlier stay valid.
// Without such a record the port is 0, which leaves the choice open.
NcoreService::NcoreService(const ServiceEnv& env) : env_(env) {
  ncore::Options o;
  o.port = PreviousEndpoints(env.paths).value("/services/ncore/port"_json_pointer, 0);
  o.grpc_address = kConsoleGrpc;
  o.logger = env.logger;
  standin_ = std::make_unique<ncore::StandIn>(o);
  // This control refers to a hub inside *standin_, so it has to be renewed whenever that object is
  // replaced, as Start does.
  streams_.emplace("console_status", Bind(standin_->Grpc().console_status));
  SetDefaultConsoleStatus(*standin_);
  AnswerUsersFromDirectory(*standin_, env_.model);
}

NcoreService::~NcoreService() = default;

void NcoreService::Start() {
  try {
    standin_->Start();
  } catch (const vask::errors::Error& e) {
    // With port 0 no particular port was asked for, so another attempt would be the same and the
    // error goes to the caller.
    if (standin_->Port() == 0) throw;
    // The port of the previous start is taken now: any port will do.
    env_.logger.Warnf("port {} of the previous start err: {}; taking another", standin_->Port(), e.what());
    // The replacement uses the same gRPC address, so whatever the failed start still holds is
    // released first.
    standin_->Stop();
    ncore::Options o;
    o.grpc_address = kConsoleGrpc;
    o.logger = env_.logger;
    streams_.clear();
    standin_ = std::make_unique<ncore::StandIn>(o);
    streams_.emplace("console_status", Bind(standin_->Grpc().console_status));
    SetDefaultConsoleStatus(*standin_);
    AnswerUsersFromDirectory(*standin_, env_.model);
    // A second failure is not caught here; it may come from the fixed gRPC address, which has no
    // alternative.
    standin_->Start();
  }
  env_.logger.Infof("listening on {} (websocket, HTTP) and {} (gRPC)", standin_->Host(), standin_->GrpcAddress());
}
void NcoreService::Stop() { standin_->Stop(); }
void NcoreService::Reset() {
  standin_->Reset();
  SetDefaultConsoleStatus(*standin_);
  AnswerUsersFromDirectory(*standin_, env_.model);
}
// Host() goes into the URLs as it is, without a port being added; "port" is listed separately
// because the next start reads it back through PreviousEndpoints.
json NcoreService::Endpoints() const {
  return {{"host", standin_->Host()},
          {"port", standin_->Port()},
          {"ipc", fmt::format("ws://{}/ipc", standin_->Host())},
          {"grpc", standin_->GrpcAddress()}};
}
json NcoreService::ConfigSections() const {
  json sections = {{"ncore", {{"host", standin_->Host()}, {"grpcAddress", standin_->GrpcAddress()}}}};
  // The maker's trace and crash-report services are the stand-in's own
  // routes ("PUT /traces", "POST /v1/crash"), seen in its requests; the
  // report and its connection records come often enough to be seen there
  // during a run.
  const std::string sink = "http://" + standin_->Host();
  sections["analytics"] = {{"traceURL", sink},          {"crashReportURL", sink},
                           {"traceDevURL", sink},       {"crashReportDevURL", sink},
                           {"reportSchedule", "@every 20s"}, {"connectionFlushSeconds", 5}};
  // The alarm e-mails name the console's model: the row of the stand-in's
  // own hardware (its system id is no real model's, so the code is chosen).
  const json hardware = standin_->Info().value("hardware", json::object());
  // Without a system id there is nothing to match a model to, so the whole "alarm" section is left
  // out.
  if (hardware.contains("sysid")) {
    sections["alarm"] = {{"deviceTypes", {{{"sysid", hardware["sysid"]}, {"code", "kelvo-pro"}}}}};
  }
  return sections;
}

// --- alarm service

namespace {

// Escapes a text for use as one step of a JSON pointer: "a/b~c" becomes "a~1b~0c". Unescaped, the
// slash in "a/b" would address an entry "b" below "a" instead of one user. Going through the
// characters once keeps the tilde of an escape from being escaped again.
std::string PointerToken(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// [[{"id": text, ...}]]: one category per inner list.
void CheckCategories(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_array()) throw vask::errors::Invalid(fmt::format("{} must be a list of lists", key));
  // Empty lists pass at both levels, which is why the create route tests for an empty category
  // before it reads the first item.
  for (const auto& category : j[key]) {
    if (!category.is_array()) throw vask::errors::Invalid(fmt::format("{} must be a list of lists", key));
    for (const auto& item : category) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
        throw vask::errors::Invalid(fmt::format("every item of {} needs a text \"id\"", key));
      }
    }
  }
}

}  // namespace

// The per-user alarm API, over the model. One mutex makes its
// read-modify-write of a user's list atomic.
class AlarmService::UserAPI : public HttpService {
 public:
  // The alarm manager interface, whose application alarms this API lists
  // too; set by the service.
  alarm::StandIn* application = nullptr;

  // Registers the routes. The handlers answer a missing user or alarm themselves and throw Invalid
  // for a bad body, which leaves the wrapper made by Guard to deal with it.
  explicit UserAPI(const ServiceEnv& env) : HttpService(env, Listen{.port = kAlarmUserPort}) {
    auto& r = router();
    auto log = env.logger;
    r.SetNotFoundHandler([](ResponseWriter& w, Request& req) { ReplyError(w, 404, "no such route: " + req.path); });
    r.SetMethodNotAllowedHandler([](ResponseWriter& w, Request& req) {
      ReplyError(w, 405, "method " + req.method + " is not allowed on " + req.path);
    });
    r.Path("/api/v2/alarms/drive").Methods({"GET"}).Handler(Guard(log, [this](ResponseWriter& w, Request& req) {
      std::string user = User(req);
      if (user.empty()) return ReplyError(w, 401, "X-UserId is required");
      std::lock_guard lock(mu_);
      // A copy of the user's own list; the application's alarms are appended to this reply and are
      // not written to the model.
      json list = List(user);
      // The application's alarms are listed to every administrator.
      if (application) {
        for (auto& a : json::parse(application->UserView(user))) list.push_back(std::move(a));
      }
      ReplyJSON(w, 200, list);
    }));
    r.Path("/api/v2/alarms/drive").Methods({"POST"}).Handler(Guard(log, [this](ResponseWriter& w, Request& req) {
      std::string user = User(req);
      if (user.empty()) return ReplyError(w, 401, "X-UserId is required");
      json body = BodyObject(req);
      if (!body.contains("title") || !body["title"].is_string()) throw vask::errors::Invalid("title must be a text");
      // All checks run before the lock and before the model is touched, so a refused request
      // neither uses up an id nor leaves half an alarm.
      CheckCategories(body, "triggers_data");
      CheckCategories(body, "actions_data");
      json alarm = {{"title", body["title"]},
                    {"trigger_categories", json::array()},
                    {"action_categories", json::array()},
                    {"created_at", control::FormatTimeUTC(this->env().clock.Now())},
                    {"preferences", {{"push", true}, {"email", true}}}};
      // Each inner list is wrapped in an object: [[{"id": "t1"}]] becomes [{"triggers": [{"id":
      // "t1"}]}].
      for (const auto& category : body["triggers_data"]) alarm["trigger_categories"].push_back({{"triggers", category}});
      for (const auto& category : body["actions_data"]) {
        // An action category takes the id of its first item: [{"id": "mail"}, {"id": "push"}] gets
        // "mail", and an empty category gets an empty id.
        alarm["action_categories"].push_back(
            {{"id", category.empty() ? json("") : category[0]["id"]}, {"actions", category}});
      }
      // Covers the counter as well as the list; without it two requests could read the same number
      // and one could overwrite the other's alarm.
      std::lock_guard lock(mu_);
      Model& model = this->env().model;
      // The counter lives in the model and serves all users. When it is absent or not an integer,
      // the first alarm is "alarm-1" and 2 is stored; deleting an alarm does not lower it.
      long long next = model.Get("/alarms/next_id").is_number_integer() ? model.Get("/alarms/next_id").get<long long>() : 1;
      model.Set("/alarms/next_id", next + 1);
      alarm["id"] = fmt::format("alarm-{}", next);
      json list = List(user);
      list.push_back(alarm);
      model.Set(UserPointer(user), list);
      ReplyJSON(w, 201, {{"id", alarm["id"]}});
    }));
    r.Path("/api/v2/alarms/drive/{id}/notifications/preferences")
        .Methods({"PATCH"})
        .Handler(Guard(log, [this](ResponseWriter& w, Request& req) {
          std::string user = User(req);
          if (user.empty()) return ReplyError(w, 401, "X-UserId is required");
          json body = BodyObject(req);
          OnlyKeys(body, {"push", "email"});
          // Requiring booleans also keeps null out of the merge below, where null would remove the
          // key instead of setting it.
          for (const auto& [key, value] : body.items()) {
            if (!value.is_boolean()) throw vask::errors::Invalid(key + " must be true or false");
          }
          std::lock_guard lock(mu_);
          json list = List(user);
          for (auto& alarm : list) {
            if (alarm.value("id", "") != req.vars.at("id")) continue;
            // Changes just the keys that were sent: {"email": false} turns e-mail off and leaves
            // "push" as it was. The whole list is then written back, because it is a copy.
            alarm["preferences"].merge_patch(body);
            this->env().model.Set(UserPointer(user), list);
            return ReplyJSON(w, 200, alarm["preferences"]);
          }
          // Reached when the id is not among the user's own alarms. The application gets the patch
          // as text and answers with the new preferences, or with nothing if it has none to give,
          // which ends in the 404.
          if (application) {
            if (auto prefs = application->PatchPreferences(user, req.vars.at("id"), body.dump())) {
              return ReplyJSON(w, 200, json::parse(*prefs));
            }
          }
          ReplyError(w, 404, "no alarm " + req.vars.at("id"));
        }));
    // Rebuilds the list without the given id. Only the user's own alarms are searched, so the id
    // of an application alarm gets a 404 here although the GET route lists it.
    r.Path("/api/v2/alarms/drive/{id}").Methods({"DELETE"}).Handler(Guard(log, [this](ResponseWriter& w, Request& req) {
      std::string user = User(req);
      if (user.empty()) return ReplyError(w, 401, "X-UserId is required");
      std::lock_guard lock(mu_);
      json list = List(user);
      json kept = json::array();
      for (const auto& alarm : list) {
        if (alarm.value("id", "") != req.vars.at("id")) kept.push_back(alarm);
      }
      // Equal sizes mean that nothing matched; the model is then left unwritten.
      if (kept.size() == list.size()) return ReplyError(w, 404, "no alarm " + req.vars.at("id"));
      this->env().model.Set(UserPointer(user), kept);
      w.WriteHeader(204);
    }));
  }

 private:
  static std::string User(const Request& req) { return req.headers.Get("X-UserId"); }
  static std::string UserPointer(const std::string& user) { return "/alarms/drive/" + PointerToken(user); }
  json List(const std::string& user) const {
    // A user without alarms, or a model value of another type, counts as an empty list, so the
    // callers can iterate and append without checking.
    json list = env().model.Get(UserPointer(user));
    return list.is_array() ? list : json::array();
  }

  std::mutex mu_;
};

// Links the two halves: the manager reads the per-user alarms through a callback on the model, and
// the user API reaches the application's alarms through a pointer to the manager.
AlarmService::AlarmService(const ServiceEnv& env) : env_(env) {
  alarm::Options o;
  o.port = kAlarmManagerPort;
  o.logger = env.logger;
  // Evaluated when the manager calls it, so it gives the alarms of that moment, as JSON text for
  // all users together.
  o.user_alarms = [&model = env.model] { return model.Get("/alarms/drive").dump(); };
  manager_ = std::make_unique<alarm::StandIn>(o);
  user_api_ = std::make_unique<UserAPI>(env);
  // A plain pointer without ownership: the manager must exist for as long as the user API can
  // serve a request.
  user_api_->application = manager_.get();
}

AlarmService::~AlarmService() = default;

void AlarmService::Start() {
  manager_->Start();
  // If the second listener fails, the first is stopped before the error goes on, so a failed start
  // does not leave the manager's port taken.
  try {
    user_api_->Start();
  } catch (...) {
    manager_->Stop();
    throw;
  }
  env_.logger.Infof("alarm manager listening on {}", manager_->Address());
}
// The reverse of Start: the user API calls into the manager while serving, so it stops first.
void AlarmService::Stop() {
  user_api_->Stop();
  manager_->Stop();
}
// Resets the manager alone; the per-user alarms are kept in the model, which is not touched here.
void AlarmService::Reset() { manager_->Reset(); }
json AlarmService::Endpoints() const {
  return {{"manager", manager_->Address()}, {"user_api", fmt::format("http://127.0.0.1:{}/api", kAlarmUserPort)}};
}
// NcoreService fills the same "ncore" section with other keys, so the key names must not collide.
json AlarmService::ConfigSections() const { return {{"ncore", {{"alarmManagerAddress", manager_->Address()}}}}; }

// --- firmware services

FirmwareService::FirmwareService(const ServiceEnv& env, bool real_smb) : env_(env), real_smb_(real_smb) {
  // The hubs belong to state_, which lives as long as the service. Bound once here, these controls
  // stay valid across Stop and Start, although the servers are rebuilt each time.
  streams_.emplace("disk_state", Bind(state_.disk_state));
  streams_.emplace("space_state", Bind(state_.space_state));
  streams_.emplace("cache_slot_state", Bind(state_.cache_slot_state));
  streams_.emplace("peripheral_state", Bind(state_.peripheral_state));
  streams_.emplace("space_state_v1", Bind(state_.space_state_v1));
  streams_.emplace("storage_settings_v1", Bind(state_.storage_settings_v1));
  streams_.emplace("file_service_event", Bind(state_.file_service_event));
  streams_.emplace("file_service_session", Bind(state_.file_service_session));
}

FirmwareService::~FirmwareService() = default;

void FirmwareService::Start() {
  // Two servers share one state_ and differ in their address and in the set of APIs they offer, so
  // a stream set through a control reaches the server that serves it.
  storage_ = std::make_unique<contracts::Server>(state_, kStorageGrpc,
                                                 contracts::kStorageV2API | contracts::kAccessoryAPI | contracts::kStorageV1API);
  file_service_ = std::make_unique<contracts::Server>(state_, kFileServiceGrpc, contracts::kFileServiceAPI);
  storage_->Start();
  // Undoes the first start if the second fails, so that the storage address is free for another
  // attempt.
  try {
    file_service_->Start();
  } catch (...) {
    storage_->Stop();
    throw;
  }
  env_.logger.Infof("storage on {}, file service on {}", storage_->Address(), file_service_->Address());
  // Comes last, once both servers are up, as the feed's callbacks write to the hubs that the file
  // service serves.
  if (real_smb_) {
    namespace fsv1 = norvi::firmware::file_service::v1;
    // The configuration daemon's smbd (ZdcdService): its sessions are the
    // session list, its new tree connections successful connect events.
    smb_feed_ = std::make_unique<zdcd::SmbStatusFeed>(
        env_.paths.state_dir + "/smb/smb.conf",
        zdcd::SmbStatusSinks{.sessions =
                                 [this](const std::vector<fsv1::SambaSession>& list) {
                                   fsv1::FileServiceSessionResponse r;
                                   // The full list goes into one response. With no sessions the
                                   // response is empty but is still fed, so the end of the last
                                   // session is reported too.
                                   for (const auto& s : list) {
                                     auto* p = r.add_protocol_sessions();
                                     p->set_protocol(fsv1::PROTOCOL_SMB);
                                     *p->mutable_samba() = s;
                                   }
                                   state_.file_service_session.Feed(r);
                                 },
                             .connect =
                                 [this](const fsv1::SambaEvent& e) {
                                   fsv1::FileServiceEventResponse r;
                                   auto* p = r.add_protocol_events();
                                   p->set_protocol(fsv1::PROTOCOL_SMB);
                                   *p->mutable_samba() = e;
                                   // A connection is an event of its own and is pushed, whereas
                                   // the session list above is a state and goes through Feed.
                                   state_.file_service_event.Push(r);
                                 }},
        env_.logger);
    smb_feed_->Start();
  }
}

// The feed goes first, so that its callbacks end before the servers do. The checks allow a Stop
// without a Start, and clearing the pointers makes Endpoints and ConfigSections report null again.
void FirmwareService::Stop() {
  smb_feed_.reset();
  if (file_service_) file_service_->Stop();
  if (storage_) storage_->Stop();
  file_service_.reset();
  storage_.reset();
}

// Affects the shared state alone; the servers keep their addresses and go on running.
void FirmwareService::Reset() { state_.Reset(); }

json FirmwareService::Endpoints() const {
  // The addresses are known only while the servers exist, so before Start and after Stop the
  // answer is null.
  if (!storage_ || !file_service_) return nullptr;
  return {{"storage", storage_->Address()}, {"file_service", file_service_->Address()}};
}

json FirmwareService::ConfigSections() const {
  if (!storage_ || !file_service_) return nullptr;
  return {{"storage", {{"grpc", {{"address", storage_->Address()}}}}},
          {"fileservice", {{"address", file_service_->Address()}}}};
}

// Gives the daemon one factory per service name. The options are captured by value because a
// factory may run after this call has returned; the daemon is captured by reference and must
// outlive its factories.
void RegisterHosted(Daemon& daemon, HostedOptions options) {
  daemon.Register("zdcd", [options](const ServiceEnv& env) {
    return std::make_unique<ZdcdService>(env, options.btrfs, options.real_smb, options.zfs_datasets);
  });
  daemon.Register("ncore", [](const ServiceEnv& env) { return std::make_unique<NcoreService>(env); });
  daemon.Register("alarm", [](const ServiceEnv& env) { return std::make_unique<AlarmService>(env); });
  // Gets the same real_smb value as "zdcd" above: the feed reads the smb.conf of that service's
  // smbd, so one without the other would have nothing to report.
  daemon.Register("firmware", [options](const ServiceEnv& env) {
    return std::make_unique<FirmwareService>(env, options.real_smb);
  });
  daemon.Register("messagebox", [](const ServiceEnv& env) { return std::make_unique<MessageBoxService>(env); });
  // This factory, like those of "ncscloud" and "providers", also passes the daemon itself, as
  // these services take it as a second argument.
  daemon.Register("directory", [&daemon](const ServiceEnv& env) { return std::make_unique<DirectoryService>(env, daemon); });
  daemon.Register("msgraph", [](const ServiceEnv& env) { return std::make_unique<MsgraphService>(env); });
  daemon.Register("ncscloud", [&daemon](const ServiceEnv& env) { return std::make_unique<NcsCloudService>(env, daemon); });
  daemon.Register("b2", [](const ServiceEnv& env) { return std::make_unique<B2Service>(env); });
  daemon.Register("oauthprov", [](const ServiceEnv& env) { return std::make_unique<OAuthProvService>(env); });
  daemon.Register("providers", [&daemon](const ServiceEnv& env) { return std::make_unique<ProvidersService>(env, daemon); });
  // The last two services are optional: without their option the name is not registered at all,
  // rather than registered and idle.
  if (options.rclone) {
    daemon.Register("rclone", [](const ServiceEnv& env) { return std::make_unique<RcloneService>(env); });
  }
  if (options.rsync_sources) {
    daemon.Register("rsyncSources", [](const ServiceEnv& env) { return std::make_unique<RsyncSourcesService>(env); });
  }
}

}  // namespace sundrel::platform::daemon
