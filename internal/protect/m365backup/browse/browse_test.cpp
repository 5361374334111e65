/*
 * Tests browsing in two ways. The BrowseTest cases have the fixture back up one drive as versions
 * 1 and 2, with gone.txt deleted in between, and then ask a OneDriveBrowser about both versions,
 * about versions that were not made, and with unusable ids. The remaining cases call
 * MergeVersionsByStorage and FanOutCloudMetas directly with made-up cloud metadata, as the browser
 * in the fixture cases is built without a cloud lister.
 */
#include "internal/protect/m365backup/browse/browse.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/browse/browse_testing.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::browse {
namespace {

using namespace std::chrono_literals;
using testing::BrowseTest;

// A set, so comparisons ignore the order of a listing; repeated names would collapse too.
std::set<std::string> Names(const std::vector<onedrive::ItemDetail>& items) {
  std::set<std::string> out;
  for (const auto& d : items) out.insert(d.name);
  return out;
}

// Reads until Read returns 0. Appending by length keeps zero bytes that a C string would cut off.
std::string ReadAll(repository::v2::ObjectReader& r) {
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = r.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Returns "" when nothing is thrown, so a comparison with an expected message then fails without a
// separate check.
std::string ThrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(BrowseTest, BrowsesBothVersionsOfALoopBackup) {
  BackUpTwice();
  // A failed ASSERT in BackUpTwice returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  OneDriveBrowser b(*svc);
  const auto ctx = vask::ctx::Background();

  OneDriveInfo info = b.GetOneDriveInfo(ctx, task.id, kUser);
  EXPECT_EQ(info.id, kUser);
  EXPECT_EQ(info.display_name, "Name u1");
  EXPECT_EQ(info.email, "u1@a.example");
  // Fatal, because the next lines index into the vector.
  ASSERT_EQ(info.versions.size(), 2u);
  EXPECT_EQ(info.versions[0].version, 2u);
  EXPECT_EQ(info.versions[1].version, 1u);

  const std::set<std::string> v1 = {"folder-0", "folder-1", "folder-2", "keep.txt", "gone.txt"};
  EXPECT_EQ(Names(b.ListOneDriveItemsAtVersion(ctx, task.id, kUser, "root", 1)), v1);
  std::set<std::string> v2 = v1;
  v2.erase("gone.txt");
  // "root", "" and the root's own id list the same children.
  const onedrive::ItemDetail root = b.GetOneDriveFileInfo(ctx, task.id, kUser, "root", 2);
  EXPECT_TRUE(root.is_folder);
  // Shows that the alias was resolved to the real root record: the placeholder would carry the id
  // "root".
  EXPECT_NE(root.item_id, "root");
  // c_str() makes the three elements the same type, which the braced list needs for its type to be
  // deduced.
  for (const std::string parent : {"root", "", root.item_id.c_str()}) {
    EXPECT_EQ(Names(b.ListOneDriveItemsAtVersion(ctx, task.id, kUser, parent, 2)), v2) << parent;
  }
  // The fixture puts six files into each of its folders.
  EXPECT_EQ(b.ListOneDriveItemsAtVersion(ctx, task.id, kUser, ids["folder-1"], 2).size(), 6u);

  // A file deleted by version 2 is found at 1 only.
  EXPECT_EQ(b.GetOneDriveFileInfo(ctx, task.id, kUser, ids["gone.txt"], 1).name, "gone.txt");
  try {
    b.GetOneDriveFileInfo(ctx, task.id, kUser, ids["gone.txt"], 2);
    // Reached only if the call did not throw; without it a deleted item that is still found would
    // pass unnoticed.
    ADD_FAILURE() << "deleted item found";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) << e.what();
    // rfind with position 0 tests for a prefix. Together with HasCode it shows that wrapping adds
    // the step's name and keeps the cause's code.
    EXPECT_EQ(std::string(e.what()).rfind("get item by id: ", 0), 0u) << e.what();
  }

  // Parents: a file in a folder, a folder in the root, the root.
  EXPECT_EQ(b.GetOneDriveItemParentID(ctx, task.id, kUser, ids["file-1-2.bin"], 2), ids["folder-1"]);
  EXPECT_EQ(b.GetOneDriveItemParentID(ctx, task.id, kUser, ids["folder-1"], 2), root.item_id);
  EXPECT_EQ(b.GetOneDriveItemParentID(ctx, task.id, kUser, "root", 2), "");

  // Content: the very bytes; a folder has none.
  OneDriveFileContent c = b.GetOneDriveFileContent(ctx, task.id, kUser, ids["keep.txt"], 2);
  EXPECT_EQ(c.item.name, "keep.txt");
  // The browser has closed its own reader by now, so this also proves that the stream outlives it.
  EXPECT_EQ(ReadAll(*c.content), kKeep);
  c.content->Close();
  EXPECT_EQ(ThrownText([&] { b.GetOneDriveFileContent(ctx, task.id, kUser, ids["folder-0"], 2); }),
            "item is not a file");
}

TEST_F(BrowseTest, AVersionWithoutLocalBackupAndBadNames) {
  BackUpTwice();
  if (HasFatalFailure()) return;
  OneDriveBrowser b(*svc);
  const auto ctx = vask::ctx::Background();

  // Only versions 1 and 2 exist, so 9 has no local snapshot: the root is answered with an empty
  // list and a placeholder, and other ids with an error.
  EXPECT_TRUE(b.ListOneDriveItemsAtVersion(ctx, task.id, kUser, "root", 9).empty());
  const onedrive::ItemDetail placeholder = b.GetOneDriveFileInfo(ctx, task.id, kUser, "root", 9);
  EXPECT_EQ(placeholder.item_id, "root");
  EXPECT_EQ(placeholder.name, "root");
  EXPECT_TRUE(placeholder.is_folder);
  EXPECT_EQ(ThrownText([&] { b.GetOneDriveFileInfo(ctx, task.id, kUser, "x1", 9); }),
            "no local backup at version 9 for item x1");
  EXPECT_EQ(ThrownText([&] { b.GetOneDriveItemParentID(ctx, task.id, kUser, "x1", 9); }),
            "no local backup at version 9 for item x1");
  EXPECT_EQ(ThrownText([&] { b.GetOneDriveFileContent(ctx, task.id, kUser, "x1", 0); }),
            "no local backup at version 0 for item x1");

  // A user id that cannot name a file never reaches a path or a bucket.
  const auto files_before = std::distance(std::filesystem::recursive_directory_iterator(TaskDir(task)),
                                          std::filesystem::recursive_directory_iterator());
  for (const std::string bad : {"../x", "a/b", "..", ""}) {
    EXPECT_NE(ThrownText([&] { b.GetOneDriveReader(task.id, bad); }).find("invalid user id"), std::string::npos)
        << bad;
  }
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(TaskDir(task)),
                          std::filesystem::recursive_directory_iterator()),
            files_before);
  // Joined to a directory directly below the task's, "../x" would land here.
  EXPECT_FALSE(std::filesystem::exists(TaskDir(task) + "/x"));

  // Task ids that are no task.
  EXPECT_EQ(ThrownText([&] { b.GetOneDriveReader("00000000-0000-0000-0000-000000000001", kUser); })
                .rfind("get active task: ", 0),
            0u);
  EXPECT_EQ(ThrownText([&] { b.HasLocalOneDriveSnapshot("nope", kUser, 1); }).rfind("parse taskID: ", 0), 0u);
}

