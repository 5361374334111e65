// The guards on a test route group served over loopback, with the directory
// stand-in of platformd and a real PostgreSQL behind them.
#include "internal/api/guards/guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/frame/guarded.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "orvane/auth/user.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::guards {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::http::router::GroupContext;
using vask::http::router::GroupEngine;
using vask::http::router::GroupHandler;
namespace db = vask::database;
namespace srv = vask::http::server;

// Stands in for the framework's authentication middleware: "X-UserId" names
// the user, "X-Owner: 1" makes it the console owner.
void TestAuth(GroupContext& c) {
  // Without the header no user is set and the request still goes on, so the guards themselves must
  // refuse an anonymous caller.
  std::string id = c.GetHeader("X-UserId");
  if (id.empty()) return;
  orvane::auth::User u;
  // The id is taken as it came, unparsed, so a test can send a malformed one through to the
  // guards.
  u.unique_id = id;
  u.is_owner = c.GetHeader("X-Owner") == "1";
  c.Set(std::string(orvane::auth::kUserKey), u);
}

// The last handler on the guarded routes. Its 200 with {"ok": true} shows that the guard in front
// let the request through.
void Ok(GroupContext& c) { c.JSON(200, json{{"ok", true}}); }

// A gate that holds requests inside the handler until it opens.
class Gate {
 public:
  // Counts itself in and notifies before it waits, so WaitInside can see a request that is still
  // held. The wait gives up the mutex, which lets further requests enter. Once the gate is open
  // the predicate holds at once and later calls pass straight through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  // Waits for exactly n requests, not for at least n, so it is meant for a closed gate, where the
  // count can only grow. It returns false after 20 seconds, which turns a lost request into a
  // failed assertion.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ == n; });
  }
  // The gate has no way to close again: requests sent after this are not held.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both inside_ and open_; cv_ signals a change of either.
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

class GuardsTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // looked for here before anything is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    // Leaves the members below null, which is why TearDown tests db_service_ and handle_ before
    // using them.
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    // The tables must exist before Seed writes its rows.
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    // A second way to the same database: handle_ serves the seeding and the drive registry, while
    // this service is what the guards get as db_service.
    db_service_ = temp_->StartService();
    Seed();

    base_ = std::make_shared<frame::ApiBase>();
    base_->logger = log_.Logger();
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});
    registry_ = std::make_shared<drives::Drives>(handle_);
  }

  void TearDown() override {
    // The server goes first, since its handlers use the database and the directory. The service
    // and the handle are then closed before the temporary database they are connected to goes
    // away.
    server_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
    PlatformdTest::TearDown();
  }

  // Puts the user into both the database and the directory under one id. The guards need both
  // records: a user stored only in the database gets a 500 from the drive guard, as the ghost test
  // shows.
  model::User NewUser(const std::string& name, bool owner = false) {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    json entry = {{"username", name}};
    // The braces make an array holding one role object, [{"system_key": "owner", "level": 1}].
    // This directory role is separate from the "X-Owner" header, which only sets the flag on the
    // login user.
    if (owner) entry["roles"] = {{{"system_key", "owner"}, {"level", 1}}};
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    return u;
  }

  // A personal drive of the user; its id is the drive's id.
  std::string PersonalDrive(const model::User& u) {
    // A personal drive is a policy of type "personal" that a user's row points to, so creating one
    // takes the policy first and then the update that names its id.
    auto p = model::GenUserPolicy("p-" + u.username, 5);
    p.type = "personal";
    p.storage_pool_id = "pool-a";
    model::CreatePolicy(*handle_, p);
    // Only the stored row changes, not the model::User passed in. The column holds one id, so a
    // second call for the same user would replace the first drive.
    handle_->Exec("UPDATE users SET applied_policy_id = $1 WHERE id = $2", {p.basic.id.String(), u.basic.id.String()});
    return p.basic.id.String();
  }

  void Seed() {
    // Only this user gets a role in the directory.
    owner_ = NewUser("olga", true);
    boss_ = NewUser("boss");
    ann_ = NewUser("ann");
    bob_ = NewUser("bob");
    // Membership of the manager group is the one thing that sets boss_ apart from ann_ and bob_.
    model::GroupsUsers mu{model::ManagerGroupID, boss_.basic.id};
    model::CreateGroupsUsers(*handle_, mu);
    ann_drive_ = PersonalDrive(ann_);
    bob_drive_ = PersonalDrive(bob_);
    boss_drive_ = PersonalDrive(boss_);
    model::SharedDrive team;
    team.name = "team";
    team.settings = {10, "pool-a"};
    model::CreateSharedDrive(*handle_, team);
    team_drive_ = team.basic.id.String();
    // On the shared drive ann_ may view and nothing more, while bob_ has no role at all, which
    // gives the tests both kinds of refusal.
    model::SharedDrivesUsersRoles r{team.basic.id, ann_.basic.id, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(*handle_, r);
  }

  // By default the guards get every collaborator. Passing false for with_collaborators leaves out
  // the directory, the registry and the database service, and a service of the caller's own takes
  // the place of the fixture's.
  Guards MakeGuards(bool with_collaborators = true, std::function<bool()> iscsi = [] { return false; },
                    std::shared_ptr<vask::database::Service> service = nullptr) {
    if (!with_collaborators) return Guards(base_, {.iscsi_supported = std::move(iscsi)});
    return Guards(base_, {.directory = directory_,
                          .drives = registry_,
                          .db_service = service ? service : std::shared_ptr<vask::database::Service>(db_service_),
                          .iscsi_supported = std::move(iscsi)});
  }

  // Builds the test routes below "/api" and serves them.
  void Serve(const Guards& g, const std::function<void(vask::http::router::RouteGroup&)>& more = {}) {
    engine_ = std::make_unique<GroupEngine>();
    // TestAuth belongs to the group and so runs before each route's own chain; the guards find the
    // user already set.
    auto& root = engine_->Group("/api", {TestAuth});
    // The guards are captured by value because the routes are called after Serve has returned.
    root.GET("/owner", {[g](GroupContext& c) { g.OwnerOnlyMiddleware(c); }, Ok});
    root.GET("/manager", {[g](GroupContext& c) { g.ManagerOnlyMiddleware(c); }, Ok});
    auto& drives = root.Group("/v2/drives");
    // The three routes share one path and differ in method, so the method of a request picks the
    // permission checked: GET view, POST upload, DELETE delete. The wildcard also takes nested
    // paths such as "a/b.txt".
    drives.GET("/:driveId/files/*filePath", {g.DriveViewPermissionMiddleware(), Ok});
    drives.POST("/:driveId/files/*filePath", {g.DriveUploadPermissionMiddleware(), Ok});
    drives.DELETE("/:driveId/files/*filePath", {g.DriveDeletePermissionMiddleware(), Ok});
    // A test's extra routes are added before the server starts, below the same group, so TestAuth
    // covers them too.
    if (more) more(root);
    server_ = std::make_unique<srv::testing::TestServer>(engine_->Handler());
  }

  // A null user sends no "X-UserId" and so makes an anonymous request. The owner header is sent
  // only when asked for, even for owner_.
  srv::testing::ClientResponse Get(const std::string& target, const model::User* user = nullptr, bool owner = false,
                                   const std::string& method = "GET") {
    srv::Headers h;
    if (user) h.Set("X-UserId", user->basic.id.String());
    if (owner) h.Set("X-Owner", "1");
    return srv::testing::Do(server_->Port(), method, target, h);
  }

  // Error answers carry their message and code inside an "err" object.
  static json Err(const srv::testing::ClientResponse& r) { return json::parse(r.body)["err"]; }

  // Receives what base_ logs. Tests that count lines clear it before each request, so that a count
  // belongs to one case.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<frame::ApiBase> base_;
  std::shared_ptr<nlpgo::Client> directory_;
  std::shared_ptr<drives::Drives> registry_;
  std::unique_ptr<GroupEngine> engine_;
  std::unique_ptr<srv::testing::TestServer> server_;
  model::User owner_, boss_, ann_, bob_;
  std::string ann_drive_, bob_drive_, boss_drive_, team_drive_;
};

