// The users routes over real sockets and a migrated PostgreSQL database,
// with an in-memory directory and a recording user service: creation and
// its refusals, the joined list with paging, status and deletion rules, the
// outrank rule of changes, and the interface state of the signed-in user
// through the real state store.
#include "internal/api/usersapi/usersapi.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/usersapi/adapters.h"
#include "internal/api/usersapi/routes.h"
#include "internal/model/basic.h"
#include "internal/strchecker/strchecker.h"
#include "internal/usernotification/manager.h"
#include "internal/userstate/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/group.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::usersapi {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;

// These ids tie one person together across the users table, the directory map and the X-UserId
// header. SetUp gives boss level 0, admin level 1, and ann and bob level 5; a lower number
// outranks a higher one.
constexpr const char* kAdmin = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kAnn = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kBob = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kBoss = "00000000-0000-4000-8000-0000000000a2";

// Each method takes the mutex itself. Test bodies touch the public fields directly, which they do
// between calls of Do, when no request is being answered.
class MemoryDirectory : public Directory {
 public:
  // Returns a copy, so the caller keeps no reference into the map once the lock is gone. A missing
  // id is an exception, not an empty user.
  model::NosUser GetUser(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = users.find(id);
    if (it == users.end()) throw vask::errors::Error(vask::errors::Kind::kNotFound, "no such directory user");
    return it->second;
  }
  // The argument is ignored and every stored user comes back, in the order of the id strings,
  // because the map is sorted by key.
  std::vector<model::NosUser> GetUsers(const std::string&) override {
    std::lock_guard lock(mu);
    std::vector<model::NosUser> out;
    for (const auto& [id, u] : users) out.push_back(u);
    return out;
  }
  // Merges only a non-empty first name or password; an empty field leaves the stored value alone,
  // and other fields are kept only in the updates list. An id that is not stored yet gets a new
  // entry.
  void UpdateUser(const model::NosUser& user) override {
    std::lock_guard lock(mu);
    // Thrown before anything is written, so a failed call leaves neither a record in the updates
    // list nor a changed user.
    if (fail_updates) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "directory down");
    updates.push_back(user);
    auto& u = users[user.id.String()];
    if (!user.first_name.empty()) u.first_name = user.first_name;
    if (!user.password.empty()) u.password = user.password;
  }
  // Takes no lock here: UpdateUser locks the same mutex, which is not recursive, so locking twice
  // would hang.
  void UpdateAdmin(const model::NosUser& user) override { UpdateUser(user); }
  // Keeps the request body byte for byte, so a test can compare it with what it sent; a second
  // upload replaces the first.
  std::string UpdateAvatar(const std::string& id, const vask::http::server::Request& r) override {
    std::lock_guard lock(mu);
    avatars[id] = r.body;
    return "/avatars/" + id;
  }
  std::mutex mu;
  bool fail_updates = false;
  std::map<std::string, model::NosUser> users;
  std::vector<model::NosUser> updates;
  std::map<std::string, std::string> avatars;
};

// Stores the users row like the user service and records what it was asked.
class RecordingAccounts : public UserAccounts {
 public:
  explicit RecordingAccounts(std::shared_ptr<vask::database::DB> db, std::shared_ptr<MemoryDirectory> dir)
      : db_(std::move(db)), dir_(std::move(dir)) {}
  // Records the user as it was handed in, then inserts the row and adds the directory entry, so
  // later list requests find both halves. The password is kept only in the recorded copy and does
  // not reach the directory entry.
  void CreateUser(const std::string&, model::User& user) override {
    std::lock_guard lock(mu);
    created.push_back(user);
    // The parameter is a reference, so the caller sees the new id. The copy recorded one line
    // above was taken before this assignment.
    user.basic.id = model::Uuid::NewRandom();
    db_->Exec("INSERT INTO users (id, username, must_change_password, status) VALUES ($1, $2, $3, $4)",
              {user.basic.id.String(), user.username, user.must_change_password, user.status});
    model::NosUser n;
    n.id = user.basic.id;
    n.username = user.username;
    n.email = user.email;
    n.first_name = user.first_name;
    // The accounts' lock is held first and the directory's second. The directory knows nothing of
    // the accounts, so the opposite order cannot arise between the two.
    std::lock_guard dlock(dir_->mu);
    dir_->users[n.id.String()] = n;
  }
  // Only the id is noted; the row and the directory entry stay. Tests can prove that the deletion
  // was asked for, not that the user is gone from a list.
  void DeleteUser(const model::User&, const model::User& user) override {
    std::lock_guard lock(mu);
    deleted.push_back(user.basic.id.String());
  }
  // Notes "<id> <status>" and the name carried by the user argument, but writes no row. A status
  // accepted here therefore does not show up in the table through this class.
  void UpdateUserStatus(const model::User&, const model::User& user, const std::string& status) override {
    std::lock_guard lock(mu);
    statuses.push_back(user.basic.id.String() + " " + status);
    status_names.push_back(user.Name());
  }
  void AddLocalCred(const model::User&, const std::string&, const std::string&) override {}
  // The insert comes before the record, so an insert that throws leaves no entry in the list. New
  // rows start as active.
  void CreateUserFromNosUser(const model::NosUser& n) override {
    std::lock_guard lock(mu);
    db_->Exec("INSERT INTO users (id, username, status) VALUES ($1, $2, 'active')", {n.id.String(), n.username});
    made_from_directory.push_back(n.id.String());
  }

