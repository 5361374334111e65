// OneDrive restorations through the service: a backup made by the service's
// own loop against the Graph stand-in, changed there, then restored into it.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/restore/errors.h"
#include "internal/protect/m365backup/browse/restore_testing.h"
#include "internal/protect/m365backup/service/task.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::protect::m365backup::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using model::RestorationStatus;
using browse::testing::Event;
using testing::Eventually;
using store::testing::kTenant;

class RestorationsTest : public browse::testing::RestoreTest {};

TEST_F(RestorationsTest, SkipLeavesANewerFileAndOverwriteReplacesIt) {
  auto [st, out] = standin.Control(
      "POST", fmt::format("/tenants/{}/drives/{}/items/{}/change", kTenant, kDrive, ids["keep.txt"]),
      json{{"size", 300}, {"seed", 11}}.dump());
  ASSERT_EQ(st, 200) << out.dump();
  // Hash of the changed content. It shows first that skip left the file alone and later that
  // overwrite replaced exactly this content.
  const std::string newer = Content(ids["keep.txt"])["sha256"];

  model::Restoration skip = WaitFinal(Restore({ids["keep.txt"]}, "skip").id);
  EXPECT_EQ(skip.status, RestorationStatus::kSucceeded) << skip.error;
  // A skipped file counts as processed, not as failed, so the run ends as succeeded with 1 of 1.
  EXPECT_EQ(skip.progress.processed_items, 1);
  EXPECT_EQ(skip.progress.failed_items, 0);
  EXPECT_EQ(skip.progress.total_items, 1);
  EXPECT_TRUE(skip.error.empty());
  EXPECT_EQ(Content(ids["keep.txt"])["sha256"], newer);
  EXPECT_TRUE(Content(ids["keep.txt"])["replaced"].empty());

  model::Restoration over = WaitFinal(Restore({ids["keep.txt"]}, "overwrite").id);
  EXPECT_EQ(over.status, RestorationStatus::kSucceeded) << over.error;
  json now = Content(ids["keep.txt"]);
  EXPECT_EQ(now["size"], std::string(kKeep).size());
  ASSERT_EQ(now["replaced"].size(), 1u);
  EXPECT_EQ(now["replaced"][0]["sha256"], newer);

  // The events of one run: idle, in-progress, then the end, each with the
  // single-item scope.
  std::vector<Event> ev = EventsUntilEnd(over.id);
  // A lower bound, because further in-progress events may come between the start and the end,
  // depending on timing.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().status, RestorationStatus::kIdle);
  EXPECT_EQ(ev[1].status, RestorationStatus::kInProgress);
  EXPECT_EQ(ev.back().status, RestorationStatus::kSucceeded);
  EXPECT_EQ(ev.back().scope.type, "single-item");
  EXPECT_EQ(ev.back().scope.file_name.value_or(""), "keep.txt");
  EXPECT_EQ(ev.back().scope.user_name, "Name u1");
}

TEST_F(RestorationsTest, RestorePathCreatesTheFolder) {
  model::Restoration r = WaitFinal(Restore({ids["folder-1"]}, "overwrite", "Restored").id);
  ASSERT_EQ(r.status, RestorationStatus::kSucceeded) << r.error;
  // The folder itself and its six files: 1 + 6 = 7.
  EXPECT_EQ(r.progress.total_items, 7);
  const std::string folder = Graph("/users/u1/drive/root:/Restored")["id"];
  // The folder is restored below the given path under its own name; its files are not poured into
  // the path directly.
  auto restored = Children(folder);
  ASSERT_TRUE(restored.contains("folder-1"));
  EXPECT_EQ(Children(restored["folder-1"]).size(), 6u);
  // The original folder is untouched.
  EXPECT_EQ(Children(ids["folder-1"]).size(), 6u);
}

// These records are not stored, so the manager has no active scope for them and
// GetRestorationScope computes each one from the backup.
TEST_F(RestorationsTest, ScopesByItems) {
  struct Case {
    std::vector<std::string> items;
    std::string type;
    std::string file;
  };
  // The cases follow the branches of ComputeRestorationScope: an item without a parent, one with a
  // parent, two items, and an id the backup does not know. The last gives multiple-items although
  // it is a single item, and leaves the warning checked at the end.
  const std::vector<Case> cases = {
      {{RootID()}, "whole-drive", ""},
      {{ids["keep.txt"]}, "single-item", "keep.txt"},
      {{ids["keep.txt"], ids["folder-0"]}, "multiple-items", ""},
      {{"not-backed-up"}, "multiple-items", ""},
  };
  for (const Case& c : cases) {
    model::Restoration r;
    r.id = "scope-" + c.type;
    r.task_id = task.id;
    r.source_user_id = r.target_user_id = "u1";
    r.version = 2;
    r.items = c.items;
    restore::RestorationScope s = svc->GetRestorationScope(r);
    EXPECT_EQ(s.type, c.type) << c.items.front();
    EXPECT_EQ(s.file_name.value_or(""), c.file);
    EXPECT_EQ(s.user_name, "Name u1");
  }
  EXPECT_TRUE(log.Contains("failed to get item name for restoration scope, using count fallback"));
}