// The two guards differ for an anonymous caller: the owner guard answers 403, the manager guard
// 401. Neither right includes the other, so the manager is refused on the owner route and the
// owner on the manager route.
TEST_F(GuardsTest, OwnerAndManagerOnlyAnswerTheirRefusals) {
  Serve(MakeGuards());
  struct Case {
    const char* what;
    std::string path;
    const model::User* user;
    bool owner;
    int status;
    const char* msg;
    const char* code;
  } cases[] = {
      {"owner only without a user", "/api/owner", nullptr, false, 403, "permission denied", "ErrForbidden"},
      {"owner only, a manager", "/api/owner", &boss_, false, 403, "permission denied", "ErrForbidden"},
      {"owner only, the owner", "/api/owner", &owner_, true, 200, nullptr, nullptr},
      {"manager only without a user", "/api/manager", nullptr, false, 401, "Unauthorized", "ErrUnauthorized"},
      {"manager only, not a manager", "/api/manager", &ann_, false, 403, "Forbidden", "ErrForbidden"},
      {"manager only, the owner is no manager by that", "/api/manager", &owner_, true, 403, "Forbidden",
       "ErrForbidden"},
      {"manager only, a manager", "/api/manager", &boss_, false, 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto r = Get(c.path, c.user, c.owner);
    EXPECT_EQ(r.status, c.status) << c.what;
    // A null msg marks a case that is let through; it must reach Ok and log no abort.
    if (c.msg) {
      EXPECT_EQ(Err(r), json({{"msg", c.msg}, {"code", c.code}})) << c.what;
      EXPECT_EQ(log_.Count("API aborted"), 1) << c.what;
    } else {
      EXPECT_EQ(json::parse(r.body)["ok"], true) << c.what;
      EXPECT_EQ(log_.Count("API aborted"), 0) << c.what;
    }
  }
}

TEST_F(GuardsTest, ManagerCheckFailureAnswers500) {
  // A service that never connected.
  const auto& s = temp_->Settings();
  // The service is made but not started. All other collaborators are in order, so the manager
  // query is the only thing that can fail.
  Serve(MakeGuards(true, [] { return false; },
                   std::make_shared<db::postgres::Service>(
                       db::postgres::New({"postgres", s.host, s.port, s.user, s.password, s.db, false}, {}))));
  // The same user gets 200 on this route when the service runs, so the 500 comes from the failed
  // check and not from a missing right.
  auto r = Get("/api/manager", &boss_);
  EXPECT_EQ(r.status, 500) << "a manager whose check cannot run is not let through";
  EXPECT_EQ(Err(r)["code"], "ErrInternalServerError");
  EXPECT_TRUE(log_.Contains("check manager failed")) << ::testing::PrintToString(log_.Lines());
}

// Whatever the caller puts into "X-UserId" and the drive id, the guards
// answer as they refuse (401, 403) or as the item frame does for a drive
// that does not exist (404), never with an internal error.
TEST_F(GuardsTest, UnknownMalformedOrMissingCallersAndDrivesAreRefused) {
  Serve(MakeGuards());
  // A well-formed id that names nothing, used both as a user and as a drive.
  const std::string nobody = model::Uuid::NewRandom().String();
  const std::string ann = ann_.basic.id.String();
  // The cases also fix the order of the checks. On the unknown drive the unknown user gets 403
  // while ann_ gets 404, so a caller must be known before learning whether a drive exists. The
  // "%00" is a percent-escaped NUL, which makes an otherwise valid drive id match nothing.
  struct Case {
    const char* what;
    std::string path, user_id;
    int status;
    const char* msg;
  } cases[] = {
      {"drive guard, no user", "/api/v2/drives/" + ann_drive_ + "/files/x", "", 401, "Unauthorized"},
      {"drive guard, malformed user id", "/api/v2/drives/" + ann_drive_ + "/files/x", "x' OR '1'='1", 403,
       "Forbidden"},
      {"drive guard, user id unknown everywhere", "/api/v2/drives/" + ann_drive_ + "/files/x", nobody, 403,
       "Forbidden"},
      {"drive guard, unknown user on an unknown drive", "/api/v2/drives/" + nobody + "/files/x", nobody, 403,
       "Forbidden"},
      {"drive guard, unknown drive", "/api/v2/drives/" + nobody + "/files/x", ann, 404, "drive not found"},
      {"drive guard, drive id mydrive", "/api/v2/drives/mydrive/files/x", ann, 404, "drive not found"},
      {"drive guard, drive id holding NUL", "/api/v2/drives/" + ann_drive_ + "%00/files/x", ann, 404,
       "drive not found"},
      {"manager guard, malformed user id", "/api/manager", "x' OR '1'='1", 403, "Forbidden"},
      {"manager guard, user id unknown", "/api/manager", nobody, 403, "Forbidden"},
      {"owner guard, user id unknown", "/api/owner", nobody, 403, "permission denied"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    srv::Headers h;
    // The header is set by hand because Get takes a model::User, whose id could not hold these
    // malformed values.
    if (!c.user_id.empty()) h.Set("X-UserId", c.user_id);
    auto r = srv::testing::Do(server_->Port(), "GET", c.path, h);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Err(r)["msg"], c.msg) << c.what;
    EXPECT_EQ(log_.Count("API aborted"), 1) << c.what;
    // Looks at the log as well as the answer, so an abort recorded as 500 fails the case and
    // prints the lines.
    EXPECT_FALSE(log_.Contains("API aborted (500)")) << c.what << ": " << ::testing::PrintToString(log_.Lines());
  }
}

// Manager and owner rights reach shared drives only: boss_ may delete on the team drive but may
// not even view ann_'s personal one, and the same holds for owner_.
TEST_F(GuardsTest, DrivePermissionFollowsTheRegistry) {
  Serve(MakeGuards());
  const std::string none = model::Uuid::NewRandom().String();
  struct Case {
    const char* what;
    std::string method, drive;
    const model::User* user;
    int status;
  } cases[] = {
      {"own personal drive: view", "GET", ann_drive_, &ann_, 200},
      {"own personal drive: upload", "POST", ann_drive_, &ann_, 200},
      {"own personal drive: delete", "DELETE", ann_drive_, &ann_, 200},
      {"another user's personal drive", "GET", bob_drive_, &ann_, 403},
      {"another user's personal drive, a manager", "GET", ann_drive_, &boss_, 403},
      {"another user's personal drive, the owner", "GET", ann_drive_, &owner_, 403},
      {"a manager's own drive", "GET", boss_drive_, &boss_, 200},
      {"shared drive, viewer role: view", "GET", team_drive_, &ann_, 200},
      {"shared drive, viewer role: no delete", "DELETE", team_drive_, &ann_, 403},
      {"shared drive, no role", "GET", team_drive_, &bob_, 403},
      {"shared drive, manager by the admin role", "DELETE", team_drive_, &boss_, 200},
      {"shared drive, owner by the owner role", "DELETE", team_drive_, &owner_, 200},
      {"unknown drive id", "GET", none, &ann_, 404},
      {"drive id that is no uuid", "GET", "bogus", &ann_, 404},
      {"no user", "GET", ann_drive_, nullptr, 401},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // The owner flag stays false even for owner_, so her access to the shared drive must come from
    // her role in the directory and not from the login.
    auto r = Get("/api/v2/drives/" + c.drive + "/files/a/b.txt", c.user, false, c.method);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(Err(r), json({{"msg", "Forbidden"}, {"code", "ErrForbidden"}})) << c.what;
      // The reason is logged, while the caller gets the plain "Forbidden" checked above.
      EXPECT_TRUE(log_.Contains("invalid drive permission")) << c.what;
    }
    if (c.status == 500) {
      EXPECT_EQ(Err(r)["msg"], "Internal Server Error") << c.what;
    }
    if (c.status == 404) {
      EXPECT_EQ(Err(r), json({{"msg", "drive not found"}, {"code", "ErrNotFound"}})) << c.what;
    }
    // Every refusal, whatever its status, must be logged as an abort exactly once.
    if (c.status != 200) {
      EXPECT_EQ(log_.Count("API aborted"), 1) << c.what;
    }
  }
}

