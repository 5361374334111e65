// The group service against a real PostgreSQL and platformd's directory
// stand-in: lookups, the directory sync, role changes and what they set off.
#include "internal/group/service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/eventcenter/center.h"
#include "internal/group/grouptypes/errors.h"
#include "internal/shareddriveevent/event.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::group {
namespace {

using nlohmann::json;
using vask::ctx::Background;
using Strings = std::vector<std::string>;

// The ids ascend as text (1a, 2b, a1, b2, c3), and the ordered expectations lean on it: ops stored
// with {ben, ann} is expected back as {ann, ben}. New ids should keep that order.
constexpr const char* kAnn = "1a6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kBen = "2b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kLate = "c36f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
// docs and stick get a row in shared_drives during SetUp. kGone gets none, so a role asked for it
// stands for a drive the database does not know.
const model::Uuid kDocs = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01");
const model::Uuid kStick = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02");
const model::Uuid kGone = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff");

model::Uuid Id(const char* text) { return model::Uuid::MustParse(text); }

// Polls every 10 ms for up to 10 seconds, for results that arrive from tasks of their own. The
// last call after the deadline counts a result that came in during the final sleep. The predicate
// runs on the test's thread, so it has to take the lock of whatever the tasks write.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// What the service set off, as the collaborators saw it.
struct Recorder {
  // Guards the lists below: event tasks append to them while the test thread reads and clears
  // them.
  std::mutex mu;
  Strings samba;                 // drive names whose share was written
  std::vector<Strings> reports;  // user ids of each assignment report
  Strings legacy;                // legacy event types
  Strings catalog;               // catalog message names
  std::function<void()> on_report;

  // Takes a member pointer, as in Get(&Recorder::samba), and returns a copy made under the lock.
  // The test can then compare it at leisure while tasks go on appending to the original.
  template <class T>
  T Get(T Recorder::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// The event center hands events over in tasks of its own, which may run
// after the test: the recorder is shared with it.
class RecordingEvents final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  explicit RecordingEvents(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> message) override {
    if (!message) return;
    std::lock_guard lock(r_->mu);
    // The descriptor's name() is the bare message name without its package, which is the form the
    // expectations list.
    r_->catalog.push_back(message->GetDescriptor()->name());
  }
  // One call may bring several events, and each adds an entry of its own, so the length of legacy
  // counts events and not calls.
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lock(r_->mu);
    for (const auto& e : events) r_->legacy.push_back(e.type);
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Gives each test its own migrated database, a directory in which ann is in staff and ben in ops,
// and a service wired to recording collaborators. Tests change the directory or the database, call
// the service, then read the recorder.
class GroupServiceTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    // Leaves service_ null. TearDown still runs after that, which is why it checks the pointer.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    // The two drives differ where the service does: docs is a shared drive in a storage pool,
    // whose id the change event carries, and stick is a USB drive with no pool.
    db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES "
              "($1, 'docs', 'shared', 'pool-a', 'active'), ($2, 'stick', 'usb', NULL, 'active')",
              {kDocs.String(), kStick.String()});

    for (const auto& [id, name] : {std::pair{kAnn, "ann"}, std::pair{kBen, "ben"}}) {
      json user = {{"username", name}};
      control().Call("PUT", std::string("/directory/users/") + id, &user);
    }
    PutGroup(kStaff, "staff", {kAnn});
    PutGroup(kOps, "ops", {kBen});

    // One recorder object plays both roles: the center is built on it and passes catalog messages
    // to Report, and it is attached as the handler of legacy events. A role change therefore shows
    // up in both lists.
    auto events = std::make_shared<RecordingEvents>(rec_);
    center_ = std::make_shared<eventcenter::EventCenter>(events);
    events_handle_ = center_->Attach(events);
    admin_.id = Id(kAnn);
    admin_.username = "ann";
    Build();
  }

  // Close waits for the service's tasks, so none is left running when the fixture members captured
  // by the collaborators go. Tests that close the service themselves make this a second Close,
  // which it has to bear.
  void TearDown() override {
    if (service_) service_->Close();
    service_.reset();
  }