  std::mutex mu;
  std::vector<model::User> created;
  std::vector<std::string> deleted, statuses, made_from_directory;
  std::vector<std::string> status_names;  // the name the status change reports

 private:
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<MemoryDirectory> dir_;
};

// The notification manager is built with a sender; this one drops every event, so no test depends
// on alarms.
class NoAlarms : public usernotification::AlarmEventSender {
 public:
  void SendEvent(const vask::ctx::Context&, const json&) override {}
};

// The username doubles as the first name, which is why tests expect "ann" or "boss" as the
// untouched first name. A negative level gives a user without roles. The id must be a well-formed
// UUID, since the parse result is dereferenced at once.
model::NosUser Nos(const char* id, const char* username, const char* email, std::int64_t level) {
  model::NosUser n;
  n.id = *model::Uuid::Parse(id);
  n.username = username;
  n.email = email;
  n.first_name = username;
  if (level >= 0) n.roles.push_back({"role", level});
  return n;
}

class UsersRoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  // Builds the whole stack in order of dependence: schema, rows, directory users, managers, the
  // API, its routes, and last the server that calls them.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    base_->logger = log_.Logger();
    // The rows hold no names or e-mails of interest; those come from the directory entries below.
    // Only bob starts deactivated, which makes him the one user who may be deleted.
    db().Exec("INSERT INTO users (id, username, status) VALUES ($1, 'admin', 'active'), ($2, 'ann', 'active'), "
              "($3, 'bob', 'deactivated'), ($4, 'boss', 'active')",
              {kAdmin, kAnn, kBob, kBoss});
    // Membership in the manager group is what sets admin and boss apart from ann and bob in the
    // 403 cases. The group id is bound once as $1 and used for both rows.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2), ($1, $3)",
              {model::ManagerGroupID.String(), kAdmin, kBoss});
    // Each row gets a directory user with the same id, since the list joins the two sides and
    // drops whoever is missing from the table.
    dir_->users[kAdmin] = Nos(kAdmin, "admin", "admin@example.com", 1);
    dir_->users[kBoss] = Nos(kBoss, "boss", "boss@example.com", 0);
    dir_->users[kAnn] = Nos(kAnn, "ann", "ann@example.com", 5);
    dir_->users[kBob] = Nos(kBob, "bob", "bob@example.com", 5);
    // Set on the directory side too, so both sources agree that bob is deactivated.
    dir_->users[kBob].status = "deactivated";
    accounts_ = std::make_shared<RecordingAccounts>(handle(), dir_);
    states_ = std::make_shared<userstate::Manager>(handle(), std::make_shared<vask::logger::Logger>(log_.Logger()));
    notifications_ = std::make_shared<usernotification::Manager>(log_.Logger(), handle(), alarms_);
    // The spawn function runs its work at once on the calling thread, so that work is finished
    // when spawn returns and tests need no waiting. The service paths are passed by address, so
    // the fixture's member has to outlive the API.
    users_ = std::make_shared<UsersAPI>(Deps{
        .log = log_.Logger(),
        .base = base_,
        .db = [h = handle()] { return h; },
        .directory = dir_,
        .accounts = accounts_,
        .str_checkers = strchecker::NewCheckerFactory(nullptr),
        .service_paths = &paths_,
        .states = StatesOf(states_),
        .notification_configs = NotificationConfigsOf(notifications_),
        .spawn = [](std::function<void()> f) { f(); },
    });
    // The prefix is given once here; the routes below leave it out, while the tests request the
    // full path.
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/users", [u = users_](vask::http::router::Context& c) { u->GetUsers(c); });
    router_->POST("/v1/users", [u = users_](vask::http::router::Context& c) { u->CreateUser(c); });
    router_->GET("/v1/users/{userId}", [u = users_](vask::http::router::Context& c) { u->GetUser(c); });
    router_->PATCH("/v1/users/{userId}", [u = users_](vask::http::router::Context& c) { u->UpdateUser(c); });
    router_->DELETE("/v1/users/{userId}", [u = users_](vask::http::router::Context& c) { u->RemoveUser(c); });
    router_->POST("/v1/users/me", [u = users_](vask::http::router::Context& c) { u->CreatePersonalInfo(c); });
    router_->PUT("/v1/users/{userId}/status", [u = users_](vask::http::router::Context& c) { u->UpdateUserStatus(c); });
    router_->PUT("/v1/users/{userId}/avatar", [u = users_](vask::http::router::Context& c) { u->UpdateAvatar(c); });
    router_->GET("/v1/nlpgo/users/pending", [u = users_](vask::http::router::Context& c) { u->GetPendingUsers(c); });
    router_->GET("/v1/users/me/notification-config",
                 [u = users_](vask::http::router::Context& c) { u->GetNotificationConfig(c); });
    router_->PUT("/v1/users/me/notification-config",
                 [u = users_](vask::http::router::Context& c) { u->UpdateNotificationConfig(c); });
    engine_ = std::make_unique<vask::http::router::GroupEngine>();
    // The signed-in user as the framework's middleware leaves it.
    RegisterV2States(engine_
                         ->Group("/api", {[](vask::http::router::GroupContext& c) {
                                   // The user is set only when the request context has one, and
                                   // the chain goes on either way. A request without a login thus
                                   // reaches the state handlers, which answer it with 401.
                                   if (auto u = frame::GetLoginUser(c.Req().context)) {
                                     c.Set(std::string(orvane::auth::kUserKey), *u);
                                   }
                                   c.Next();
                                 }})
                         .Group("/v2/users/me/states"),
                     users_);
    // Stands in for the login: the X-UserId header becomes the user in the request context. Only
    // the id is filled in, and without the header there is no user at all.
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        // WithValue returns a new context, so the result has to be stored back in the request for
        // the handlers to see the user.
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // A match at position 0 only, so the text must be a prefix: "/api/v2/users/me/states" goes
      // to the group engine, "/api/v1/users" to the router.
      if (r.path.rfind("/api/v2/", 0) == 0) return engine_->ServeHTTP(w, r);
      router_->Router().ServeHTTP(w, r);
    });
  }

  // The raw text is kept beside the parsed body for failure messages and for searches that must
  // cover the whole answer.
  struct Answer {
    int status;
    json body;
    std::string raw;
  };
  // Requests come from admin unless a user is named; an empty user sends no X-UserId header, which
  // makes the request anonymous.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& user = kAdmin) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
    // throwing, so the status can still be checked.
    return {r.status, json::parse(r.body, nullptr, false), r.body};
  }

  vask::logger::testing::LogCapture log_;
  // The pools' service paths: their minimum pool is kMinPool.
  static constexpr const char* kMinPool = "pool-min";
  // Declared before the API that holds its address, so it is destroyed after the fixture lets go
  // of the API.
  zdpath::ServicePaths paths_{std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/volume"), [] { return std::string(kMinPool); })};
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  std::shared_ptr<MemoryDirectory> dir_ = std::make_shared<MemoryDirectory>();
  std::shared_ptr<RecordingAccounts> accounts_;
  std::shared_ptr<userstate::Manager> states_;
  NoAlarms alarms_;
  std::shared_ptr<usernotification::Manager> notifications_;
  std::shared_ptr<UsersAPI> users_;
  std::shared_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last, so it is destroyed first, while the router and the engine its handler calls
  // still exist.
  std::unique_ptr<srv::testing::TestServer> server_;
};

