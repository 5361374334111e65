// The storage routes over real sockets, with a storage service of fixed
// answers behind them: the error identities and their statuses, the rule
// sets of pool updates, the slot-ID checks and the storage view.
#include "internal/api/storagev2/storagev2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/guards/guards.h"
#include "internal/features/features.h"
#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/service.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "internal/storage/errors.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::storagev2 {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;
using storage::Context;

// Answers GetStorage with `storage` and refuses expansion units as the
// LVM/Btrfs backend does; each change records its options and throws
// `fail` when set.
class FakeStorage final : public storage::Service {
 public:
  // GetStorage returns this by value, so a test fills it before sending the request. SetUp puts
  // the disks in slots "1" to "4" here, and those are the disk slots that validation knows until a
  // test changes them or enables expansion units.
  storage::Storage storage;
  // Thrown by the calls that pass through Fail() or Call(). GetStorage and GetExpansionInfos
  // ignore it, so the slot checks that run ahead of a change still succeed while it is set, and
  // the error reaches the handler from the change itself.
  std::optional<vask::errors::Error> fail;
  // Breaks only the read of the storage view. Keeping it apart from `fail` lets a test see how a
  // handler treats a failed look-up before it gets to the change.
  std::optional<vask::errors::Error> storage_fail;
  std::vector<storage::ExpansionInfo> expansions;
  // Off by default, so GetExpansionInfos throws in most tests. The slot check and the view then
  // have to manage with the disks of GetStorage alone.
  bool expansions_supported = false;

  // An entry is added only after Fail() has let the call through, so the size counts accepted
  // calls and an empty vector shows that the request was stopped or refused.
  std::vector<storage::PoolCreateOpts> created;
  std::vector<storage::PoolUpdateOpts> updated;
  std::vector<std::string> deleted;
  std::vector<std::string> raid_group_calls;  // "<verb> <pool> <group> [<level>]"

  storage::Storage GetStorage() override {
    if (storage_fail) throw *storage_fail;
    return storage;
  }
  std::vector<storage::ExpansionInfo> GetExpansionInfos() override {
    // The text is part of the log line that CreateChecksBeforeTheService looks for, so the two
    // must change together.
    if (!expansions_supported) throw vask::errors::Invalid("get expansion infos not supported in LVM storage");
    return expansions;
  }
  void CreatePool(const storage::PoolCreateOpts& opts) override {
    Fail();
    created.push_back(opts);
  }
  void UpdatePool(const storage::PoolUpdateOpts& opts) override {
    Fail();
    updated.push_back(opts);
  }
  void DeletePool(const std::string& id) override {
    Fail();
    deleted.push_back(id);
  }
  void UpdateRaidGroup(const Context&, const std::string& pool, const std::string& group,
                       const storage::RaidGroupUpdateOpts& opts) override {
    Fail();
    // Of the options only the level goes into the line, which lets one string such as "update p9
    // rg raid5" check pool, group and level together.
    raid_group_calls.push_back("update " + pool + " " + group + " " + opts.prefer_level);
  }
  void DeleteRaidGroup(const std::string& pool, const std::string& group) override {
    Fail();
    raid_group_calls.push_back("delete " + pool + " " + group);
  }

  // The disk, cache and SMART calls: "<call> <arguments...>".
  std::vector<std::string> calls;
  // These three keep whole option records, so that tests can compare every field. ReplaceDisk also
  // leaves a line in `calls`; the two cache calls do not.
  std::vector<storage::CacheCreateOpts> caches_created;
  std::vector<storage::CacheUpdateOpts> caches_updated;
  std::vector<storage::DiskReplacesOpts> replaced;
  // Returned whatever slot, serial or limit was asked for; what the handler passed down is read
  // from `calls` instead. While it is empty the route answers "null".
  std::vector<storage::SmartTestDB> history;

  void AssignHotspare(const Context&, const std::string& slot) override { Call("assignHotspare " + slot); }
  // The scrub calls of the storage service do nothing and record nothing. The scrubbing routes
  // work through the DataScrubbing interface, which FakeScrubbing implements further down.
  void CancelScrub(const Context&, const std::string&) override {}
  // The name comes last and is written even when empty, so a user without a full name gives
  // "cancelSmartTest 2 cache " with a trailing space. The expected strings rely on that.
  void CancelSmartTest(const Context&, const std::string& slot, bool cache, const std::string& by) override {
    Call("cancelSmartTest " + slot + (cache ? " cache " : " disk ") + by);
  }
  void Connect() override {}
  void ConvertHotspare(const Context&, const std::string& slot) override { Call("convertHotspare " + slot); }
  void CreateCache(const storage::CacheCreateOpts& opts) override {
    Fail();
    caches_created.push_back(opts);
  }
  void CreateSmartTest(const Context&, const std::string& slot, bool cache, const storage::SmartTestType& type) override {
    Call("createSmartTest " + slot + (cache ? " cache " : " disk ") + type);
  }
  void Disconnect() noexcept override {}
  void EraseCacheSlot(const Context&, const std::string& slot) override { Call("eraseCacheSlot " + slot); }
  void EraseDisk(const Context&, const std::string& slot) override { Call("eraseDisk " + slot); }
  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view) override { return nullptr; }
  std::optional<storage::DedupInfo> GetPoolDedupInfo(const Context&, const std::string&) override { return {}; }
  std::vector<storage::SmartTestDB> GetSmartTestHistory(const Context&, const std::string& slot, bool cache,
                                                        const std::string& serial, int limit) override {
    // The serial sits between two fixed spaces, so a request without one is recorded as "history 1
    // disk  5" with a double space.
    Call("history " + slot + (cache ? " cache " : " disk ") + serial + " " + std::to_string(limit));
    return history;
  }
  void OfflineDisk(const Context&, const std::string& pool, const std::string& slot) override {
    Call("offlineDisk " + pool + " " + slot);
  }
  void OnlineDisk(const Context&, const std::string& pool, const std::string& slot) override {
    Call("onlineDisk " + pool + " " + slot);
  }
  void PauseScrub(const Context&, const std::string&) override {}
  std::vector<std::string> PostRestore() override { return {}; }
  void RemoveCache(const storage::CacheRemoveOpts& opts) override { Call("removeCache " + opts.pool_id); }
  void RemoveHotspare(const Context&, const std::string& slot) override { Call("removeHotspare " + slot); }
  void ReplaceDisk(const Context&, const std::string& pool, const storage::DiskReplacesOpts& opts) override {
    // Call() may throw, so it has to come before the push: `replaced` then holds only replacements
    // that were accepted.
    Call("replaceDisk " + pool);
    replaced.push_back(opts);
  }
  void ResumeScrub(const Context&, const std::string&) override {}
  void StartScrub(const Context&, const std::string&) override {}
  void UpdateCache(const storage::CacheUpdateOpts& opts) override {
    Fail();
    caches_updated.push_back(opts);
  }

 private:
  // Has to run before a call records anything; otherwise a refused change would leave a trace and
  // the checks for empty records would lose their meaning. It throws a copy, so the same error
  // meets every later call until a test replaces or resets it.
  void Fail() {
    if (fail) throw *fail;
  }
  // Records the line only when no failure is set, which gives the text-recorded calls the same
  // rule as those that call Fail() themselves.
  void Call(std::string what) {
    Fail();
    calls.push_back(std::move(what));
  }
};

// Reads `hw` at each call, so a test can swap the system id while the server is running. An empty
// optional means that the hardware record is not known, which pool updates answer with 400.
class FixedHardware final : public features::HardwareManager {
 public:
  std::optional<orvane::hardware::Hardware> hw;
  std::optional<orvane::hardware::Hardware> GetHardware() const override { return hw; }
};

// A pool without an entry in the map is a case of its own: the view shows it as "unknown", the
// same text it shows for kProvisionNone.
class FixedStates final : public PoolStates {
 public:
  std::map<std::string, ProvisionState> states;
  std::map<std::string, ProvisionState> GetAll() const override { return states; }
};

// The slot id is what the slot checks compare. Type and state are set because they appear in the
// byte-for-byte view answer of TheViewCarriesEachPoolsStateAndDropsAFailingOne; the other fields
// keep their defaults there.
storage::Disk DiskAt(const std::string& slot) {
  storage::Disk d;
  d.slot_id = slot;
  d.type = "HDD";
  d.state = "optimal";
  return d;
}

// The current and the configured level are set alike, so the level rules come out the same
// whichever of the two a handler reads.
storage::RaidGroup Group(const std::string& id, const std::string& level, bool ssd_cache = false) {
  storage::RaidGroup g;
  g.id = id;
  g.current_level = level;
  g.config_level = level;
  g.is_ssd_cache = ssd_cache;
  return g;
}

// Serve lists "25" and this number as text in kelvo2_system_ids, so a record with sys_id 26
// selects the narrower update rules. 42 is in neither entry and selects the general ones. The
// record holds a number and the setting holds texts, so a match needs a conversion.
constexpr int kKelvo2SysID = 26;
constexpr int kOtherSysID = 42;

// The routes as the v2 table registers them, behind a stand-in of the
// framework's authentication: "X-UserId" names the user, "X-Owner: 1" makes
// it the console owner.
class StorageRoutesTest : public ::testing::Test {
 protected:
  // Runs before any server exists, since Do starts it on the first request. A test body can
  // therefore still change every member that Serve reads.
  void SetUp() override {
    for (const char* slot : {"1", "2", "3", "4"}) svc_->storage.disks.push_back(DiskAt(slot));
    hardware_->hw = orvane::hardware::Hardware{.sys_id = kOtherSysID};
    // The logger must be in place before Serve builds the API, because tests look in log_ for the
    // failures that a handler logs but does not show to the client.
    base_->logger = log_.Logger();
  }