  // The new service starts with an empty cache, since New reads nothing from the directory. That
  // is why the tests call RefreshGroups first.
  void Build() {
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    // Designated initializers have to follow the field order of ServiceDeps, so a further
    // collaborator goes in at its field's place.
    service_ = New(log_.Logger(),
                   {.db = temp_->StartService(),
                    .nlp = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port}),
                    .subscribe_user_changed = [this](vask::observer::subscriber::Callback cb) { user_changed_ = cb; },
                    .report_assignments =
                        [this](const vask::ctx::Context&, const vask::logger::Logger&, const Strings& ids) {
                          if (rec_->on_report) rec_->on_report();
                          std::lock_guard lock(rec_->mu);
                          rec_->reports.push_back(ids);
                        },
                    .events = center_,
                    .update_samba_config =
                        [this](vask::database::Executor*, const model::SharedDrive& d) {
                          // Throws before the name is recorded, so samba lists completed writes
                          // and not attempts.
                          if (d.name == fail_samba_for_) throw std::runtime_error("smb down");
                          std::lock_guard lock(rec_->mu);
                          rec_->samba.push_back(d.name);
                        }});
  }

  // The user list is the group's whole new membership, not an addition: staff put with {} has no
  // members left, and ops has to be put with {ben, ann} to gain ann.
  void PutGroup(const char* id, const std::string& name, const Strings& users) const {
    json g = {{"name", name}, {"users", users}};
    control().Call("PUT", std::string("/directory/groups/") + id, &g);
  }
  void DeleteGroup(const char* id) const { control().Call("DELETE", std::string("/directory/groups/") + id); }
  // Counts the listings the directory has served so far. Refreshes made earlier are included, so
  // tests compare with a count taken before the step under test.
  std::size_t GroupListings() const {
    return control().Call("GET", "/directory/requests?operation=GetAllUserGroups")["requests"].size();
  }
  // Leaves legacy and catalog alone: their entries come from tasks and may land after a clear, so
  // tests count them over the whole run, as in 1 and then 3.
  void Clear() {
    std::lock_guard lock(rec_->mu);
    rec_->samba.clear();
    rec_->reports.clear();
  }
  // Reads the table itself over all groups and drives, so it shows what was committed, whatever
  // the cache holds.
  std::size_t RoleRows() {
    return static_cast<std::size_t>(db_->MustQueryRow("SELECT count(*) AS n FROM groups_drives_roles").Get<std::int64_t>("n"));
  }

  // Members go in reverse order of declaration: the service first, the open connection before the
  // temporary database, and the log capture last. Keep that order when adding one.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle events_handle_;
  // The handler the service registered through subscribe_user_changed. Tests call it directly, in
  // place of the console core.
  vask::observer::subscriber::Callback user_changed_;
  std::string fail_samba_for_;
  model::NosUser admin_;
  std::shared_ptr<Service> service_;
};

TEST_F(GroupServiceTest, LookupsReadTheCacheAndGetGroupAsksTheDirectoryOnce) {
  service_->RefreshGroups(Background());
  EXPECT_EQ(service_->GetGroupIDsByUserID(Background(), kAnn), Strings{kStaff});
  EXPECT_EQ(service_->GetUserIDsByGroupIDs(Background(), {kStaff, kOps}), (Strings{kAnn, kBen}));
  std::string upper = kStaff;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(service_->GetUserIDsByGroupIDs(Background(), {upper}).empty()) << "ids are matched as written";
  // User ids are parsed as UUIDs, so a username fails with a parse error instead of yielding an
  // empty list.
  try {
    service_->GetGroupIDsByUserID(Background(), "ann");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("parse user id to uuid failed")) << e.what();
  }

  PutGroup(kLate, "late", {kBen});
  // late was added after the refresh, so the first GetGroup misses the cache and costs one
  // listing. The second finds the group cached and leaves the count at before + 1.
  const auto before = GroupListings();
  EXPECT_EQ(service_->GetGroup(Background(), Id(kLate)).name, "late");
  EXPECT_EQ(GroupListings(), before + 1);
  service_->GetGroup(Background(), Id(kLate));
  EXPECT_EQ(GroupListings(), before + 1) << "the group stayed cached";

  // Well formed but held by no group, so the failure comes from the lookup and not from parsing.
  const model::Uuid unknown = model::Uuid::MustParse("d46f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
  try {
    service_->GetGroup(Background(), unknown);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e)) << e.what();
  }
}