// A directory user makes its own record once; a second time the record
// exists and the user service is not asked again.
TEST_F(UsersRoutesTest, OwnRecordIsMadeOnce) {
  // A fresh id that exists in the directory but has no users row, the one state in which this
  // route creates something. Ann has a row from SetUp, so her very first call is already a
  // conflict.
  const std::string cid = model::Uuid::NewRandom().String();
  dir_->users[cid] = Nos(cid.c_str(), "cid", "cid@example.com", 5);
  EXPECT_EQ(Do("POST", "/api/v1/users/me", "", cid).status, 201);
  auto again = Do("POST", "/api/v1/users/me", "", cid);
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(Do("POST", "/api/v1/users/me", "", kAnn).status, 409);
  EXPECT_EQ(accounts_->made_from_directory, std::vector<std::string>{cid});
}

TEST_F(UsersRoutesTest, CreationRefusals) {
  // Each body breaks a single rule and is otherwise acceptable, so the message shows which check
  // refused it. A quota of -2 is refused, while -1 and 0 are accepted in the pool test below.
  const struct {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {json{{"firstName", "A"}, {"username", "amy"}}, 400,
       "invalid request body: one of the following is required: password or email"},
      {json{{"firstName", "A"}, {"password", "Passw0rdPassw0rd"}}, 400, "invalid request body: missing username"},
      {json{{"firstName", "A"}, {"username", "a b"}, {"email", "a@example.com"}}, 400, "invalid name"},
      {json{{"firstName", "A"}, {"username", "amy"}, {"password", "short"}}, 400, "invalid password"},
      {json{{"firstName", "A"}, {"username", "amy"}, {"email", "a@example.com"}, {"storageProfile", {{"quota", -2}}}},
       400, "invalid limit"},
      {json{{"firstName", "A"},
            {"username", "amy"},
            {"email", "a@example.com"},
            {"groupIds", {model::ManagerGroupID.String()}}},
       400, "invalid group ids"},
      {json{{"username", "amy"}, {"email", "a@example.com"}}, 400, "invalid request body"},
  };
  for (const auto& tc : cases) {
    auto a = Do("POST", "/api/v1/users", tc.body.dump());
    EXPECT_EQ(a.status, tc.status) << tc.body << a.raw;
    EXPECT_EQ(a.body["err"]["metadata"]["error"], tc.message) << tc.body << a.raw;
  }
  // The body itself is acceptable; the 403 comes from ann not being a manager.
  EXPECT_EQ(Do("POST", "/api/v1/users", json{{"firstName", "A"}, {"username", "amy"}, {"email", "a@x.com"}}.dump(), kAnn)
                .status,
            403);
  // Checked after all the cases: no refused request got as far as the user service.
  EXPECT_TRUE(accounts_->created.empty());
}

