// The identity product's publisher: what reaches the message box, and when.
// Shared-drive changes and the user look-ups run on a real PostgreSQL.
#include "internal/nid/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/model/store.h"
#include "internal/shadowuser/manager.h"
#include "internal/shareddriveevent/event.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/workers/test_gate.h"

namespace sundrel::nid {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The role id `Drive` writes into each member row. The expectations look only at which users are
// announced, never at their role.
constexpr const char* kEditor = "9ffe20a8-70d1-4717-830a-5935c5737f3a";

// What the message box received, in order; refuses while `refuse` is set.
class Box {
 public:
  // The returned function keeps a pointer to this box, so the box has to outlive the manager it is
  // given to and that manager's tasks.
  PublishFn Fn() {
    return [this](const orvane::messagebox::MessageBoxEvent& e) {
      std::lock_guard lock(mu_);
      // Throwing before the push keeps a refused event out of `sent_`, so counts show accepted
      // events only. The tests flip `refuse` only while events are published on their own thread.
      if (refuse) throw vask::errors::Unavailable("box down");
      sent_.push_back(e.Payload());
      cv_.notify_all();
    };
  }
  // Returns a copy made under the lock, so a test can go through the events while a manager task
  // may still be adding one.
  std::vector<json> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Filters a copy taken by `Sent`, so arrival order is kept and the lock is already released
  // while the names are compared.
  std::vector<json> Named(std::string_view name) const {
    std::vector<json> out;
    for (const auto& e : Sent()) {
      if (e["name"] == name) out.push_back(e);
    }
    return out;
  }
  // Waits until the box holds at least `n` events in total, counted from its creation and not from
  // this call; false on timeout. Needed wherever the event comes from a task of the manager
  // instead of the test's own call.
  bool WaitFor(std::size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return sent_.size() >= n; });
  }
  bool refuse = false;

 private:
  // Mutable so that the const `Sent` can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
};

// The console's facts, changed by the tests.
struct Console {
  // The system id 42 comes back through `asked_sys_id`, which shows that the interfaces are looked
  // up by the hardware record's id.
  std::optional<orvane::hardware::Hardware> hardware = orvane::hardware::Hardware{.sys_id = 42, .short_name = "KVP"};
  std::vector<Interface> interfaces;
  // With these numbers the used capacity is 10 + 20 + 5 = 35 and the total is 35 + 65 = 100.
  zdc::quotagroup::PoolGroupUsage usage{.personal_drive_usage = 10, .shared_drive_usage = 20, .other_usage = 5, .free = 65};
  // One of two ways a usage read can fail: this one throws from the source, while a set
  // `usage.error` returns normally and reports the failure in the value.
  bool usage_throws = false;
  ConsoleStatus status{.mac = "aa:bb:cc:dd:ee:ff", .name = "Office"};
  int asked_sys_id = 0;

  // The functions capture this object and read its fields when called, so a test can change a fact
  // after the manager is built and the next record shows it. The console must outlive every
  // manager using these sources.
  Sources Of() {
    return {.usage =
                [this] {
                  if (usage_throws) throw vask::errors::Unavailable("zdc down");
                  return usage;
                },
            .hardware = [this] { return hardware; },
            .interfaces =
                [this](int sys_id) {
                  asked_sys_id = sys_id;
                  return interfaces;
                },
            .console_status = [this] { return status; }};
  }
};