TEST_F(GroupServiceTest, SyncWritesAndReportsOnlyWhatChanged) {
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kStaff), "editor"}, {Id(kOps), "viewer"}}, {});
  // Drops the writes and reports of the role update itself, so that whatever is recorded from here
  // on comes from the sync.
  Clear();

  service_->SyncGroups(Background());
  EXPECT_TRUE(rec_->Get(&Recorder::samba).empty()) << "nothing changed in the directory";
  EXPECT_TRUE(rec_->Get(&Recorder::reports).empty());

  DeleteGroup(kOps);
  service_->SyncGroups(Background());
  // ops held a role on docs, so the share is written again. Only ben loses access; ann, in staff,
  // is untouched and must not be reported.
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});
  EXPECT_EQ(rec_->Get(&Recorder::reports), std::vector<Strings>{{kBen}});
  EXPECT_EQ(RoleRows(), 1u) << "the deleted group's role went as orphaned";
  EXPECT_EQ(service_->GetAllGroupDriveRolesMap(Background()).count(kOps), 0u);
}

TEST_F(GroupServiceTest, DriveSideUpdatePropagatesTheItemsThatSucceeded) {
  std::vector<grouptypes::DriveGroupRoleChangedEvent> seen;
  std::mutex seen_mu;
  // Takes the lock because the subscriber appends from a service task while the test polls.
  auto seen_count = [&] {
    std::lock_guard lock(seen_mu);
    return seen.size();
  };
  service_->OnDriveGroupRolesChanged().Register(vask::observer::subscriber::New([&](const std::any& v) {
    const auto& value = std::any_cast<const grouptypes::DriveGroupRoleChangedValue&>(v);
    if (!value) return;
    std::lock_guard lock(seen_mu);
    seen.push_back(*value);
  }));
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kOps), "viewer"}}, {});
  // Waits for the first update's events before starting the second. The tasks of two updates have
  // no fixed order, and the checks below need seen[1] and the later legacy entries to belong to
  // the second update.
  ASSERT_TRUE(Eventually([&] { return rec_->Get(&Recorder::legacy).size() == 1 && seen_count() == 1; }));
  Clear();
  // late has no members, so looking it up adds no user to the expected report.
  PutGroup(kLate, "late", {});
  try {
    // ops loses its role, staff gains one, a role no drive role has fails
    // (late, not cached yet, is looked up first).
    service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kStaff), "editor"}, {Id(kLate), "boss"}},
                                    {Id(kOps)});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The error reports the failed item, while its code tells the caller that the other items were
    // committed. The checks below show that those were still carried on to the share and the
    // assignments.
    EXPECT_TRUE(vask::errors::HasCode(e, grouptypes::kCodePartiallySucceeded)) << e.what();
    EXPECT_NE(std::string(e.what()).find("unknown role boss"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});
  auto reports = rec_->Get(&Recorder::reports);
  ASSERT_EQ(reports.size(), 1u);
  // ann gains access through staff and ben loses it through ops. Both arrive in one report for the
  // whole update, not one per item.
  EXPECT_EQ(reports[0], (Strings{kAnn, kBen}));

  ASSERT_TRUE(Eventually([&] { return seen_count() == 2; }));
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen[1].drive_name, "docs");
    EXPECT_EQ(seen[1].storage_pool_id, "pool-a");
    EXPECT_EQ(seen[1].original_user_ids, (Strings{kAnn, kBen})) << "members of the revoked group included";
    ASSERT_EQ(seen[1].group_roles.size(), 1u);
    // The event carries the drive's roles after the update: ops was revoked and the role for late
    // was not stored, which leaves staff alone.
    EXPECT_EQ(seen[1].group_roles[0], (grouptypes::GroupRoleItem{{Id(kStaff), "staff"}, "editor"}));
  }
  // One event from the first update plus two from the second, staff added and ops removed. The
  // failed item for late produces none.
  ASSERT_TRUE(Eventually([&] { return rec_->Get(&Recorder::legacy).size() == 3; }));
  auto legacy = rec_->Get(&Recorder::legacy);
  // The first entry is fixed by the wait above, so it stays put. The two events of the second
  // update may land in either order, hence the sort of the rest.
  std::sort(legacy.begin() + 1, legacy.end());
  EXPECT_EQ(legacy, (Strings{"sharedDriveUserGroupPermissionAdded", "sharedDriveUserGroupPermissionAdded",
                             "sharedDriveUserGroupPermissionDeleted"}));
  ASSERT_TRUE(Eventually([&] { return rec_->Get(&Recorder::catalog).size() == 3; }));
  auto catalog = rec_->Get(&Recorder::catalog);
  // Sorted as a whole, because the earlier wait did not cover the catalog list and even its first
  // entry has no fixed place.
  std::sort(catalog.begin(), catalog.end());
  EXPECT_EQ(catalog, (Strings{"SharedDriveAddedToUserGroupV1", "SharedDriveAddedToUserGroupV1",
                              "SharedDriveRemovedFromUserGroupV1"}));
  service_->Close();  // no task reaches `seen` once it is gone
}