TEST_F(UsersRoutesTest, CreateWithoutPasswordGeneratesOneThatNeverShows) {
  auto a = Do("POST", "/api/v1/users",
              json{{"firstName", "Amy"}, {"username", "amy"}, {"email", "amy@example.com"}}.dump());
  ASSERT_EQ(a.status, 201) << a.raw;
  ASSERT_EQ(accounts_->created.size(), 1u);
  // The recording service is the one place where the test can read the generated password in plain
  // text, to search the answer and the log for it.
  const std::string password = accounts_->created[0].password;
  EXPECT_EQ(password.size(), 63u);
  EXPECT_TRUE(accounts_->created[0].must_change_password);
  EXPECT_EQ(a.raw.find(password), std::string::npos);
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  // Without a console record the invitation fails: logged, and named in the
  // answer beside the created user.
  EXPECT_TRUE(log_.Contains("Send user invitation to user"));
  EXPECT_EQ(a.body["data"]["invitation"]["sent"], false) << a.raw;
  EXPECT_NE(a.body["data"]["invitation"].value("error", "").find("no console information"), std::string::npos) << a.raw;
  // The stored status is the one the request asked for: without
  // "mustChangePassword" the user is not listed as pending.
  EXPECT_EQ(accounts_->created[0].status, "active");
  auto pending = Do("GET", "/api/v1/nlpgo/users/pending");
  ASSERT_EQ(pending.status, 200) << pending.raw;
  EXPECT_EQ(pending.body["data"], json::array());
  // The same kind of request with the flag set. The pending list then holds one entry, not two,
  // which shows that amy is still left out.
  ASSERT_EQ(Do("POST", "/api/v1/users",
               json{{"firstName", "Cy"}, {"username", "cy"}, {"email", "cy@example.com"}, {"mustChangePassword", true}}
                   .dump())
                .status,
            201);
  pending = Do("GET", "/api/v1/nlpgo/users/pending");
  EXPECT_EQ(pending.body["data"].size(), 1u) << pending.raw;
}