// Fixture for what needs no database: `deps.db` stays null in the managers made here, so these
// tests keep away from calls that read users, managers or drive members.
class PublisherTest : public ::testing::Test {
 protected:
  // Sources, publish function and both start-up waits are overwritten whatever the caller passes.
  // A caller's own `any_pool_provisioned` is kept; otherwise the answer follows `provisioned_`,
  // which a test can flip while the start-up task is reading it, hence the atomic.
  std::shared_ptr<Manager> Make(Deps deps = {}) {
    deps.sources = console_.Of();
    deps.publish = box_.Fn();
    if (!deps.any_pool_provisioned) deps.any_pool_provisioned = [this] { return provisioned_.load(); };
    // Replaces the defaults of five seconds and one second, so the start-up routine gets through
    // several rounds within a test.
    deps.start_delay = 10ms;
    deps.start_retry = 10ms;
    return Manager::New(log_.Logger(), std::move(deps));
  }
  vask::logger::testing::LogCapture log_;
  Console console_;
  Box box_;
  std::atomic<bool> provisioned_{false};
};

// Calls the free functions directly, without a manager, so a failure here points at the record
// itself and not at its publication.
TEST_F(PublisherTest, ConsoleRecordFromItsFacts) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    bool usage_throws;
    bool usage_error;
    json want_ip, want_urls;
    std::int64_t used, total;
  };
  // Unconnected interfaces are left out and the rest keep their order: of three ports with the
  // middle one down, the first and third remain. With none connected, `ip` is an empty array but
  // the login URLs are null. Both kinds of failed usage read give 0 and 0, although the console
  // still holds usage numbers in the last case.
  const std::vector<Case> cases = {
      {"no interface connected", {{"10.0.0.2", false}}, false, false, json::array(), nullptr, 35, 100},
      {"connected ones in order",
       {{"10.0.0.2", true}, {"10.0.0.3", false}, {"192.168.1.9", true}},
       false,
       false,
       {"10.0.0.2", "192.168.1.9"},
       {"https://10.0.0.2/sundrel", "https://192.168.1.9/sundrel"},
       35,
       100},
      {"usage read throws", {}, true, false, json::array(), nullptr, 0, 0},
      {"usage read reports a failure", {}, false, true, json::array(), nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_.interfaces = c.interfaces;
    console_.usage_throws = c.usage_throws;
    // The cases share one console, so an error left by an earlier case would turn the next one's
    // capacities into 0.
    console_.usage.error.reset();
    if (c.usage_error) console_.usage.error = vask::errors::Unavailable("global group");
    const auto j = KelvoInfoJSON(GenerateKelvoInfo(console_.Of()));
    EXPECT_EQ(console_.asked_sys_id, 42);
    // Comparing the whole object also proves that `critical_events` is absent, not merely empty.
    EXPECT_EQ(j, json({{"mac", "aa:bb:cc:dd:ee:ff"},
                       {"ip", c.want_ip},
                       {"name", "Office"},
                       {"model", "KVP"},
                       {"metadata", {{"drive_login_url", c.want_urls}, {"used_capacity", c.used}, {"total_capacity", c.total}}}}));
  }
}

TEST_F(PublisherTest, UpdateKelvoInfoPublishesTheRecordAndNothingWithoutHardware) {
  auto nid = Make();
  nid->PeriodicUpdateKelvoInfo();
  ASSERT_EQ(box_.Sent().size(), 1u);
  const auto e = box_.Sent()[0];
  EXPECT_EQ(e["type"], "event");
  EXPECT_EQ(e["namespace"], "common:controller");
  EXPECT_EQ(e["name"], "nid_kelvo_updated");
  EXPECT_EQ(e["payload"]["data"]["model"], "KVP");
  EXPECT_FALSE(e["payload"]["data"]["metadata"].contains("critical_events"));
  EXPECT_TRUE(log_.Contains("periodic update. publish NID event: nid_kelvo_updated"));

  // The manager's sources read the console at call time, so it now finds no hardware record. The
  // handler logs the failure and sends nothing, which leaves the count at 1.
  console_.hardware.reset();
  nid->OnConsoleStatusChangedHandler();
  EXPECT_EQ(box_.Sent().size(), 1u);
  EXPECT_TRUE(log_.Contains("generate kelvo info err: missing hardware info"));
}

