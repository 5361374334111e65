/*
 * Runs a real Manager against in-memory lookups and a notifier that records, checking both ways
 * its counts come out. GetSnapshotDeletion is given a user and a list of names and returns what
 * that user may see; the change hook is given one name plus the queue and sends a notice when the
 * name is no longer in it. Hook tests therefore change their own queue vector first and call the
 * hook second. Batch totals live in the manager between calls, so the order of PreAnnounce and
 * hook calls within a test matters.
 */
#include "internal/snapshot/deletion/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/zdc/snapshot/snapshot.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::deletion {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

const Uuid kAdmin = Uuid::MustParse("a0000000-0000-4000-8000-000000000001");
const Uuid kAlice = Uuid::MustParse("a0000000-0000-4000-8000-000000000002");
const Uuid kBob = Uuid::MustParse("a0000000-0000-4000-8000-000000000003");
const Uuid kTeam = Uuid::MustParse("d0000000-0000-4000-8000-000000000001");
const Uuid kOther = Uuid::MustParse("d0000000-0000-4000-8000-000000000002");

// Each call has to give a new name, even for the same id. The tests queue several deletions of one
// drive, and a finished one is recognised by its own name being absent while its siblings are
// still queued.
std::string Personal(const Uuid& id) { return zdc::snapshot::DeferredDeletionName(false, true, id); }
std::string Shared(const Uuid& id) { return zdc::snapshot::DeferredDeletionName(true, false, id); }

// Users admin (a manager), alice and bob with personal drives, one removed
// drive; shared drive "team" seen by alice, "other" seen by nobody but the
// admin.
class FakeLookups : public Lookups {
 public:
  // Holds the method name exactly as passed to Fail; while it is empty, no lookup throws.
  std::optional<std::string> fail;  // the lookup that throws

  bool CheckManager(const Uuid& id) override {
    Fail("CheckManager");
    return id == kAdmin;
  }
  std::vector<model::PersonalDrive> GetPersonalDrives() override {
    Fail("GetPersonalDrives");
    std::vector<model::PersonalDrive> out(4);
    // Stands for the removed drive. It must not appear in a result, and the exact map comparison
    // in the manager's test would show it as an extra entry.
    out[0].user.basic.id = model::kNilUuid;
    out[1].user.basic.id = kAdmin;
    out[2].user.basic.id = kAlice;
    out[3].user.basic.id = kBob;
    return out;
  }
  std::map<Uuid, model::NosUser> GetUserMap() override {
    Fail("GetUserMap");
    std::map<Uuid, model::NosUser> out;
    for (const auto& id : {kAdmin, kAlice, kBob}) out[id] = Nos(id);
    return out;
  }
  model::User GetUserByID(const Uuid& id) override {
    Fail("GetUserByID");
    // An id outside the three known users fails here, which is how a personal drive without a user
    // row is played.
    if (id != kAdmin && id != kAlice && id != kBob) throw Error(Kind::kNotFound, "record not found");
    model::User u;
    u.basic.id = id;
    return u;
  }
  model::NosUser GetUser(const Uuid& id) override {
    Fail("GetUser");
    // Accepts any id, and Nos names every unknown one Bob, so only GetUserByID can report a
    // missing user.
    return Nos(id);
  }
  std::vector<model::SharedDrive> GetSharedDrives(const Uuid& user) override {
    Fail("GetSharedDrives");
    std::vector<model::SharedDrive> out;
    if (user == kAdmin || user == kAlice) out.push_back(Drive(kTeam, "team"));
    if (user == kAdmin) out.push_back(Drive(kOther, "other"));
    return out;
  }
  model::SharedDrive GetSharedDriveByID(const Uuid& id) override {
    Fail("GetSharedDriveByID");
    return Drive(id, id == kTeam ? "team" : "other");
  }

 private:
  void Fail(const std::string& op) const {
    // An empty optional compares unequal to every string, so this does not throw until a test sets
    // the field.
    if (fail == op) throw Error(Kind::kUnavailable, "down");
  }
  static model::NosUser Nos(const Uuid& id) {
    model::NosUser n;
    n.id = id;
    n.first_name = id == kAdmin ? "Ada" : id == kAlice ? "Alice" : "Bob";
    n.last_name = "Doe";
    return n;
  }
  static model::SharedDrive Drive(const Uuid& id, std::string name) {
    model::SharedDrive d;
    d.basic.id = id;
    d.name = std::move(name);
    return d;
  }
};

class RecordingNotifier : public Notifier {
 public:
  std::vector<model::SnapshotDeletionNotif> sent;
  void NotifySnapshotDeletion(const model::SnapshotDeletionNotif& n) override { sent.push_back(n); }
};

class DeletionManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLookups> lookups_ = std::make_shared<FakeLookups>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  vask::logger::testing::LogCapture log_;
  // Members are initialised in declaration order, so this one must stay below the three it is
  // built from. It needs make_shared because the hook functions share ownership of the manager.
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>(lookups_, notifier_, log_.Logger());

  // Names of a queue: two of alice's, one of bob's, one of each shared drive
  // and one that names no drive.
  std::vector<std::string> Queue() const {
    return {Personal(kAlice), Personal(kAlice), Personal(kBob), Shared(kTeam), Shared(kOther), "leftover"};
  }
};

// Keyed by first name, so the comparison ignores the order of the drives; two users with the same
// first name would collapse into one entry.
std::map<std::string, std::int64_t> PersonalCounts(const model::SnapshotDeletion& d) {
  std::map<std::string, std::int64_t> out;
  for (const auto& p : d.personal_drives) out[p.user.first_name] = p.count;
  return out;
}
std::map<std::string, std::int64_t> SharedCounts(const model::SnapshotDeletion& d) {
  std::map<std::string, std::int64_t> out;
  for (const auto& s : d.shared_drives) out[s.shared_drive.name] = s.count;
  return out;
}

TEST_F(DeletionManagerTest, ManagerSeesEveryDriveAndTheSystemCount) {
  auto seen = manager_->GetSnapshotDeletion(kAdmin, Queue());
  // The admin has a personal drive too, but nothing queued for it, so it gets no entry rather than
  // a zero. The six names split into 2 + 1 personal, 1 + 1 shared and 1 system.
  EXPECT_EQ(PersonalCounts(seen), (std::map<std::string, std::int64_t>{{"Alice", 2}, {"Bob", 1}}));
  EXPECT_EQ(SharedCounts(seen), (std::map<std::string, std::int64_t>{{"team", 1}, {"other", 1}}));
  EXPECT_EQ(seen.system, 1);
  for (const auto& p : seen.personal_drives) {
    // The total comes from PreAnnounce or the hook, and neither has run here.
    EXPECT_EQ(p.total, 0);
    EXPECT_EQ(p.user.last_name, "Doe");
  }
}

TEST_F(DeletionManagerTest, OtherUsersSeeOnlyTheirOwnDrivesAndNoSystemCount) {
  auto alice = manager_->GetSnapshotDeletion(kAlice, Queue());
  ASSERT_EQ(alice.personal_drives.size(), 1u);
  EXPECT_EQ(alice.personal_drives[0].user.id, kAlice);
  EXPECT_EQ(alice.personal_drives[0].user.first_name, "Alice");
  EXPECT_EQ(alice.personal_drives[0].count, 2);
  EXPECT_EQ(SharedCounts(alice), (std::map<std::string, std::int64_t>{{"team", 1}}));
  EXPECT_EQ(alice.system, 0);

  // Bob's queue holds only alice's deletions: he sees nothing of them.
  auto bob = manager_->GetSnapshotDeletion(kBob, {Personal(kAlice), Shared(kTeam)});
  EXPECT_TRUE(bob.personal_drives.empty());
  EXPECT_TRUE(bob.shared_drives.empty());
  EXPECT_EQ(bob.system, 0);
}

TEST_F(DeletionManagerTest, LookupFailuresAreWrapped) {
  struct Case {
    std::string op;
    Uuid user;
    std::string prefix;
  };
  // The user picks the path: the first three lookups are made to fail for a manager, the last
  // three for an ordinary user.
  for (const auto& c : std::vector<Case>{{"CheckManager", kAdmin, "check mgr: "},
                                         {"GetPersonalDrives", kAdmin, "get personal drives: "},
                                         {"GetUserMap", kAdmin, "get nlp users: "},
                                         {"GetUserByID", kAlice, "get user detail: "},
                                         {"GetUser", kAlice, "get user from nlp: "},
                                         {"GetSharedDrives", kAlice, "get shared drives: "}}) {
    lookups_->fail = c.op;
    try {
      manager_->GetSnapshotDeletion(c.user, Queue());
      ADD_FAILURE() << c.op << " did not fail";
    } catch (const std::exception& e) {
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // check; the rest of the text is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.op << ": " << e.what();
    }
  }
}