TEST_F(GroupServiceTest, GroupSideUpdateSkipsUsbSharesAndStopsAtAnSmbFailure) {
  service_->RefreshGroups(Background());
  const auto& staff = service_->GetGroup(Background(), Id(kStaff));
  service_->UpdateGroupDriveRoles(Background(), admin_, staff, {{kStick, "viewer"}}, {});
  EXPECT_TRUE(rec_->Get(&Recorder::samba).empty()) << "a USB drive has no share";
  // The missing share does not cut the propagation short: ann's assignments are reported for the
  // USB drive too.
  EXPECT_EQ(rec_->Get(&Recorder::reports), std::vector<Strings>{{kAnn}});

  Clear();
  fail_samba_for_ = "docs";
  try {
    service_->UpdateGroupDriveRoles(Background(), admin_, staff, {{kDocs, "editor"}, {kGone, "viewer"}}, {});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // Compared as a prefix. Each layer puts its own words in front of the inner error, so the text
    // leads from the role update down to the writer's "smb down".
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "update group drive roles failed: trigger post function on updated failed: update samba config for group "
        "drive roles failed: update samba config for drive " +
        kDocs.String() + " failed: smb down"))
        << e.what();
  }
  // Shares are written before assignments are reported, so a failed write means that no report
  // goes out.
  EXPECT_TRUE(rec_->Get(&Recorder::reports).empty());
  // Two rows: stick from the first update and docs from this one. The SMB failure comes after the
  // commit and does not undo it, and kGone adds no row.
  EXPECT_EQ(RoleRows(), 2u) << "the committed role stays";
}

TEST_F(GroupServiceTest, AnUndecodableUserChangeOnlyRefreshes) {
  // The service must have subscribed while it was being built; calling an empty std::function
  // below would throw.
  ASSERT_TRUE(user_changed_);
  service_->RefreshGroups(Background());
  PutGroup(kLate, "late", {kAnn});
  // Three ways to be undecodable: JSON that is no object, an object whose user id is empty, and a
  // value that is not JSON at all. None of them may throw out of the handler.
  for (const std::any& body : {std::any(json("not an object")), std::any(json{{"user", {{"id", ""}}}}), std::any(42)}) {
    user_changed_(body);
  }
  // staff, ops and late. late was put into the directory after the first refresh, so the third
  // group can only come from a refresh set off by the handler.
  EXPECT_EQ(service_->GetAllGroups(Background()).size(), 3u) << "the cache was refreshed";
  EXPECT_TRUE(rec_->Get(&Recorder::reports).empty());

  user_changed_(json{{"action", "update"}, {"user", {{"id", kAnn}}}});
  EXPECT_EQ(rec_->Get(&Recorder::reports), std::vector<Strings>{{kAnn}}) << "a decodable change reports the user";
}