  // Builds the API from the members as they stand at this moment. What the shared fakes hold may
  // change afterwards and is seen by later requests. The pointers themselves, pool_drives_ and
  // file_system_type_ are copied into Deps, so a test has to set those before the first request or
  // an explicit Serve.
  void Serve() {
    api_ = New({.base = base_,
                .storage = svc_,
                .pool_states = states_,
                .iscsi_service = iscsi_,
                .data_scrubbing = scrubbing_,
                .usage_quotas = quotas_,
                .pool_drives = pool_drives_,
                .service_paths = &paths_,
                .hardware = hardware_,
                .kelvo2_system_ids = {"25", std::to_string(kKelvo2SysID)},
                .file_system_type = file_system_type_,
                .user_full_name = [this](const std::string& id) {
                  // Only kUserID is known; another well-formed id makes the look-up throw, which
                  // the handlers answer with 500. The lambda reads full_name_ at call time, so a
                  // test may clear it between two requests.
                  if (id != kUserID) throw vask::errors::NotFound("user " + id);
                  return full_name_;
                },
                .user_name = [this](const std::string& id) {
                  if (id != kUserID) throw vask::errors::NotFound("user " + id);
                  // This look-up falls back to first and last name where the one above gives "".
                  // That difference is what tells the scrubbing actions from the SMART
                  // cancellations in the recorded calls.
                  return full_name_.empty() ? std::string("Ann Lee") : full_name_;
                }});
    // This is the real guard of the guards package, not a fake. The middleware lambda below
    // captures it by value, because `g` ends with this function while the routes go on using it.
    guards::Guards g(base_, {});
    auto& group = engine_.Group("/api/v2/storage");
    // The empty path keeps the prefix of the parent group, so owner routes share "/api/v2/storage"
    // with the view and differ from it only in the middleware that runs first.
    auto& owner = group.Group("", {[g](vask::http::router::GroupContext& c) { g.OwnerOnlyMiddleware(c); }});
    // Managers are told by "X-Manager: 1" here; the guard itself is the
    // route table's.
    auto& manager = group.Group("", {[this](vask::http::router::GroupContext& c) {
      // The request goes on only through Next(); otherwise it ends here with 403 and the handler
      // does not run. The owner header is not consulted, so an owner without "X-Manager: 1" is
      // refused as well.
      if (c.Req().headers.Get("X-Manager") == "1") return c.Next();
      base_->AbortWithError(c, 403, "permission denied", nullptr);
    }});
    RegisterV2Storage(group, owner, manager, api_);
    RegisterExpansions(engine_.Group("/api/v2/expansions"), api_);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // The user is placed in the request context before the engine runs, because the owner guard
      // and the handlers that record an acting user need it there. A request without "X-UserId"
      // would go through with no user at all.
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        u.is_owner = r.headers.Get("X-Owner") == "1";
        // WithValue returns a new context, which has to be assigned back to the request; the key
        // must be the one that orvane::auth defines, or the user would not be found under it.
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_.ServeHTTP(w, r);
    });
  }

  struct Answer {
    int status = 0;
    json body;
    std::string raw;
    srv::Headers headers;
  };
  // As the owner unless `owner` is false; a null body sends none.
  Answer Do(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
            bool owner = true) {
    // The first request starts the server and later ones reuse it. A member that Serve copies has
    // no effect when it is changed after this point.
    if (!server_) Serve();
    srv::Headers h;
    h.Set("X-UserId", user_id_);
    if (owner) h.Set("X-Owner", "1");
    if (manager_) h.Set("X-Manager", "1");
    // Tied to the optional and not to the text: a body of "" still sends the Content-Type with
    // nothing behind it, while no body sends neither.
    if (body) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body.value_or(""));
    // With exceptions turned off, an answer that is not JSON, such as a downloaded error list,
    // gives a discarded value and does not throw. Tests of such answers read `raw`.
    Answer a{r.status, json::parse(r.body, nullptr, false), r.body, r.headers};
    return a;
  }
  // Gives "" when the body is no object or has no "err". A comparison with an expected message
  // then fails with a readable difference, where indexing the body directly could throw.
  static std::string Msg(const Answer& a) {
    return a.body.is_object() && a.body.contains("err") ? a.body["err"].value("msg", "") : "";
  }
  // The answer to the byte: status, Content-Type and body text.
  static void ExpectJSONAnswer(const Answer& a, int status, std::string_view raw) {
    // The body is compared as text because parsing would hide the order of the keys, the escapes
    // inside strings and the whitespace.
    EXPECT_EQ(a.status, status) << a.raw;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.raw, raw);
  }
  // Replaces the record inside the shared fake, so it also takes effect on a server that is
  // already running.
  void SetKelvo2() { hardware_->hw = orvane::hardware::Hardware{.sys_id = kKelvo2SysID}; }

  static constexpr const char* kUserID = "00000000-0000-4000-8000-000000000001";
  // Sent with every request of Do, so a test that changes it has to set it back before it relies
  // on the known user again.
  std::string user_id_ = kUserID;
  bool manager_ = true;
  std::string full_name_ = "Ann Example";
  // Decides at registration which form of the cache routes exists, and in the usage report which
  // figures a pool shows. "ZFS" therefore has to be set before the server starts.
  std::string file_system_type_ = "Btrfs";
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  std::shared_ptr<FakeStorage> svc_ = std::make_shared<FakeStorage>();
  std::shared_ptr<FixedHardware> hardware_ = std::make_shared<FixedHardware>();
  std::shared_ptr<FixedStates> states_ = std::make_shared<FixedStates>();
  // Null here means that the feature is absent: the usage report carries no iSCSI figures, and
  // with a null scrubbing_ below the scrubbing routes are not registered. Tests and derived
  // fixtures fill these before the first request.
  std::shared_ptr<iscsi::ISCSIService> iscsi_;
  std::shared_ptr<DataScrubbing> scrubbing_;
  std::shared_ptr<UsageQuotas> quotas_;
  PoolDrivesFn pool_drives_;
  // The API holds only a plain pointer to this member. It is declared before api_, so it is
  // destroyed after it and the pointer stays valid for the life of the handlers.
  zdpath::ServicePaths paths_;
  std::shared_ptr<const StorageV2API> api_;
  vask::http::router::GroupEngine engine_{true};
  // Declared last and so destroyed first in this class, while engine_ and the other members that
  // its request lambda uses still exist.
  std::unique_ptr<srv::testing::TestServer> server_;
};

// --- the service's errors by identity --------------------------------------

TEST_F(StorageRoutesTest, ServiceErrorsByIdentityPerHandler) {
  using storage::WrapDetail;
  // WrapDetail appends the detail to the text and keeps the identity. The handlers can thus still
  // recognise the error, and the client reads "pool not found: p9".
  const auto not_found = WrapDetail(storage::ErrPoolNotFound(), "p9");
  // The identity lies one level down, as the cause. Handlers that name it answer the fixed
  // "previous task is processing"; the two RAID-group handlers do not, and so answer the whole
  // wrapped text, still with 409.
  const auto busy = vask::errors::Error("queue create pool task", storage::ErrTaskIsProcessing());
  const auto refused = WrapDetail(storage::ErrValidationFailed(), "disk 1 belongs to a pool");
  // No handler names this error and its kind is internal, so its text must not reach the client;
  // the expected answer is the general 500 on every route.
  const auto other = vask::errors::Internal("lvcreate failed");
  struct Route {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int ok;
  };
  // Each body passes the checks made before the service, so the status depends on the service's
  // outcome alone. Even the success codes differ: the level change of a RAID group answers 200,
  // the others 202.
  const Route routes[] = {
      {"create", "POST", "/api/v2/storage/pools", R"({"preferLevel":"raid1","raidGroups":[{"slotIds":["1","2"]}]})", 202},
      {"update", "PATCH", "/api/v2/storage/pools/p9", "{}", 202},
      {"delete", "DELETE", "/api/v2/storage/pools/p9", std::nullopt, 202},
      {"update group", "PATCH", "/api/v2/storage/pools/p9/raid-groups/rg", R"({"preferLevel":"raid5"})", 200},
      {"delete group", "DELETE", "/api/v2/storage/pools/p9/raid-groups/rg", std::nullopt, 202},
  };
  struct Outcome {
    std::optional<vask::errors::Error> err;
    // Per route in the order above: status and message.
    std::vector<std::pair<int, std::string>> want;
  };
  // The success row has an empty `want`, since its loop pass compares with Route::ok and moves on.
  // Every other row needs one entry per route, in the order of `routes`, because the entries are
  // found by index.
  const Outcome outcomes[] = {
      {std::nullopt, {}},
      // What a handler does not name answers by its kind: a refusal 4xx.
      {not_found,
       {{404, "pool not found: p9"},
        {404, "pool not found: p9"},
        {404, "pool not found: p9"},
        {404, "pool not found: p9"},
        {404, "pool not found: p9"}}},
      {busy,
       {{409, "previous task is processing"},
        {409, "previous task is processing"},
        {409, "previous task is processing"},
        {409, "queue create pool task: task is processing"},
        {409, "queue create pool task: task is processing"}}},
      {refused,
       {{422, "validation failed: disk 1 belongs to a pool"},
        {422, "validation failed: disk 1 belongs to a pool"},
        {422, "validation failed: disk 1 belongs to a pool"},
        {422, "validation failed: disk 1 belongs to a pool"},
        {422, "validation failed: disk 1 belongs to a pool"}}},
      {other,
       {{500, "internal server error"},
        {500, "internal server error"},
        {500, "internal server error"},
        {500, "internal server error"},
        {500, "internal server error"}}},
  };
  for (const auto& o : outcomes) {
    svc_->fail = o.err;
    for (std::size_t i = 0; i < std::size(routes); ++i) {
      const auto& r = routes[i];
      auto a = Do(r.method, r.target, r.body);
      const std::string what = std::string(r.name) + " / " + (o.err ? o.err->what() : "success");
      if (!o.err) {
        EXPECT_EQ(a.status, r.ok) << what;
        // A change has nothing to return, but the body is still valid JSON: the literal null.
        EXPECT_EQ(a.raw, "null") << what;
        continue;
      }
      EXPECT_EQ(a.status, o.want[i].first) << what;
      EXPECT_EQ(Msg(a), o.want[i].second) << what;
      EXPECT_FALSE(a.body["err"].value("code", "").empty()) << what;
    }
  }
  // Five outcomes were sent through every route, yet each record has a single entry. Only the
  // success pass got beyond Fail(), so no refused change was counted as done.
  EXPECT_EQ(svc_->created.size(), 1u);
  EXPECT_EQ(svc_->deleted, (std::vector<std::string>{"p9"}));
  EXPECT_EQ(svc_->raid_group_calls, (std::vector<std::string>{"update p9 rg raid5", "delete p9 rg"}));
}

// The refused requests are well formed, so the 403 can only come from the guard. The empty records
// then show that it stopped them before the service was called.
TEST_F(StorageRoutesTest, OwnerGuardAndTheViewForEveryone) {
  auto a = Do("POST", "/api/v2/storage/pools", R"({"preferLevel":"raid1","raidGroups":[{"slotIds":["1"]}]})", false);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(Msg(a), "permission denied");
  EXPECT_EQ(Do("DELETE", "/api/v2/storage/pools/p1", std::nullopt, false).status, 403);
  EXPECT_TRUE(svc_->created.empty());
  EXPECT_TRUE(svc_->deleted.empty());
  // The view is registered on the plain group and not on the owner group, which is why the same
  // user gets 200 here.
  EXPECT_EQ(Do("GET", "/api/v2/storage", std::nullopt, false).status, 200);
}

// --- creation ----------------------------------------------------------------

TEST_F(StorageRoutesTest, CreateChecksBeforeTheService) {
  struct Case {
    std::optional<std::string> body;
    const char* msg;
  };
  // An absent or null "raidGroups" counts as a malformed body, while an empty list has its own
  // message. Every level of the body is checked before the service is called, and the slot ids
  // come last: "9" is refused because only "1" to "4" are known.
  const Case cases[] = {
      {std::nullopt, "invalid request body"},
      {R"({"preferLevel":"raid1"})", "invalid request body"},
      {R"({"preferLevel":"raid1","raidGroups":null})", "invalid request body"},
      {R"({"raidGroups":[{"slotIds":["1"]}]})", "invalid request body"},
      {R"({"preferLevel":"raid0","raidGroups":[{"slotIds":["1"]}]})", "invalid raid type"},
      {R"({"preferLevel":"raid1","raidGroups":[]})", "raidGroups is required"},
      {R"({"preferLevel":"raid1","raidGroups":[{"slotIds":["1"]},{"slotIds":[]}]})", "slotIds is required"},
      {R"({"preferLevel":"raid1","raidGroups":[{"slotIds":["1","9"]}]})", "invalid slot ID: 9"},
      // Metadata groups go through the slot check after the RAID groups.
      {R"({"preferLevel":"raid1","raidGroups":[{"slotIds":["1"]}],"metadataGroups":[{"slotIds":["exp-1-1"]}]})",
       "invalid slot ID: exp-1-1"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/api/v2/storage/pools", c.body);
    EXPECT_EQ(a.status, 400) << c.body.value_or("(none)");
    EXPECT_EQ(Msg(a), c.msg) << c.body.value_or("(none)");
  }
  // All cases run against the same service, so one look after the loop covers each of them.
  EXPECT_TRUE(svc_->created.empty());
  // Every slot check asked for the expansion units and was told no.
  EXPECT_TRUE(log_.Contains("failed to get expansion infos: get expansion infos not supported in LVM storage"));
}

TEST_F(StorageRoutesTest, CreateNeverAsksForAnSSDCacheGroup) {
  auto a = Do("POST", "/api/v2/storage/pools",
              R"({"preferLevel":"raid5","isForce":true,
                  "raidGroups":[{"isSSDCache":true,"slotIds":["1","2","3"]}],
                  "metadataGroups":[{"slotIds":[]}]})");
  ASSERT_EQ(a.status, 202) << a.raw;
  ASSERT_EQ(svc_->created.size(), 1u);
  // The request asks for isSSDCache true and the service gets false. The metadata group with an
  // empty slot list is passed on as one empty group, whereas the same in "raidGroups" would be
  // refused with "slotIds is required".
  storage::PoolCreateOpts want{.prefer_level = "raid5",
                               .raid_groups = {{.is_ssd_cache = false, .slot_ids = {"1", "2", "3"}}},
                               .metadata_groups = {{}},
                               .is_force = true};
  EXPECT_EQ(svc_->created[0], want);
}

// --- slot-ID checks ----------------------------------------------------------

TEST_F(StorageRoutesTest, SlotIDsOfPresentExpansionUnitsOnly) {
  // With the listing enabled, the two units differ in is_present. The absent one still has a
  // layout with a slot id, so a check that took every layout would wrongly accept "exp-2-1".
  svc_->expansions_supported = true;
  storage::ExpansionInfo present{.index = 1, .is_present = true};
  present.device_layout.slot_ids = {"exp-1-1", "exp-1-2"};
  storage::ExpansionInfo absent{.index = 2, .is_present = false};
  absent.device_layout.slot_ids = {"exp-2-1"};
  svc_->expansions = {present, absent};
  // Started by hand because api_ is used directly below, before any request would have created it.
  Serve();
  // The disks of the view come first and the slots of present units follow, each in the order of
  // its source. The comparison is on the whole vector, so a change of order fails it too.
  EXPECT_EQ(api_->GetDiskSlotSlotIDs(), (std::vector<std::string>{"1", "2", "3", "4", "exp-1-1", "exp-1-2"}));
  EXPECT_NO_THROW(api_->ValidateDiskSlotSlotIDs({"exp-1-2", "4"}));
  EXPECT_NO_THROW(api_->ValidateDiskSlotSlotIDs({}));
  // Goes through a pool update to show that the slots of "assignDisks" pass the same check as
  // those of new groups.
  auto a = Do("PATCH", "/api/v2/storage/pools/p1", R"({"assignDisks":[{"raidGroupId":"rg","slotIds":["exp-2-1"]}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid slot ID: exp-2-1");

  // Without the storage view only the expansion units' slots are known.
  svc_->storage_fail = vask::errors::Unavailable("firmware gone");
  EXPECT_EQ(api_->GetDiskSlotSlotIDs(), (std::vector<std::string>{"exp-1-1", "exp-1-2"}));
  EXPECT_TRUE(log_.Contains("failed to get storage: firmware gone"));
}

