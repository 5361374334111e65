// Walks both route tables over real sockets, one request per route as a
// signed-in manager who is also the console owner and a drive owner, so that
// every guard lets the request through to its handler. Prints one line
//   route coverage: v1 <n>/213 not implemented, v2 <m>/<k> not implemented, <j> answered 5xx ...
// and compares the routes that answered with a placeholder with
// not_implemented_routes.txt beside this file. It fails on a route the
// router does not know (a missing registration), on a placeholder the list
// does not hold, on a listed route that no longer answers with one (the
// issue that lands a handler removes its routes from the list), and on a
// 501 of a route's own that the list does not name as one by design.
//
// The families are built here without most of their managers, so a 5xx of
// a built route mostly says that this walk left its manager out: <j> counts
// them (each printed on a "route coverage 5xx:" line), the by-design 501s
// aside, and fails on none. The running program's answers, where a 5xx
// fails, are walked by scripts/route_walk.sh,
// over the list of routes this walk writes beside its binary
// (walked_routes.txt: "v1|v2 METHOD TEMPLATE" a line, the template as the
// table registers it under its prefix).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/servicesettings/servicesettings.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/api/systeminfo/systeminfo.h"
#include "internal/api/systemlogs/systemlogs.h"
#include "internal/api/systemstats/systemstats.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/api/ncsapi/backups.h"
#include "internal/api/ncsapi/inheritance.h"
#include "internal/api/remotebackupapi/oauth2_handlers.h"
#include "internal/api/remotebackupapi/rsync_settings.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/guards/guards.h"
#include "internal/api/instantsupportapi/instantsupportapi.h"
#include "internal/api/iscsiapi/iscsiapi.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/shared/services.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/api/v1routes/options.h"
#include "internal/api/v1routes/v1routes.h"
#include "internal/api/v2routes/v2routes.h"
#include "internal/filesharing/manager.h"
#include "internal/instantsupport/manager.h"
#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::v1routes {
namespace {

using nlohmann::json;
namespace db = vask::database;
namespace srv = vask::http::server;

constexpr const char* kSampleUUID = "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a";
constexpr const char* kSampleSegment = "s1";
constexpr const char* kSampleRest = "dir/file.txt";

// "{name}" and "{name:regex}" of a v1 template with sample values: a UUID
// for the UUID pattern, two segments for ".*", one segment otherwise.
std::string V1Target(const std::string& tpl) {
  std::string out;
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    auto open = tpl.find('{', pos);
    if (open == std::string::npos) {
      out += tpl.substr(pos);
      break;
    }
    out += tpl.substr(pos, open - pos);
    int depth = 0;
    std::size_t end = open;
    for (; end < tpl.size(); ++end) {
      if (tpl[end] == '{') ++depth;
      if (tpl[end] == '}' && --depth == 0) break;
    }
    std::string inner = tpl.substr(open + 1, end - open - 1);
    auto colon = inner.find(':');
    std::string pattern = colon == std::string::npos ? "" : inner.substr(colon + 1);
    out += pattern == kUUIDPattern ? kSampleUUID : pattern == ".*" ? kSampleRest : kSampleSegment;
    pos = end + 1;
  }
  return out;
}

// The template as the list writes it: patterns dropped, "{name}" kept.
std::string V1ListPath(const std::string& tpl) {
  static const std::regex var(R"(\{(\w+):(?:[^{}]|\{\d+\})*\})");
  return std::regex_replace(tpl, var, "{$1}");
}