TEST_F(GuardsTest, ARoleTakenOrGivenShowsOnTheNextRequest) {
  Serve(MakeGuards());
  const std::string target = "/api/v2/drives/" + team_drive_ + "/files/a";
  // Asserted, because the 403 after the delete proves nothing unless the role worked before it.
  ASSERT_EQ(Get(target, &ann_).status, 200);
  // The row is deleted behind the registry's back through plain SQL, so the next request is
  // refused only if the guard reads roles afresh.
  handle_->Exec("DELETE FROM shared_drives_users_roles WHERE user_id = $1::uuid", {ann_.basic.id.String()});
  EXPECT_EQ(Get(target, &ann_).status, 403);
  // A role of one of her groups instead.
  model::Group editors;
  // A group role needs three rows: the group, her membership in it and the group's role on the
  // drive. Her own role is gone by now, so the 200 that follows can only come through the group.
  editors.name = "editors";
  model::CreateGroup(*handle_, editors);
  model::GroupsUsers member{editors.basic.id, ann_.basic.id};
  model::CreateGroupsUsers(*handle_, member);
  model::GroupsDrivesRoles role{editors.basic.id, model::Uuid::Parse(team_drive_).value(), "shared",
                                model::RoleViewerID};
  model::CreateGroupsDrivesRoles(*handle_, role);
  EXPECT_EQ(Get(target, &ann_).status, 200);
  // Only the membership goes. The group keeps its role on the drive, so the 403 shows that the
  // role reaches her through membership alone.
  handle_->Exec("DELETE FROM groups_users WHERE user_id = $1::uuid", {ann_.basic.id.String()});
  EXPECT_EQ(Get(target, &ann_).status, 403);
}