TEST_F(GroupServiceTest, CloseEndsABoundedOperation) {
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kOps), "viewer"}}, {});
  // Atomic because the sync thread writes them while the test thread reads them.
  std::atomic<bool> ended{false};
  std::atomic<bool> entered{false};
  // The report holds the sync until its context ends.
  int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
  // The role row stays in the database when the first service goes. The second service has to find
  // it there, or its sync would have nothing to report and the hook would not be entered.
  service_->Close();
  service_ = New(log_.Logger(), {.db = temp_->StartService(),
                                 .nlp = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port}),
                                 .report_assignments = [&](const vask::ctx::Context& ctx, const vask::logger::Logger&,
                                                           const Strings&) {
                                   entered = true;
                                   // At most 1000 waits of 10 ms, about 10 seconds, so a context
                                   // that does not end fails the test instead of hanging it.
                                   for (int i = 0; i < 1000 && !ctx.Done(); ++i) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   }
                                   // Tells the two ways out of the loop apart: true if the context
                                   // ended, false if the waits ran out.
                                   ended = ctx.Done();
                                 }});
  // A fresh cache: the first sync sees every role as new.
  std::thread sync([&] {
    // The sync may throw once its context is cancelled, and an exception leaving a thread's
    // function would end the whole program.
    try {
      service_->SyncGroups(Background());
    } catch (const std::exception&) {
    }
  });
  // Close has to come while the sync is inside the report. Any earlier, and the sync could end
  // before reaching it, which would prove nothing.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  service_->Close();
  // Joined before ended is checked, so the hook has stored its result by then.
  sync.join();
  EXPECT_TRUE(ended) << "the sync's context ended with the service";
}

TEST_F(GroupServiceTest, DirectoryGroupEventsKeepCacheRolesAndSharesInStep) {
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kStaff), "editor"}, {Id(kOps), "viewer"}}, {});
  Clear();

  // Added: a cached group asks the directory nothing; an unknown one stays out.
  const auto listings = GroupListings();
  service_->OnGroupAdded(Id(kStaff));
  EXPECT_EQ(GroupListings(), listings);
  service_->OnGroupAdded(Id(kLate));
  // late is not in the directory, so the event alone does not create a group: staff and ops
  // remain.
  EXPECT_EQ(service_->GetAllGroups(Background()).size(), 2u);

  // Updated: ops gains ann; its drive's share is rewritten, ann reported.
  PutGroup(kOps, "ops", {kBen, kAnn});
  service_->OnGroupUpdated(Id(kOps));
  EXPECT_EQ(service_->GetUserIDsByGroupIDs(Background(), {kOps}), (Strings{kAnn, kBen}));
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});
  // ops goes from {ben} to {ben, ann}. Only the difference is reported, so ben, who was already a
  // member, is left out.
  EXPECT_EQ(rec_->Get(&Recorder::reports), std::vector<Strings>{{kAnn}});

  // Deleted: its roles go, its drive's share is rewritten, its members reported.
  Clear();
  // The directory still lists ops here, so the handler acts on the id in the event and does not
  // wait for the listing to confirm it.
  service_->OnGroupDeleted(Id(kOps));
  EXPECT_EQ(RoleRows(), 1u);
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});
  EXPECT_EQ(rec_->Get(&Recorder::reports), (std::vector<Strings>{{kAnn, kBen}}));
  EXPECT_EQ(service_->GetAllGroups(Background()).size(), 1u);
}

TEST_F(GroupServiceTest, UserMovedBetweenGroupsRewritesTheDrivesOfBoth) {
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kStaff), "editor"}}, {});
  service_->UpdateDriveGroupRoles(Background(), admin_, kStick, {{Id(kOps), "viewer"}}, {});
  Clear();
  // The move changes both groups in the directory, but a single user event announces it. The
  // handler has to work out from the two memberships that docs (staff) and stick (ops) are
  // concerned.
  PutGroup(kStaff, "staff", {});
  PutGroup(kOps, "ops", {kBen, kAnn});
  user_changed_(json{{"action", "update"}, {"user", {{"id", kAnn}}}});
  auto samba = rec_->Get(&Recorder::samba);
  // The order in which the drives are written is not part of what is tested.
  std::sort(samba.begin(), samba.end());
  // stick is handed to the writer here although it is a USB drive, while the group-side role
  // update leaves such drives out.
  EXPECT_EQ(samba, (Strings{"docs", "stick"}));
  // ann is affected through two groups and two drives, yet is reported once.
  EXPECT_EQ(rec_->Get(&Recorder::reports), std::vector<Strings>{{kAnn}});
}

