// The scheduled synchronisation against PostgreSQL and the daemon and
// directory stand-ins. Directory entries are changed through the model, so
// no "userChanged" event announces them: only the synchronisation sees them.
#include "internal/strchecker/strchecker.h"
#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::testing {
namespace {

// Starts each test with a directory that lists just the console owner, who is also stored as a
// user. In that state the deletion pass may run, so a test that wants it refused takes the owner
// out of the directory.
class SyncUsersTest : public UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    // A return from the base SetUp does not end this one, so its early exits are checked again.
    // Without a database db_ is null, and NewUser would write through it.
    if (IsSkipped() || HasFatalFailure() || !db_) return;
    control().ModelPut("/directory/users", json::object());
    owner_ = NewUser(Name("owner"));
    PutDirectoryUser(owner_.basic.id, {{"username", owner_.username}});
  }

  UserService& Service() {
    // The base builds the service on the first call and returns that same one later. The owner
    // look-up therefore goes through owner_lookup_ at the time it is asked, which lets a test swap
    // it after the service exists.
    return UserServiceTest::Service({.console_owner = [this] { return owner_lookup_(); },
                                     .events = RecordedEvents::Center(events_),
                                     .checkers = strchecker::NewCheckerFactory(nullptr)});
  }

  static std::string Name(const char* prefix) { return prefix + Uuid::NewRandom().String().substr(0, 8); }

  // Replaces the directory's entry of the user, without an event.
  void PutDirectoryUser(const Uuid& id, json entry) {
    entry["unique_id"] = id.String();
    if (!entry.contains("status")) entry["status"] = "active";
    control().ModelPut("/directory/users/" + id.String(), entry);
  }
  void RemoveDirectoryUser(const Uuid& id) { control().ModelDelete("/directory/users/" + id.String()); }

  // A stored user with its account and a personal drive of 5 GB.
  model::User UserWithDrive(const char* prefix) {
    auto u = NewUser(Name(prefix));
    zdc_->CreateQXUser(u.username);
    PutDirectoryUser(u.basic.id, {{"username", u.username}});
    // The profile takes its id from the row's applied_policy_id, so the row has to be made first.
    // Only the returned copy of the user gets the profile object.
    auto profile = ProfileOf(u, 5);
    Service().CreatePersonalDrive(profile, std::nullopt);
    u.applied_policy = std::make_shared<model::Policy>(profile);
    return u;
  }

  std::int64_t UserRows() const { return db_->MustQueryRow("SELECT count(*) AS n FROM users").Get<std::int64_t>("n"); }
  bool Stored(const Uuid& id) const {
    return db_->QueryRow("SELECT 1 FROM users WHERE id = $1", {id.String()}).has_value();
  }

  // The synchronisation's own log lines, for failure messages.
  std::string SyncLog() const {
    std::string out;
    for (const auto& line : log_.Lines()) {
      if (line.find("sync users:") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Filled in SetUp. The default look-up below reads it when called, not when the fixture is
  // constructed, so it gives the stored id.
  model::User owner_;
  // How the service learns the console owner: by default the stored owner.
  std::function<Uuid()> owner_lookup_ = [this] { return owner_.basic.id; };
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
};

TEST_F(SyncUsersTest, UnannouncedDirectoryUserBecomesDriveUser) {
  auto& s = Service();
  const Uuid id = Uuid::NewRandom();
  PutDirectoryUser(id, {{"first_name", "Ann"}, {"last_name", "Lee"}});
  daemon_->ClearRequests();

  s.SyncUsers();
  s.WaitBackground();

  const std::string sys = model::GenSystemUsername(id);
  auto row = db_->MustQueryRow(
      "SELECT u.username, p.name, p.quota FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1",
      {id.String()});
  EXPECT_EQ(row.Get<std::string>("username"), sys);
  EXPECT_EQ(row.Get<std::string>("name"), "Ann Lee");
  EXPECT_EQ(row.Get<std::int64_t>("quota"), 0);
  auto adds = Calls(pb::OP_USER_ADD);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].user_add().username(), sys);
  EXPECT_FALSE(adds[0].user_add().with_samba_access());
  EXPECT_TRUE(log_.Contains("sync users: created user (" + id.String() + ") successfully"));
  EXPECT_TRUE(Stored(owner_.basic.id));

  // The events may arrive after WaitBackground returns, so they are polled for. The assertion also
  // guards front() below, which needs a message to be there.
  ASSERT_TRUE(Eventually([&] { return !events_->Messages().empty() && !events_->Legacy().empty(); }));
  auto [name, m] = events_->Messages().front();
  EXPECT_EQ(name, "UserAddedV1");
  EXPECT_EQ(m["data"]["admin"], "Host Admin");
  EXPECT_EQ(m["data"]["user"], "Ann Lee");
  EXPECT_EQ(m["panel_data"]["targetUser"]["id"], id.String());
  EXPECT_EQ(events_->Legacy(), std::vector<std::string>{"userAdded"});
}