// The box keeps arrival order, so the indexes check the sequence of the two events as well as
// their presence.
TEST_F(PublisherTest, NetworkChangeSendsTheRecordThenTheGlobalCredential) {
  auto nid = Make();
  nid->OnNetworkChangedHandler();
  const auto sent = box_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["name"], "nid_kelvo_updated");
  EXPECT_EQ(sent[1]["name"], "drive_identity_global_credential_updated");
  // The global announcement carries no data; it only tells the receiver that something may have
  // changed.
  EXPECT_TRUE(sent[1]["payload"]["data"].is_null());
}

// Each kind of publication has its own failure text, so the log tells which one was dropped.
TEST_F(PublisherTest, RefusedPublicationsAreLoggedNotThrown) {
  auto nid = Make();
  box_.refuse = true;
  EXPECT_NO_THROW(nid->UpdateKelvoInfo("x"));
  EXPECT_NO_THROW(nid->UpdateGlobalCredential("x"));
  EXPECT_NO_THROW(nid->UpdateUserCredentials("x", {model::Uuid::NewRandom()}));
  EXPECT_TRUE(log_.Contains("send kelvo info update to nid err: box down"));
  EXPECT_TRUE(log_.Contains("publish global credential updated event to nid err: box down"));
  EXPECT_TRUE(log_.Contains("publish user credential updated event to nid err: box down"));
}

TEST_F(PublisherTest, CriticalEventCarriesTheLogRecord) {
  auto nid = Make();
  model::SysLog record;
  // The event type travels inside the marshalled `event` text. The manager has to decode it to
  // fill `event_type`, and the last part of this test makes that decoding fail.
  record.event = model::MarshalSysEvent({.type = "storageFailed"});
  record.message = "Storage pool 1 failed.";
  // Reappears in the payload as a plain number of whole seconds, 1700000000.
  record.created_at = model::Time(std::chrono::seconds(1700000000));
  nid->PublishCriticalEvent(record);
  ASSERT_EQ(box_.Sent().size(), 1u);
  EXPECT_EQ(box_.Sent()[0]["payload"]["data"]["metadata"]["critical_events"],
            json::parse(R"([{"timestamp":1700000000,"event_type":"storageFailed","event_copy":"Storage pool 1 failed."}])"));
  EXPECT_TRUE(log_.Contains("critical event storageFailed occurred. publish NID event: nid_kelvo_updated"));

  box_.refuse = true;
  nid->PublishCriticalEvent(record);
  EXPECT_TRUE(log_.Contains("publish critical events to nid err: box down"));
  // The box must accept again before the next step; otherwise an unchanged count could come from
  // the refusal and not from the undecodable event.
  box_.refuse = false;

  record.event = "not json";
  nid->PublishCriticalEvent(record);
  EXPECT_EQ(box_.Sent().size(), 1u);
  EXPECT_TRUE(log_.Contains("get sys event err: "));
  EXPECT_TRUE(IsCriticalEventType("consoleStorageUsageApproachingLimit"));
  EXPECT_FALSE(IsCriticalEventType("storageHealthy"));
}