TEST_F(BrowseTest, UserVersionsAcrossTasksAreLocalWithoutACloudCopy) {
  BackUpTwice();
  if (HasFatalFailure()) return;
  const auto ctx = vask::ctx::Background();
  OneDriveBrowser b(*svc);
  auto [versions, unavailable] = b.ListUserVersions(ctx, kUser, model::M365Service::kDrive);
  // Having no cloud lister is not a failed listing, so the flag stays false.
  EXPECT_FALSE(unavailable);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(versions[1].version, 1u);
  for (const auto& v : versions) {
    EXPECT_EQ(v.task_id, task.id);
    EXPECT_EQ(v.task_name, "task");
    EXPECT_EQ(v.storage_targets, std::vector<std::string>{"local"});
  }
  EXPECT_TRUE(b.ListUserVersions(ctx, "nobody", model::M365Service::kDrive).first.empty());
}

// A completed cloud snapshot. The default time is valid; a test passes another text to make
// parsing fail.
model::CloudSnapshotMeta Meta(std::uint64_t v, std::string created = "2025-01-02T03:04:05Z") {
  model::CloudSnapshotMeta m;
  m.version_id = v;
  m.created_at = std::move(created);
  m.status = "completed";
  return m;
}

TEST(MergeVersionsByStorageTest, LocalCloudAndBoth) {
  store::UserVersionInfo l1, l2;
  l1.version = 1;
  l2.version = 2;
  l2.created_at = std::chrono::system_clock::time_point(100s);
  // Version 1 is local only, 2 is on both sides, and 3 and 4 are in the cloud only, 4 with a time
  // that does not parse.
  auto merged = MergeVersionsByStorage("t", "name", {l1, l2}, {Meta(2), Meta(3), Meta(4, "garbage")});
  ASSERT_EQ(merged.size(), 4u);
  const std::vector<std::pair<std::uint64_t, std::vector<std::string>>> want = {
      {4, {"ncs"}}, {3, {"ncs"}}, {2, {"local", "ncs"}}, {1, {"local"}}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(merged[i].version, want[i].first) << i;
    EXPECT_EQ(merged[i].storage_targets, want[i].second) << i;
    EXPECT_EQ(merged[i].task_id, "t");
    EXPECT_EQ(merged[i].task_name, "name");
  }
  EXPECT_EQ(merged[0].created_at, model::TimePoint{});  // unparsable
  EXPECT_EQ(merged[1].created_at, vask::timeutil::ParseRFC3339("2025-01-02T03:04:05Z"));
  EXPECT_EQ(merged[2].created_at, l2.created_at);  // the local row's time
}