// Without the pool manager a new drive goes to the named pool, else to the
// minimum pool of the service paths handed in.
TEST_F(UsersRoutesTest, WithoutThePoolManagerADriveGoesToTheNamedOrTheMinimumPool) {
  // A quota of 5 with no pool named falls back to "pool-min", a quota of -1 with a named pool
  // keeps "pool-x", and a quota of 0 leaves the pool id empty.
  const struct {
    const char* username;
    json profile;
    std::string pool;
  } cases[] = {
      {"amy", json{{"quota", 5}}, kMinPool},
      {"cy", json{{"quota", -1}, {"storagePoolId", "pool-x"}}, "pool-x"},
      {"dee", json{{"quota", 0}}, ""},  // no drive: no pool
  };
  for (const auto& tc : cases) {
    auto a = Do("POST", "/api/v1/users",
                json{{"firstName", "A"}, {"username", tc.username}, {"email", "a@example.com"}, {"storageProfile", tc.profile}}
                    .dump());
    ASSERT_EQ(a.status, 201) << tc.username << a.raw;
    ASSERT_FALSE(accounts_->created.empty());
    // The pool is read from the policy attached to the last recorded user, so each round looks at
    // its own creation.
    EXPECT_EQ(accounts_->created.back().applied_policy->storage_pool_id, tc.pool) << tc.username;
  }
}

TEST_F(UsersRoutesTest, GeneratedPasswordsPassTheChecker) {
  auto checker = strchecker::NewCheckerFactory(nullptr)->Get("USER_PASSWORD");
  // Repeated because the input is random: a generator that misses a rule only now and then could
  // pass a single draw.
  for (int i = 0; i < 50; ++i) {
    auto p = GenRandomPassword();
    ASSERT_TRUE(p);
    EXPECT_TRUE(checker->Check(*p)) << *p;
  }
  // All bytes equal is a draw the loop above would practically never make; the result must satisfy
  // the checker for this input too.
  unsigned char zeros[48] = {};
  EXPECT_TRUE(checker->Check(PasswordFromBytes(zeros)));
}

TEST_F(UsersRoutesTest, ListJoinsPagesAndHidesForMembers) {
  auto all = Do("GET", "/api/v1/users?type=detail");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body["total"], 4);
  // The page holds two of the four users, yet the total stays 4: it counts all users, not the ones
  // on the page.
  auto page = Do("GET", "/api/v1/users?offset=1&limit=2");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["total"], 4);
  EXPECT_EQ(page.body["offset"], 1);
  EXPECT_EQ(page.body["limit"], 2);
  EXPECT_EQ(page.body["data"].size(), 2u);
  // A directory user without a users row is left out.
  dir_->users["00000000-0000-4000-8000-0000000000ff"] = Nos("00000000-0000-4000-8000-0000000000ff", "ghost", "g@x", 5);
  EXPECT_EQ(Do("GET", "/api/v1/users").body["total"], 4);
  // Members: no detail, and no usernames or e-mails in the brief form.
  EXPECT_EQ(Do("GET", "/api/v1/users?type=detail", "", kAnn).status, 403);
  auto brief = Do("GET", "/api/v1/users", "", kAnn);
  ASSERT_EQ(brief.status, 200) << brief.raw;
  // The fallback "x" makes a missing key fail as well: both fields have to be present and empty.
  for (const auto& u : brief.body["data"]) {
    EXPECT_EQ(u.value("username", "x"), "") << u;
    EXPECT_EQ(u.value("email", "x"), "") << u;
  }
  EXPECT_EQ(Do("GET", std::string("/api/v1/users/") + kBob, "", kAnn).status, 403);
  EXPECT_EQ(Do("GET", std::string("/api/v1/users/") + kBob).status, 200);
}