TEST_F(PublisherTest, ShadowAccountChangesUntilStop) {
  // Declared before the manager, which gets only a raw pointer to it, so the subject is destroyed
  // after the manager.
  vask::observer::subject::Subject shadow;
  auto nid = Make({.shadow_users = &shadow});
  const auto a = model::Uuid::NewRandom(), b = model::Uuid::NewRandom();

  // The checks follow each update without waiting: the shadow-account handler is expected to have
  // finished when `Update` returns, unlike the shared-drive handler, which uses tasks.
  shadow.Update(shadowuser::UpdateUserEvent{.type = "create", .user_ids = {a}, .change = 1});
  EXPECT_TRUE(box_.Sent().empty()) << "a created account announces nothing";
  shadow.Update(shadowuser::UpdateUserEvent{.type = "delete", .user_ids = {a, b}, .change = 2});
  shadow.Update(shadowuser::UpdateUserEvent{.type = "update", .user_ids = {b}, .change = 3});
  const auto sent = box_.Named(kEventUserCredentialUpdated);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["payload"]["data"],
            json({{"all_users", false}, {"group_ids", nullptr}, {"user_ids", {a.String(), b.String()}}}));
  EXPECT_EQ(sent[1]["payload"]["data"]["user_ids"], json({b.String()}));
  EXPECT_TRUE(log_.Contains(fmt::format("shadow user credentials of users [{} {}] deleted", a.String(), b.String())));

  // The payload is type-erased, so a value of another type can reach the handler. It is logged and
  // ignored.
  shadow.Update(std::string("something else"));
  EXPECT_TRUE(log_.Contains("payload type is not shadow user update user event"));

  nid->Stop();
  // A "delete" would be announced while subscribed, so the count staying at 2 shows that the
  // subscription has ended.
  shadow.Update(shadowuser::UpdateUserEvent{.type = "delete", .user_ids = {a}, .change = 4});
  EXPECT_EQ(box_.Sent().size(), 2u);
}

TEST_F(PublisherTest, StorageReadinessPublishesEachTransitionOnceAfterStart) {
  auto nid = Make();
  // A pool is available here, but the readiness state is still 0, not yet known, so the change is
  // not announced.
  provisioned_ = true;
  nid->UpdateGlobalCredentialsOnStorageChange();
  EXPECT_TRUE(box_.Sent().empty()) << "nothing before the start-up routine has seen the drive application";

  // Back to no pool before the routine starts, so that it settles on state 1 and the later switch
  // to a provisioned pool counts as a change.
  provisioned_ = false;
  std::atomic<int> asked{0};
  auto stop = nid->UpdateGlobalCredentialsOnStart([&](const vask::ctx::Context&) {
    // The first two reads throw and the third returns the list with "drive", so the routine must
    // survive failed reads and asks exactly three times.
    if (++asked < 3) throw vask::errors::Unavailable("cloud down");
    return std::vector<std::string>{"network", "drive"};
  });
  ASSERT_TRUE(box_.WaitFor(1));
  // Returns only after the routine has ended, so the count and the state read below can no longer
  // change, and `asked`, captured by reference, is no longer in use.
  stop();
  EXPECT_EQ(asked.load(), 3);
  EXPECT_TRUE(log_.Contains("trigger NID global credential update on drive start: failed to get console applications: cloud down"));
  EXPECT_TRUE(log_.Contains("drive ready. publish NID event: drive_identity_global_credential_updated"));
  EXPECT_EQ(nid->StorageReady(), 1);

  // The first call moves the state from 1 to 2 and sends the second event; the repeat finds 2
  // already set and sends nothing. The way back from 2 to 1 works alike and brings the total to 3.
  provisioned_ = true;
  nid->UpdateGlobalCredentialsOnStorageChange();
  nid->UpdateGlobalCredentialsOnStorageChange();
  EXPECT_EQ(box_.Sent().size(), 2u) << "a second ready pool publishes nothing";
  EXPECT_TRUE(log_.Contains("storage ready. publish NID event"));
  provisioned_ = false;
  nid->UpdateGlobalCredentialsOnStorageChange();
  nid->UpdateGlobalCredentialsOnStorageChange();
  EXPECT_EQ(box_.Sent().size(), 3u);
  EXPECT_TRUE(log_.Contains("all storage not ready. publish NID event"));
  EXPECT_EQ(nid->StorageReady(), 1);
}