TEST(CheckCacheSlotSlotIDsTest, OnlyOneAndTwo) {
  EXPECT_NO_THROW(CheckCacheSlotSlotIDs({}));
  EXPECT_NO_THROW(CheckCacheSlotSlotIDs({"2", "1"}));
  // The ids are compared as texts, so "01" is refused although it reads as the number 1, and so is
  // the empty text.
  for (const char* bad : {"3", "0", "", "01"}) {
    try {
      CheckCacheSlotSlotIDs({"1", bad});
      // Reached only when nothing was thrown. The valid "1" goes first in the list, so the message
      // must name the second id and not simply the first one given.
      ADD_FAILURE() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid slot ID: ") + bad);
    }
  }
}

// --- updates -----------------------------------------------------------------

TEST_F(StorageRoutesTest, UpdateBodies) {
  // No body and an empty object are different requests: the first is refused as malformed, the
  // second is a valid update that changes nothing by itself and reaches the service with the pool
  // id alone.
  auto none = Do("PATCH", "/api/v2/storage/pools/p1", std::nullopt);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Msg(none), "invalid request body");

  auto empty = Do("PATCH", "/api/v2/storage/pools/p1", "{}");
  ASSERT_EQ(empty.status, 202) << empty.raw;
  ASSERT_EQ(svc_->updated.size(), 1u);
  EXPECT_EQ(svc_->updated[0], storage::PoolUpdateOpts{.pool_id = "p1"});

  auto both = Do("PATCH", "/api/v2/storage/pools/p1",
                 R"({"newRaidGroups":[{"isSSDCache":true,"slotIds":["3"]}],
                     "assignDisks":[{"raidGroupId":"rg-1","metadataGroupId":"mg-1","slotIds":["4"]}]})");
  ASSERT_EQ(both.status, 202) << both.raw;
  ASSERT_EQ(svc_->updated.size(), 2u);
  storage::PoolUpdateOpts want{.pool_id = "p1"};
  // The SSD-cache flag of the request is dropped here just as it is at creation, so a new group
  // comes to the service as an ordinary one.
  want.new_raid_groups = {{.is_ssd_cache = false, .slot_ids = {"3"}}};
  // The entry in "assignDisks" names both a RAID group and a metadata group. The metadata group
  // wins: slot "4" appears under "mg-1" and "rg-1" is passed on nowhere.
  want.expand_metadata_groups = {{.metadata_group_id = "mg-1", .slot_ids = {"4"}}};
  EXPECT_EQ(svc_->updated[1], want);
}

TEST_F(StorageRoutesTest, UpdateLevelsByRuleSet) {
  // Three pools for the RAID 1 rule: "mirrored" has raid1 in every RAID group, "mixed" has one
  // raid0 group, and "meta" is "mirrored" with a metadata group of another level.
  storage::Pool all_raid1;
  all_raid1.id = "mirrored";
  all_raid1.raid_groups = {Group("rg-1", "raid1"), Group("rg-c", "raid1", true)};
  storage::Pool mixed;
  mixed.id = "mixed";
  // The SSD-cache group counts; metadata groups do not.
  mixed.raid_groups = {Group("rg-1", "raid1"), Group("rg-c", "raid0", true)};
  mixed.metadata_groups = {Group("mg-1", "mirror")};
  storage::Pool mirrored_meta = all_raid1;
  mirrored_meta.id = "meta";
  mirrored_meta.metadata_groups = {Group("mg-1", "mirror")};
  svc_->storage.pools = {all_raid1, mixed, mirrored_meta};

  struct Case {
    bool kelvo2;
    const char* pool;
    const char* level;
    const char* msg;  // "" accepted
  };
  // The general rules refuse raid1 and an empty level but accept mirror and RAID-Z names. The
  // Kelvo2 rules refuse those names and accept raid1 only if every RAID group of the pool is raid1
  // already. For "mixed" the group "rg-c" at raid0 is enough to refuse it, while raid6 on the same
  // pool passes.
  const Case cases[] = {
      {false, "mirrored", "raid1", "invalid raid type"},
      {false, "mirrored", "raid5", ""},
      {false, "mirrored", "mirror", ""},
      {false, "mirrored", "raidz2", ""},
      {false, "mirrored", "", "invalid raid type"},
      {true, "mirrored", "raid1", ""},
      {true, "meta", "raid1", ""},
      {true, "mixed", "raid1", "current raid type must be raid1 to configure raid type as raid1"},
      {true, "gone", "raid1", "pool not found"},
      {true, "mixed", "raid6", ""},
      {true, "mixed", "mirror", "invalid raid type"},
      {true, "mixed", "raidz1", "invalid raid type"},
  };
  for (const auto& c : cases) {
    // The record is set in both branches because hardware_ keeps its value from one case to the
    // next, and the cases do not all use the same rule set.
    if (c.kelvo2) SetKelvo2();
    else hardware_->hw = orvane::hardware::Hardware{.sys_id = kOtherSysID};
    // The service is shared by all cases, so an accepted update shows as one more entry than
    // before and a refused one as the same count.
    const std::size_t before = svc_->updated.size();
    auto a = Do("PATCH", std::string("/api/v2/storage/pools/") + c.pool,
                json{{"preferLevel", c.level}}.dump());
    const std::string what = std::string(c.kelvo2 ? "kelvo2 " : "general ") + c.pool + " " + c.level;
    if (std::string(c.msg).empty()) {
      EXPECT_EQ(a.status, 202) << what << ": " << a.raw;
      ASSERT_EQ(svc_->updated.size(), before + 1) << what;
      EXPECT_EQ(svc_->updated.back().prefer_level, std::optional<std::string>(c.level)) << what;
    } else {
      EXPECT_EQ(a.status, 400) << what;
      EXPECT_EQ(Msg(a), c.msg) << what;
      EXPECT_EQ(svc_->updated.size(), before) << what;
    }
  }

  // The storage view is read for RAID 1 only, and its failure is answered.
  SetKelvo2();
  svc_->storage_fail = vask::errors::Unavailable("firmware gone");
  auto a = Do("PATCH", "/api/v2/storage/pools/mirrored", R"({"preferLevel":"raid1"})");
  // While an update is being checked, a failed view read answers 400 with the cause in the text.
  // The same failure on the view route answers 500 and hides it.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "failed to get storage: firmware gone");
}

TEST_F(StorageRoutesTest, UpdateWithoutHardwareRecord) {
  // Without the record the handler cannot tell which rule set applies, so even an empty update
  // that breaks no rule is refused before the service is called.
  hardware_->hw.reset();
  auto a = Do("PATCH", "/api/v2/storage/pools/p1", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "hardware unavailable");
  EXPECT_TRUE(svc_->updated.empty());
}

TEST_F(StorageRoutesTest, RaidGroupLevels) {
  // An absent level is answered like a wrong one, so "{}" gives "invalid raid type" and not the
  // message for a malformed body. raid1 and mirror are refused here for any console, without a
  // look at the hardware.
  for (const char* body : {"{}", R"({"preferLevel":"raid1"})", R"({"preferLevel":"mirror"})"}) {
    auto a = Do("PATCH", "/api/v2/storage/pools/p1/raid-groups/rg", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Msg(a), "invalid raid type") << body;
  }
  EXPECT_EQ(Msg(Do("PATCH", "/api/v2/storage/pools/p1/raid-groups/rg", std::nullopt)), "invalid request body");
  EXPECT_TRUE(svc_->raid_group_calls.empty());
  // raidz3 is accepted although the fixture reports "Btrfs": this route does not compare the level
  // with the file system.
  EXPECT_EQ(Do("PATCH", "/api/v2/storage/pools/p1/raid-groups/rg", R"({"preferLevel":"raidz3"})").status, 200);
  EXPECT_EQ(svc_->raid_group_calls, (std::vector<std::string>{"update p1 rg raidz3"}));
}

// --- the storage view --------------------------------------------------------

TEST_F(StorageRoutesTest, ViewSplitsCacheGroupsAndMapsProvisionStates) {
  storage::Pool cached;
  cached.number = 1;
  cached.id = "cached";
  cached.prefer_level = "raid1";
  cached.type = "lvm";
  cached.status = "fullyOperational";
  cached.capacity = 4000;
  cached.usage = 10;
  cached.active_raid_group_id = "rg-1";
  // The SSD-cache group stands between two ordinary ones, so the test also sees that taking it out
  // keeps the others in their order.
  cached.raid_groups = {Group("rg-1", "raid1"), Group("rg-c", "raid1", true), Group("rg-2", "raid1")};
  // The fields have different values on purpose. Mode and configured mode, or the two hit rates,
  // would show up if they were swapped on the way into the view.
  cached.cache = storage::Cache{.type = "lvm",
                                .status = "fullyOperational",
                                .mode = "readOnly",
                                .configured_mode = "readWrite",
                                .size = 500,
                                .used_size = 100,
                                .dirty_size = 7,
                                .read_hit_rate = 0.5,
                                .write_hit_rate = 0.25};
  // Keeps the three groups of the copied pool, "rg-c" among them, but has no cache record. That is
  // the case in which the cache group has no place to be listed.
  storage::Pool uncached = cached;
  uncached.number = 2;
  uncached.id = "uncached";
  uncached.cache.reset();
  storage::Pool p3 = uncached;
  p3.number = 3;
  p3.id = "p3";
  p3.raid_groups = {Group("rg-1", "raid1")};
  storage::Pool p4 = p3;
  p4.number = 4;
  p4.id = "p4";
  storage::Pool p5 = p3;
  p5.number = 5;
  p5.id = "p5";
  p5.metadata_groups = {Group("mg-1", "mirror")};
  svc_->storage.pools = {cached, uncached, p3, p4, p5};
  storage::CacheSlot slot;
  slot.slot_id = "1";
  slot.pair_format = true;
  svc_->storage.cache_slots = {slot};
  // Four states for five pools: "p5" is left out to cover a pool that the manager has no state
  // for.
  states_->states = {{"cached", storage::multipool::kProvisioned},
                     {"uncached", storage::multipool::kProvisionInProgress},
                     {"p3", storage::multipool::kProvisionFailed},
                     {"p4", storage::multipool::kProvisionNone}};

  auto a = Do("GET", "/api/v2/storage", std::nullopt, false);
  ASSERT_EQ(a.status, 200) << a.raw;
  const json& pools = a.body["pools"];
  ASSERT_EQ(pools.size(), 5u);

  // Collects the group ids in the order of the answer, so a comparison covers both membership and
  // order.
  auto ids = [](const json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["id"]);
    return out;
  };
  const json& c = pools[0];
  EXPECT_EQ(ids(c["raidGroups"]), (std::vector<std::string>{"rg-1", "rg-2"}));
  EXPECT_EQ(ids(c["cache"]["raidGroups"]), (std::vector<std::string>{"rg-c"}));
  // The cache record has no transfer under way, and the view still carries the object, with zeros,
  // rather than leaving the key out.
  EXPECT_EQ(c["cache"]["transferProgress"], json({{"estimate", 0}, {"progress", 0}}));
  EXPECT_EQ(c["cache"]["composition"], json({{"used", 100}, {"dirty", 7}, {"readHitRate", 0.5}, {"writeHitRate", 0.25}}));
  EXPECT_EQ(c["cache"]["mode"], "readOnly");
  EXPECT_EQ(c["cache"]["configuredMode"], "readWrite");
  EXPECT_EQ(c["initializingStatus"], "successful");
  // An empty or absent part is left out of the view altogether; clients have to test for the key
  // and not for an empty value. "raidGroups" is different and appears even when it is empty.
  EXPECT_FALSE(c.contains("metadataGroups"));
  EXPECT_FALSE(c.contains("dedupInfo"));
  EXPECT_FALSE(c.contains("iscsiInfo"));
  EXPECT_FALSE(c.contains("dataScrubbing"));
  EXPECT_EQ(c["activeRaidGroupId"], "rg-1");
  EXPECT_FALSE(c["raidGroups"][0].contains("device"));

  // Without a cache record the SSD-cache group is shown nowhere.
  const json& u = pools[1];
  EXPECT_EQ(ids(u["raidGroups"]), (std::vector<std::string>{"rg-1", "rg-2"}));
  EXPECT_FALSE(u.contains("cache"));
  EXPECT_EQ(u["initializingStatus"], "inProgress");

  EXPECT_EQ(pools[2]["initializingStatus"], "failed");
  EXPECT_EQ(pools[3]["initializingStatus"], "unknown");
  EXPECT_EQ(pools[4]["initializingStatus"], "unknown");  // no state at all
  EXPECT_EQ(ids(pools[4]["metadataGroups"]), (std::vector<std::string>{"mg-1"}));

  EXPECT_EQ(a.body["disks"].size(), 4u);
  EXPECT_EQ(a.body["disks"][0]["slotId"], "1");
  EXPECT_EQ(a.body["cacheSlots"][0]["pairFormat"], true);
  // The service refuses to list expansion units in this test, yet the view succeeds and keeps the
  // key as an array. Only a failure of GetStorage turns the view into an error.
  EXPECT_TRUE(a.body["expansions"].is_array());

  // The keys keep the record's order.
  const std::string raw = a.raw;
  // Checked on the raw text, since nlohmann::json keeps the keys of an object sorted and the
  // parsed body could not show the order.
  EXPECT_LT(raw.find("\"pools\""), raw.find("\"disks\""));
  EXPECT_LT(raw.find("\"number\""), raw.find("\"initializingStatus\""));
  EXPECT_LT(raw.find("\"activeRaidGroupId\""), raw.find("\"raidGroups\""));
  EXPECT_NE(raw.find(R"("readHitRate":0.5,"writeHitRate":0.25)"), std::string::npos) << raw;
}