// ":name" and "*name" of a v2 template with sample values; drive routes get
// the drive the caller owns.
std::string V2Target(const std::string& tpl, const std::string& drive) {
  std::string out;
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    auto slash = tpl.find('/', pos);
    std::string seg = tpl.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg == ":driveId") {
      out += drive;
    } else if (!seg.empty() && seg[0] == ':') {
      out += kSampleSegment;
    } else if (!seg.empty() && seg[0] == '*') {
      out += kSampleRest;
    } else {
      out += seg;
    }
    if (slash == std::string::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

// HEAD answers leave the server without their body; the harness keeps a
// copy so that a placeholder and the no-route answer stay told apart.
class BodyCopy : public srv::ResponseWriter {
 public:
  BodyCopy(srv::ResponseWriter& w, std::string& body) : w_(w), body_(body) {}
  srv::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void Write(std::string_view data) override {
    body_ += data;
    w_.Write(data);
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  void Flush() override { w_.Flush(); }
  int Status() const override { return w_.Status(); }
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const srv::Headers& h) override {
    return w_.UpgradeWebsocket(h);
  }

 private:
  srv::ResponseWriter& w_;
  std::string& body_;
};

enum class Answer { kPlaceholder, kOwn, kNoRoute, kOtherEntry };

// What one answer says; a v1 placeholder names its entry.
Answer Classify(bool v1, const std::string& handler_name, const srv::testing::ClientResponse& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (r.status == 405 || (r.status == 404 && r.body == "404 page not found")) return Answer::kNoRoute;
  if (r.status == 404 && body.is_object() && body.contains("err") && body["err"].is_object() &&
      body["err"].value("code", "") == "ErrNotFound" && body["err"].value("msg", "") == "route not found") {
    return Answer::kNoRoute;
  }
  if (r.status != 501) return Answer::kOwn;
  if (v1) {
    const std::string msg = body.is_object() && body.contains("err") && body["err"].is_object()
                                ? body["err"].value("msg", "")
                                : "";
    if (msg == "not implemented: " + handler_name) return Answer::kPlaceholder;
    return msg.starts_with("not implemented: ") ? Answer::kOtherEntry : Answer::kOwn;
  }
  if (body.is_object() && body.contains("err") && body["err"].is_object() &&
      body["err"].value("code", "") == "ErrNotImplemented") {
    return Answer::kPlaceholder;
  }
  return Answer::kOwn;
}

// The scrubbing routes are registered only with a manager: an idle one, so
// that the count sees them as the program serves them.
class IdleScrubbing : public storagev2::DataScrubbing {
 public:
  storagev2::DataScrubbingInfo GetDataScrubbing(const vask::ctx::Context&, const std::string&) override { return {}; }
  storagev2::DataScrubbingInfo UpdateSchedule(const vask::ctx::Context&, const std::string&,
                                              const model::DataScrubbingSchedule&) override {
    return {};
  }
  void StartScrub(const vask::ctx::Context&, const std::string&, const std::string&, const std::string&,
                  const std::string&) override {}
  void PauseScrub(const vask::ctx::Context&, const std::string&, const std::string&, const std::string&) override {}
  void ResumeScrub(const vask::ctx::Context&, const std::string&, const std::string&, const std::string&) override {}
  void CancelScrub(const vask::ctx::Context&, const std::string&, const std::string&, const std::string&) override {}
  std::optional<storagev2::ErrorListInfo> GetErrorListInfo(const std::string&, const std::string&,
                                                           const std::string&) override {
    return std::nullopt;
  }
};

// The handlers of the system families as the walk hands them to the
// tables: the v1 handler objects of the "systemAPI.<method>" and
// "cleanupAPI.startCleanup" routes (v1routes::Options::system_info,
// system_stats, service_settings, system_logs), which serve the v2
// "/v2/systems" routes too, and the fan control, speed test and testing
// handlers of v2routes::Options::system_hardware. Each family is built with
// no collaborators, so that its routes reach their handlers and answer them
// themselves (a 503 where a manager is missing).
struct SystemHandlers {
  std::shared_ptr<const systeminfo::SystemInfoAPI> v1_info;
  std::shared_ptr<const systemstats::SystemStatsAPI> v1_stats;
  std::shared_ptr<const servicesettings::ServiceSettingsAPI> v1_service_settings;
  std::shared_ptr<const systemlogs::SystemLogsAPI> v1_logs;
  std::shared_ptr<const systemhw::SystemHardwareAPI> v2_hardware;
};

SystemHandlers BuiltSystemHandlers(frame::API& api) {
  SystemHandlers h;
  const auto base = api.Base();
  const auto info = systeminfo::New({.base = base});
  h.v1_info = info;
  const auto stats = systemstats::NewUnwired();
  h.v1_stats = stats;
  h.v1_service_settings = servicesettings::New({});
  const auto logs = systemlogs::New({.base = base});
  h.v1_logs = logs;
  h.v2_hardware = systemhw::New({.base = base});
  return h;
}

// The console's rsync service as a stand-in: off, no account, every change
// accepted.
std::shared_ptr<const remotebackupapi::RsyncServiceAPI> RsyncSettings(vask::logger::Logger log) {
  return std::make_shared<const remotebackupapi::RsyncServiceAPI>(remotebackupapi::RsyncServiceDeps{
      .log = std::move(log),
      .enabled = [] { return false; },
      .account = [] { return std::string(); },
      .set_enabled = [](const model::NosUser&, bool) {},
      .upsert_account = [](const vask::ctx::Context&, const model::NosUser&, const std::string&,
                           const std::string&) {},
      .is_validation_error = [](const std::exception&) { return false; },
      .directory_user = [](const model::Uuid& id) {
        model::NosUser u;
        u.id = id;
        return u;
      }});
}

class RouteCoverageTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    db_service_ = temp_->StartService();
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});
    registry_ = std::make_shared<drives::Drives>(handle_);

    model::User u;
    u.username = "boss";
    model::CreateUser(*handle_, u);
    boss_ = u.basic.id.String();
    json entry = {{"username", "boss"}, {"roles", {{{"system_key", "owner"}, {"level", 1}}}}};
    control().Call("PUT", "/directory/users/" + boss_, &entry);
    model::GroupsUsers manager{model::ManagerGroupID, u.basic.id};
    model::CreateGroupsUsers(*handle_, manager);
    model::SharedDrive team;
    team.name = "team";
    team.settings = {10, "pool-a"};
    model::CreateSharedDrive(*handle_, team);
    drive_ = team.basic.id.String();
    model::SharedDrivesUsersRoles role{team.basic.id, u.basic.id, model::RoleOwnerID};
    model::CreateSharedDrivesUsersRoles(*handle_, role);
    // File sharing on, so that its routes reach their handlers (or
    // placeholders) past the feature guard.
    handle_->Exec("UPDATE settings SET file_sharing_enabled = true WHERE 1 = 1", {});
    support_dir_ = (std::filesystem::temp_directory_path() / ("route-coverage-support-" + boss_)).string();
    blacklist_file_ = (std::filesystem::temp_directory_path() / ("route-coverage-blacklist-" + boss_)).string();
    std::ofstream(blacklist_file_) << "Thumbs.db\n";
  }

  void TearDown() override {
    server_.reset();
    internal_.reset();
    public_.reset();
    api_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
    if (!blacklist_file_.empty()) std::filesystem::remove(blacklist_file_);
    if (!support_dir_.empty()) std::filesystem::remove_all(support_dir_);
    PlatformdTest::TearDown();
  }

  // Both tables as the start-up wiring registers them on the internal
  // server: v1 first, the v2 engine behind every "/api" path they leave. In
  // front stands the framework's authentication, here a header naming the
  // user.
  // The Microsoft 365 backup service over the test database, with no pool.
  std::shared_ptr<protect::m365backup::service::Service> M365Service() {
    if (!m365_) {
      m365_ = std::make_shared<protect::m365backup::service::Service>(protect::m365backup::service::Service::Deps{
          .db = handle_, .resolve_pool_path = [](const std::string&) { return std::string(); }, .logger = log_.Logger()});
    }
    return m365_;
  }

  // The support issues' manager over a folder of its own, empty.
  std::shared_ptr<instantsupport::Manager> SupportManager() {
    instantsupport::Settings settings;
    settings.dir = support_dir_;
    return std::make_shared<instantsupport::Manager>(settings, instantsupport::Deps{.log = log_.Logger()});
  }

  void Serve() {
    frame::Collaborators c;
    c.api_logger = log_.Logger();
    c.db_service = db_service_;
    c.raw_db = [this] { return handle_; };
    c.blacklist = nlohmann::json{{"path", blacklist_file_}};
    c.hook_addr = "127.0.0.1:0";
    api_ = frame::New(std::move(c));
    SystemHandlers system = BuiltSystemHandlers(*api_);
    table_ = GetInternalHTTPAPIs(
        *api_, {.oauth2 = std::make_shared<remotebackupapi::OAuth2API>(remotebackupapi::OAuth2Deps{}),
                .system_info = system.v1_info,
                .system_stats = system.v1_stats,
                .service_settings = system.v1_service_settings,
                .system_logs = system.v1_logs});
    public_ = vask::http::router::New("/public/api");
    internal_ = vask::http::router::New("/api");
    SetInternalHTTPApi(table_, *public_, *internal_);
    auto services = std::make_shared<shared::Services>(
        shared::Deps{.db_service = db_service_,
                     .db = handle_,
                     .drives = registry_,
                     .service_paths = &paths_});
    auto drive_files = drivefiles::New(
        {.base = api_->Base(), .services = services, .service_paths = &paths_});
    guards::Guards g(api_->Base(),
                     {.directory = directory_,
                      .drives = registry_,
                      .db_service = db_service_,
                      .iscsi_supported = [] { return true; }});
    frame::RegisterV2Handlers(
        *api_, *internal_, json::object(),
        v2routes::Registrars(*api_, g,
                             {.file_system_type = "Btrfs",
                              .ncs_service_present = [] { return true; },
                              .instant_support = std::make_shared<const instantsupportapi::InstantSupportAPI>(
                                  log_.Logger(), SupportManager()),
                              .drive_files = drive_files,
                              .batch_ops = batchops::New(
                                  {.base = api_->Base(), .services = services, .drive_files = drive_files}),
                              .file_sharing = filesharingapi::New(
                                  {.base = api_->Base(),
                                   .raw_db = [this] { return handle_; },
                                   .services = services,
                                   .links = filesharing::Manager::New(
                                       vask::config::Section("fileSharing", json::object()), log_.Logger(),
                                       {.db = db_service_, .service_paths = &paths_}),
                                   .service_paths = &paths_}),
                              .storage = storagev2::New(
                                  {.base = api_->Base(), .data_scrubbing = std::make_shared<IdleScrubbing>()}),
                              .photo_backup = photobackup::New(
                                  {.base = api_->Base(),
                                   .manager = std::make_shared<::sundrel::photobackup::Manager>(
                                       ::sundrel::photobackup::Deps{.db = handle_,
                                                                   .locate = photobackup::PersonalDataPath(
                                                                       paths_, registry_),
                                                                   .service_paths = &paths_}),
                                   .drives = registry_,
                                   .service_paths = &paths_}),
                              .drives = drivesapi::New({.base = api_->Base(),
                                                        .drives = registry_,
                                                        .db_service = db_service_,
                                                        .get_user = [this](const std::string& id) {
                                                          return directory_->GetUser(id);
                                                        },
                                                        .service_paths = &paths_}),
                              .iscsi = iscsiapi::New({.base = api_->Base(), .service = iscsi::NewNoOpService()}),
                              .alarm_reset = [](const vask::ctx::Context&) {},
                              .alarm_action = [](const vask::ctx::Context&, const std::string&) {},
                              .rsync_settings = RsyncSettings(log_.Logger()),
                              .m365_backup = m365backupapi::New({.base = api_->Base(), .service = M365Service()}),
                              .ncs_backup = std::make_shared<const ncsapi::NCSBackupAPI>(
                                  ncsapi::BackupDeps{.log = log_.Logger(), .svc = nullptr, .db = handle_}),
                              .restore_mismatches =
                                  std::make_shared<const ncsapi::RestoreMismatchAPI>(ncsapi::MismatchDeps{}),
                              .system_info = system.v1_info,
                              .system_stats = system.v1_stats,
                              .system_logs = system.v1_logs,
                              .system_hardware = system.v2_hardware}));
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      const std::string id = r.headers.Get("X-UserId");
      if (!id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        u.is_owner = true;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      auto& router = (r.path.starts_with("/public/api/") ? public_ : internal_)->Router();
      if (r.method != "HEAD") return router.ServeHTTP(w, r);
      head_body_.clear();
      BodyCopy copy(w, head_body_);
      router.ServeHTTP(copy, r);
    });
  }

  srv::testing::ClientResponse Send(const std::string& method, const std::string& target) {
    srv::Headers h;
    h.Set("X-UserId", boss_);
    std::string body;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      h.Set("Content-Type", "application/json");
      body = "{}";
    }
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    if (method == "HEAD") r.body = head_body_;
    // The switch route really switches: turn it on again for the routes
    // behind it.
    if (target.ends_with("/file-sharing/disable")) {
      handle_->Exec("UPDATE settings SET file_sharing_enabled = true WHERE 1 = 1", {});
    }
    return r;
  }

  vask::logger::testing::LogCapture log_{vask::logger::Level::kError};
  std::unique_ptr<db::testing::TempDatabase> temp_;
  // The legacy layout: the routes' handlers are only reached, not served.
  zdpath::ServicePaths paths_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<nlpgo::Client> directory_;
  std::shared_ptr<drives::Drives> registry_;
  std::unique_ptr<frame::API> api_;
  Table table_;
  std::unique_ptr<vask::http::router::DocRouter> public_, internal_;
  std::unique_ptr<srv::testing::TestServer> server_;
  std::string boss_, drive_, blacklist_file_, support_dir_;
  std::string head_body_;  // of the last HEAD request
  std::shared_ptr<protect::m365backup::service::Service> m365_;
};