TEST_F(GuardsTest, UserUnknownToTheDirectoryAnswers500) {
  Serve(MakeGuards());
  // Created with model::CreateUser and not NewUser, since NewUser would add the directory entry
  // too.
  model::User ghost;
  ghost.username = "ghost";
  model::CreateUser(*handle_, ghost);  // stored, but not in the directory
  // The drive is the ghost's own, so permission is not in question and the missing directory
  // record alone decides. An id unknown to the database as well gets 403 instead, as the test of
  // unknown callers shows.
  auto drive = PersonalDrive(ghost);
  auto r = Get("/api/v2/drives/" + drive + "/files/x", &ghost);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(log_.Contains("get nlp user failed"));
}

TEST_F(GuardsTest, AbsentCollaboratorsNeverLetThrough) {
  // Both users ask for something they are allowed with full collaborators, so a 500 here means
  // that a check which cannot run refuses.
  Serve(MakeGuards(false));
  EXPECT_EQ(Get("/api/manager", &boss_).status, 500);
  EXPECT_EQ(Get("/api/v2/drives/" + ann_drive_ + "/files/x", &ann_).status, 500);

  // A directory without a registry.
  Serve(Guards(base_, {.directory = directory_}));
  // The user can now be read, but nothing can tell the user's rights on the drive, and that too
  // must end in 500.
  EXPECT_EQ(Get("/api/v2/drives/" + ann_drive_ + "/files/x", &ann_).status, 500);
  EXPECT_TRUE(log_.Contains("check user permission failed"));
}

