// The destination routes over real sockets: the connect body's rules, the
// steps of every kind against recording managers, the rsync transport
// retry with the real credential store, the B2 capability check against a
// B2-like server, the listings of every kind of remote id, buckets, regions
// and the calendar's query values. No secret reaches a log or an answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/kelvo_comm.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/rsyncclient/errors.h"
#include "orvane/auth/user.h"
#include "pkg/rclone/client.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
using model::Uuid;
using vask::errors::Error;
using vask::errors::Kind;
namespace rb = remotebackup;
namespace rsc = rsyncclient;
namespace srv = vask::http::server;

constexpr const char* kPassword = "pw-Secret-7731";
constexpr const char* kSecretKey = "sk-Secret-9902";

template <class Config>
class Recorded final : public rb::DestinationManager<Config> {
 public:
  Config GetConfig(const vask::ctx::Context&, const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = configs.find(name);
    if (it == configs.end()) throw Error(Kind::kNotFound, "config not found");
    return it->second;
  }
  void CreateConfig(const vask::ctx::Context&, const Config& cfg) override {
    std::lock_guard lk(mu);
    if (fail) throw Error(Kind::kInternal, std::string("rclone refused ") + kPassword);
    configs[cfg.name] = cfg;
  }
  void DeleteConfig(const vask::ctx::Context&, const std::string& name) override {
    std::lock_guard lk(mu);
    configs.erase(name);
  }
  std::mutex mu;
  std::map<std::string, Config> configs;
  bool fail = false;
};