TEST_F(StorageRoutesTest, ViewFailsOnlyWithTheStorageService) {
  svc_->storage_fail = vask::errors::Unavailable("firmware gone");
  auto a = Do("GET", "/api/v2/storage");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Msg(a), "internal server error");
  // The client gets a stable code beside the general message, while the cause "firmware gone"
  // stays out of the answer.
  EXPECT_EQ(a.body["err"]["code"], "ErrInternalServerError");
}

// The disk, hot-spare, cache and SMART routes: each outcome of the service
// answers the status its handler maps, a success answers null.
TEST_F(StorageRoutesTest, DiskAndCacheRoutesMapServiceErrors) {
  struct Route {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int ok;
    // not found, busy, validation failed
    int not_found, busy, refused;
  };
  const Route routes[] = {
      {"replace", "POST", "/api/v2/storage/pools/p1/disks/replace", R"({"replace":[]})", 202, 404, 409, 422},
      {"offline", "POST", "/api/v2/storage/pools/p1/disks/1/offline", {}, 200, 404, 409, 422},
      {"online", "POST", "/api/v2/storage/pools/p1/disks/1/online", {}, 200, 404, 409, 422},
      {"assign hot spare", "POST", "/api/v2/storage/disks/1/hotspare", {}, 202, 404, 409, 422},
      {"remove hot spare", "DELETE", "/api/v2/storage/disks/1/hotspare", {}, 202, 404, 409, 422},
      {"convert hot spare", "POST", "/api/v2/storage/disks/1/hotspare/convert", {}, 202, 404, 409, 422},
      {"erase disk", "POST", "/api/v2/storage/disks/1/erase", {}, 200, 404, 409, 422},
      {"erase cache slot", "POST", "/api/v2/storage/cache-slots/2/erase", {}, 200, 404, 409, 422},
      {"create cache", "POST", "/api/v2/storage/pools/p1/cache", R"({"mode":"readWrite"})", 202, 404, 409, 422},
      {"update cache", "PATCH", "/api/v2/storage/pools/p1/cache", R"({"mode":"readOnly"})", 202, 404, 409, 422},
      {"remove cache", "DELETE", "/api/v2/storage/pools/p1/cache", {}, 202, 404, 409, 422},
      // The refusals a handler does not name answer by their kind.
      {"create SMART test", "POST", "/api/v2/storage/disks/1/smart-tests", R"({"type":"quick"})", 202, 404, 409, 400},
      {"cancel SMART test", "DELETE", "/api/v2/storage/cache-slots/1/smart-tests", {}, 200, 404, 409, 400},
      {"SMART history", "GET", "/api/v2/storage/disks/1/smart-tests", {}, 200, 404, 409, 400},
  };
  // The index into this array drives the test: 0 is success, 1 not found, 2 busy and 3 a refused
  // validation. The choice of `want` below depends on that order.
  const std::optional<vask::errors::Error> outcomes[] = {
      std::nullopt, storage::WrapDetail(storage::ErrDiskNotFound(), "1"), storage::ErrTaskIsProcessing(),
      storage::WrapDetail(storage::ErrValidationFailed(), "disk 1 is busy")};
  for (std::size_t o = 0; o < std::size(outcomes); ++o) {
    svc_->fail = outcomes[o];
    for (const auto& r : routes) {
      auto a = Do(r.method, r.target, r.body);
      const std::string what = std::string(r.name) + " / outcome " + std::to_string(o);
      if (o == 0) {
        EXPECT_EQ(a.status, r.ok) << what;
        // The history is the one GET among the routes and returns a listing, not the null of a
        // change. Its body is checked in SmartTestsCreateCancelAndHistory.
        if (r.ok != 200 || std::string(r.method) != "GET") {
          EXPECT_EQ(a.raw, "null") << what;
        }
        continue;
      }
      const int want = o == 1 ? r.not_found : o == 2 ? r.busy : r.refused;
      EXPECT_EQ(a.status, want) << what;
      if (want == 404) {
        EXPECT_EQ(Msg(a), "disk not found: 1") << what;
      }
      if (want == 409) {
        // "previous task is processing" where the handler names it.
        EXPECT_TRUE(Msg(a).ends_with("task is processing")) << what << ": " << Msg(a);
      }
      if (want == 422 || want == 400) {
        EXPECT_EQ(Msg(a), "validation failed: disk 1 is busy") << what;
      }
      if (want == 500) {
        EXPECT_EQ(Msg(a), "internal server error") << what;
      }
    }
  }
}

// The backends' refusals that are no package error answer by their kind,
// with their text; a failure of the server stays 500 and keeps its text in.
TEST_F(StorageRoutesTest, BackendRefusalsAnswerByTheirKind) {
  using vask::errors::Kind;
  // Each error here has a kind but none of the storage package's identities, so the status must
  // come from the kind: invalid gives 400, not found 404, internal and unavailable 500.
  struct Case {
    vask::errors::Error err;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {vask::errors::Error(Kind::kInvalid, "disk offline not supported in LVM storage"), "POST",
       "/api/v2/storage/pools/p1/disks/1/offline", {}, 400},
      {vask::errors::Invalid("disk 1 is not a global hotspare"), "DELETE", "/api/v2/storage/disks/1/hotspare", {}, 400},
      {vask::errors::NotFound("no SMART test running or queued for slot 1"), "DELETE",
       "/api/v2/storage/cache-slots/1/smart-tests", {}, 404},
      {vask::errors::Invalid("no operation specified"), "PATCH", "/api/v2/storage/pools/p9", "{}", 400},
      {vask::errors::Invalid("ZFS does not support removing vdevs from pool"), "DELETE",
       "/api/v2/storage/pools/p9/raid-groups/rg", {}, 400},
      {vask::errors::Invalid("cannot erase disk 1 (state: optimal) which is not foreign state"), "POST",
       "/api/v2/storage/disks/1/erase", {}, 400},
      {vask::errors::Internal("zpool failed on /dev/sdq"), "POST", "/api/v2/storage/disks/1/erase", {}, 500},
      {vask::errors::Unavailable("daemon gone at /run/x.sock"), "POST", "/api/v2/storage/disks/1/erase", {}, 500},
  };
  for (const auto& k : cases) {
    svc_->fail = k.err;
    auto a = Do(k.method, k.target, k.body);
    EXPECT_EQ(a.status, k.status) << k.target << " " << k.err.what() << " " << a.raw;
    // The texts of the two server failures name a device and a socket path. Searching the raw
    // body, and not just the message, makes sure that neither appears in another field.
    if (k.status == 500) {
      EXPECT_EQ(Msg(a), "internal server error");
      EXPECT_EQ(a.raw.find("/dev/"), std::string::npos) << a.raw;
      EXPECT_EQ(a.raw.find("/run/"), std::string::npos) << a.raw;
    } else {
      // A refusal is meant for the client, so its text is passed on word for word.
      EXPECT_EQ(Msg(a), k.err.what());
    }
  }
}

// Slot checks come before the service: unknown disks (also of an expansion
// unit that is not present) and cache slots other than "1" and "2" answer
// 400 and nothing is called; offline and online take the path's slot as is.
TEST_F(StorageRoutesTest, SlotChecksRefuseUnknownSlots) {
  // "e1-1" belongs to a unit that is not present and "e2-1" to one that is. The layouts look
  // alike, so only is_present decides between refusal and success.
  svc_->expansions_supported = true;
  storage::ExpansionInfo absent;
  absent.is_present = false;
  absent.device_layout.slot_ids = {"e1-1"};
  storage::ExpansionInfo present;
  present.is_present = true;
  present.device_layout.slot_ids = {"e2-1"};
  svc_->expansions = {absent, present};
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string msg;
  };
  // The history request for slot 7 also has a limit that is no number. The expected message names
  // the slot, which fixes the order: the slot is checked before the query is read.
  const Case cases[] = {
      {"POST", "/api/v2/storage/disks/99/hotspare", {}, 400, "invalid slot ID: 99"},
      {"DELETE", "/api/v2/storage/disks/e1-1/hotspare", {}, 400, "invalid slot ID: e1-1"},
      {"POST", "/api/v2/storage/disks/e1-1/hotspare/convert", {}, 400, "invalid slot ID: e1-1"},
      {"POST", "/api/v2/storage/disks/e1-1/erase", {}, 400, "invalid slot ID: e1-1"},
      {"POST", "/api/v2/storage/cache-slots/3/erase", {}, 400, "invalid slot ID: 3"},
      {"POST", "/api/v2/storage/cache-slots/0/smart-tests", R"({"type":"quick"})", 400, "invalid slot ID: 0"},
      {"GET", "/api/v2/storage/disks/7/smart-tests?limit=abc", {}, 400, "invalid slot ID: 7"},
      {"DELETE", "/api/v2/storage/disks/7/smart-tests", {}, 400, "invalid slot ID: 7"},
  };
  for (const auto& k : cases) {
    auto a = Do(k.method, k.target, k.body);
    EXPECT_EQ(a.status, k.status) << k.target;
    EXPECT_EQ(Msg(a), k.msg) << k.target;
  }
  // Looked at before the accepted calls below, because these add to the same vector.
  EXPECT_TRUE(svc_->calls.empty());
  EXPECT_EQ(Do("POST", "/api/v2/storage/disks/e2-1/erase").status, 200);
  // Slot "99" is in no listing, but this route leaves it to the service to refuse a slot, so it
  // arrives unchanged.
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/disks/99/offline").status, 200);
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/disks/98/online").status, 200);
  EXPECT_EQ(svc_->calls,
            (std::vector<std::string>{"eraseDisk e2-1", "offlineDisk p1 99", "onlineDisk p1 98"}));
}

TEST_F(StorageRoutesTest, CacheBodiesAndTheirOptions) {
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/cache", R"({"mode":"readWrite"})").status, 202);
  ASSERT_EQ(svc_->caches_created.size(), 1u);
  // Outside ZFS the pool comes from the path and fills pool_id; pool_ids stays empty. The ZFS test
  // further down shows the reverse.
  EXPECT_EQ(svc_->caches_created[0],
            (storage::CacheCreateOpts{.pool_id = "p1", .pool_ids = {}, .mode = "readWrite"}));
  // A text that is no known mode has its own message. A mode of the wrong JSON type, or a body
  // with no content, counts as malformed instead.
  auto a = Do("PATCH", "/api/v2/storage/pools/p1/cache", R"({"mode":"writeBack"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid cache mode");
  EXPECT_EQ(Msg(Do("POST", "/api/v2/storage/pools/p1/cache", R"({"mode":5})")), "invalid request body");
  EXPECT_EQ(Msg(Do("POST", "/api/v2/storage/pools/p1/cache", "")), "invalid request body");
  EXPECT_TRUE(svc_->caches_updated.empty());

  struct Case {
    vask::errors::Error err;
    const char* method;
    int status;
  };
  // The status depends on the method as well as on the error: ErrCacheNotExist is 403 for a mode
  // change but 404 for a removal, and ErrCacheAlreadyExist is 403 for a creation but 409 by its
  // kind on DELETE.
  const Case cases[] = {
      {storage::ErrSameCacheMode(), "PATCH", 400},
      {storage::ErrCacheNotExist(), "PATCH", 403},
      {storage::ErrCacheNotExist(), "DELETE", 404},
      {storage::ErrCacheAlreadyExist(), "POST", 403},
      {storage::WrapDetail(storage::ErrCacheNotApplicable(), "unsupported pool type"), "POST", 403},
      // Errors a handler does not name answer by their kind.
      {storage::ErrSameCacheMode(), "POST", 400},
      {storage::ErrCacheAlreadyExist(), "DELETE", 409},
  };
  for (const auto& k : cases) {
    svc_->fail = k.err;
    // POST and PATCH need a valid mode, or the body check would answer before the service could
    // throw the error under test. A removal takes no body.
    auto r = Do(k.method, "/api/v2/storage/pools/p1/cache",
                std::string(k.method) == "DELETE" ? std::nullopt : std::optional<std::string>(R"({"mode":"readOnly"})"));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.err.what();
    if (k.status != 500) {
      EXPECT_EQ(Msg(r), k.err.what());
    }
  }
}