TEST_F(GuardsTest, ConcurrencyLimitRefusesTheOneTooManyAndGivesSlotsBack) {
  Gate gate;
  // Atomic because server threads read it while the test thread changes it.
  std::atomic<bool> throws{true};
  auto g = MakeGuards();
  // Keeps its slot for as long as the gate holds it, so the test decides how many slots are taken
  // at once.
  GroupHandler held = [&](GroupContext& c) {
    gate.Pass();
    Ok(c);
  };
  // Fails in two ways, by throwing and by answering with an abort, so that the test can tell the
  // two apart by their message.
  GroupHandler failing = [&](GroupContext& c) {
    if (throws) throw std::runtime_error("handler failed");
    base_->AbortWithError(c, 500, "restore failed", nullptr);
  };
  Serve(g, [&](vask::http::router::RouteGroup& root) {
    // One limit per group, as the two drive groups have.
    auto v1 = g.ConcurrencyLimit(50);
    // Each call makes a limit with a count of its own. Sharing one between the groups would refuse
    // the v1 request sent below while v2 is full.
    auto v2 = g.ConcurrencyLimit(50);
    root.POST("/v1/restore", {v1, held});
    root.POST("/v2/restore", {v2, held});
    root.POST("/v2/fail", {g.ConcurrencyLimit(50), failing});
  });

  std::vector<std::future<int>> inside;
  for (int i = 0; i < 50; ++i) {
    // Each request needs its own thread, since it does not return until the gate opens.
    inside.push_back(std::async(std::launch::async, [&] { return Get("/api/v2/restore", &ann_, false, "POST").status; }));
  }
  // Only when all 50 are known to be inside is the next request certain to be the 51st.
  ASSERT_TRUE(gate.WaitInside(50));
  // Sent from the test's own thread: the limit refuses it before the handler, so it never waits at
  // the gate.
  auto refused = Get("/api/v2/restore", &ann_, false, "POST");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Err(refused), json({{"msg", "Too Many Requests"}, {"code", "ErrTooManyRequests"}}));
  EXPECT_TRUE(log_.Contains("too many concurrent requests"));

  // The other group's limit is its own.
  auto other = std::async(std::launch::async, [&] { return Get("/api/v1/restore", &ann_, false, "POST").status; });
  // The 50 held on v2 and the one on v1 make 51, which shows that the v1 request got past its
  // limit while v2 had no slot left.
  ASSERT_TRUE(gate.WaitInside(51));
  gate.Open();
  for (auto& f : inside) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(other.get(), 200);
  EXPECT_EQ(Get("/api/v2/restore", &ann_, false, "POST").status, 200) << "slots are back once requests end";

  // A handler that throws gives its slot back too.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Get("/api/v2/fail", &ann_, false, "POST").status, 500);
  // The 50 throwing requests equal the limit. Had each kept its slot, the next one would get 429;
  // reaching the abort with "restore failed" proves that the slots came back.
  throws = false;  // the next one aborts
  auto after = Get("/api/v2/fail", &ann_, false, "POST");
  EXPECT_EQ(after.status, 500);
  EXPECT_EQ(Err(after)["msg"], "restore failed") << "the 51st failing request got past the limit";
}