// An rsync server whose connection test answers per transport.
class ScriptedRsync final : public rsc::Client {
 public:
  std::vector<rsc::DirEntry> ListDir(const Ctx&, const rsc::RemoteConfig& cfg, const std::string& module,
                                     const std::string& sub) override {
    std::lock_guard lk(mu);
    calls.push_back("dir " + cfg.transport + " " + module + " [" + sub + "]");
    return {{"docs", "docs", true}, {"a.txt", "a.txt", false}};
  }
  std::vector<rsc::DirEntry> ListDirPath(const Ctx&, const rsc::RemoteConfig& cfg, const std::string& path) override {
    std::lock_guard lk(mu);
    calls.push_back("path " + cfg.transport + " " + path);
    return {{"home", "home", true}, {"b.txt", "b.txt", false}};
  }
  std::vector<rsc::RemoteModule> ListModules(const Ctx&, const rsc::RemoteConfig& cfg) override {
    std::lock_guard lk(mu);
    calls.push_back("modules " + cfg.transport);
    return {{"team", "norvi:shared", false}, {"ann", "norvi:personal:ann", false}, {"plain", "", true},
            {"odd", "norvi:sharedx", false}};
  }
  void Sync(const Ctx&, const rsc::RemoteConfig&, const rsc::SyncParams&, const rsc::ProgressFunc&) override {}
  void TestConnection(const Ctx&, const rsc::RemoteConfig& cfg) override {
    std::lock_guard lk(mu);
    calls.push_back("test " + cfg.transport + " " + std::to_string(cfg.port));
    if (auto it = outcome.find(cfg.transport); it != outcome.end() && it->second) it->second();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::function<void()>> outcome;
};

class DestinationAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    b2_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      const std::string auth = r.headers.Get("Authorization");
      std::string pair;
      if (auth.starts_with("Basic ")) pair = vask::encoding::Base64Decode(auth.substr(6)).value_or("");
      auto it = b2_keys_.find(pair);
      if (r.path != "/b2api/v2/b2_authorize_account" || it == b2_keys_.end()) {
        w.WriteHeader(401);
        w.Write(R"({"status":401,"code":"bad_auth_token"})");
        return;
      }
      w.WriteHeader(200);
      w.Write(json{{"allowed", {{"capabilities", it->second}}}}.dump());
    });
    DestinationDeps d;
    d.log = log_.Logger();
    d.check_manager = [this](const Uuid& id) {
      if (id == broken_) throw Error(Kind::kUnavailable, "directory down");
      return id != plain_;
    };
    d.user_details = [this](const Uuid& id) {
      if (id == no_record_) throw frame::ErrAccess();
      model::User u;
      u.basic.id = id;
      u.sso_id = "sso-" + id.String().substr(0, 4);
      return u;
    };
    d.list_dir = [this](const vask::ctx::Context&, const rb::RemoteOption& opt, const std::string& path) {
      std::lock_guard lk(mu_);
      std::string what;
      if (const auto* n = std::get_if<std::string>(&opt.remote)) what = "named " + *n + " user " + opt.user.String();
      if (const auto* c = std::get_if<model::SMBServerConfig>(&opt.remote)) {
        what = "smb " + c->host + ":" + std::to_string(c->port);
      }
      if (const auto* c = std::get_if<model::S3CompatibleServerConfig>(&opt.remote)) what = "s3 " + c->type;
      listings_.push_back(what + " [" + path + "]");
      if (list_error_) std::rethrow_exception(list_error_);
      return std::vector<model::DirEntry>{{path.empty() ? "x" : path + "/x", "x", ""}};
    };
    d.mkdir = [this](const vask::ctx::Context&, const std::string& remote, const std::string& name,
                     const std::string& region) {
      std::lock_guard lk(mu_);
      listings_.push_back("mkdir " + remote + " " + name + " " + region);
      if (list_error_) std::rethrow_exception(list_error_);
    };
    d.s3 = rb::S3Provider({{"s3", s3_}, {"wasabi", s3_}, {"b2", s3_}});
    d.smb = smb_;
    d.local = local_;
    d.kelvo_smb = [this](const vask::ctx::Context&, const std::string& device, const std::string& sso) {
      if (kelvo_error_) std::rethrow_exception(kelvo_error_);
      model::SMBServerConfig cfg;
      cfg.host = "192.0.2.10";
      cfg.norvi_device_id = device;
      cfg.remote_username = sso;
      return cfg;
    };
    d.kelvo_list = [](const vask::ctx::Context&, const std::string& sso) {
      return std::vector<model::RemoteBackupKELVO>{{"Peer", "N4", "dev-" + sso, "online"}};
    };
    d.regions = [] { return model::RemoteBackupRegionList{rb::AWSRegions(), rb::WasabiRegions()}; };
    d.rsync = rsync_;
    d.rsync_credentials = store_;
    d.get_task = [this](const vask::ctx::Context&, const Uuid& id) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) throw Error("task", rb::ErrNotFound());
      return it->second;
    };
    d.schedule_overview = [this](const vask::ctx::Context&, const std::vector<rb::ScheduleOverviewOption>& options) {
      rb::ScheduleOverviewConfig cfg{-7, -7};
      for (const auto& o : options) o(cfg);
      overview_asked_ = {cfg.past_days, cfg.future_days};
      return model::RemoteBackupScheduleOverview{};
    };
    d.decrypt = [](const std::string& sealed) {
      if (sealed != "sealed-ok") throw Error(Kind::kInvalid, "cipher: message authentication failed");
      return std::string(kPassword);
    };
    d.b2_api_url = "http://127.0.0.1:" + std::to_string(b2_->Port());
    api_ = std::make_shared<DestinationAPI>(std::move(d));
    router_ = vask::http::router::New("/api");
    router_->POST("/v1/systems/remote-backup/connect",
                  [api = api_](vask::http::router::Context& c) { api->ConnectRemoteBackupServer(c); });
    router_->GET("/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath:.*}",
                 [api = api_](vask::http::router::Context& c) { api->ListRemoteBackupServerDir(c); });
    router_->POST("/v1/systems/remote-backup/destinations/{remoteId}/buckets",
                  [api = api_](vask::http::router::Context& c) { api->CreateRemoteBackupBucket(c); });
    router_->GET("/v1/systems/remote-backup/kelvo-list",
                 [api = api_](vask::http::router::Context& c) { api->GetRemoteBackupKelvoList(c); });
    router_->GET("/v1/systems/remote-backup/region-list",
                 [api = api_](vask::http::router::Context& c) { api->GetRemoteBackupRegionList(c); });
    router_->GET("/v1/systems/remote-backup/schedule-overview",
                 [api = api_](vask::http::router::Context& c) { api->GetRemoteBackupScheduleOverview(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  srv::testing::ClientResponse Do(const Uuid& as, std::string_view method, const std::string& target,
                                  const json& body = nullptr) {
    srv::Headers h;
    if (!as.IsNil()) h.Set("X-UserId", as.String());
    std::string text;
    if (!body.is_null()) {
      h.Set("Content-Type", "application/json");
      text = body.is_string() ? body.get<std::string>() : body.dump();
    }
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, text);
  }
  srv::testing::ClientResponse Connect(const json& body, const Uuid& as = {}) {
    return Do(as.IsNil() ? admin_ : as, "POST", "/v1/systems/remote-backup/connect", body);
  }
  static json Body(const srv::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  static std::string Msg(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() ? j["err"].value("msg", "") : "";
  }
  static json Meta(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() && j["err"]["metadata"].is_object() ? j["err"]["metadata"]
                                                                                      : json::object();
  }
  std::vector<std::string> Listings() {
    std::lock_guard lk(mu_);
    return listings_;
  }
  void ExpectNoSecretLogged() {
    for (const auto& line : log_.Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
    }
  }

  vask::logger::testing::LogCapture log_;
  Uuid admin_ = Uuid::NewRandom(), plain_ = Uuid::NewRandom(), broken_ = Uuid::NewRandom(),
       no_record_ = Uuid::NewRandom();
  std::mutex mu_;
  std::vector<std::string> listings_;
  std::exception_ptr list_error_;
  std::exception_ptr kelvo_error_;
  std::map<std::string, std::vector<std::string>> b2_keys_;
  std::map<Uuid, model::RemoteBackupTask> tasks_;
  std::pair<int, int> overview_asked_;
  std::shared_ptr<Recorded<model::S3CompatibleServerConfig>> s3_ = std::make_shared<Recorded<model::S3CompatibleServerConfig>>();
  std::shared_ptr<Recorded<model::SMBServerConfig>> smb_ = std::make_shared<Recorded<model::SMBServerConfig>>();
  std::shared_ptr<Recorded<model::LocalServerConfig>> local_ = std::make_shared<Recorded<model::LocalServerConfig>>();
  std::shared_ptr<ScriptedRsync> rsync_ = std::make_shared<ScriptedRsync>();
  std::shared_ptr<rb::RsyncCredentialStore> store_ = std::make_shared<rb::RsyncCredentialStore>();
  std::unique_ptr<srv::testing::TestServer> b2_;
  std::shared_ptr<DestinationAPI> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(DestinationAPITest, ConnectRefusesBadBodiesAndCallers) {
  const json smb = {{"Type", "smb"}, {"User", "u"}, {"Password", kPassword}, {"Host", "nas.example"}};
  auto without = [&](const char* key) {
    json b = smb;
    b.erase(key);
    return b;
  };
  struct Case {
    std::string name;
    json body;
    int status;
    std::string error;  // metadata "error", when checked
  };
  const std::vector<Case> cases = {
      {"ncs", {{"Type", "ncs"}}, 400, "unknown remote backup server type"},
      {"unknown", {{"type", "ftp"}}, 400, "unknown remote backup server type"},
      {"empty type", {{"Type", ""}}, 400, ""},
      {"port high", {{"Type", "smb"}, {"User", "u"}, {"Password", "p"}, {"Host", "h"}, {"Port", 65536}}, 400, ""},
      {"port negative", {{"Type", "rsync"}, {"User", "u"}, {"Password", "p"}, {"Host", "h"}, {"Port", -1}}, 400, ""},
      {"no user", without("User"), 400, "invalid request body: user is required for smb type"},
      {"no password", without("Password"), 400, "invalid request body: password is required for smb type"},
      {"no host", without("Host"), 400, "invalid request body: host is required for smb type"},
      {"rsync sshPath",
       {{"Type", "rsync"}, {"User", "u"}, {"Password", "p"}, {"Host", "h"}, {"transport", "sshPath"}},
       400,
       "invalid request body: transport must be \"ssh\" or \"daemon\""},
      {"kelvo without device", {{"Type", "kelvo"}}, 400, ""},
      {"wasabi without region", {{"Type", "wasabi"}, {"accessKey", "a"}, {"secretKey", "s"}}, 400, ""},
      {"not json", json(std::string("{\"Password\": \"") + kPassword + "\", \"Type\": "), 400,
       "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Connect(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), "Bad Request");
    if (!c.error.empty()) {
      EXPECT_EQ(Meta(r).value("error", ""), c.error);
    }
    EXPECT_EQ(r.body.find(kPassword), std::string::npos) << r.body;
  }
  EXPECT_EQ(Do({}, "POST", "/v1/systems/remote-backup/connect", smb).status, 403);
  auto plain = Connect(smb, plain_);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(Msg(plain), "Forbidden");
  EXPECT_EQ(Connect(smb, broken_).status, 500);
  auto unknown = Connect(smb, no_record_);
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(Msg(unknown), "Forbidden");
  EXPECT_TRUE(Listings().empty()) << "nothing was probed";
  EXPECT_TRUE(smb_->configs.empty());
  ExpectNoSecretLogged();
}

TEST_F(DestinationAPITest, SMBConnectProbesTheDefaultPortAndStoresATemporaryRemote) {
  auto r = Connect({{"Type", "smb"}, {"User", "u"}, {"Password", kPassword}, {"Host", "nas.example"}, {"Port", 0},
                    {"rootPath", "share"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Body(r)["data"].value("remoteId", "");
  EXPECT_TRUE(id.starts_with("tmp-")) << id;
  EXPECT_EQ(Listings(), std::vector<std::string>{"smb nas.example:445 [share]"});
  ASSERT_TRUE(smb_->configs.contains(id));
  EXPECT_EQ(smb_->configs[id].port, 445);
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);

  // A host that would be an option, or outside the host grammar, is refused
  // before anything is sent.
  for (const char* host : {"-oProxyCommand=x", "nas example", "a;b"}) {
    SCOPED_TRACE(host);
    auto bad = Connect({{"Type", "smb"}, {"User", "u"}, {"Password", kPassword}, {"Host", host}});
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_TRUE(Msg(bad).starts_with("invalid value: invalid host")) << bad.body;
  }
  // A refused logon stores nothing; a failed creation answers 500 and keeps
  // the password out of the log.
  list_error_ = std::make_exception_ptr(Error("list smb", rb::ErrSMBLogonInvalid()));
  auto refused = Connect({{"Type", "smb"}, {"User", "u"}, {"Password", kPassword}, {"Host", "nas.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Msg(refused), "list smb: the attempted logon is invalid");
  list_error_ = nullptr;
  smb_->fail = true;
  auto failed = Connect({{"Type", "smb"}, {"User", "u"}, {"Password", kPassword}, {"Host", "nas.example"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Meta(failed).value("error", ""), "internal error");
  EXPECT_EQ(smb_->configs.size(), 1u);
  ExpectNoSecretLogged();
}

TEST_F(DestinationAPITest, RsyncConnectRetriesOverAPlainShellUnlessTheLogonWasRefused) {
  const json body = {{"Type", "rsync"}, {"User", "backup"}, {"Password", kPassword}, {"Host", "10.0.0.5"}};
  // "ssh" fails on the connection; the plain remote shell answers.
  rsync_->outcome["ssh"] = [] { throw rsc::ConnError("rsync: connection unexpectedly closed"); };
  auto r = Connect(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Body(r)["data"].value("remoteId", "");
  ASSERT_TRUE(id.starts_with("rsync-tmp-")) << id;
  auto stored = store_->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->transport, "sshPath");
  EXPECT_EQ(stored->password, kPassword);
  EXPECT_EQ(rsync_->calls, (std::vector<std::string>{"test ssh 0", "test sshPath 0"}));

  // "Permission denied" is final.
  rsync_->calls.clear();
  rsync_->outcome["ssh"] = [] { throw rsc::AuthError(std::string("backup@10.0.0.5: Permission denied (password).")); };
  auto denied = Connect(body);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(Msg(denied), "rsync auth failed");
  EXPECT_EQ(Meta(denied).value("code", ""), "E_AUTH_FAILED");
  EXPECT_EQ(rsync_->calls, std::vector<std::string>{"test ssh 0"});

  // The daemon found on the port travels with the code; the first failure
  // stays the answer when the retry fails too.
  rsync_->outcome["ssh"] = [] { throw rsc::ConnError("protocol mismatch", "daemon", 873); };
  rsync_->outcome["sshPath"] = [] { throw rsc::AuthError("denied"); };
  auto detected = Connect(body);
  EXPECT_EQ(detected.status, 403);
  EXPECT_EQ(Meta(detected), (json{{"code", "E_RSYNC_SRC_SERVER_INACCESSIBLE"}, {"detectedTransport", "daemon"},
                                  {"detectedPort", 873}}));
  // A daemon test is never retried.
  rsync_->calls.clear();
  rsync_->outcome["daemon"] = [] { throw rsc::SrcLockedError("locked"); };
  auto locked = Connect({{"Type", "rsync"}, {"User", "backup"}, {"Password", kPassword}, {"Host", "10.0.0.5"},
                         {"transport", "daemon"}, {"Port", 873}});
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(Meta(locked).value("code", ""), "E_DRIVES_LOCKED");
  EXPECT_EQ(rsync_->calls, std::vector<std::string>{"test daemon 873"});
  // A bad user name is the client's rule.
  auto bad_user = Connect({{"Type", "rsync"}, {"User", "a b"}, {"Password", kPassword}, {"Host", "10.0.0.5"}});
  EXPECT_EQ(bad_user.status, 400);
  EXPECT_TRUE(Msg(bad_user).starts_with("invalid value: invalid user")) << bad_user.body;

  // A full store answers 500.
  rsync_->outcome.clear();
  while (store_->Size() < rb::kRsyncCredentialMaxEntries) store_->Put({"h", 0, "u", "p", "ssh"});
  auto full = Connect(body);
  EXPECT_EQ(full.status, 500) << full.body;
  ExpectNoSecretLogged();
}

TEST_F(DestinationAPITest, B2KeysAreCheckedForWritingAndListing) {
  b2_keys_["kid:" + std::string(kSecretKey)] = {"listBuckets", "listFiles", "readFiles", "writeFiles"};
  b2_keys_["ro:" + std::string(kSecretKey)] = {"listBuckets", "listFiles", "readFiles"};
  auto ok = Connect({{"Type", "b2"}, {"accessKey", "kid"}, {"secretKey", kSecretKey}, {"rootPath", "bucket"}});
  // Writing the account needs the account manager, which this test leaves
  // out: the capability check and the probe passed before it.
  EXPECT_EQ(Listings(), std::vector<std::string>{"s3 b2 [bucket]"});
  EXPECT_EQ(ok.status, 500) << ok.body;
  auto ro = Connect({{"Type", "b2"}, {"accessKey", "ro"}, {"secretKey", kSecretKey}});
  EXPECT_EQ(ro.status, 403);
  EXPECT_EQ(Msg(ro), "insufficient access");
  EXPECT_EQ(Meta(ro).value("code", ""), "E_INSUFFICIENT_ACCESS");
  auto refused = Connect({{"Type", "b2"}, {"accessKey", "nobody"}, {"secretKey", kSecretKey}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Meta(refused).value("error", ""), "internal error");
  EXPECT_EQ(Listings().size(), 1u) << "refused keys are never probed";
  ExpectNoSecretLogged();
  EXPECT_FALSE(B2CapabilitiesAllow(R"({"allowed":{"capabilities":["writeFiles"]}})"));
  EXPECT_FALSE(B2CapabilitiesAllow(R"({"allowed":null})"));
}

TEST_F(DestinationAPITest, PeerConsolesAreAskedForTheCallersSMBCredentialAndTheirRefusalsAnswered) {
  auto r = Connect({{"Type", "kelvo"}, {"kelvoDeviceId", "dev-9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& cfg = smb_->configs.at(Body(r)["data"].value("remoteId", ""));
  EXPECT_EQ(cfg.norvi_device_id, "dev-9");
  EXPECT_EQ(cfg.remote_username, "sso-" + admin_.String().substr(0, 4)) << "the caller's SSO id was used";

  // The failures of every destination answer by the same rules.
  struct Case {
    std::string name;
    std::exception_ptr err;
    int status;
    std::string msg, code;
  };
  const std::vector<Case> cases = {
      {"peer refused", std::make_exception_ptr(rb::SMBCredentialError("denied", std::string(rb::kPeerCodeForbidden))), 403,
       "prohibited", "E_FORBIDDEN"},
      {"peer smb off",
       std::make_exception_ptr(Error("get smb credential", rb::SMBCredentialError("off", std::string(rb::kPeerCodeSMBDisabled)))),
       403, "smb service disabled", "E_SMB_DISABLED"},
      {"peer failed", std::make_exception_ptr(rb::SMBCredentialError("boom", std::string(rb::kPeerCodeInternal))), 500,
       "internal error", "E_INTERNAL"},
      {"signing", std::make_exception_ptr(Error("probe", rb::ErrSMBSigningRequired())), 403,
       "probe: SMB signing required", "E_SMB_SIGNING_REQUIRED"},
      {"share", std::make_exception_ptr(Error("probe", rb::ErrSMBMount())), 404, "SMB share not found", ""},
      {"no server", std::make_exception_ptr(Error("probe", rb::ErrSMBConnect())), 403,
       "probe: can not connect to SMB server", ""},
      {"personal", std::make_exception_ptr(Error("probe", rb::ErrPersonalDriveUnavailable())), 403,
       "probe: personal drive unavailable", ""},
      {"timeout", std::make_exception_ptr(Error(Kind::kTimeout, "context deadline exceeded")), 403,
       "connection timeout", ""},
      {"token", std::make_exception_ptr(Error("probe", rb::ErrTokenExpired())), 403,
       "probe: token expired", "E_INVALID_TOKEN"},
      {"rate", std::make_exception_ptr(Error("probe", rb::ErrRateLimitExceeded())), 429,
       "probe: rate limit exceeded", "E_RATE_LIMIT_EXCEEDED"},
      {"quota", std::make_exception_ptr(Error("probe", rb::ErrStorageQuotaExceeded())), 403,
       "probe: storage quota exceeded", "E_STORAGE_QUOTA_EXCEEDED"},
      {"partial", std::make_exception_ptr(rsc::PartialTransferError(23, "some files vanished")), 403, "backup failed",
       "E_FAILED"},
      {"other", std::make_exception_ptr(Error(Kind::kInternal, "disk on fire")), 500, "Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_error_ = c.err;
    auto failed = Connect({{"Type", "kelvo"}, {"kelvoDeviceId", "dev-9"}});
    EXPECT_EQ(failed.status, c.status) << failed.body;
    EXPECT_EQ(Msg(failed), c.msg);
    EXPECT_EQ(Meta(failed).value("code", ""), c.code);
  }
  EXPECT_EQ(smb_->configs.size(), 1u) << "no failure stored a remote";
}

TEST_F(DestinationAPITest, LocalConnectNeedsNoCredentials) {
  auto r = Connect({{"type", "local"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Body(r)["data"].value("remoteId", "");
  ASSERT_TRUE(local_->configs.contains(id));
  EXPECT_EQ(local_->configs[id].user, admin_);
  auto again = Connect({{"type", "local"}});
  EXPECT_NE(Body(again)["data"].value("remoteId", ""), id);
}

TEST_F(DestinationAPITest, ListingsCleanThePathAndTellRemoteIdsApart) {
  const std::string base = "/v1/systems/remote-backup/destinations/";
  struct Case {
    std::string target;
    int status;
    std::string listing;  // the listing asked for, when one is
  };
  const std::string tmp = "tmp-1700000000-0a1b2c3d";
  const Uuid smb_task = Uuid::NewRandom();
  tasks_[smb_task].remote.type = "smb";
  const std::vector<Case> cases = {
      {base + tmp + "/", 200, "named " + tmp + " user " + admin_.String() + " []"},
      {base + tmp + "/a/b/c/", 200, "named " + tmp + " user " + admin_.String() + " [a/b/c]"},
      // The router cleans a path before it is matched: climbing, doubled
      // and "." segments never reach the listing (the handler cleans its
      // path beneath the root again).
      {base + tmp + "/%2E%2E/%2E%2E/etc", 301, ""},
      {base + tmp + "//a//b/./c/", 301, ""},
      {base + "task-" + smb_task.String() + "/x", 200,
       "named task-" + smb_task.String() + " user " + admin_.String() + " [x]"},
      {base + "task-not-a-uuid/x", 400, ""},
      {base + "mine/x", 400, ""},
      {base + "task-" + Uuid::NewRandom().String() + "/x", 404, ""},
      {base + "rsync-tmp-" + Uuid::NewRandom().String() + "/", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    listings_.clear();
    auto r = Do(admin_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.listing.empty()) {
      EXPECT_TRUE(Listings().empty());
    } else {
      EXPECT_EQ(Listings(), std::vector<std::string>{c.listing});
      EXPECT_EQ(Body(r)["total"], 1);
    }
  }
  EXPECT_EQ(Meta(Do(admin_, "GET", base + "mine/x")).value("error", ""), "bad remote id");
  EXPECT_EQ(Meta(Do(admin_, "GET", base + "rsync-tmp-x/")).value("error", ""), "rsync credential expired or not found");
  // A local destination of another manager.
  list_error_ = std::make_exception_ptr(
      Error(Kind::kForbidden, "remotebackup: insufficient access: user not match", std::string(rb::kInsufficientAccess)));
  auto other = Do(admin_, "GET", base + tmp + "/");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(Meta(other).value("code", ""), "E_INSUFFICIENT_ACCESS");
  EXPECT_EQ(Do(plain_, "GET", base + tmp + "/").status, 403);
  // A sign-in's temporary remote that a task has since taken over is gone.
  list_error_ = std::make_exception_ptr(Error("get remote type", rclone::ErrConfigNotFound()));
  auto gone = Do(admin_, "GET", base + tmp + "/");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.body.find("/volume"), std::string::npos);
}

TEST_F(DestinationAPITest, RsyncListingsOfModulesFoldersAndPlainShellPaths) {
  const std::string base = "/v1/systems/remote-backup/destinations/";
  const std::string daemon = store_->Put({"10.0.0.5", 873, "u", kPassword, "daemon"});
  auto modules = Do(admin_, "GET", base + daemon + "/");
  ASSERT_EQ(modules.status, 200) << modules.body;
  EXPECT_EQ(Body(modules)["data"], json::parse(R"([{"path":"team","name":"team","driveType":"shared"},
      {"path":"ann","name":"ann","driveType":"personal"},{"path":"plain","name":"plain"},{"path":"odd","name":"odd"}])"));
  auto sub = Do(admin_, "GET", base + daemon + "/team/2024/");
  EXPECT_EQ(Body(sub)["data"], json::parse(R"([{"path":"team/2024/docs","name":"docs"}])"));
  auto module = Do(admin_, "GET", base + daemon + "/team");
  EXPECT_EQ(Body(module)["data"], json::parse(R"([{"path":"team/docs","name":"docs"}])"));

  const std::string shell = store_->Put({"10.0.0.5", 22, "u", kPassword, "sshPath"});
  auto root = Do(admin_, "GET", base + shell + "/");
  EXPECT_EQ(Body(root)["data"], json::parse(R"([{"path":"home","name":"home"}])"));
  auto deep = Do(admin_, "GET", base + shell + "/srv/x/");
  EXPECT_EQ(Body(deep)["data"], json::parse(R"([{"path":"srv/x/home","name":"home"}])"));
  EXPECT_EQ(rsync_->calls, (std::vector<std::string>{"modules daemon", "dir daemon team [2024]", "dir daemon team []",
                                                     "path sshPath /", "path sshPath /srv/x"}));

  // An rsync task: its stored password opens, or the user is asked again.
  const Uuid task = Uuid::NewRandom();
  tasks_[task].remote = {.type = "rsync", .ip = "10.0.0.5", .port = 873, .username = "u", .transport = "daemon",
                         .encrypted_secret = "sealed-ok"};
  EXPECT_EQ(Do(admin_, "GET", base + "task-" + task.String() + "/").status, 200);
  tasks_[task].remote.encrypted_secret = "sealed-broken";
  auto reauth = Do(admin_, "GET", base + "task-" + task.String() + "/");
  EXPECT_EQ(reauth.status, 403);
  EXPECT_EQ(Meta(reauth).value("code", ""), "E_NEED_REAUTH");
  ExpectNoSecretLogged();
}

TEST_F(DestinationAPITest, BucketsOnlyOnDestinationRemotes) {
  const std::string base = "/v1/systems/remote-backup/destinations/";
  const std::string tmp = "tmp-1700000000-0a1b2c3d";
  auto r = Do(admin_, "POST", base + tmp + "/buckets", {{"name", "photos"}, {"regionId", "eu-west-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Listings(), std::vector<std::string>{"mkdir " + tmp + " photos eu-west-1"});
  EXPECT_EQ(Do(admin_, "POST", base + "mine/buckets", {{"name", "photos"}}).status, 400);
  EXPECT_EQ(Do(admin_, "POST", base + tmp + "/buckets", {{"name", "  "}}).status, 400);
  struct Case {
    std::exception_ptr err;
    int status;
    std::string code;
  };
  const Error raw(Kind::kInvalid, "InvalidBucketName: The specified bucket is not valid.");
  const std::vector<Case> cases = {
      // A local remote makes no buckets.
      {std::make_exception_ptr(Error("mkdir", rb::InvalidRemoteError("unrecognized remote server type: local"))), 400,
       ""},
      {std::make_exception_ptr(rb::ParseInvalidBucketNameError(raw)), 400, "E_INVALID_BUCKET_NAME"},
      {std::make_exception_ptr(Error("make bucket", rb::ErrBucketAlreadyExists())), 409, "E_BUCKET_ALREADY_EXISTS"},
      {std::make_exception_ptr(Error("make bucket", rb::ErrInvalidSecretKey())), 403, "E_INVALID_SECRET_KEY"},
  };
  for (const auto& c : cases) {
    list_error_ = c.err;
    auto failed = Do(admin_, "POST", base + tmp + "/buckets", {{"name", "photos"}});
    EXPECT_EQ(failed.status, c.status) << failed.body;
    EXPECT_EQ(Meta(failed).value("code", ""), c.code) << failed.body;
  }
}

TEST_F(DestinationAPITest, PeersRegionsAndTheCalendar) {
  auto peers = Do(admin_, "GET", "/v1/systems/remote-backup/kelvo-list");
  ASSERT_EQ(peers.status, 200) << peers.body;
  EXPECT_EQ(Body(peers)["data"][0]["deviceId"], "dev-sso-" + admin_.String().substr(0, 4));
  EXPECT_EQ(Do(no_record_, "GET", "/v1/systems/remote-backup/kelvo-list").status, 403);

  auto regions = Do(plain_, "GET", "/v1/systems/remote-backup/region-list");
  ASSERT_EQ(regions.status, 200) << regions.body;
  EXPECT_EQ(Body(regions)["data"]["s3"].size(), 35u);
  EXPECT_EQ(Body(regions)["data"]["wasabi"].size(), 15u);
  EXPECT_EQ(Body(regions)["data"]["s3"][0]["id"], "us-east-1");
  EXPECT_EQ(Do({}, "GET", "/v1/systems/remote-backup/region-list").status, 403);

  const std::string path = "/v1/systems/remote-backup/schedule-overview";
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"?pastDays=-1", 400, "past days: value out of range"},
      {"?pastDays=2147483647", 400, "past days: value out of range"},
      {"?pastDays=abc", 400, "past days: parsing \"abc\": invalid syntax"},
      {"?futureDays=99999999999999999999", 400, "future days: value out of range"},
      {"?futureDays=1.5", 400, "future days: parsing \"1.5\": invalid syntax"},
      {"?pastDays=3&futureDays=2147483646", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do(admin_, "GET", path + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Meta(r).value("error", ""), c.error);
    }
  }
  EXPECT_EQ(overview_asked_, (std::pair<int, int>{3, 2147483646}));
  auto defaults = Do(admin_, "GET", path);
  EXPECT_EQ(defaults.status, 200);
  EXPECT_EQ(overview_asked_, (std::pair<int, int>{-7, -7})) << "absent values are left to the task manager";
  EXPECT_EQ(Body(defaults)["data"], json::parse(R"({"occurredRuns":[],"scheduledRuns":[]})"));
  auto broken = Do(broken_, "GET", path);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(Meta(broken).value("error", ""), "internal error");
  EXPECT_EQ(Do(plain_, "GET", path).status, 403);
}

TEST(DestinationPaths, CleanAndSplit) {
  EXPECT_EQ(CleanResourcePath(""), "");
  EXPECT_EQ(CleanResourcePath("/"), "");
  EXPECT_EQ(CleanResourcePath("../../etc/passwd"), "etc/passwd");
  EXPECT_EQ(CleanResourcePath("a/./b/../c//"), "a/c");
  EXPECT_EQ(SplitRsyncPath("mod"), (std::pair<std::string, std::string>{"mod", ""}));
  EXPECT_EQ(SplitRsyncPath("mod/a/b"), (std::pair<std::string, std::string>{"mod", "a/b"}));
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