TEST_F(StorageRoutesTest, ZFSCacheTakesThePoolsFromTheBodyReadOnly) {
  // Set before the first request, because the route form is chosen when the routes are registered.
  file_system_type_ = "ZFS";
  // At least one pool is required: an empty list is refused like a null one.
  auto a = Do("POST", "/api/v2/storage/zfs/pools/cache", R"({"poolIds":[]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid request body");
  EXPECT_EQ(Msg(Do("PATCH", "/api/v2/storage/zfs/pools/cache", R"({"poolIds":null})")), "invalid request body");
  // The request asks for "readWrite" and is accepted, but the service is given "readOnly", as the
  // check on caches_created shows. On ZFS the mode in the body has no effect.
  EXPECT_EQ(Do("POST", "/api/v2/storage/zfs/pools/cache", R"({"poolIds":["p1","p2"],"mode":"readWrite"})").status, 202);
  EXPECT_EQ(Do("PATCH", "/api/v2/storage/zfs/pools/cache", R"({"poolIds":["p2"]})").status, 202);
  EXPECT_EQ(Do("DELETE", "/api/v2/storage/zfs/pools/cache").status, 202);
  EXPECT_EQ(Do("POST", "/api/v2/storage/zfs/cache-slots/1/erase").status, 200);
  // The form with the pool in the path is not registered on a ZFS console, so the router itself
  // answers 404.
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/cache", R"({"mode":"readOnly"})").status, 404);
  ASSERT_EQ(svc_->caches_created.size(), 1u);
  EXPECT_EQ(svc_->caches_created[0], (storage::CacheCreateOpts{.pool_id = "", .pool_ids = {"p1", "p2"}, .mode = "readOnly"}));
  ASSERT_EQ(svc_->caches_updated.size(), 1u);
  EXPECT_EQ(svc_->caches_updated[0], (storage::CacheUpdateOpts{.pool_id = "", .pool_ids = {"p2"}, .mode = "readOnly"}));
  // The removal names no pool, so the recorded line ends in a space after an empty pool id.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"removeCache ", "eraseCacheSlot 1"}));
}

TEST_F(StorageRoutesTest, DiskReplacementPassesEveryPairInOrder) {
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/disks/replace", R"({"replace":[]})").status, 202);
  // Slots "9" and "8" are not among the known disks and still reach the service: the replacement
  // route passes the pairs on without a slot check.
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/disks/replace",
               R"({"replace":[{"oldSlotId":"1","newSlotId":"9"},{"oldSlotId":"2","newSlotId":"8"}]})")
                .status,
            202);
  // An empty list was accepted above, but a body without the list, or with something else in its
  // place, is malformed. None of these four adds an entry to `replaced`.
  for (const char* body : {R"({})", R"({"replace":null})", R"({"replace":{}})", "[]"}) {
    auto a = Do("POST", "/api/v2/storage/pools/p1/disks/replace", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Msg(a), "invalid request body") << body;
  }
  ASSERT_EQ(svc_->replaced.size(), 2u);
  EXPECT_TRUE(svc_->replaced[0].replaces.empty());
  EXPECT_EQ(svc_->replaced[1].replaces,
            (std::vector<storage::DiskReplaceOpts>{{.old_slot_id = "1", .new_slot_id = "9"},
                                                   {.old_slot_id = "2", .new_slot_id = "8"}}));
}

TEST_F(StorageRoutesTest, SmartTestsCreateCancelAndHistory) {
  EXPECT_EQ(Do("POST", "/api/v2/storage/disks/2/smart-tests", R"({"type":"extended"})").status, 202);
  EXPECT_EQ(Do("POST", "/api/v2/storage/cache-slots/1/smart-tests", R"({"type":"quick"})").status, 202);
  // "quick" and "extended" are the accepted words in this test. Another text gets its own message,
  // and a body without a type counts as malformed.
  auto a = Do("POST", "/api/v2/storage/disks/2/smart-tests", R"({"type":"short"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid SMART test type");
  EXPECT_EQ(Msg(Do("POST", "/api/v2/storage/disks/2/smart-tests", R"({})")), "invalid request body");
  // Who cancelled is recorded by full name.
  EXPECT_EQ(Do("DELETE", "/api/v2/storage/disks/2/smart-tests").status, 200);
  // A SMART cancellation goes ahead without a full name and records an empty one. The scrubbing
  // actions would record the first and last name instead.
  full_name_ = "";
  EXPECT_EQ(Do("DELETE", "/api/v2/storage/cache-slots/2/smart-tests").status, 200);
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"createSmartTest 2 disk extended", "createSmartTest 1 cache quick",
                                                   "cancelSmartTest 2 disk Ann Example", "cancelSmartTest 2 cache "}));
  svc_->calls.clear();
  // The id of the signed-in user is checked before the service is called, so neither this request
  // nor the one of the unknown user leaves a recorded call.
  user_id_ = "not-a-uuid";
  a = Do("DELETE", "/api/v2/storage/disks/2/smart-tests");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid user ID");
  user_id_ = "00000000-0000-4000-8000-000000000002";  // a user the look-up does not know
  EXPECT_EQ(Do("DELETE", "/api/v2/storage/disks/2/smart-tests").status, 500);
  EXPECT_TRUE(svc_->calls.empty());
  user_id_ = kUserID;

  struct Limit {
    std::string query;
    int status;
    std::string call;
  };
  // The whole query text must be an integer, so "3x" is refused and not read as 3. Empty, zero and
  // negative values all become 5, and a refused limit must not reach the service.
  const Limit limits[] = {{"", 200, "history 1 disk  5"},
                          {"?limit=", 200, "history 1 disk  5"},
                          {"?limit=-1", 200, "history 1 disk  5"},
                          {"?limit=0", 200, "history 1 disk  5"},
                          {"?limit=12&serial=S1", 200, "history 1 disk S1 12"},
                          {"?limit=abc", 400, ""},
                          {"?limit=3x", 400, ""}};
  for (const auto& l : limits) {
    svc_->calls.clear();
    auto r = Do("GET", "/api/v2/storage/disks/1/smart-tests" + l.query);
    EXPECT_EQ(r.status, l.status) << l.query;
    if (l.status == 400) {
      EXPECT_EQ(Msg(r), "invalid limit parameter") << l.query;
      EXPECT_TRUE(svc_->calls.empty()) << l.query;
    } else {
      EXPECT_EQ(svc_->calls, std::vector<std::string>{l.call}) << l.query;
      EXPECT_EQ(r.raw, "null") << l.query;
    }
  }
  // Sets only the fields that a finished test would surely show. The rest stay unset to find out
  // which keys the record then leaves out.
  storage::SmartTestDB t;
  t.id = 7;
  t.type = "quick";
  t.status = "successful";
  t.result = "passed";
  t.created_at = storage::Time{};
  svc_->history = {t};
  auto h = Do("GET", "/api/v2/storage/cache-slots/2/smart-tests");
  ASSERT_EQ(h.status, 200);
  ASSERT_TRUE(h.body.is_array()) << h.raw;
  ASSERT_EQ(h.body.size(), 1u);
  const auto& rec = h.body[0];
  EXPECT_EQ(rec["id"], 7);
  EXPECT_EQ(rec["type"], "quick");
  // An end time that is not set is written as null, while the other unset fields checked below
  // lose their key. Clients can count on "finishedAt" being there.
  EXPECT_TRUE(rec.contains("finishedAt") && rec["finishedAt"].is_null()) << h.raw;
  for (const char* left_out : {"errorCode", "abortedBy", "progress", "slotId", "serial"}) {
    EXPECT_FALSE(rec.contains(left_out)) << left_out;
  }
}

TEST_F(StorageRoutesTest, GuardsOfTheDiskAndSmartRoutes) {
  auto a = Do("POST", "/api/v2/storage/disks/1/hotspare", std::nullopt, /*owner=*/false);
  EXPECT_EQ(a.status, 403);
  // The request still carries the owner header, so the 403 shows that the SMART routes sit behind
  // the manager guard and not behind the owner guard.
  manager_ = false;
  EXPECT_EQ(Do("GET", "/api/v2/storage/disks/1/smart-tests").status, 403);
  EXPECT_TRUE(svc_->calls.empty());
}

TEST_F(StorageRoutesTest, ExpansionsInfoWithoutTheFlatSlotList) {
  auto a = Do("GET", "/api/v2/expansions/info");
  EXPECT_EQ(a.status, 500);
  // This route answers with its own capitalised text, unlike the "internal server error" of the
  // storage routes.
  EXPECT_EQ(Msg(a), "Internal Server Error");
  EXPECT_TRUE(log_.Contains("failed to get expansions info"));
  svc_->expansions_supported = true;
  storage::ExpansionInfo unit;
  unit.index = 2;
  unit.is_present = true;
  unit.status = "running";
  // The layout holds the slots twice, as a flat list and as rows in `data`. The expected answer
  // has only the rows, with neither the slot count nor the flat list.
  unit.device_layout = {.version = "v1", .slot_count = 2, .slot_ids = {"e2-1", "e2-2"},
                        .data = {{{.slot_id = "e2-1", .type = "HDD"}, {.slot_id = "e2-2", .type = "SSD"}}}};
  svc_->expansions = {unit};
  a = Do("GET", "/api/v2/expansions/info");
  ExpectJSONAnswer(a, 200,
                   R"({"expansions":[{"isPresent":true,"index":2,"status":"running","deviceLayout":{"version":"v1",)"
                   R"("data":[[{"slotId":"e2-1","type":"HDD"},{"slotId":"e2-2","type":"SSD"}]]}}]})");
}

TEST(SmartHistoryLimitTest, ParsesOrRefuses) {
  EXPECT_EQ(SmartHistoryLimit(""), 5);
  EXPECT_EQ(SmartHistoryLimit("-3"), 5);
  EXPECT_EQ(SmartHistoryLimit("40"), 40);
  EXPECT_THROW(SmartHistoryLimit("4.5"), vask::errors::Error);
  // 99999999999 is an integer but larger than a 32-bit int can hold (2147483647), so it is refused
  // and not cut down to another number.
  EXPECT_THROW(SmartHistoryLimit("99999999999"), vask::errors::Error);
}

TEST(StorageRoutesWithoutServiceTest, AnswerErrors) {
  auto base = std::make_shared<frame::ApiBase>();
  vask::logger::testing::LogCapture log;
  base->logger = log.Logger();
  // Only the base is given, so the storage service and every other source are null.
  auto api = New({.base = base});
  vask::http::router::GroupEngine engine(true);
  auto& group = engine.Group("/api/v2/storage");
  // One group stands in all three places, so no guard comes before the handlers and the 500 below
  // is their own answer to the null service.
  RegisterV2Storage(group, group, group, api);
  srv::testing::TestServer server([&](srv::ResponseWriter& w, srv::Request& r) { engine.ServeHTTP(w, r); });
  EXPECT_EQ(srv::testing::Do(server.Port(), "GET", "/api/v2/storage").status, 500);
  EXPECT_EQ(srv::testing::Do(server.Port(), "DELETE", "/api/v2/storage/pools/p1").status, 500);
}