TEST(FanOutCloudMetasTest, AFailureOrTimeOutSetsTheFlagAndSparesTheOthers) {
  std::atomic<int> running{0}, most{0};
  auto [metas, unavailable] = FanOutCloudMetas(
      vask::ctx::Background(), {"a", "b", "slow", "bad", "c", "d"},
      [&](const vask::ctx::Context& c, const std::string& id) {
        int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this thread's count is stored or another thread has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps each listing busy for a while so that the workers overlap and the maximum means
        // something.
        std::this_thread::sleep_for(20ms);
        // Outstays its 200 ms bound and then returns normally, so only the check of the context
        // after the listing can count it as failed.
        if (id == "slow") {
          while (!c.Done()) std::this_thread::sleep_for(5ms);
        }
        // Comes before the throw, so that the failing listing does not stay counted as running.
        --running;
        if (id == "bad") throw vask::errors::Unavailable("cloud down");
        return std::vector<model::CloudSnapshotMeta>{Meta(1)};
      },
      4, 200ms);
  EXPECT_TRUE(unavailable);
  // Those of a, b, c and d: neither the overrun nor the exception costs another task its result.
  EXPECT_EQ(metas.size(), 4u);
  EXPECT_FALSE(metas.contains("slow"));
  EXPECT_FALSE(metas.contains("bad"));
  EXPECT_LE(most.load(), 4);
  // The lister here is an empty function. Calling it would throw and set the flag, so a false flag
  // shows that it was not called.
  auto [none, flag] = FanOutCloudMetas(vask::ctx::Background(), {}, {}, 4, 1s);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::browse