TEST_F(SyncUsersTest, IncompleteDirectoryListDeletesNobody) {
  struct Case {
    const char* what;
    bool keep_other;      // the list holds the other user but not the owner
    bool owner_from_list;  // the owner is looked up in the directory's list
  };
  // The cases reach three different refusals in DeletionRefusal: no users at all; an owner id that
  // the list lacks; and a nil owner id, because the look-up searches the same incomplete list.
  for (const Case c : {Case{"empty list", false, false}, Case{"list without the console owner", true, false},
                       Case{"owner looked up in the list that lacks it", true, true}}) {
    SCOPED_TRACE(c.what);
    // The lines of the case before would otherwise satisfy the log check at the end of this one.
    log_.Clear();
    if (c.owner_from_list) {
      owner_lookup_ = [this] {
        for (const auto& u : directory_->GetUsers("")) {
          if (u.id == owner_.basic.id) return u.id;
        }
        return Uuid();
      };
    }
    auto& s = Service();
    auto other = UserWithDrive("cy");
    RemoveDirectoryUser(owner_.basic.id);
    if (!c.keep_other) RemoveDirectoryUser(other.basic.id);
    // Counted anew in each case, because users of earlier cases stay in the database: the count
    // grows by one from case to case.
    const auto rows = UserRows();
    daemon_->ClearRequests();

    s.SyncUsers();
    s.WaitBackground();

    EXPECT_EQ(UserRows(), rows);
    EXPECT_TRUE(Stored(owner_.basic.id));
    EXPECT_TRUE(Stored(other.basic.id));
    EXPECT_TRUE(Calls(pb::OP_USER_DEL).empty());
    EXPECT_TRUE(Calls(pb::OP_DRIVE_MOVE_TO_TRASH).empty());
    EXPECT_TRUE(fs::is_directory(DrivePath(other.username)));
    // Unchanged rows would also result from a run that stopped at an earlier error; this line
    // shows that the deletion pass was reached and refused.
    EXPECT_TRUE(log_.Contains("sync users: skipped deleting users missing from the directory"));
    PutDirectoryUser(owner_.basic.id, {{"username", owner_.username}});
  }
}

// Needs DeleteUser and the move into the system trash.
TEST_F(SyncUsersTest, UserRemovedFromDirectoryIsDeletedWithDriveInTrash) {
  auto& s = Service();
  auto gone = UserWithDrive("dee");
  // The owner stays listed, so the deletion pass runs and finds this user missing.
  RemoveDirectoryUser(gone.basic.id);
  daemon_->ClearRequests();

  s.SyncUsers();
  s.WaitBackground();

  EXPECT_FALSE(Stored(gone.basic.id)) << SyncLog();
  EXPECT_TRUE(Stored(owner_.basic.id));
  std::string trash = paths_.NewTrashedPersonalDrivePath(kPool, gone.username);
  EXPECT_TRUE(fs::is_directory(trash)) << trash;
  EXPECT_FALSE(fs::exists(DrivePath(gone.username)));
  auto dels = Calls(pb::OP_USER_DEL);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].user_del().username(), gone.username);
  // The profile outlives the user row: it is still found by its id, with the quota changed from 5
  // to -1.
  auto profile = ProfileRow(gone.applied_policy_id);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Get<std::int64_t>("quota"), -1);
  EXPECT_TRUE(log_.Contains("sync users: deleted user (" + gone.basic.id.String() + ") successfully"));
}

// Needs UpdateUserFromNosUser.
TEST_F(SyncUsersTest, ChangedLastNameRenamesTheStorageProfile) {
  auto& s = Service();
  auto ann = NewUser(Name("ann"));
  auto profile = ProfileOf(ann, 0, false);
  profile.name = "Ann Lee";
  model::CreatePolicy(*db_, profile);
  PutDirectoryUser(ann.basic.id, {{"username", ann.username}, {"first_name", "Ann"}, {"last_name", "Lee"}});
  // The first run must leave the name alone, so that the later rename can come only from the
  // changed last name.
  s.SyncUsers();
  s.WaitBackground();
  auto name = [&] {
    return db_->MustQueryRow("SELECT name FROM policies WHERE id = $1", {profile.basic.id.String()})
        .Get<std::string>("name");
  };
  EXPECT_EQ(name(), "Ann Lee");

  PutDirectoryUser(ann.basic.id, {{"username", ann.username}, {"first_name", "Ann"}, {"last_name", "Smith"}});
  s.SyncUsers();
  s.WaitBackground();
  EXPECT_EQ(name(), "Ann Smith");
  EXPECT_TRUE(Stored(ann.basic.id));
}

TEST_F(SyncUsersTest, OneFailingUserDoesNotStopTheOthers) {
  auto& s = Service();
  const Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  PutDirectoryUser(a, {{"first_name", "Ann"}});
  PutDirectoryUser(b, {{"first_name", "Bo"}});
  // The fault hits one request, and the users are handled in the order of their random ids, so the
  // test cannot know beforehand whether a or b fails.
  daemon_->SetFault(pb::OP_USER_ADD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});

  s.SyncUsers();
  s.WaitBackground();

  EXPECT_NE(Stored(a), Stored(b)) << "exactly one of the two was created";
  const Uuid failed = Stored(a) ? b : a;
  EXPECT_TRUE(log_.Contains("sync users: create user (" + failed.String() +
                            ") err: create user err: zdc create qx user err"));
  EXPECT_EQ(Calls(pb::OP_USER_ADD).size(), 2u);
}

TEST_F(SyncUsersTest, FailedDirectoryReadChangesNothing) {
  auto& s = Service();
  auto other = UserWithDrive("eve");
  // With a good read this user would be deleted, so its survival shows that the run ended at the
  // failed read.
  RemoveDirectoryUser(other.basic.id);
  json reply = {{"status", 500}, {"raw", "unavailable"}};
  control().Call("PUT", "/directory/replies/GetUsers", &reply);
  daemon_->ClearRequests();

  s.SyncUsers();
  s.WaitBackground();

  EXPECT_TRUE(log_.Contains("sync users: get nos user map err"));
  EXPECT_TRUE(Stored(other.basic.id));
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
}  // namespace sundrel::userservice::testing