TEST_F(RestorationsTest, ProgressIsWrittenAndPublishedWhileItRuns) {
  // Uploads are slowed so that the run lasts long enough for several progress events; without the
  // delay it could finish with too few to compare.
  DelayUploads(120);
  model::Restoration r = WaitFinal(Restore({RootID()}, "overwrite", "", 1).id);
  ASSERT_EQ(r.status, RestorationStatus::kSucceeded) << r.error;
  EXPECT_EQ(r.progress.processed_items, 24);  // the root, 3 folders, 20 files
  std::vector<Event> ev = EventsUntilEnd(r.id);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().status, RestorationStatus::kIdle);
  EXPECT_EQ(ev.front().total, 24);
  EXPECT_EQ(ev.back().status, RestorationStatus::kSucceeded);
  std::vector<std::int64_t> counts;
  for (const auto& e : ev) {
    // Keeps events from the middle of the run: those before the first item was done and the final
    // one say nothing about progress being published on the way.
    if (e.status == RestorationStatus::kInProgress && e.processed > 0) counts.push_back(e.processed);
  }
  ASSERT_GE(counts.size(), 2u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  // Sorted alone would also hold for one number repeated, so the count must really have grown
  // between the first and the last event.
  EXPECT_LT(counts.front(), counts.back());
  for (const auto& e : ev) EXPECT_EQ(e.scope.type, "whole-drive");
}

TEST_F(RestorationsTest, CancelEndsARunningOneAndRefusesAFinishedOne) {
  DelayUploads(800);
  model::Restoration r = Restore({RootID()}, "overwrite", "", 1);
  // Cancelling earlier could catch the restoration while idle, which is a different path from
  // stopping a running one.
  ASSERT_TRUE(Eventually([&] { return Get(r.id).status == RestorationStatus::kInProgress; }));
  svc->CancelOneDriveRestoration(vask::ctx::Background(), task.id, r.id);
  // Read at once, without waiting: when the cancel call returns, the cancelled status is expected
  // to be stored, published and gone from the active list.
  model::Restoration after = Get(r.id);
  EXPECT_EQ(after.status, RestorationStatus::kCancelled);
  EXPECT_TRUE(after.completed_at.has_value());
  EXPECT_EQ(EventsOf(r.id).back().status, RestorationStatus::kCancelled);
  EXPECT_TRUE(svc->Restores().GetActiveRestorations(task.id).empty());

  // Takes the upload delay away so that the second restoration, which has to finish by itself, is
  // not slowed.
  standin.ClearFaults();
  model::Restoration done = WaitFinal(Restore({ids["keep.txt"]}, "skip").id);
  ASSERT_EQ(done.status, RestorationStatus::kSucceeded);
  vask::errors::Error e =
      testing::Caught([&] { svc->CancelOneDriveRestoration(vask::ctx::Background(), task.id, done.id); });
  EXPECT_TRUE(e.Has(restore::kErrRestorationCannotBeCancelled));
  EXPECT_TRUE(std::string(e.what()).ends_with("status=succeeded")) << e.what();
  EXPECT_TRUE(testing::Caught([&] { svc->CancelOneDriveRestoration(vask::ctx::Background(), task.id, "nope"); })
                  .Has(restore::kErrRestorationNotFound));
}

// Five restorations are created in a row and the recorded events are replayed to find how many
// overlapped and in which order they started.
TEST_F(RestorationsTest, FiveRunThreeAtATimeInCreationOrder) {
  DelayUploads(400);
  std::vector<std::string> made;
  for (const char* name : {"file-0-0.bin", "file-0-1.bin", "file-1-0.bin", "file-1-1.bin", "file-2-0.bin"}) {
    ASSERT_TRUE(ids.contains(name)) << name;
    made.push_back(Restore({ids[name]}, "overwrite").id);
  }
  for (const auto& id : made) {
    EXPECT_EQ(WaitFinal(id).status, RestorationStatus::kSucceeded) << id;
    // Called for its waiting, not its result: the loop below reads the shared event list directly,
    // so the end of each restoration should be in it by then.
    EventsUntilEnd(id);
  }
  // The list is shared with the callback that records events, hence the lock while it is walked.
  std::lock_guard lock(events_mu);
  std::set<std::string> running;
  std::size_t most = 0;
  std::vector<std::string> started;
  for (const auto& e : events) {
    // In-progress events repeat as progress is published, so just the first one of an id counts as
    // its start.
    if (e.status == RestorationStatus::kInProgress && !running.contains(e.id) &&
        std::find(started.begin(), started.end(), e.id) == started.end()) {
      started.push_back(e.id);
      running.insert(e.id);
    }
    if (Final(e.status)) running.erase(e.id);
    // Three starts give 3; one end brings it to 2 and the next start back to 3. A start published
    // ahead of the end that made room for it would show up as 4.
    most = std::max(most, running.size());
  }
  // Exactly three: fewer would mean that the runs do not use the room they have, more that the
  // limit does not hold.
  EXPECT_EQ(most, 3u);
  EXPECT_EQ(started, made);
}