TEST_F(UsersRoutesTest, StatusAndDeletionRules) {
  const std::string ann = std::string("/api/v1/users/") + kAnn;
  // Pending is a status the table can hold, but not one this route accepts.
  EXPECT_EQ(Do("PUT", ann + "/status", json{{"status", "pending"}}.dump()).status, 400);
  EXPECT_EQ(Do("PUT", std::string("/api/v1/users/") + kBoss + "/status", json{{"status", "deactivated"}}.dump()).status,
            403);
  // Bob is no manager, so he is refused although the body is the one that succeeds for admin just
  // below.
  EXPECT_EQ(Do("PUT", ann + "/status", json{{"status", "Deactivated"}}.dump(), kBob).status, 403);
  ASSERT_EQ(Do("PUT", ann + "/status", json{{"status", "Deactivated"}}.dump()).status, 200);
  // The request said "Deactivated"; the service receives it in lower case.
  EXPECT_EQ(accounts_->statuses, (std::vector<std::string>{std::string(kAnn) + " deactivated"}));
  // The stored record holds no name; the user service reports the change
  // with the directory's.
  ASSERT_FALSE(dir_->GetUser(kAnn).Name().empty());
  EXPECT_EQ(accounts_->status_names, (std::vector<std::string>{dir_->GetUser(kAnn).Name()}));
  // An active user and a manager cannot be deleted; a deactivated user can.
  EXPECT_EQ(Do("DELETE", ann).status, 403);
  // Boss is active as well as a manager, and an unknown id further down also answers 403, not 404.
  EXPECT_EQ(Do("DELETE", std::string("/api/v1/users/") + kBoss).status, 403);
  EXPECT_EQ(Do("DELETE", std::string("/api/v1/users/") + kBob, "", kAnn).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/v1/users/00000000-0000-4000-8000-0000000000ee").status, 403);
  ASSERT_EQ(Do("DELETE", std::string("/api/v1/users/") + kBob).status, 200);
  // Exactly one entry: none of the four refused deletions reached the service.
  EXPECT_EQ(accounts_->deleted, (std::vector<std::string>{kBob}));
}

TEST_F(UsersRoutesTest, ChangesNeedToOutrankTheTarget) {
  // admin (level 1) may change ann (level 5) but not boss (level 0).
  ASSERT_EQ(Do("PATCH", std::string("/api/v1/users/") + kAnn, json{{"firstName", "Annie"}}.dump()).status, 200);
  // The fake directory stores the new first name, so reading it back shows that the change arrived
  // there.
  EXPECT_EQ(dir_->GetUser(kAnn).first_name, "Annie");
  EXPECT_EQ(Do("PATCH", std::string("/api/v1/users/") + kBoss, json{{"firstName", "X"}}.dump()).status, 403);
  EXPECT_EQ(dir_->GetUser(kBoss).first_name, "boss");
  // An unknown target is "access prohibited"; a deactivated one 403.
  auto unknown = Do("PATCH", "/api/v1/users/00000000-0000-4000-8000-0000000000ee", json{{"firstName", "X"}}.dump());
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(Do("PATCH", std::string("/api/v1/users/") + kBob, json{{"firstName", "X"}}.dump()).status, 403);
  // A failed directory change undoes the flag it cleared.
  db().Exec("UPDATE users SET must_change_password = true, status = 'pending' WHERE id = $1", {kAnn});
  // Set only now, after ann's row was made pending with the flag on, so the coming password change
  // fails at the directory and not earlier.
  dir_->fail_updates = true;
  EXPECT_EQ(Do("PATCH", std::string("/api/v1/users/") + kAnn, json{{"password", "Abcdefgh1jkl"}}.dump()).status, 500);
  // The cast gives the words "true" or "false", where PostgreSQL's own text output of a boolean is
  // a single letter.
  auto row = db().MustQueryRow("SELECT must_change_password::text AS f, status FROM users WHERE id = $1", {kAnn});
  EXPECT_EQ(row.Get<std::string>("f"), "true");
  EXPECT_EQ(row.Get<std::string>("status"), "pending");
}

// A body field of the wrong type, and a body of no field of the request,
// change nothing and answer 400 naming the member.
TEST_F(UsersRoutesTest, ChangesWithABodyOfTheWrongShapeAreRefused) {
  const std::string ann = std::string("/api/v1/users/") + kAnn;
  // In the second case two unknown fields are sent, so the expected text leaves out the name and
  // does not fix which of them is reported.
  const struct {
    json body;
    std::string error;  // err.metadata.error holds it
  } cases[] = {
      {{{"fullName", 12345}}, "fullName is no field of the request"},
      {{{"fullName", "Annie B"}, {"avatar", "x"}}, "is no field of the request"},
      {{{"firstName", 12345}}, "invalid request body: firstName: not a string"},
      {{{"lastName", true}}, "invalid request body: lastName: not a string"},
      {json::array(), "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = Do("PATCH", ann, c.body.dump());
    EXPECT_EQ(r.status, 400) << c.body << " " << r.raw;
    EXPECT_NE(r.raw.find(c.error), std::string::npos) << c.body << " " << r.raw;
  }
  // The first name is still the one from SetUp after all five refused bodies.
  EXPECT_EQ(dir_->GetUser(kAnn).first_name, "ann");
  // A known field beside others changes what it names.
  ASSERT_EQ(Do("PATCH", ann, json{{"firstName", "Annie"}, {"fullName", "Annie B"}}.dump()).status, 200);
  EXPECT_EQ(dir_->GetUser(kAnn).first_name, "Annie");
}

TEST_F(UsersRoutesTest, AvatarOfAnotherMemberIsRefused) {
  auto own = Do("PUT", std::string("/api/v1/users/") + kAnn + "/avatar", "picture-bytes", kAnn);
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_EQ(dir_->avatars[kAnn], "picture-bytes");
  EXPECT_EQ(Do("PUT", std::string("/api/v1/users/") + kBob + "/avatar", "x", kAnn).status, 403);
  // Uses count because operator[] would insert an empty avatar for bob.
  EXPECT_EQ(dir_->avatars.count(kBob), 0u);
}

TEST_F(UsersRoutesTest, StatesRoundTripAndLimits) {
  const std::string base = "/api/v2/users/me/states";
  // Mixes an array, a boolean and a number, so the comparison after the round trip covers nested
  // and typed values, not just a string.
  const json value = {{"columns", {"name", "size"}}, {"dense", true}, {"n", 3}};
  ASSERT_EQ(Do("PUT", base + "/view", json{{"value", value}}.dump(), kAnn).status, 200);
  auto one = Do("GET", base + "/view", "", kAnn);
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body["value"], value);
  auto all = Do("GET", base, "", kAnn);
  // The list form returns one object that maps each key to its value, without the wrapper a single
  // read has.
  EXPECT_EQ(all.body["values"]["view"], value);
  // Another user sees nothing of it.
  EXPECT_EQ(Do("GET", base + "/view", "", kBob).status, 404);

  // A 257-character key, a 70000-character value, a body that is not JSON, and valid JSON without
  // "value". These routes put the text in err.msg, unlike the v1 routes, which use
  // err.metadata.error.
  const struct {
    std::string key, body;
    std::string message;
  } refused[] = {
      {std::string(257, 'k'), json{{"value", 1}}.dump(), "invalid request: key too long"},
      {"big", json{{"value", std::string(70000, 'v')}}.dump(), "invalid request: value too long"},
      {"nobody", "{", "invalid request body"},
      {"novalue", json{{"other", 1}}.dump(), "invalid request body"},
  };
  for (const auto& tc : refused) {
    auto a = Do("PUT", base + "/" + tc.key, tc.body, kAnn);
    EXPECT_EQ(a.status, 400) << tc.key.substr(0, 10);
    EXPECT_EQ(a.body["err"]["msg"], tc.message) << a.raw;
  }
  // The empty user sends no login header; each method has to refuse that before looking at the
  // key.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(Do(method, base + "/view", json{{"value", 1}}.dump(), "").status, 401) << method;
  }
  // Deleting a key that was never set succeeds, so a repeated delete is harmless. The delete
  // without a key then clears everything the user has.
  EXPECT_EQ(Do("DELETE", base + "/never", "", kAnn).status, 200);
  ASSERT_EQ(Do("DELETE", base, "", kAnn).status, 200);
  EXPECT_EQ(Do("GET", base + "/view", "", kAnn).status, 404);
}