TEST_F(PublisherTest, StartRoutineStopsWhileWaiting) {
  auto nid = Make();
  std::atomic<int> asked{0};
  auto stop = nid->UpdateGlobalCredentialsOnStart([&](const vask::ctx::Context&) {
    ++asked;
    return std::vector<std::string>{"network"};
  });
  // With waits of 10 ms, this leaves time for several reads, none of which lists the drive
  // application.
  std::this_thread::sleep_for(100ms);
  stop();
  const int seen = asked.load();
  EXPECT_GT(seen, 1) << "it keeps asking while the drive application is missing";
  // Several retry periods long, so a routine still running after its stop would show up as a
  // higher count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked.load(), seen);
  EXPECT_TRUE(box_.Sent().empty());
  // The state stays unknown because the drive application was never seen, so storage changes would
  // still be held back.
  EXPECT_EQ(nid->StorageReady(), 0);
}

TEST_F(PublisherTest, ServiceUpdatesOfSMBAndTimeMachineOnly) {
  auto nid = Make();
  auto hook = nid->PostServiceUpdate();
  hook("smb");
  hook("nfs");
  hook("time-machine");
  EXPECT_EQ(box_.Named(kEventGlobalCredentialUpdated).size(), 2u);
  EXPECT_TRUE(log_.Contains("time-machine service updated. publish NID event"));
}

// Fixture for the paths that read users, managers and drive members. It builds its manager itself,
// with a real database handle and without a shadow-account subject.
class SharedDriveChangeTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base set-up may have skipped or failed, in which case there may be no database to
    // migrate or fill.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    nid_ = Manager::New(log_.Logger(), {.sources = console_.Of(),
                                        .publish = box_.Fn(),
                                        .db = handle(),
                                        .any_pool_provisioned = [] { return false; },
                                        .rename_delay = 50ms});
    // This user joins the managers group, so its id is expected in every shared-drive
    // announcement, even when it is not a member of the drive.
    manager_ = User("manager");
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
              {model::ManagerGroupID.String(), manager_.basic.id.String()});
  }
  // The stored user name matters for the personal-drive hook, which is given a name and has to
  // find the id.
  model::User User(const std::string& name) {
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(db(), u);
    return u;
  }
  // Writes the drive and its members to the tables but returns the drive with an empty member
  // list. A test that wants the event itself to carry members fills `members` afterwards;
  // otherwise the manager has to read them from the table.
  model::SharedDrive Drive(const std::string& name, const std::vector<model::User>& members) {
    model::SharedDrive d;
    d.basic.id = model::Uuid::NewRandom();
    d.name = name;
    db().Exec("INSERT INTO shared_drives (id, name, status) VALUES ($1, $2, 'active')", {d.basic.id.String(), name});
    for (const auto& u : members) {
      db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
                {d.basic.id.String(), u.basic.id.String(), kEditor});
    }
    return d;
  }
  static std::vector<model::Member> Members(const std::vector<model::User>& users) {
    std::vector<model::Member> out;
    for (const auto& u : users) out.push_back({.user = u, .role = "editor"});
    return out;
  }
  // The user ids of the latest user-credential event only, as a set, so their order does not
  // matter. Empty when no such event has arrived.
  std::set<std::string> LastUsers() {
    const auto sent = box_.Named(kEventUserCredentialUpdated);
    if (sent.empty()) return {};
    std::set<std::string> out;
    for (const auto& id : sent.back()["payload"]["data"]["user_ids"]) out.insert(id.get<std::string>());
    return out;
  }

  vask::logger::testing::LogCapture log_;
  Console console_;
  Box box_;
  // Declared after the log, console and box so that it is destroyed before them: its destructor
  // waits for tasks that may still use all three.
  std::shared_ptr<Manager> nid_;
  model::User manager_;
};