// The service is stopped before the records are written straight into the store, so they look like
// leftovers of an earlier run and no manager picks them up in between.
TEST_F(RestorationsTest, ARestartFailsIdleAndRunningOnes) {
  svc->Stop();
  std::vector<std::string> left;
  for (RestorationStatus s :
       {RestorationStatus::kIdle, RestorationStatus::kInProgress, RestorationStatus::kSucceeded}) {
    model::Restoration r;
    r.id = fmt::format("left-{}", static_cast<int>(s));
    r.task_id = task.id;
    r.source_user_id = r.target_user_id = "u1";
    r.version = 2;
    r.items = {ids["keep.txt"]};
    r.conflict_resolution = "skip";
    r.status = s;
    store->CreateRestoration(r);
    left.push_back(r.id);
  }
  Make();
  svc->Start();
  // Entries 0 and 1 are the idle and the running record, which both end as failed. Entry 2 had
  // already succeeded and must keep its status.
  for (int i = 0; i < 2; ++i) {
    model::Restoration r = Get(left[i]);
    EXPECT_EQ(r.status, RestorationStatus::kFailed) << left[i];
    EXPECT_EQ(r.error, "restoration interrupted by service restart");
    EXPECT_TRUE(r.completed_at.has_value());
  }
  EXPECT_EQ(Get(left[2]).status, RestorationStatus::kSucceeded);
}

// Two of six uploads fail. The run goes on with the other files, and the failures are counted
// apart: 5 processed + 2 failed = 7 in total.
TEST_F(RestorationsTest, FailedUploadsGivePartialSuccessWithAnErrorLog) {
  FailUpload("file-0-1.bin");
  FailUpload("file-0-4.bin");
  model::Restoration r = WaitFinal(Restore({ids["folder-0"]}, "overwrite").id);
  EXPECT_EQ(r.status, RestorationStatus::kPartiallySuccessful);
  EXPECT_EQ(r.progress.failed_items, 2);
  EXPECT_EQ(r.progress.processed_items, 5);  // the folder and four files
  EXPECT_EQ(r.progress.total_items, 7);
  // Spelled out by hand, not taken from the service, so a change to RestoreErrorLogFolder or to
  // the log's name has to be made here too.
  const std::string log_path = PoolPath() + "/.m365_backups/restore_error_logs/" + r.id + ".log";
  EXPECT_EQ(r.error, log_path);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("file-0-1.bin"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("file-0-4.bin"), std::string::npos) << text.str();
  EXPECT_EQ(EventsUntilEnd(r.id).back().status, RestorationStatus::kPartiallySuccessful);
}

// The target user is unknown to the task, so ComputeRestorationScope throws and the restoration
// fails before it runs.
TEST_F(RestorationsTest, AMissingTargetUserAtTheClaimEndsFailed) {
  model::Restoration r;
  r.id = "ghostly";
  r.task_id = task.id;
  r.source_user_id = "u1";
  r.target_user_id = "ghost";
  r.version = 2;
  r.items = {ids["keep.txt"]};
  r.conflict_resolution = "skip";
  store->CreateRestoration(r);
  // Forgets earlier requests, so that the check on writes below covers this restoration alone.
  standin.ClearRequests();
  svc->Restores().NotifyNewRestoration();
  model::Restoration after = WaitFinal(r.id);
  EXPECT_EQ(after.status, RestorationStatus::kFailed);
  EXPECT_TRUE(after.error.starts_with("compute scope: ")) << after.error;
  EXPECT_TRUE(Writes().empty());
  // The end is published although the scope cannot be computed; this covers the fallback in
  // PublishRestorationStatusChanged that keeps final events.
  EXPECT_EQ(EventsUntilEnd(r.id).back().status, RestorationStatus::kFailed);
}