TEST(ReadKelvo2SystemIDsTest, Setting) {
  EXPECT_TRUE(ReadKelvo2SystemIDs(vask::config::Section("storage", json::object())).empty());
  // A key set to null reads like an absent one. That differs from a single text or a list of
  // numbers, which are refused below.
  EXPECT_TRUE(ReadKelvo2SystemIDs(vask::config::Section("storage", {{"kelvo2SystemIds", nullptr}})).empty());
  EXPECT_EQ(ReadKelvo2SystemIDs(vask::config::Section("storage", {{"kelvo2SystemIds", {"25", "26"}}})),
            (std::vector<std::string>{"25", "26"}));
  // Numbers are not turned into texts. The ids are compared as texts, so a setting of the wrong
  // type is reported when it is read and cannot quietly match nothing.
  EXPECT_THROW(ReadKelvo2SystemIDs(vask::config::Section("storage", {{"kelvo2SystemIds", {25, 26}}})),
               vask::errors::Error);
  EXPECT_THROW(ReadKelvo2SystemIDs(vask::config::Section("storage", {{"kelvo2SystemIds", "25"}})), vask::errors::Error);
}

// --- usage report ---------------------------------------------------------------

// Quotas and coverage by path; a path in `failing` throws.
class FakeQuotas final : public UsageQuotas {
 public:
  // In these tests the free space of a pool comes from `groups` on Btrfs and from `drives` on ZFS,
  // in both cases under the path of the pool's service folder. The use of each drive is in
  // `drives` under its own path.
  std::map<std::string, client::QuotaInfo> drives, groups;
  std::map<std::string, std::int64_t> unprotected;
  // A path in here makes the look-up throw, while a path absent from the maps gives an empty
  // result. The usage report treats the two differently, so both have to be possible.
  std::set<std::string> failing;
  bool coverage_fails = false;
  int coverage_requests = 0;

  std::optional<client::QuotaInfo> DriveQuota(const std::string& path) override { return Find(drives, path); }
  std::optional<client::QuotaInfo> GlobalQuotaGroup(const std::string& path) override { return Find(groups, path); }
  std::vector<client::SnapshotCoverage> SnapshotCoverage(const std::vector<std::string>& paths) override {
    // Counted before the failure, so the number is that of requests made and not of answers given.
    ++coverage_requests;
    if (coverage_fails) throw vask::errors::Internal("coverage unavailable");
    std::vector<client::SnapshotCoverage> out;
    // Gives one entry per path in the order asked, and 0 for a path without a figure, so the
    // caller can match answers to drives by position.
    for (const auto& p : paths) out.push_back({.unprotected_space_bytes = unprotected.count(p) ? unprotected[p] : 0});
    return out;
  }