// not_implemented_routes.txt: the placeholders, and the routes named after
// "by design: ".
struct RouteList {
  std::set<std::string> placeholders, by_design;
};

RouteList ReadList(const std::string& file) {
  static constexpr std::string_view kByDesign = "by design: ";
  std::ifstream in(file);
  RouteList out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with(kByDesign)) {
      out.by_design.insert(line.substr(kByDesign.size()));
    } else {
      out.placeholders.insert(line);
    }
  }
  return out;
}

// The file beside the test binary that scripts/route_walk.sh reads.
std::filesystem::path WalkedRoutesFile() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "walked_routes.txt";
}

TEST_F(RouteCoverageTest, PlaceholdersMatchTheList) {
  if (IsSkipped() || HasFatalFailure() || !handle_) GTEST_SKIP() << "needs platformd and PostgreSQL";
  Serve();
  const auto listed = ReadList(SUNDREL_NOT_IMPLEMENTED_ROUTES);
  std::set<std::string> seen, placeholders, own_501;
  std::vector<std::string> server_errors;
  std::vector<std::string> walked;  // the lines of walked_routes.txt
  std::size_t v1_missing = 0, v2_missing = 0;
  auto check = [&](bool v1, const std::string& method, const std::string& list_path, const std::string& target,
                   const std::string& handler_name, const std::string& tpl) {
    const std::string key = std::string(v1 ? "v1 " : "v2 ") + method + " " + list_path;
    EXPECT_TRUE(seen.insert(key).second) << "two routes list as " << key;
    walked.push_back(std::string(v1 ? "v1 " : "v2 ") + method + " " + tpl);
    auto r = Send(method, target);
    const Answer answer = Classify(v1, handler_name, r);
    if (answer == Answer::kOwn && r.status == 501) {
      own_501.insert(key);
      EXPECT_TRUE(listed.by_design.count(key))
          << key << " answers a 501 of its own that not_implemented_routes.txt does not name by design: "
          << r.body;
      return;
    }
    switch (answer) {
      case Answer::kPlaceholder:
        placeholders.insert(key);
        if (v1) ++v1_missing; else ++v2_missing;
        break;
      case Answer::kNoRoute:
        ADD_FAILURE() << key << ": no route answers " << method << " " << target << " (" << r.status << " "
                      << r.body << ")";
        break;
      case Answer::kOtherEntry:
        ADD_FAILURE() << key << ": " << target << " reached another entry: " << r.body;
        break;
      case Answer::kOwn:
        if (r.status >= 500) server_errors.push_back(key + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        break;
    }
  };
  for (const auto& route : table_.routes) {
    const std::string prefix = route.is_public ? "/public/api" : "/api";
    check(true, route.method, prefix + V1ListPath(route.path), prefix + V1Target(route.path), route.handler_name,
          prefix + route.path);
  }
  const auto& v2 = api_->Engine().Routes();
  for (const auto& route : v2) check(false, route.method, route.path, V2Target(route.path, drive_), "", route.path);

  std::cout << "route coverage: v1 " << v1_missing << "/" << table_.routes.size() << " not implemented, v2 "
            << v2_missing << "/" << v2.size() << " not implemented, " << own_501.size() << " answer 501 by design, "
            << server_errors.size()
            << " answered 5xx in this walk, which builds most families without their managers (the running"
               " program's answers: scripts/route_walk.sh)"
            << std::endl;
  for (const auto& line : server_errors) std::cout << "route coverage 5xx: " << line << std::endl;

  for (const auto& key : placeholders) {
    EXPECT_TRUE(listed.placeholders.count(key)) << "answers 501 but is not in not_implemented_routes.txt: " << key;
  }
  for (const auto& key : listed.placeholders) {
    EXPECT_TRUE(placeholders.count(key))
        << "listed in not_implemented_routes.txt but no longer a placeholder (remove the line): " << key;
  }
  for (const auto& key : listed.by_design) {
    EXPECT_TRUE(own_501.count(key))
        << "named by design in not_implemented_routes.txt but no longer answers its own 501: " << key;
  }

  const auto file = WalkedRoutesFile();
  const auto partial = file.string() + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    for (const auto& line : walked) out << line << "\n";
    ASSERT_TRUE(out.good()) << "cannot write " << partial;
  }
  std::filesystem::rename(partial, file);
}

}  // namespace
}  // namespace sundrel::api::v1routes