TEST_F(GuardsTest, IscsiAndCloudServiceGuards) {
  // Both flags are captured by reference and changed after the routes are served, so the guards
  // must ask on each request and not once when they are made.
  bool iscsi = false, ncs = false;
  auto g = MakeGuards(true, [&] { return iscsi; });
  // A null function stands for a feature check that was never set. It must count as not supported.
  auto unset = MakeGuards(true, nullptr);
  Serve(g, [&](vask::http::router::RouteGroup& root) {
    root.Group("/v2/iscsi", {g.IscsiSupportedOnlyMiddleware()}).GET("/targets", {Ok});
    root.Group("/v2/iscsi-default", {unset.IscsiSupportedOnlyMiddleware()}).GET("/targets", {Ok});
    // This guard is a free function that needs only base_ and a check, not a Guards object.
    root.Group("/v2/remote-backup", {RequireServiceMiddleware(base_, [&] { return ncs; })}).GET("/tasks", {Ok});
    root.Group("/v2/remote-backup-none", {RequireServiceMiddleware(base_, nullptr)}).GET("/tasks", {Ok});
  });

  auto r = Get("/api/v2/iscsi/targets", &boss_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Err(r), json({{"msg", "iSCSI functionality is not supported on this system"}, {"code", "ErrForbidden"}}));
  EXPECT_EQ(Get("/api/v2/iscsi-default/targets", &boss_).status, 403) << "features not initialised: no iSCSI";
  // The same server goes on running; only the flag changes.
  iscsi = true;
  EXPECT_EQ(Get("/api/v2/iscsi/targets", &boss_).status, 200);

  r = Get("/api/v2/remote-backup/tasks", &boss_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Err(r), json({{"msg", "ncs service not configured"}, {"code", "ErrCloudUnreachable"}}));
  // With no check given the service counts as not configured, even while the flag is not
  // consulted.
  EXPECT_EQ(Get("/api/v2/remote-backup-none/tasks", &boss_).status, 503);
  ncs = true;
  EXPECT_EQ(Get("/api/v2/remote-backup/tasks", &boss_).status, 200);
}

}  // namespace
}  // namespace sundrel::api::guards

namespace sundrel::api::guards {
namespace {

// A drive permission guard that lets a user through leaves the directory's
// record it read for the handlers behind, which read the user no more.
TEST_F(GuardsTest, ThePermissionGuardHandsTheUserItReadDown) {
  Serve(MakeGuards(), [&](vask::http::router::RouteGroup& root) {
    // The guard must stand before the handler in the chain, because GuardedUser and GuardedDrive
    // read what it left in the request's context.
    root.GET("/handed/:driveId", {MakeGuards().DriveViewPermissionMiddleware(), [](GroupContext& c) {
                                    const model::NosUser* u = frame::GuardedUser(c);
                                    const drives::Drive* d = frame::GuardedDrive(c);
                                    // A record that was not handed down shows as "" or false, so
                                    // the comparison below fails instead of a null pointer being
                                    // read.
                                    c.JSON(200, json{{"id", u ? u->id.String() : ""},
                                                     {"owner", u ? u->IsOwner() : false},
                                                     {"drive", d ? d->id : ""}});
                                  }});
  });
  // Each user here may view the drive in a different way: by a viewer role, as its owner, and by
  // the owner role.
  struct Case {
    const char* what;
    const model::User* user;
    bool owner;
    std::string drive;
  } cases[] = {
      {"a viewer of a shared drive", &ann_, false, team_drive_},
      {"the owner of a personal drive", &bob_, false, bob_drive_},
      {"the console owner", &owner_, true, team_drive_},
  };
  for (const auto& c : cases) {
    auto r = Get("/api/handed/" + c.drive, c.user, c.owner);
    // Asserted, because a refusal's body has none of the fields compared next.
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    // The expected "owner" is checked against the directory's record. The header sent with the
    // same value does not supply it, since IsOwner is asked of the user the guard read.
    EXPECT_EQ(json::parse(r.body), json({{"id", c.user->basic.id.String()}, {"owner", c.owner}, {"drive", c.drive}}))
        << c.what;
  }
}

}  // namespace
}  // namespace sundrel::api::guards