 private:
  std::optional<client::QuotaInfo> Find(const std::map<std::string, client::QuotaInfo>& m, const std::string& path) {
    if (failing.count(path)) throw vask::errors::Internal("quota of " + path + " unavailable");
    auto it = m.find(path);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

// The defaults describe an active drive that has not had deduplication, which is the kind that
// counts in the breakdown; a test names only what departs from it.
drives::DriveQueryResult Row(const std::string& type, const std::string& name, const std::string& status = "active",
                             bool dedup = false) {
  drives::DriveQueryResult r;
  r.id = name + "-id";
  r.type = type;
  r.name = name;
  r.status = status;
  r.deduplication_ever_enabled = dedup;
  return r;
}

// Capacity is left at 0 because the usage report does not take it from the pool: it adds the
// pool's use and the free space of the quota, as in 700 + 300 = 1000.
storage::Pool PoolOf(const std::string& id, std::uint64_t usage) {
  storage::Pool p;
  p.id = id;
  p.usage = usage;
  return p;
}

class UsageTest : public StorageRoutesTest {
 protected:
  void SetUp() override {
    // The base runs first for the disks and the logger; the members set below are then still in
    // time for Serve.
    StorageRoutesTest::SetUp();
    // Process id and object address make the folder name differ between test processes that run at
    // once and between fixtures that are alive together.
    volume_ = std::filesystem::temp_directory_path() /
              ("storagev2-usage-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(volume_);
    // Puts the service folders of all pools below the temporary volume. The handlers see this
    // helper through the plain pointer to paths_, and tests can create real folders under the
    // paths it gives.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths(volume_.string()), zdpath::MinPoolIDFn{}));
    quotas_ = fake_;
    // Reads rows_ at each call, so rows may be added after the server has started. A pool without
    // rows gives an empty list, which is a valid answer; only "broken" fails.
    pool_drives_ = [this](const std::string& pool) {
      if (pool == "broken") throw vask::errors::Internal("connection lost");
      return rows_[pool];
    };
  }
  void TearDown() override { std::filesystem::remove_all(volume_); }
  // Uses the same helper as the handlers, so the keys that a test enters in the quota maps are
  // exactly the paths the report asks for. The same holds for the two drive paths below.
  std::string Srv(const std::string& pool) const { return paths_.GetServicePathByStoragePoolID(pool)->String(); }
  std::string Shared(const std::string& pool, const std::string& name) const {
    return zdpath::DrivePath(paths_.GetServicePathByStoragePoolID(pool), zdpath::DriveType::kShared, name).String();
  }
  std::string Personal(const std::string& pool, const std::string& name) const {
    return zdpath::DrivePath(paths_.GetServicePathByStoragePoolID(pool), zdpath::DriveType::kPersonal, name).String();
  }

  std::filesystem::path volume_;
  std::shared_ptr<FakeQuotas> fake_ = std::make_shared<FakeQuotas>();
  std::map<std::string, std::vector<drives::DriveQueryResult>> rows_;
};

TEST_F(UsageTest, LvmBtrfsFiguresArePlainQuotasWithoutSnapshotISCSIOrDeduplicationKeys) {
  // One pool for each outcome: "p1" has drives, "p2" has none and a negative quota, "broken" fails
  // in the drive query, and "noquota" has no quota record.
  svc_->storage.pools = {PoolOf("p1", 700), PoolOf("p2", 10), PoolOf("broken", 1), PoolOf("noquota", 1)};
  rows_["p1"] = {Row("shared", "docs"), Row("shared", "media"), Row("personal", "ann"),
                 Row("personal", "bob", "deactivated"), Row("usb", "stick")};
  fake_->groups[Srv("p1")] = {.avail = 300};
  fake_->groups[Srv("p2")] = {.avail = -5};
  fake_->groups[Srv("broken")] = {.avail = 1};
  fake_->drives[Shared("p1", "docs")] = {.usage = 100};
  fake_->drives[Shared("p1", "media")] = {.usage = 50};
  fake_->drives[Personal("p1", "ann")] = {.usage = 40};
  fake_->drives[Personal("p1", "bob")] = {.usage = 1000};
  fake_->unprotected[Shared("p1", "docs")] = 90;  // ignored without snapshots

  const auto a = Do("GET", "/api/v2/storage/usage");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The shared drives add up to 100 + 50 = 150 and the personal ones to 40; the 1000 bytes of
  // "bob" are missing because his drive is deactivated.
  EXPECT_EQ(a.body["p1"], json::parse(R"({"poolId":"p1","used":700,"available":300,"capacity":1000,
      "usedByPersonalDrives":40,"usedBySharedDrives":150})"))
      << "a deactivated drive and USB drives count nothing";
  // The free space of -5 is raised to 0 before it is added, so the capacity is 10 + 0 and not 5.
  EXPECT_EQ(a.body["p2"], json::parse(R"({"poolId":"p2","used":10,"available":0,"capacity":10,
      "usedByPersonalDrives":0,"usedBySharedDrives":0})"))
      << "negative free space is 0; types without drives report 0";
  ExpectJSONAnswer(a, 200,
                   R"({"p1":{"poolId":"p1","used":700,"available":300,"capacity":1000,"usedByPersonalDrives":40,)"
                   R"("usedBySharedDrives":150},"p2":{"poolId":"p2","used":10,"available":0,"capacity":10,)"
                   R"("usedByPersonalDrives":0,"usedBySharedDrives":0}})");
  EXPECT_FALSE(a.body.contains("broken")) << "a failed drive query leaves the pool out";
  EXPECT_FALSE(a.body.contains("noquota")) << "no quota record leaves the pool out";
  // Without ZFS no snapshot coverage is asked for at all, which is why the 90 bytes entered for
  // "docs" have no effect.
  EXPECT_EQ(fake_->coverage_requests, 0);
  EXPECT_TRUE(log_.Contains("failed to build usage info for pool broken: failed to get drives"));
  EXPECT_TRUE(log_.Contains("failed to build usage info for pool noquota: failed to get workspace quota"));
}

TEST_F(UsageTest, ZfsBreakdownSubtractsSnapshotBytesAndStopsOnceDeduplicationWasOn) {
  file_system_type_ = "ZFS";
  svc_->storage.pools = {PoolOf("z1", 500), PoolOf("z2", 80)};
  rows_["z1"] = {Row("shared", "docs"), Row("shared", "old"), Row("personal", "ann"), Row("personal", "cy")};
  rows_["z2"] = {Row("shared", "dedup", "active", true), Row("personal", "dan")};
  // On ZFS the free space is read from the drive quota of the service folder. Entering it in
  // `groups`, as the Btrfs test does, would leave the pool without a quota.
  fake_->drives[Srv("z1")] = {.avail = 100};
  fake_->drives[Srv("z2")] = {.avail = 20};
  fake_->drives[Shared("z1", "docs")] = {.usage = 100};
  fake_->drives[Shared("z1", "old")] = {.usage = 30};
  fake_->drives[Personal("z1", "ann")] = {.usage = 60};
  // The quota of this one drive throws. Only the drive is dropped and logged; its pool stays in
  // the report with the figures of the others.
  fake_->failing.insert(Personal("z1", "cy"));
  fake_->unprotected[Shared("z1", "docs")] = 25;
  fake_->unprotected[Shared("z1", "old")] = 30;  // equal to its usage: nothing
  // A negative figure must neither raise the drive's own use above 60 nor lower the snapshot
  // total.
  fake_->unprotected[Personal("z1", "ann")] = -4;

  const auto a = Do("GET", "/api/v2/storage/usage");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Shared: "docs" gives 100 - 25 = 75 and "old" nothing, since its 30 are all snapshots.
  // Personal: "ann" gives her full 60. Snapshots: 25 + 30 = 55, with the negative figure counted
  // as 0. Capacity is 500 + 100.
  EXPECT_EQ(a.body["z1"], json::parse(R"({"poolId":"z1","used":500,"available":100,"capacity":600,
      "usedBySnapshots":55,"usedByPersonalDrives":60,"usedBySharedDrives":75,"deduplicationEverEnabled":false})"));
  EXPECT_EQ(a.body["z2"], json::parse(R"({"poolId":"z2","used":80,"available":20,"capacity":100,
      "deduplicationEverEnabled":true})"))
      << "no breakdown once a drive had deduplication";
  EXPECT_TRUE(log_.Contains("snapshot usage (30) >= total usage (30)"));
  EXPECT_TRUE(log_.Contains("failed to get quota for drive " + Personal("z1", "cy")));
  // All three requests belong to "z1". "z2" makes none, because a drive with deduplication ends
  // its breakdown before the coverage is asked for.
  EXPECT_EQ(fake_->coverage_requests, 3) << "one coverage request for the pool and one per drive type";

  // A failing coverage request lowers the figures, never fails the pool.
  fake_->coverage_fails = true;
  const auto b = Do("GET", "/api/v2/storage/usage");
  // With no coverage nothing can be subtracted, so the shared drives show their full 100 + 30 =
  // 130, and the snapshot figure is left out rather than shown as 0.
  EXPECT_EQ(b.body["z1"]["usedBySharedDrives"], 130);
  EXPECT_FALSE(b.body["z1"].contains("usedBySnapshots"));
}

// Answers ListLUNs from `luns` by pool; every other call is unused here.
class FakeISCSI final : public iscsi::ISCSIService {
 public:
  std::map<std::string, std::vector<iscsi::LUN>> luns;
  // Pools whose LUN listing throws. This differs from a pool without LUNs, although both end up
  // without "iscsiInfo"; only the failure is logged.
  std::set<std::string> failing;
  iscsi::HostGroup CreateHostGroup(const iscsi::Context&, iscsi::CreateHostGroupOptions) override { return {}; }
  iscsi::LUN CreateLUN(const iscsi::Context&, const iscsi::CreateLunOptions&) override { return {}; }
  void DeleteHostGroup(const iscsi::Context&, const iscsi::DeleteHostGroupOptions&) override {}
  void DeleteLUN(const iscsi::Context&, const iscsi::DeleteLunOptions&) override {}
  std::vector<iscsi::SessionInfo> GetAllSessions(const iscsi::Context&) override { return {}; }
  iscsi::HostGroup GetHostGroup(const iscsi::Context&, const iscsi::Uuid&) override { return {}; }
  iscsi::LUN GetLUN(const iscsi::Context&, const iscsi::Uuid&) override { return {}; }
  void Init() override {}
  std::vector<iscsi::HostGroup> ListHostGroups(const iscsi::Context&) override { return {}; }
  std::vector<iscsi::LUN> ListLUNs(const iscsi::Context&, const std::optional<iscsi::ListLunsOptions>& o) override {
    // A request without options or without a pool falls under the key "", so it would not be given
    // the LUNs of a named pool.
    const std::string pool = o && o->pool_id ? *o->pool_id : "";
    if (failing.count(pool)) throw vask::errors::Internal("targetcli gone");
    return luns[pool];
  }
  storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  void Shutdown() override {}
  void UnmountLUNsByPoolID(const iscsi::Context&, const std::string&) override {}
  iscsi::HostGroup UpdateHostGroup(const iscsi::Context&, const iscsi::Uuid&, iscsi::UpdateHostGroupOptions) override {
    return {};
  }
  iscsi::LUN UpdateLUN(const iscsi::Context&, const iscsi::Uuid&, const iscsi::UpdateLUNOptions&) override { return {}; }
};

// Sets only the three fields that the usage report adds up: the kind of provisioning, the bytes in
// use and the bytes reserved.
iscsi::LUN Lun(const std::string& type, std::int64_t usage, std::uint64_t reserved) {
  iscsi::LUN l;
  l.provision_type = type;
  l.usage_bytes = usage;
  l.reserved_bytes = reserved;
  return l;
}

TEST_F(UsageTest, ZfsThickLUNsMoveTheCapacityByWhatTheyReserveBeyondTheirUse) {
  file_system_type_ = "ZFS";
  auto luns = std::make_shared<FakeISCSI>();
  // The thick LUNs give 30 + 5 = 35 bytes in use and 100 + 20 = 120 reserved. The last one has an
  // unknown kind and large figures, so counting it anywhere would be plain to see.
  luns->luns["z1"] = {Lun("thin", 10, 0), Lun("thick", 30, 100), Lun("thick", 5, 20), Lun("other", 999, 999)};
  luns->failing.insert("z2");
  iscsi_ = luns;
  svc_->storage.pools = {PoolOf("z1", 500), PoolOf("z2", 1), PoolOf("z3", 1)};
  for (const char* p : {"z1", "z2", "z3"}) fake_->drives[Srv(p)] = {.avail = 1000};
  const auto a = Do("GET", "/api/v2/storage/usage");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["z1"]["iscsiInfo"],
            json::parse(R"({"usedByIscsiThin":10,"usedByIscsiThick":35,"reservedByIscsiThick":120})"));
  // The 120 reserved bytes are added and the 35 in use taken off again, as those are already part
  // of the pool's use: 500 + 1000 + 85 = 1585.
  EXPECT_EQ(a.body["z1"]["capacity"], 500 + 1000 + 120 - 35);
  EXPECT_FALSE(a.body["z2"].contains("iscsiInfo")) << "a failed listing gives nothing";
  // Without a listing there is no correction, so the capacity stays at use plus free space, 1 +
  // 1000.
  EXPECT_EQ(a.body["z2"]["capacity"], 1001);
  EXPECT_TRUE(log_.Contains("failed to get iSCSI LUNs for pool z2: targetcli gone"));
  EXPECT_FALSE(a.body["z3"].contains("iscsiInfo")) << "no LUN gives nothing";
}

TEST_F(UsageTest, CloudMailBackupTasksCountTheirFoldersOnly) {
  svc_->storage.pools = {PoolOf("p1", 1)};
  fake_->groups[Srv("p1")] = {.avail = 1};
  const std::filesystem::path tasks = std::filesystem::path(Srv("p1")) / ".m365_backups" / "tasks";
  // Runs the report once while the tasks folder does not exist. The same server answers the later
  // requests, so the folders made below are found because the report looks for them on each
  // request.
  Do("GET", "/api/v2/storage/usage");  // without the folder
  std::filesystem::create_directories(tasks / "t1");
  std::filesystem::create_directories(tasks / "t2");
  std::filesystem::create_directories(volume_ / "elsewhere");
  // The link and the plain file each get a quota of 1000 below. If either were counted as a task
  // folder, the sum would be far above the 7 of "t1".
  std::filesystem::create_directory_symlink(volume_ / "elsewhere", tasks / "link");
  { std::ofstream(tasks / "file") << "x"; }
  fake_->drives[(tasks / "t1").string()] = {.usage = 7};
  fake_->drives[(tasks / "t2").string()] = {.usage = 0};
  fake_->drives[(tasks / "link").string()] = {.usage = 1000};
  fake_->drives[(tasks / "file").string()] = {.usage = 1000};
  auto a = Do("GET", "/api/v2/storage/usage");
  // The sum over the two real folders, 7 + 0.
  EXPECT_EQ(a.body["p1"]["usedByM365"], 7) << a.raw;
  fake_->drives[(tasks / "t1").string()] = {.usage = 0};
  a = Do("GET", "/api/v2/storage/usage");
  EXPECT_FALSE(a.body["p1"].contains("usedByM365")) << "folders using nothing give no figure";
}

TEST_F(UsageTest, FailuresAndGuard) {
  svc_->storage_fail = vask::errors::Internal("storage gone");
  auto a = Do("GET", "/api/v2/storage/usage");
  EXPECT_EQ(a.status, 500);
  // The report names the step that failed in a message of its own, without the cause "storage
  // gone".
  EXPECT_EQ(Msg(a), "failed to get storage pools");
  svc_->storage_fail.reset();
  a = Do("GET", "/api/v2/storage/usage");
  EXPECT_EQ(a.status, 200);
  // An object and not null, so a client can look up pools without testing the body first.
  EXPECT_EQ(a.raw, "{}") << "no pools answer an empty object";
  manager_ = false;
  EXPECT_EQ(Do("GET", "/api/v2/storage/usage").status, 403);
}

// --- data scrubbing ---------------------------------------------------------

// Records each call as "<verb> <pool> [<trigger>] <user id> <user name>" and
// throws `fail` when set.
class FakeScrubbing final : public DataScrubbing {
 public:
  // `fail` stops the actions and the schedule update; `get_fail` stops only the reading of the
  // state. Apart from each other they allow an action that succeeds and whose state then cannot be
  // read back.
  std::optional<vask::errors::Error> fail, get_fail;
  std::vector<std::string> calls;
  std::vector<model::DataScrubbingSchedule> schedules;
  // The state given to every reader. UpdateSchedule also writes the new schedule into it, so an
  // update can be seen in later answers.
  DataScrubbingInfo info;
  std::optional<ErrorListInfo> error_list;

  DataScrubbingInfo GetDataScrubbing(const vask::ctx::Context&, const std::string&) override {
    if (get_fail) throw *get_fail;
    return info;
  }
  DataScrubbingInfo UpdateSchedule(const vask::ctx::Context&, const std::string& pool,
                                   const model::DataScrubbingSchedule& s) override {
    Fail();
    schedules.push_back(s);
    calls.push_back("update " + pool);
    // The stored schedule is returned at once, so the answer of the route shows both conversions:
    // from the request into the model and from the model back into JSON.
    info.schedule = s;
    info.schedule_enabled = s.enable;
    return info;
  }
  void StartScrub(const vask::ctx::Context&, const std::string& pool, const std::string& trigger,
                  const std::string& id, const std::string& name) override {
    Record("start " + pool + " " + trigger, id, name);
  }
  void PauseScrub(const vask::ctx::Context&, const std::string& pool, const std::string& id,
                  const std::string& name) override {
    Record("pause " + pool, id, name);
  }
  void ResumeScrub(const vask::ctx::Context&, const std::string& pool, const std::string& id,
                   const std::string& name) override {
    Record("resume " + pool, id, name);
  }
  void CancelScrub(const vask::ctx::Context&, const std::string& pool, const std::string& id,
                   const std::string& name) override {
    Record("cancel " + pool, id, name);
  }
  // The file name is ignored and the record set by the test is returned. A test can thereby pair
  // any stored path with any requested name. An empty optional stands for a run without an error
  // list.
  std::optional<ErrorListInfo> GetErrorListInfo(const std::string&, const std::string& run_id,
                                                const std::string&) override {
    // Throws for this one literal, with a text that gives its length of 10 characters; the route
    // must hand on that text with 400.
    if (run_id == "not-a-uuid") throw vask::errors::Invalid("invalid run ID: invalid UUID length: 10");
    return error_list;
  }

 private:
  void Fail() {
    if (fail) throw *fail;
  }
  // Fails before it records, by the same rule as FakeStorage: a refused action leaves no entry in
  // `calls`.
  void Record(std::string what, const std::string& id, const std::string& name) {
    Fail();
    calls.push_back(what + " " + id + " " + name);
  }
};

class ScrubbingTest : public StorageRoutesTest {
 protected:
  void SetUp() override {
    StorageRoutesTest::SetUp();
    // Has to be set before the server starts, as the scrubbing routes are registered only when a
    // manager is present.
    scrubbing_ = fake_;
  }
  std::shared_ptr<FakeScrubbing> fake_ = std::make_shared<FakeScrubbing>();
};

TEST_F(ScrubbingTest, ActionsAnswerTheManagersRefusalsAsTheTableSays) {
  using vask::errors::Error;
  using vask::errors::Kind;
  // These four have the same kind, conflict, and differ in text and code. Any status that differs
  // between them therefore has to come from the code.
  const Error in_progress(Kind::kConflict, "scrub already in progress", std::string(kErrScrubAlreadyInProgress));
  const Error not_eligible(Kind::kConflict, "pool is not eligible for scrubbing", std::string(kErrScrubPoolNotEligible));
  const Error no_run(Kind::kConflict, "no active scrub run", std::string(kErrNoActiveScrubRun));
  const Error bad_state(Kind::kConflict, "invalid scrub state for this operation", std::string(kErrInvalidScrubState));
  const Error busy("start scrub", storage::ErrTaskIsProcessing());
  const Error not_found = vask::errors::NotFound("pool p1");
  const Error invalid = storage::WrapDetail(storage::ErrValidationFailed(), "pool is degraded");
  const Error other = vask::errors::Internal("database gone");
  // Each action accepts only its own refusals. "no active scrub run" is 409 for pause, resume and
  // cancel but 500 for start, even though its kind is conflict: here the fallback for an error
  // that the action does not name is 500 and not the status of the kind.
  struct Case {
    std::string action;
    const Error* err;
    int status;
    std::string msg;
  } cases[] = {
      {"start", &in_progress, 409, "scrub already in progress"},
      {"start", &busy, 409, busy.what()},
      {"start", &not_eligible, 409, "pool is not eligible for scrubbing"},
      {"start", &no_run, 500, "internal server error"},
      {"start", &not_found, 404, "pool not found"},
      {"start", &invalid, 422, invalid.what()},
      {"start", &other, 500, "internal server error"},
      {"pause", &no_run, 409, "no active scrub run"},
      {"pause", &bad_state, 409, "invalid scrub state for this operation"},
      {"pause", &in_progress, 500, "internal server error"},
      {"pause", &busy, 500, "internal server error"},
      {"resume", &no_run, 409, "no active scrub run"},
      {"resume", &bad_state, 409, "invalid scrub state for this operation"},
      {"resume", &not_found, 404, "pool not found"},
      {"cancel", &no_run, 409, "no active scrub run"},
      {"cancel", &bad_state, 500, "internal server error"},
      {"cancel", &invalid, 422, invalid.what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + ": " + c.err->what());
    fake_->fail = *c.err;
    const auto a = Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/" + c.action, "");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(Msg(a), c.msg);
  }
  // Reset so that the accepted actions below get through; the check after it confirms that none of
  // the refused ones was recorded.
  fake_->fail.reset();
  EXPECT_TRUE(fake_->calls.empty());

  fake_->info.schedule_status = "inProgress";
  const auto a = Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/start", "");
  EXPECT_EQ(a.status, 200);
  // The status in the answer is read from the manager after the action was accepted; the action
  // itself returns nothing.
  EXPECT_EQ(a.body, json::parse(R"({"poolId":"p1","status":"inProgress"})"));
  // The route supplies "manual" as the trigger itself, since the request has no body that could
  // name one.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{std::string("start p1 manual ") + kUserID + " Ann Example"});

  // Texts escape <, > and &; invalid UTF-8 becomes U+FFFD.
  fake_->info.schedule_status = "a<b>&c\xff";
  ExpectJSONAnswer(Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/resume", ""), 200,
                   R"({"poolId":"p1","status":"a\u003cb\u003e\u0026c)" "\xEF\xBF\xBD" R"("})");

  // The pause is accepted and only the reading of the state after it fails. The client gets 500
  // although the action took place.
  fake_->get_fail = vask::errors::Internal("read back");
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/pause", "").status, 500);

  // Without a full name the display name is recorded.
  fake_->get_fail.reset();
  full_name_ = "";
  fake_->calls.clear();
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/cancel", "").status, 200);
  EXPECT_EQ(fake_->calls, std::vector<std::string>{std::string("cancel p1 ") + kUserID + " Ann Lee"});
}

TEST_F(ScrubbingTest, TheActingUserMustBeAUUIDAndKnown) {
  user_id_ = "not-a-uuid";
  auto a = Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/start", "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid user ID");
  user_id_ = "00000000-0000-4000-8000-000000000002";  // not known to the look-up
  a = Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/cancel", "");
  // The id is a valid UUID, so it gets past the 400 of the first request, and the look-up of the
  // name then throws. Without a name to record, the action is not started.
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(fake_->calls.empty());
  user_id_ = kUserID;
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/cancel", "", /*owner=*/false).status, 403)
      << "owner routes";
}

TEST_F(ScrubbingTest, ScheduleUpdatesConvertStoreAndAnswerTheState) {
  auto a = Do("PUT", "/api/v2/storage/pools/p1/data-scrubbing", "[1]");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid request body");
  // The schedule is converted before the manager is called, so a rule such as the year interval is
  // answered with 400 and leaves `schedules` empty.
  a = Do("PUT", "/api/v2/storage/pools/p1/data-scrubbing",
         R"({"schedule":{"enabled":true,"frequency":{"unit":"year","interval":2}}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "year interval must be 1");
  EXPECT_TRUE(fake_->schedules.empty());

  a = Do("PUT", "/api/v2/storage/pools/p1/data-scrubbing",
         R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":3,"dayOfMonth":"1"},
             "startDate":"2025-03-07","time":{"at":"02:30"}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(fake_->schedules.size(), 1u);
  // The request says day "1", but the start date is 2025-03-07 and its day takes precedence, so
  // "7" is stored.
  EXPECT_EQ(fake_->schedules[0].monthdays, "7");
  EXPECT_EQ(fake_->schedules[0].start_date, "2025-03-07");
  // With a start date the answer leaves "dayOfMonth" out, as the date already gives the day. The
  // status is "" because the fake's state was not set, and the estimate of 0 appears as null.
  EXPECT_EQ(a.body, json::parse(R"({"status":"","estimate":null,"schedule":{"enabled":true,
      "frequency":{"unit":"month","interval":3},"startDate":"2025-03-07","time":{"at":"02:30"}},
      "lastTaskRun":null,"nextRun":null})"));
  ExpectJSONAnswer(a, 200,
                   R"({"status":"","estimate":null,"schedule":{"enabled":true,"frequency":{"unit":"month","interval":3},)"
                   R"("startDate":"2025-03-07","time":{"at":"02:30"}},"lastTaskRun":null,"nextRun":null})");

  fake_->fail = vask::errors::NotFound("pool p1");
  a = Do("PUT", "/api/v2/storage/pools/p1/data-scrubbing", R"({"schedule":{"enabled":false}})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Msg(a), "pool not found");
}

TEST(ToDataScrubRespTest, StateConversion) {
  // Goes through text to get from ordered_json to json, so these comparisons ignore the order of
  // the keys. The route test above checks the order.
  const auto plain = [](const DataScrubbingInfo& i) { return json::parse(ToDataScrubResp(i).dump()); };
  DataScrubbingInfo info;
  info.schedule_status = "paused";
  info.progress = 40;
  info.estimate = 0;
  // The schedule itself says enabled while schedule_enabled below says no. The answer follows the
  // latter, and none of the other settings are shown.
  info.schedule = {.enable = true, .frequency_months = 1, .monthdays = "1,15,L", .first_run_time = "01:00"};
  info.schedule_enabled = false;
  DataScrubbingTaskRun run;
  run.id = "5b1c1c9e-4e3b-4b43-9d7e-2f0d3c1a0b11";
  // 1741356189 seconds are 2025-03-07 14:03:09 UTC, which is the "finishedAt" expected below.
  run.finished_at = model::Time(std::chrono::seconds(1741356189));
  run.scrub_status = "repaired";
  // The byte counts are 0 and are left out one by one, so only the path remains in the report.
  // Once the path is empty too, as in the next step, the whole "report" key goes.
  run.report = DataScrubbingReport{.inconsistency_bytes = 0, .error_list_path = "r/errors.txt"};
  info.last_finished_run = run;
  EXPECT_EQ(plain(info), json::parse(R"({"status":"paused","progress":40,"estimate":null,
      "schedule":{"enabled":false},
      "lastTaskRun":{"id":"5b1c1c9e-4e3b-4b43-9d7e-2f0d3c1a0b11","finishedAt":"2025-03-07T14:03:09Z",
                     "status":"repaired","report":{"errorListPath":"r/errors.txt"}},"nextRun":null})"))
      << "a disabled schedule shows enabled alone";
  info.schedule_enabled = true;
  info.last_finished_run->report = DataScrubbingReport{};
  const auto j = plain(info);
  // There is no start date here, so the days of the month are shown as they are stored, "1,15,L".
  EXPECT_EQ(j["schedule"], json::parse(R"({"enabled":true,"frequency":{"unit":"month","interval":1,
      "dayOfMonth":"1,15,L"},"time":{"at":"01:00"}})"));
  EXPECT_FALSE(j["lastTaskRun"].contains("report")) << "an empty report is left out";
  // Twelve months are shown as one year, and the days of the month, though still set in the
  // schedule, no longer appear.
  info.schedule.frequency_months = 12;
  EXPECT_EQ(plain(info)["schedule"]["frequency"], json::parse(R"({"unit":"year","interval":1})"));
}

TEST(ErrorListNameTest, DownloadNameAndItsHeader) {
  const model::Time t{std::chrono::seconds(1741356189)};  // 2025-03-07 14:03:09 UTC
  EXPECT_EQ(ErrorListDownloadName("p1", t, "errors.txt"), "DataScrubbing_p1_Mar-07-2025_14-03-09_errors.txt");
  EXPECT_EQ(AttachmentDisposition("a.txt"), R"(attachment; filename="a.txt"; filename*=UTF-8''a.txt)");
  // The quote, the carriage return and the line feed each become one "_" in the quoted form, so
  // the parameter cannot end early and the header cannot break. The semicolon and the space may
  // stay there. The second form keeps the exact name, percent-encoded.
  EXPECT_EQ(AttachmentDisposition("x\"; evil=1\r\n.txt"),
            R"(attachment; filename="x_; evil=1__.txt"; filename*=UTF-8''x%22%3B%20evil%3D1%0D%0A.txt)");
}

TEST_F(ScrubbingTest, ErrorListsDownloadFromBelowTheReportsFolderOnly) {
  const auto root = std::filesystem::temp_directory_path() / ("storagev2-reports-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind; creating the link
  // below would fail if it already existed.
  std::filesystem::remove_all(root);
  const auto reports = root / "reports";
  const auto run = std::string("5b1c1c9e-4e3b-4b43-9d7e-2f0d3c1a0b11");
  std::filesystem::create_directories(reports / run);
  { std::ofstream(reports / run / "errors.txt") << "bad block 7\n"; }
  { std::ofstream(root / "secret.txt") << "outside\n"; }
  // The link lies inside the reports folder but points out of it, so a comparison of the paths as
  // text would accept it.
  std::filesystem::create_symlink(root / "secret.txt", reports / run / "link.txt");
  // Joins the file name to the run's folder without any check. "../../secret.txt" therefore leads
  // from reports/<run> up to the root and to the file outside the reports folder.
  auto list = [&](const std::string& file) {
    ErrorListInfo i;
    i.reports_dir = reports.string();
    i.absolute_path = (reports / run / file).string();
    i.run.id = run;
    i.run.created_at = model::Time(std::chrono::seconds(1741356189));
    return i;
  };
  const std::string target = "/api/v2/storage/pools/p1/data-scrubbing/error-lists/" + run + "/";

  fake_->error_list = list("errors.txt");
  auto a = Do("GET", target + "errors.txt");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, "bad block 7\n");
  // The name is put together from the pool id, the creation time of the run and the file name, not
  // taken from the file on disk alone.
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"DataScrubbing_p1_Mar-07-2025_14-03-09_errors.txt\"; "
            "filename*=UTF-8''DataScrubbing_p1_Mar-07-2025_14-03-09_errors.txt");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "private");
  EXPECT_FALSE(a.headers.Get("Last-Modified").empty());

  // A stored name with a double quote leaves one well-formed header.
  a = Do("GET", target + "e%22rr.txt");
  EXPECT_EQ(a.status, 200);
  // The fake still returns the record of errors.txt, so the file is found; the name in the header
  // comes from the request path, where %22 is decoded to a double quote.
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"DataScrubbing_p1_Mar-07-2025_14-03-09_e_rr.txt\"; "
            "filename*=UTF-8''DataScrubbing_p1_Mar-07-2025_14-03-09_e%22rr.txt");

