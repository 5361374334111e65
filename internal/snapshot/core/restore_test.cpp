/*
 * Runs the restore core for personal and shared drives against a test daemon and a database, both
 * set up by the fixture. A test takes snapshots through Take, builds a core for one of them,
 * removes the newer ones through RemoveNewer and, in some tests, restores the live drive. The
 * outcome is read back from the snapshot rows, the folders under the served root and the lines
 * kept by the notifier. Those lines gather from all cores of a test until the notifier's Take
 * empties them, so an expectation sees what came since the previous Take.
 */
#include "internal/snapshot/core/restore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// Keeps every notice as a line of text.
class RecordingNotifier final : public RestoreNotifier {
 public:
  void RestoreTrigger(bool disabled) override { Add(fmt::format("trigger {}", disabled ? "disabled" : "enabled")); }
  void PersonalProgress(const Uuid&, const Uuid& profile, int total, int remaining, double percent) override {
    Add(fmt::format("progress {} {} {:.0f} profile {}", total, remaining, percent, profile.String()));
  }
  void SharedProgress(const Uuid&, int total, int remaining, double percent) override {
    Add(fmt::format("progress {} {} {:.0f}", total, remaining, percent));
  }
  void PersonalDeletion(const Uuid&, const Uuid&, int succeeded, int failed) override {
    Add(fmt::format("deleted {} failed {}", succeeded, failed));
  }
  void SharedDeletion(const Uuid&, int succeeded, int failed) override {
    Add(fmt::format("deleted {} failed {}", succeeded, failed));
  }
  // Swaps the list out under the lock, so a line is handed over once and a second call starts from
  // empty.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // Every callback ends here, so this one lock covers notices from any thread as well as Take.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A file that can't be opened reads as an empty string, so a missing file fails a comparison with
// real text instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RestoreCoreTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A skip or fatal failure in the fixture's SetUp merely returns from that function, so it has
    // to be checked before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives the owner the storage profile that personal progress lines carry. The last test
    // deletes this row to make the profile lookup fail.
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'alice', $2)",
              {alice_.String(), profile_.String()});
  }
  // Serves again as a console on ZFS, where a restore is a rollback.
  void ServeAsRollback() {
    // The old daemon goes first. With the assignment alone, the new one would be built from the
    // same options while the old one still existed.
    daemon_.reset();
    opts_.zfs_rollback = true;
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts_);
    daemon_->Start();
  }
  fs::path Live(bool personal) const { return srv_ / (personal ? "homes/alice" : "team"); }
  Uuid Key(bool personal) const { return personal ? alice_ : team_; }
  // Rows oldest first ("L" locked, "U" unlocked), each taken by the daemon in that order.
  std::vector<Uuid> Take(bool personal, const std::string& rows) {
    return InsertRows(personal, Key(personal), rows,
                      [&](const Uuid& id) { zdc_->DriveSnapshotTake(Live(personal).string(), id.String()); });
  }
  std::unique_ptr<SnapshotRestoreCore> Core(bool personal, const Uuid& id, const Uuid& key) {
    return RestoreCore(personal, id, key, notifier_);
  }
  // Runs the removal with a reader of its progress queue, as the restore task does.
  int RemoveNewer(SnapshotRestoreCore& core, std::optional<int>& read) {
    ProgressQueue q;
    // The reader writes `read` from its own thread, so the caller may look at it only after the
    // join.
    std::thread reader([&] { read = q.Take(); });
    // Joins on the throwing path too, since destroying a thread that is still joinable ends the
    // process. Declared last, it is destroyed first, while the queue and the thread still exist.
    // The removal must fill or close the queue even when it fails, or the join would wait forever.
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{reader};
    return core.DeleteMoreRecentSnapshots(q);
  }
  // Shared progress lines name no profile, so with an empty suffix one expected list serves both
  // kinds.
  std::string Profile(bool personal) const { return personal ? " profile " + profile_.String() : ""; }

  Uuid alice_ = Uuid::NewRandom();
  Uuid team_ = Uuid::NewRandom();
  Uuid profile_ = Uuid::NewRandom();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

TEST_F(RestoreCoreTest, OnARollbackConsoleTheNewerSnapshotsGoFirst) {
  ServeAsRollback();
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    // The first pass ends with one deferred entry, which would spoil the emptiness check and the
    // count of 1 in the second.
    fs::remove_all(srv_ / ".deleted");
    // Restoring ids[0] leaves three newer rows, one of them locked, so the count of 3 below also
    // shows that a lock does not keep a newer snapshot.
    auto ids = Take(personal, "UULU");
    std::string file = personal ? "a.txt" : "t.txt";
    // One file is changed and one added after the snapshots, so the restore has to bring back old
    // content and also drop what is new.
    std::ofstream(Live(personal) / ".data" / file) << "changed";
    std::ofstream(Live(personal) / ".data/later.txt") << "later";
    auto core = Core(personal, ids[0], Key(personal));

    // The daemon refuses to roll back past newer snapshots.
    EXPECT_THROW(core->RestoreSnapshot(), vask::errors::Error);
    // The refusal came before the live drive was touched.
    EXPECT_TRUE(fs::exists(Live(personal) / ".data/later.txt"));

    std::optional<int> read;
    EXPECT_EQ(RemoveNewer(*core, read), 3);
    EXPECT_EQ(read, 3);
    EXPECT_EQ(Rows(personal, Key(personal)), std::set<Uuid>{ids[0]});
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(fs::exists(SnapshotDir(personal, ids[i])));
    EXPECT_TRUE(DeletedEntries().empty()) << "newer snapshots were deferred";
    std::string p = Profile(personal);
    // The restore itself counts as a step, so the percentages follow removed / (total + 1): with 3
    // to remove, two removed give 2 / 4 = 50, and the removal ends at 75. The last quarter comes
    // with the final report after the restore.
    EXPECT_EQ(notifier_->Take(), (std::vector<std::string>{"trigger disabled", "progress 3 3 0" + p,
                                                            "progress 3 2 25" + p, "progress 3 1 50" + p,
                                                            "progress 3 0 75" + p, "deleted 3 failed 0"}));

    core->RestoreSnapshot();
    EXPECT_EQ(DeletedEntries().size(), 1u) << "the replaced drive was not deferred";
    EXPECT_FALSE(fs::exists(Live(personal) / ".data/later.txt"));
    EXPECT_EQ(Slurp(Live(personal) / ".data" / file), personal ? "alice" : "team");
    EXPECT_EQ(core->Snapshot().name, "old");
    // Takes the total that the removal returned, and turns the trigger back on that the removal
    // had disabled.
    core->ReportDeleteRestoreFinalProgress(3);
    EXPECT_EQ(notifier_->Take(), (std::vector<std::string>{"progress 3 0 100" + p, "trigger enabled"}));
  }
}