TEST_F(UsersRoutesTest, StatesKeepTheKeyCap) {
  // Fills the table directly with k1 to k1000, which puts ann exactly at the cap without a
  // thousand requests.
  db().Exec(
      "INSERT INTO user_states (user_id, key, value) SELECT $1::uuid, 'k' || g, '1'::jsonb FROM generate_series(1, 1000) g",
      {kAnn});
  const std::string base = "/api/v2/users/me/states";
  auto over = Do("PUT", base + "/one-more", json{{"value", 1}}.dump(), kAnn);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["err"]["msg"], "invalid request: too many keys (max 1000 per user)") << over.raw;
  // At the cap an existing key can still be overwritten, because the number of keys stays 1000;
  // only "one-more" would have been number 1001.
  EXPECT_EQ(Do("PUT", base + "/k7", json{{"value", {{"x", 2}}}}.dump(), kAnn).status, 200);
  EXPECT_EQ(Do("GET", base + "/k7", "", kAnn).body["value"], (json{{"x", 2}}));
}

TEST_F(UsersRoutesTest, NotificationSettingsRoundTripForManagers) {
  const std::string path = "/api/v1/users/me/notification-config";
  auto before = Do("GET", path);
  ASSERT_EQ(before.status, 200) << before.raw;
  // The odd casing is deliberate input: "Enable", "storagepoolfailed" and "EMAIL" have to match
  // their fields regardless of case. E-mail alone then reads back as the method set 1.
  ASSERT_EQ(Do("PUT", path, json{{"Enable", false}, {"storagepoolfailed", {{"EMAIL", true}}}}.dump()).status, 200);
  auto after = Do("GET", path);
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.body["data"]["enable"], false);
  EXPECT_EQ(after.body["data"]["storagePoolFailed"], 1);
  // A key the request left out is off.
  EXPECT_EQ(after.body["data"]["storageDriveFailed"], 0);
  EXPECT_EQ(Do("PUT", path, "{", kAdmin).status, 400);
  EXPECT_EQ(Do("GET", path, "", kAnn).status, 403);
  EXPECT_EQ(Do("PUT", path, json{{"enable", true}}.dump(), kAnn).status, 403);
  // Still off: neither the broken body nor ann's refused request changed admin's settings.
  EXPECT_EQ(Do("GET", path).body["data"]["enable"], false);
}