  fake_->error_list = list("link.txt");
  a = Do("GET", target + "link.txt");
  // The exact status is left open. What matters is that the request does not succeed and that
  // nothing of the linked file is in the body.
  EXPECT_NE(a.status, 200);
  EXPECT_EQ(a.raw.find("outside"), std::string::npos) << "a link is never followed";

  fake_->error_list = list("../../secret.txt");
  // The requested name does not matter, since the path under test comes from the record. The route
  // has to check that path as well, even though it was supplied by the manager.
  a = Do("GET", target + "x");
  EXPECT_NE(a.status, 200);
  EXPECT_EQ(a.raw.find("outside"), std::string::npos) << "a path climbing out is refused";

  fake_->error_list = list("gone.txt");
  a = Do("GET", target + "gone.txt");
  // A record whose file is gone from the disk gets the same answer as a run without an error list,
  // so the client cannot tell the two apart.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Msg(a), "error list not found");

  fake_->error_list.reset();
  a = Do("GET", target + "errors.txt");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Msg(a), "error list not found");

  a = Do("GET", "/api/v2/storage/pools/p1/data-scrubbing/error-lists/not-a-uuid/errors.txt");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Msg(a), "invalid run ID: invalid UUID length: 10");
  std::filesystem::remove_all(root);
}

TEST_F(ScrubbingTest, TheViewCarriesEachPoolsStateAndDropsAFailingOne) {
  svc_->storage.pools = {PoolOf("p1", 1)};
  // Keeps only the disk in slot "1", so that the complete answer below stays short.
  svc_->storage.disks.resize(1);
  fake_->info.schedule_status = "idle";
  auto a = Do("GET", "/api/v2/storage");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["pools"][0]["dataScrubbing"]["status"], "idle");
  // Fixes the whole view to the byte, including the order of the keys and the defaults. A field
  // added to the view, or moved in it, has to be changed here as well.
  ExpectJSONAnswer(
      a, 200,
      R"({"pools":[{"number":0,"id":"p1","preferLevel":"","type":"","status":"","capacity":0,"usage":1,)"
      R"("activeRaidGroupId":"","raidGroups":[],"initializingStatus":"unknown","dataScrubbing":{"status":"idle",)"
      R"("estimate":null,"schedule":{"enabled":false},"lastTaskRun":null,"nextRun":null}}],)"
      R"("disks":[{"slotId":"1","location":"","poolId":"","raidGroupId":"","metadataGroupId":"",)"
      R"("isGlobalHotSpare":false,"isLocalHotSpare":false,"type":"HDD","state":"optimal","rpm":0,"model":"",)"
      R"("size":0,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"",)"
      R"("temperature":0,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"readErrorRate":0,)"
      R"("smartReadErrorCount":0,"riskReasons":[],"incompatibleReasons":[],"readKBPS":0,"writeKBPS":0,)"
      R"("smartTestSupported":false,"healthScore":0}],"cacheSlots":[],"expansions":[]})");
  fake_->get_fail = vask::errors::Internal("db");
  a = Do("GET", "/api/v2/storage");
  EXPECT_EQ(a.status, 200);
  // The pool stays in the view and loses only this key, while the cause goes to the log; one
  // failing scrubbing state does not cost the client the rest of the storage view.
  EXPECT_FALSE(a.body["pools"][0].contains("dataScrubbing"));
  EXPECT_TRUE(log_.Contains("failed to get data scrubbing info for pool p1: db"));
}

TEST_F(StorageRoutesTest, WithoutAScrubbingManagerNeitherRoutesNorState) {
  svc_->storage.pools = {PoolOf("p1", 1)};
  // The request comes from the owner, so the 404 is not the guard's doing: the route does not
  // exist while scrubbing_ is null.
  EXPECT_EQ(Do("POST", "/api/v2/storage/pools/p1/data-scrubbing/start", "").status, 404);
  const auto a = Do("GET", "/api/v2/storage");
  EXPECT_FALSE(a.body["pools"][0].contains("dataScrubbing"));
}

}  // namespace
}  // namespace sundrel::api::storagev2