TEST_F(RestoreCoreTest, TheNewestSnapshotRemovesNothing) {
  auto ids = Take(false, "UU");
  auto core = Core(false, ids[1], team_);
  std::optional<int> read;
  // Nothing is newer than ids[1], yet the queue still receives a 0, which lets the reader finish.
  EXPECT_EQ(RemoveNewer(*core, read), 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(Rows(false, team_).size(), 2u);
  // A total of 0 gives 0 percent, and no deletion line follows when there was nothing to delete.
  EXPECT_EQ(notifier_->Take(), (std::vector<std::string>{"trigger disabled", "progress 0 0 0"}));
}

TEST_F(RestoreCoreTest, AFailedRemovalIsReportedAndTheOthersStillGo) {
  auto ids = Take(false, "UUUU");
  // The fault hits one delete request. That ids[1] is the snapshot left behind shows that the
  // removal begins with the oldest of the newer ones.
  daemon_->SetFault(platform::zdcd::pb::OP_DRIVE_SNAPSHOT_DELETE,
                    {.status = platform::zdcd::pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  auto core = Core(false, ids[0], team_);
  std::optional<int> read;
  try {
    RemoveNewer(*core, read);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    // rfind with position 0 tests for a prefix; the daemon's own text after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("delete sd snapshots: snp " + ids[1].String() + ": ", 0), 0u) << e.what();
  }
  // The queue carries the number to be removed, not the number that succeeded: 3 here, although 2
  // went.
  EXPECT_EQ(read, 3);
  EXPECT_TRUE(fs::exists(SnapshotDir(false, ids[1])));
  EXPECT_FALSE(fs::exists(SnapshotDir(false, ids[2])));
  EXPECT_FALSE(fs::exists(SnapshotDir(false, ids[3])));
  EXPECT_EQ(Targets(false).count(ids[1]), 1u) << "the failed one left the removal list";
  auto lines = notifier_->Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "deleted 2 failed 1");
}

TEST_F(RestoreCoreTest, ErrorsOfTheRemovalAndTheRestore) {
  auto ids = Take(true, "UU");
  auto theirs = Uuid::NewRandom();

  // Another drive's snapshot: nothing removed, the queue closed empty.
  std::optional<int> read = 7;
  // The snapshot exists but belongs to alice, so a lookup by its ID alone would wrongly find it.
  auto other = Core(true, ids[0], theirs);
  try {
    RemoveNewer(*other, read);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("get more recent snapshots: snapshot: ", 0), 0u) << e.what();
  }
  // `read` started at 7, so an empty value shows that the reader ran and found the queue closed
  // without a count.
  EXPECT_EQ(read, std::nullopt);
  EXPECT_EQ(Rows(true, alice_).size(), 2u);
  try {
    other->RestoreSnapshot();
    ADD_FAILURE() << "restored another drive's snapshot";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(errors::kCodeNotFound)) << e.what();
  }

  // The daemon's failure comes back and the live drive stays as it was.
  std::ofstream(Live(true) / ".data/later.txt") << "later";
  daemon_->SetRestoreFailsMidCopy(true);
  EXPECT_THROW(Core(true, ids[0], alice_)->RestoreSnapshot(), client::StatusError);
  EXPECT_EQ(Slurp(Live(true) / ".data/later.txt"), "later");
  EXPECT_TRUE(DeletedEntries().empty());
  // Counts the restore requests the daemon received. The one expected is alice's failed restore,
  // so the other drive's was refused before any request was sent.
  int restores = 0;
  for (const auto& r : daemon_->Requests()) restores += r.has_drive_snapshot_restore();
  EXPECT_EQ(restores, 1) << "the other drive's restore reached the daemon";

  // The owner's storage profile is unknown: the rows are gone and recorded.
  db().Exec("DELETE FROM users WHERE id = $1", {alice_.String()});
  try {
    RemoveNewer(*Core(true, ids[0], alice_), read);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("get storage profile ID: ", 0), 0u) << e.what();
  }
  // The row deletion and the removal target were committed before the profile lookup failed, so
  // the error does not bring the row back.
  EXPECT_EQ(Rows(true, alice_), std::set<Uuid>{ids[0]});
  EXPECT_EQ(Targets(true).count(ids[1]), 1u);
  // This is the test's first Take, so it covers every failed call above: none of them sent a
  // notice, not even a disabled trigger.
  EXPECT_TRUE(notifier_->Take().empty());
}

}  // namespace
}  // namespace sundrel::snapshot::core