TEST_F(UsersRoutesTest, NotificationSettingsTakeTheReadFormBack) {
  const std::string path = "/api/v1/users/me/notification-config";
  auto got = Do("GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Starts from what the route itself returned and changes three fields, so the body sent back has
  // every key in its read form, with method sets as numbers.
  json data = got.body["data"];
  data["enable"] = true;
  data["sharedDriveAdded"] = 1;
  data["storagePoolFailed"] = 0;
  // The read form as it is, then the whole answer of a GET.
  ASSERT_EQ(Do("PUT", path, data.dump()).status, 200);
  auto read = Do("GET", path);
  EXPECT_EQ(read.body["data"], data) << read.raw;
  // Here the settings sit under "data" inside the full answer, and the route has to accept that
  // wrapper too.
  ASSERT_EQ(Do("PUT", path, read.raw).status, 200) << read.raw;
  EXPECT_EQ(Do("GET", path).body["data"], data);
  // Each value is wrong in its own way: a string, a negative number, a fraction, a number where a
  // boolean belongs. The number 1 is valid for a method set but not for "enable".
  const struct {
    json body;
    std::string error;
  } refused[] = {
      {json{{"storagePoolFailed", "1"}}, "storagePoolFailed: not an object with \"email\" or a method set"},
      {json{{"storagePoolFailed", -1}}, "storagePoolFailed: not a notification method set"},
      {json{{"storagePoolFailed", 1.5}}, "storagePoolFailed: not an object with \"email\" or a method set"},
      {json{{"storagePoolFailed", {{"email", 1}}}}, "storagePoolFailed.email: not a boolean"},
      {json{{"enable", 1}}, "enable: not a boolean"},
  };
  for (const auto& tc : refused) {
    auto a = Do("PUT", path, tc.body.dump());
    EXPECT_EQ(a.status, 400) << tc.body;
    EXPECT_EQ(a.body["err"]["metadata"]["error"], tc.error) << a.raw;
  }
  EXPECT_EQ(Do("GET", path).body["data"], data) << "a refused body changes nothing";
}

}  // namespace
}  // namespace sundrel::api::usersapi