TEST_F(GroupServiceTest, DeletedSharedDriveLosesItsGroupRoles) {
  service_->RefreshGroups(Background());
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kStaff), "editor"}}, {});
  service_->UpdateDriveGroupRoles(Background(), admin_, kStick, {{Id(kStaff), "viewer"}}, {});
  shareddriveevent::ChangeSubject changes;
  service_->OnSharedDriveChanged(changes);
  model::SharedDrive docs;
  docs.basic.id = kDocs;
  docs.name = "docs";
  // The rows are counted right after Publish, so the handler is expected to have finished when
  // Publish returns.
  changes.Publish(shareddriveevent::Event{.action = shareddriveevent::Action::kUpdate, .shared_drive = docs});
  EXPECT_EQ(RoleRows(), 2u) << "an update leaves the roles";
  changes.Publish(shareddriveevent::Event{.action = shareddriveevent::Action::kDelete, .shared_drive = docs});
  // Of staff's two roles the one on docs goes. The one on stick stays, so the removal goes by
  // drive and not by group.
  EXPECT_EQ(RoleRows(), 1u);
}

// A group the console made (a row of table groups) serves as the
// directory's do: it is listed, holds drive roles that survive the sync,
// reaches its members, and its removal takes its roles. An id no group has
// fails a drive's update before anything changes.
TEST_F(GroupServiceTest, ConsoleGroupsHoldDriveRolesAndUnknownGroupsChangeNothing) {
  constexpr const char* kCrew = "e56f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  // SetUp puts ben into the directory only, so the console's own tables need a row for him before
  // he can be a member there.
  db_->Exec("INSERT INTO users (id, username) VALUES ($1, 'ben')", {kBen});
  db_->Exec("INSERT INTO groups (id, name, type) VALUES ($1, 'crew', 'custom')", {kCrew});
  db_->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {kCrew, kBen});
  // Also makes ben a member of the managers group, so that the lists below would show it if it
  // were treated like any other group.
  db_->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kBen});

  // Not cached yet: looked up in the table, without the directory.
  const auto listings = GroupListings();
  service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, {{Id(kCrew), "viewer"}}, {});
  EXPECT_EQ(GroupListings(), listings);
  EXPECT_EQ(service_->GetGroup(Background(), Id(kCrew)).name, "crew");
  EXPECT_EQ(service_->GetUserIDsByGroupIDs(Background(), {kCrew}), Strings{kBen});
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});

  // The sync keeps the role of a group the directory does not list.
  service_->SyncGroups(Background());
  EXPECT_EQ(RoleRows(), 1u);
  Strings names;
  for (const auto& g : service_->GetAllGroups(Background())) names.push_back(g.name);
  EXPECT_EQ(names, (Strings{"staff", "ops", "crew"})) << "the managers group is no role holder";
  // The two sources are merged: ops comes from the directory, crew from the table.
  EXPECT_EQ(service_->GetGroupIDsByUserID(Background(), kBen), (Strings{kOps, kCrew}));
  EXPECT_EQ(service_->GetAllGroupDriveRolesMap(Background()).at(kCrew).at(0).role, "viewer");

  // An unknown id among known ones: not found, and nothing changes.
  Clear();
  const model::Uuid stranger = model::Uuid::MustParse("d46f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
  // One case mixes a known and an unknown id among the updates, the other among the revocations.
  // Applied item by item, the first would leave 2 role rows and the second 0, so the single row
  // checked below proves that all ids are checked before the first change.
  for (const auto& [updates, revokes] :
       std::vector<std::pair<std::vector<grouptypes::UpdateGroupRole>, std::vector<model::Uuid>>>{
           {{{Id(kStaff), "editor"}, {stranger, "viewer"}}, {}}, {{}, {Id(kCrew), stranger}}}) {
    try {
      service_->UpdateDriveGroupRoles(Background(), admin_, kDocs, updates, revokes);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(grouptypes::IsGroupNotFound(e)) << e.what();
    }
  }
  EXPECT_EQ(RoleRows(), 1u);
  EXPECT_TRUE(rec_->Get(&Recorder::samba).empty());

  // The group removed from the table: its roles go, its drive's share is
  // written again, its former member's assignments are reported.
  db_->Exec("DELETE FROM groups WHERE id = $1", {kCrew});
  service_->OnGroupDeleted(Id(kCrew));
  EXPECT_EQ(RoleRows(), 0u);
  EXPECT_EQ(rec_->Get(&Recorder::samba), Strings{"docs"});
  EXPECT_EQ(rec_->Get(&Recorder::reports).back(), Strings{kBen});
  // The group was cached by the earlier calls, so not found here means the event also cleared it
  // from the cache.
  try {
    service_->GetGroup(Background(), Id(kCrew));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e)) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::group