TEST_F(DeletionManagerTest, CompletionsCountDownFromThePreAnnouncedTotal) {
  auto hook = manager_->ChangeHook();
  const std::string id = kAlice.String();
  manager_->PreAnnounce(id, 5);
  std::vector<std::string> queue;
  for (int i = 0; i < 5; ++i) {
    queue.push_back(Personal(kAlice));
    hook(queue.back(), queue);  // queued: no notice
  }
  EXPECT_TRUE(notifier_->sent.empty());
  // The name leaves the queue before the hook runs, because its absence is what marks it as
  // completed.
  while (!queue.empty()) {
    const std::string done = queue.back();
    queue.pop_back();
    hook(done, queue);
  }
  ASSERT_EQ(notifier_->sent.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const auto& pd = notifier_->sent[i].personal_drive;
    ASSERT_TRUE(pd.has_value());
    // The count is what remains after the completion: 4, 3, 2, 1, 0. The total stays 5 even in the
    // last notice, although the manager has dropped it by the time DriveTotal is read below.
    EXPECT_EQ(pd->count, 4 - i);
    EXPECT_EQ(pd->total, 5);
    EXPECT_EQ(pd->user.id, kAlice);
    EXPECT_EQ(pd->user.first_name, "Alice");
    EXPECT_FALSE(notifier_->sent[i].shared_drive.has_value());
    EXPECT_FALSE(notifier_->sent[i].system.has_value());
  }
  EXPECT_EQ(manager_->DriveTotal(id), 0);

  // The next batch starts its own total.
  notifier_->sent.clear();
  // A total is never lowered, so a leftover 5 from the first batch would win over this 2 and show
  // up in the notice.
  manager_->PreAnnounce(id, 2);
  queue = {Personal(kAlice), Personal(kAlice)};
  const std::string done = queue.back();
  queue.pop_back();
  hook(done, queue);
  ASSERT_EQ(notifier_->sent.size(), 1u);
  EXPECT_EQ(notifier_->sent[0].personal_drive->total, 2);
  EXPECT_EQ(notifier_->sent[0].personal_drive->count, 1);
}

TEST_F(DeletionManagerTest, TotalsOnlyGrow) {
  const std::string id = kTeam.String();
  manager_->PreAnnounce(id, 5);
  // Neither a smaller count nor a zero changes the 5, and an empty id creates no entry.
  manager_->PreAnnounce(id, 3);
  manager_->PreAnnounce(id, 0);
  manager_->PreAnnounce("", 9);
  EXPECT_EQ(manager_->DriveTotal(id), 5);
  EXPECT_EQ(manager_->DriveTotal(""), 0);

  // More names queued than announced raise the total.
  std::vector<std::string> queue;
  for (int i = 0; i < 7; ++i) queue.push_back(Shared(kTeam));
  // The name is still in the queue, so this sends nothing but lifts the total from 5 to the 7
  // names found there. The completion that follows is then reported as 6 of 7.
  manager_->OnSnapshotDeletionChange(queue[0], queue);
  EXPECT_EQ(manager_->DriveTotal(id), 7);
  const std::string done = queue.back();
  queue.pop_back();
  manager_->OnSnapshotDeletionChange(done, queue);
  ASSERT_EQ(notifier_->sent.size(), 1u);
  ASSERT_TRUE(notifier_->sent[0].shared_drive.has_value());
  EXPECT_EQ(notifier_->sent[0].shared_drive->count, 6);
  EXPECT_EQ(notifier_->sent[0].shared_drive->total, 7);
  EXPECT_EQ(notifier_->sent[0].shared_drive->shared_drive.name, "team");
}

TEST_F(DeletionManagerTest, ANameOfNoDriveSendsTheSystemCount) {
  // The finished name is not in the list, so this is a completion. Of the three names left,
  // alice's belongs to a drive, which leaves a system count of 2.
  manager_->OnSnapshotDeletionChange("leftover", {"other", Personal(kAlice), "third"});
  ASSERT_EQ(notifier_->sent.size(), 1u);
  EXPECT_EQ(notifier_->sent[0].system, 2);
  EXPECT_FALSE(notifier_->sent[0].personal_drive.has_value());
  EXPECT_FALSE(notifier_->sent[0].shared_drive.has_value());
}

TEST_F(DeletionManagerTest, ANoticeThatCannotBeBuiltIsLoggedAndTheTotalStillFalls) {
  manager_->PreAnnounce(kAlice.String(), 2);
  lookups_->fail = "GetUser";
  std::vector<std::string> queue{Personal(kAlice)};
  // The second Personal call makes a different name from the queued one, so this is a completion
  // with one deletion left. Its notice fails at GetUser, and the total stays 2 because the batch
  // is not over.
  manager_->OnSnapshotDeletionChange(Personal(kAlice), queue);
  EXPECT_TRUE(notifier_->sent.empty());
  EXPECT_TRUE(log_.Contains("failed to get snapshot deletion notif: get user from nlp: "));
  EXPECT_EQ(manager_->DriveTotal(kAlice.String()), 2);
  // Now the queue is empty, so the total is cleared although this notice cannot be built either.
  manager_->OnSnapshotDeletionChange(queue[0], {});
  EXPECT_EQ(manager_->DriveTotal(kAlice.String()), 0);

  // A personal drive whose user row is gone.
  lookups_->fail.reset();
  const Uuid gone = Uuid::MustParse("a0000000-0000-4000-8000-0000000000ff");
  // GetUserByID rejects this id, so the failure carries the user detail prefix, which no earlier
  // step in this test has logged.
  manager_->OnSnapshotDeletionChange(Personal(gone), {});
  EXPECT_TRUE(notifier_->sent.empty());
  EXPECT_TRUE(log_.Contains("get user detail: "));
}

}  // namespace
}  // namespace sundrel::snapshot::deletion