TEST_F(RestorationsTest, RestorationsBelongToTheirTaskAndTenant) {
  model::Restoration r = WaitFinal(Restore({ids["keep.txt"]}, "skip").id);
  // A second task that does not own the restoration: reading and cancelling through it answer not
  // found, and its list is empty.
  model::M365BackupTask other = Create("other");
  auto not_found = [&](const std::function<void()>& fn) {
    return testing::Caught(fn).Has(restore::kErrRestorationNotFound);
  };
  EXPECT_TRUE(not_found([&] { svc->GetOneDriveRestorationWithUsers(vask::ctx::Background(), other.id, r.id); }));
  EXPECT_TRUE(not_found([&] { svc->CancelOneDriveRestoration(vask::ctx::Background(), other.id, r.id); }));
  EXPECT_TRUE(svc->ListOneDriveRestorationsWithUsers(vask::ctx::Background(), other.id).empty());
  RestorationWithUsers w = svc->GetOneDriveRestorationWithUsers(vask::ctx::Background(), task.id, r.id);
  EXPECT_EQ(w.target_user.display_name, "Name u1");

  standin.ClearRequests();
  // Another domain, the same address in capitals, and an empty string: each is refused, so the
  // lookup takes the address as written and does not fold case.
  for (const char* email : {"u1@b.example", "U1@A.EXAMPLE", ""}) {
    EXPECT_TRUE(testing::Caught([&] {
                  svc->CreateOneDriveRestorationByEmail(vask::ctx::Background(), task.id, "u1@a.example", email, 2,
                                                        {ids["keep.txt"]}, "overwrite", false, "");
                }).Has(restore::kErrUserNotFound))
        << email;
  }
  EXPECT_EQ(testing::ErrorOf([&] {
              svc->CreateOneDriveRestoration(vask::ctx::Background(), task.id, "u1", "u1", 2, {}, "skip", false, "");
            }),
            "items list cannot be empty");
  // Still the one restoration from the start of the test: the refused creations left no record
  // behind.
  EXPECT_EQ(svc->ListOneDriveRestorationsWithUsers(vask::ctx::Background(), task.id).size(), 1u);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(RestorationsTest, ListingLeavesOutRestorationsOfRemovedUsers) {
  model::Restoration r = WaitFinal(Restore({ids["keep.txt"]}, "skip").id);
  // Copied from a finished restoration and stored with a final status, so the manager has no
  // reason to run it; just the target user differs.
  model::Restoration ghost = r;
  ghost.id = "of-a-ghost";
  ghost.target_user_id = "ghost";
  ghost.status = RestorationStatus::kSucceeded;
  store->CreateRestoration(ghost);
  auto list = svc->ListOneDriveRestorationsWithUsers(vask::ctx::Background(), task.id);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].restoration.id, r.id);
  EXPECT_TRUE(log.Contains("failed to get target user ghost"));
  // The single read fails instead.
  EXPECT_FALSE(
      testing::ErrorOf([&] { svc->GetOneDriveRestorationWithUsers(vask::ctx::Background(), task.id, ghost.id); })
          .empty());
}

// Deletion must bring the running restoration to its end first: the cancelled event is expected as
// soon as DeleteTask returns.
TEST_F(RestorationsTest, DeletingTheTaskCancelsItsRunningRestoration) {
  DelayUploads(800);
  model::Restoration r = Restore({RootID()}, "overwrite", "", 1);
  ASSERT_TRUE(Eventually([&] { return Get(r.id).status == RestorationStatus::kInProgress; }));
  svc->DeleteTask(task.id);
  ASSERT_FALSE(EventsOf(r.id).empty());
  EXPECT_EQ(EventsOf(r.id).back().status, RestorationStatus::kCancelled);
  EXPECT_TRUE(svc->Restores().GetActiveRestorations(task.id).empty());
  // Leaves time for a straggler of the cancelled run; the task's directory must still be absent
  // afterwards.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(TaskDir(task)));
}

// Stored directly because CreateOneDriveRestoration sets the drive service on each record it
// makes. User and item exist, so the scope can be computed and the failure comes from
// ExecuteRestoration, whose message has to reach the log.
TEST_F(RestorationsTest, AMailboxRestorationFails) {
  model::Restoration r;
  r.id = "mailbox";
  r.task_id = task.id;
  r.source_user_id = r.target_user_id = "u1";
  r.service = model::M365Service::kMailbox;
  r.version = 2;
  r.items = {ids["keep.txt"]};
  store->CreateRestoration(r);
  svc->Restores().NotifyNewRestoration();
  EXPECT_EQ(WaitFinal(r.id).status, RestorationStatus::kFailed);
  EXPECT_TRUE(log.Contains("mailbox restoration not implemented"));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