TEST_F(SharedDriveChangeTest, MemberChangeAnnouncesOldNewAndManagers) {
  const auto a = User("a"), b = User("b"), c = User("c");
  auto drive = Drive("Team", {b, c});
  drive.members = Members({b, c});
  shareddriveevent::UpdateExtras extras;
  // The old members are a and b, the new ones b and c. The single event must name a, who lost
  // access, along with b, c and the manager.
  extras.update_members = shareddriveevent::UpdateMembers{.original_members = Members({a, b})};
  nid_->HandleSharedDriveChange(shareddriveevent::NewUpdateEvent(drive, extras));
  ASSERT_EQ(box_.Named(kEventUserCredentialUpdated).size(), 1u);
  EXPECT_EQ(LastUsers(), (std::set<std::string>{a.basic.id.String(), b.basic.id.String(), c.basic.id.String(),
                                                manager_.basic.id.String()}));
  EXPECT_TRUE(log_.Contains(fmt::format("shared drive {} updated. publish NID event", drive.basic.id.String())));
}

TEST_F(SharedDriveChangeTest, ReasonWordsAndMembersReadFromTheTable) {
  const auto a = User("a");
  auto drive = Drive("Docs", {a});  // members not filled: read from the table
  struct Case {
    const char* name;
    shareddriveevent::Action action;
    std::optional<std::string> status_change;  // the drive's status after an update with a status change
    const char* word;
  };
  const std::vector<Case> cases = {
      {"create", shareddriveevent::Action::kCreate, std::nullopt, "created"},
      {"delete", shareddriveevent::Action::kDelete, std::nullopt, "deleted"},
      {"update without status change", shareddriveevent::Action::kUpdate, std::nullopt, "updated"},
      {"deactivated", shareddriveevent::Action::kUpdate, "deactivated", "deactivated"},
      {"reactivated", shareddriveevent::Action::kUpdate, "active", "reactivated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handled directly on the test's thread, so the log and the box can be checked at once. No
    // case carries a name change, so none waits the rename delay.
    shareddriveevent::Event e{.action = c.action, .shared_drive = drive};
    if (c.action == shareddriveevent::Action::kUpdate) {
      shareddriveevent::UpdateExtras extras;
      if (c.status_change) {
        // The original status is the same meaningless text in both cases, so the word in the log
        // can only follow from the new status: "active" gives "reactivated".
        extras.update_status = shareddriveevent::UpdateStatus{.original_status = "x"};
        e.shared_drive.status = *c.status_change;
      }
      e.extras = extras;
    }
    // Without this, a line logged by an earlier case could satisfy a later check.
    log_.Clear();
    nid_->HandleSharedDriveChange(e);
    EXPECT_TRUE(log_.Contains(fmt::format("shared drive {} {}. publish NID event", drive.basic.id.String(), c.word)));
    EXPECT_EQ(LastUsers(), (std::set<std::string>{a.basic.id.String(), manager_.basic.id.String()}));
  }
}

TEST_F(SharedDriveChangeTest, NotificationsRunOnTasksAndRenamesWait) {
  shareddriveevent::ChangeSubject changes;
  nid_->OnSharedDriveChanged(changes);
  const auto a = User("a");
  auto drive = Drive("Old", {a});
  drive.name = "New";
  shareddriveevent::UpdateExtras extras;
  extras.update_name = shareddriveevent::UpdateName{.original_name = "Old"};
  // Taken before publishing, so the measured time covers the whole rename wait of 50 ms.
  const auto start = std::chrono::steady_clock::now();
  changes.Publish(shareddriveevent::NewUpdateEvent(drive, extras));
  EXPECT_TRUE(box_.Sent().empty()) << "the publisher's thread does not wait";
  ASSERT_TRUE(box_.WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(LastUsers(), (std::set<std::string>{a.basic.id.String(), manager_.basic.id.String()}));

  // A failed read is logged by the task.
  db().Exec("ALTER TABLE groups_users RENAME TO groups_users_gone");
  // A creation does not wait the rename delay, so the `Stop` that follows has no wait to cut short
  // here; it waits for the task, and the failure is in the log when it returns.
  changes.Publish(shareddriveevent::Event{.action = shareddriveevent::Action::kCreate, .shared_drive = drive});
  nid_->Stop();
  EXPECT_TRUE(log_.Contains("on shared drive changed: get admin ids: "));
  db().Exec("ALTER TABLE groups_users_gone RENAME TO groups_users");
  // Still only the rename's event: the failed manager read stopped the second notification before
  // anything was published.
  EXPECT_EQ(box_.Sent().size(), 1u);
}

TEST_F(SharedDriveChangeTest, StopCutsARenameWaitShort) {
  // Replaces the fixture's manager by one with a rename delay no test could sit out, so a quick
  // return from `Stop` can only mean that the wait was interrupted.
  nid_ = Manager::New(log_.Logger(), {.sources = console_.Of(),
                                      .publish = box_.Fn(),
                                      .db = handle(),
                                      .any_pool_provisioned = [] { return false; },
                                      .rename_delay = 1h});
  shareddriveevent::ChangeSubject changes;
  nid_->OnSharedDriveChanged(changes);
  auto drive = Drive("Old", {});
  shareddriveevent::UpdateExtras extras;
  extras.update_name = shareddriveevent::UpdateName{.original_name = "Old"};
  changes.Publish(shareddriveevent::NewUpdateEvent(drive, extras));
  // Gives the task time to reach its wait, so that `Stop` interrupts a wait already begun.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  nid_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An interrupted rename is dropped, not announced early.
  EXPECT_TRUE(box_.Sent().empty());
}

// A notification under way keeps what it uses: the manager's last owner
// letting go waits for the task instead of leaving it running.
TEST_F(SharedDriveChangeTest, ReleasingTheManagerWaitsForANotificationUnderWay) {
  // The publish function captures these locals by reference while the manager lives in the
  // fixture, so the manager must be released before this test body ends.
  std::atomic<bool> entered{false}, finished{false};
  vask::workers::testing::Gate gate;
  nid_ = Manager::New(log_.Logger(), {.sources = console_.Of(),
                                      .publish =
                                          [&](const orvane::messagebox::MessageBoxEvent&) {
                                            entered = true;
                                            gate.Wait();
                                            finished = true;
                                          },
                                      .db = handle(),
                                      .any_pool_provisioned = [] { return false; }});
  shareddriveevent::ChangeSubject changes;
  nid_->OnSharedDriveChanged(changes);
  changes.Publish(shareddriveevent::Event{.action = shareddriveevent::Action::kCreate, .shared_drive = Drive("Docs", {})});
  // The task must be inside the publish function before the manager is released; only then is
  // there a notification under way to wait for.
  ASSERT_TRUE(vask::workers::testing::Eventually([&] { return entered.load(); }));
  // The release below blocks this thread until the task ends, so another thread has to open the
  // gate. The 50 ms pause gives a release that did not wait time to return while `finished` is
  // still false.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  nid_.reset();
  EXPECT_TRUE(finished.load()) << "the manager went while its task ran";
  opener.join();
}

TEST_F(SharedDriveChangeTest, UserServiceHooks) {
  const auto a = User("alice");
  nid_->PostPersonalDriveUpdate()("alice", "", model::Policy{});
  // Only the drive's owner is announced; the managers are added for shared drives, not for
  // personal ones.
  EXPECT_EQ(LastUsers(), (std::set<std::string>{a.basic.id.String()}));
  EXPECT_TRUE(log_.Contains(fmt::format("personal drive of user {} updated", a.basic.id.String())));

  nid_->PostPersonalDriveUpdate()("nobody", "", model::Policy{});
  EXPECT_EQ(box_.Sent().size(), 1u) << "an unknown user name is only logged";
  EXPECT_TRUE(log_.Contains("get user id of nobody err: "));

  // This hook receives the user itself, so it needs no look-up by name.
  nid_->PostUserStatusUpdate()(a);
  EXPECT_EQ(box_.Sent().size(), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("user {} status updated", a.basic.id.String())));
}

}  // namespace
}  // namespace sundrel::nid
