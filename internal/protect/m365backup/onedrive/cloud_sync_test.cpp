/*
 * Runs the cloud sync, its resume and its merge against a store held in memory and checks the
 * objects that end up there. The fixture fills a backup with five items at version 1; a test adds
 * versions through the same backup, calls SyncRange or MergeVersions and then reads the store's
 * objects and upload order directly. Interruptions are staged by letting the store refuse uploads
 * after a set number, then lifting the limit and syncing again. The last test leaves the store out
 * and checks the rows that the restore database writes.
 */
#include "internal/protect/m365backup/onedrive/cloud_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/ncs/deleted_item.h"
#include "internal/protect/m365backup/onedrive/cloud_restore_db.h"
#include "internal/protect/m365backup/onedrive/onedrive_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

using json = nlohmann::json;
using testing::Bytes;
using testing::DriveBackup;

// An object store in memory with the contract of the cloud storage: listings
// in key order, copies of missing sources and deletes of missing keys
// succeed, a failed upload leaves nothing.
class MemoryStore : public CloudObjectStore {
 public:
  struct Object {
    std::string data;
    ObjectMetadata metadata;
  };
  // The limit is checked when an upload starts and the object is stored when it ends, with the
  // lock released in between, so uploads on several threads can read their sources at the same
  // time. A refused upload throws before its source is touched.
  void Upload(const vask::ctx::Context&, const std::string& key, UploadSource& src,
              const ObjectMetadata* metadata) override {
    {
      std::lock_guard l(mu_);
      // After FailAfter(3) the calls that find uploads_ at 0, 1 and 2 pass, and the fourth throws,
      // as does each later one. A negative limit switches the check off.
      if (fail_after_ >= 0 && uploads_ >= fail_after_) throw vask::errors::Unavailable("store unreachable");
      ++uploads_;
    }
    // Seeking to the end yields the size; without the seek back to the start the loop below would
    // find nothing to read.
    const std::int64_t size = src.Seek(0, UploadSource::kEnd);
    src.Seek(0, UploadSource::kStart);
    std::string data;
    char buf[65536];
    while (std::size_t n = src.Read(buf, sizeof buf)) data.append(buf, n);
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), size) << key;
    std::lock_guard l(mu_);
    objects[key] = {std::move(data), metadata ? *metadata : ObjectMetadata{}};
    // Appended under the same lock as the object, so the list is in order of completion.
    uploaded.push_back(key);
  }
  void DeleteObject(const vask::ctx::Context&, const std::string& key) override {
    std::lock_guard l(mu_);
    objects.erase(key);
  }
  void CopyObject(const vask::ctx::Context&, const std::string& src, const std::string& dst) override {
    std::lock_guard l(mu_);
    if (auto it = objects.find(src); it != objects.end()) objects[dst] = it->second;
  }
  void ListPrefixWithMetadata(const vask::ctx::Context&, const std::string& prefix,
                              const std::function<void(const CloudObject&)>& cb) override {
    // The listing is copied under the lock and the callbacks run after its release: a callback
    // that deletes or copies objects would otherwise lock mu_ a second time on its own thread.
    std::vector<CloudObject> list;
    {
      std::lock_guard l(mu_);
      // Keys that share a prefix stand next to each other in the ordered map, so the walk can end
      // at the first key without it.
      for (auto it = objects.lower_bound(prefix); it != objects.end() && it->first.starts_with(prefix); ++it) {
        list.push_back({it->first, static_cast<std::int64_t>(it->second.data.size()), it->second.metadata, 0});
      }
    }
    for (const auto& o : list) cb(o);
  }
  // The count starts anew, so the limit applies to uploads from this call on; objects already
  // stored stay.
  void FailAfter(int n) {
    std::lock_guard l(mu_);
    fail_after_ = n;
    uploads_ = 0;
  }
  std::map<std::string, Object> objects;
  std::vector<std::string> uploaded;

 private:
  std::mutex mu_;
  int fail_after_ = -1;
  int uploads_ = 0;
};

class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.Folder("root", "", "root");
    b_.Folder("d", "root", "Docs");
    b_.File("f1", "d", "a.txt", "alpha", 1, {{"@microsoft.graph.downloadUrl", "https://files/x?tempauth=secret"}});
    b_.File("f2", "root", "big.bin", big_);
    b_.File("f3", "d", "c.txt", "gamma");
  }
  std::unique_ptr<CloudSyncManager> Open() { return OpenCloudSyncManager(b_.DBPath(), b_.Bucket(), store_, ncs::DeletedItemObjectMetadata, log_.Logger()); }
  std::int64_t SyncRange(std::uint64_t from, std::uint64_t to, const std::string& prefix) {
    // Atomic, so that the progress callback may be called from several threads at once.
    std::atomic<std::int64_t> n{0};
    // The manager is a temporary that is gone before the total is read. Each call opens a new one,
    // so a resumed sync carries no state in memory from the run before.
    Open()->Sync({}, from, to, prefix, [&](std::int64_t k) { n += k; });
    return n;
  }
  json Doc(const std::string& key) { return json::parse(store_.objects.at(key).data); }

  DriveBackup b_;
  MemoryStore store_;
  vask::logger::testing::LogCapture log_;
  // 3 MiB, which takes at least 48 reads through the store's 64 KiB buffer.
  const std::string big_ = Bytes(3 << 20, 9);
};

TEST_F(CloudSyncTest, FullSyncWritesEveryItemAndNoDeletion) {
  b_.File("gone", "root", "gone.txt", "x", 1);
  b_.Delete("gone", "root", 2);
  // Root, Docs, three files and the deleted item make six: the deletion is counted and reported as
  // progress, though a sync from 0 writes no document for it.
  EXPECT_EQ(Open()->SyncItemCount({}, 0, 2), 6);
  EXPECT_EQ(SyncRange(0, 2, "p/v2"), 6);
  EXPECT_EQ(store_.objects.at("p/v2/contents/f2").data, big_);
  EXPECT_EQ(store_.objects.at("p/v2/contents/f1").data, "alpha");
  json root = Doc("p/v2/tree/root.json");
  EXPECT_EQ(root["folder_id"], "root");
  EXPECT_EQ(root["parent_id"], "");
  EXPECT_EQ(root["children"].size(), 2u);  // Docs and big.bin: the deleted item is not listed
  EXPECT_FALSE(store_.objects.count("p/v2/tree/d.json") == 0);
  json f1 = Doc("p/v2/items/f1.json");
  EXPECT_EQ(f1["version"], 2);
  EXPECT_EQ(f1["item_type"], "file");
  EXPECT_EQ(f1["deleted"], false);
  EXPECT_EQ(f1["drive_item"]["name"], "a.txt");
  EXPECT_FALSE(f1["drive_item"].contains("@microsoft.graph.downloadUrl"));
  EXPECT_EQ(store_.objects.at("p/v2/items/f1.json").data.find("tempauth"), std::string::npos);
  EXPECT_EQ(store_.objects.at("p/v2/items/f1.json").metadata,
            (ObjectMetadata{{"item-version", "2"}, {"item-type", "file"}}));
  EXPECT_FALSE(store_.objects.count("p/v2/items/gone.json"));
  // The document of each item comes after its content or listing.
  for (const char* id : {"f1", "f2", "f3", "d", "root"}) {
    // A key that was not uploaded gives end(), so a missing content or listing fails the
    // comparison below.
    auto pos = [&](const std::string& k) { return std::find(store_.uploaded.begin(), store_.uploaded.end(), k); };
    std::string doc = std::string("p/v2/items/") + id + ".json";
    std::string body = std::string(id).starts_with("f") ? std::string("p/v2/contents/") + id
                       : std::string(id) == "root"       ? std::string("p/v2/tree/root.json")
                                                         : std::string("p/v2/tree/") + id + ".json";
    EXPECT_LT(pos(body), pos(doc)) << id;
  }
}

TEST_F(CloudSyncTest, IncrementalSyncWritesADeletionRecord) {
  SyncRange(0, 1, "p/v1/");
  b_.Delete("f3", "d", 2);
  b_.File("f1", "d", "a.txt", "alpha 2", 2);
  store_.uploaded.clear();
  // Two items changed after version 1, f1 and f3; the rest of the drive is not handled again.
  EXPECT_EQ(SyncRange(1, 2, "p/v2/"), 2);
  json del = Doc("p/v2/items/f3.json");
  EXPECT_EQ(del["deleted"], true);
  EXPECT_EQ(del["version"], 2);
  EXPECT_TRUE(del.contains("deleted_at"));
  EXPECT_FALSE(del.contains("drive_item"));
  const auto& meta = store_.objects.at("p/v2/items/f3.json").metadata;
  EXPECT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta.at("item-deleted"), "true");
  EXPECT_EQ(meta.at("item-version"), "2");
  EXPECT_EQ(meta.at("item-deleted-at"), del["deleted_at"]);
  EXPECT_FALSE(store_.objects.count("p/v2/contents/f3"));
  EXPECT_EQ(store_.objects.at("p/v2/contents/f1").data, "alpha 2");
  // Content and document of f1, plus the deletion record of f3, which has no content beside it.
  EXPECT_EQ(store_.uploaded.size(), 3u);
}

TEST_F(CloudSyncTest, InterruptedSyncResumesWithWhatIsMissing) {
  // Five items need two uploads each, so stopping after three of the ten leaves at most one item
  // with its document.
  store_.FailAfter(3);
  EXPECT_THROW(SyncRange(0, 1, "p/v1"), vask::errors::Error);
  std::set<std::string> done;
  for (const auto& [k, o] : store_.objects) {
    if (k.starts_with("p/v1/items/")) done.insert(k);
  }
  EXPECT_LT(done.size(), 5u);
  store_.FailAfter(-1);
  store_.uploaded.clear();
  // Progress covers the items found complete as well, so the resumed run still reports all five.
  EXPECT_EQ(SyncRange(0, 1, "p/v1"), 5);
  // The check is on item documents; content whose document is still missing may be uploaded again.
  for (const auto& k : store_.uploaded) EXPECT_FALSE(done.count(k)) << k << " uploaded twice";
  for (const char* id : {"f1", "f2", "f3", "d", "root"}) {
    EXPECT_TRUE(store_.objects.count(std::string("p/v1/items/") + id + ".json")) << id;
  }
  EXPECT_EQ(store_.objects.at("p/v1/contents/f2").data, big_);
}

// More items than one page of the change list and than the checker's
// queue holds: a second run still finds every document of the first.
TEST_F(CloudSyncTest, ResumeAcrossPagesAndAFullCheckerQueue) {
  for (int i = 0; i < 700; ++i) b_.File(fmt::format("m{:04}", i), "root", fmt::format("m{}.txt", i), "x", 1);
  // 705 items need 1410 uploads; the break at 900 leaves roughly 450 documents, which puts the
  // resumed run well beyond the queue's 128 entries.
  store_.FailAfter(900);
  EXPECT_THROW(SyncRange(0, 1, "p/v1"), vask::errors::Error);
  std::set<std::string> done;
  for (const auto& [k, o] : store_.objects) {
    if (k.starts_with("p/v1/items/")) done.insert(k);
  }
  EXPECT_GT(done.size(), 300u);
  store_.FailAfter(-1);
  store_.uploaded.clear();
  EXPECT_EQ(SyncRange(0, 1, "p/v1"), 705);
  for (const auto& k : store_.uploaded) EXPECT_FALSE(done.count(k)) << k << " uploaded twice";
  std::size_t docs = 0;
  for (const auto& [k, o] : store_.objects) docs += k.starts_with("p/v1/items/");
  EXPECT_EQ(docs, 705u);
}

TEST_F(CloudSyncTest, MissingContentIsNeverMarkedUploadedAndFolderWithoutMetadataStillSyncs) {
  b_.DB().SaveItem({"nometa", "", "", 1}, {"nometa", 1, 1, "root", 0, 2});  // a folder without an object
  b_.DB().SaveItem({"lost", "", "", 1}, {"lost", 1, 1, "root", 10, 1});     // a file without an object
  EXPECT_THROW(SyncRange(0, 1, "p/v1"), vask::errors::Error);
  EXPECT_FALSE(store_.objects.count("p/v1/items/lost.json"));
  // Takes away the version row that made the sync fail, so that the next run meets just the case
  // under test.
  b_.DB().DeleteItems({{"lost", 1}});
  // A row whose size does not match its object is not uploaded as complete.
  b_.DB().SaveItem({"short", "", "", 1}, {"short", 1, 1, "root", 3, 1});
  testing::StringContent five("12345");
  b_.Bucket().Store({}, ObjectName("short", 1), R"({"name":"short"})", &five);
  EXPECT_THROW(SyncRange(0, 1, "p/v1"), vask::errors::Error);
  EXPECT_FALSE(store_.objects.count("p/v1/items/short.json"));
  b_.DB().DeleteItems({{"short", 1}});
  // The folder without metadata does not fail the run: its listing is written, its item document
  // is not, and a log line tells of it.
  SyncRange(0, 1, "p/v1");
  EXPECT_TRUE(store_.objects.count("p/v1/tree/nometa.json"));
  EXPECT_FALSE(store_.objects.count("p/v1/items/nometa.json"));
  EXPECT_TRUE(log_.Contains("cloud sync: no metadata for folder nometa"));
}

TEST_F(CloudSyncTest, MergeMovesChangesAndDeletionsIntoTheBase) {
  SyncRange(0, 1, "p/v1");
  b_.File("f1", "d", "a.txt", "alpha 2", 2);
  b_.Delete("f3", "d", 2);
  SyncRange(1, 2, "p/v2");
  // A key without the .json suffix is not taken for an item, and the merge must leave it where it
  // is.
  store_.objects["p/v2/items/odd-without-suffix"] = {"x", {}};
  auto m = Open();
  // One prefix comes with a closing slash and one without; both forms must lead to the same keys.
  m->MergeVersions({}, "p/v1", "p/v2/");
  EXPECT_EQ(store_.objects.at("p/v1/contents/f1").data, "alpha 2");
  EXPECT_EQ(Doc("p/v1/items/f1.json")["version"], 2);
  // A deletion record removes the item's content and document from the base and is not kept there
  // itself.
  EXPECT_FALSE(store_.objects.count("p/v1/contents/f3"));
  EXPECT_FALSE(store_.objects.count("p/v1/items/f3.json"));
  for (const auto& [k, o] : store_.objects) {
    EXPECT_TRUE(!k.starts_with("p/v2/") || k == "p/v2/items/odd-without-suffix") << k;
  }
  // Merging again finds nothing more to move.
  auto before = store_.objects;
  m->MergeVersions({}, "p/v1", "p/v2");
  EXPECT_EQ(before.size(), store_.objects.size());
}

TEST(CloudRestoreDBTest, WritesOneRowPerItemVersion) {
  DriveBackup b;
  auto db = OpenCloudRestoreDB(b.DBPath(), vask::logger::Logger());
  db->AddRestoredVersion("i", 3, "p", 10, 1);
  // The key (i, 3) exists already, so this second call must leave the first row's parent, size and
  // type as they are.
  db->AddRestoredVersion("i", 3, "q", 99, 2);
  db->AddDeletedTombstone("i", 4, "p");
  db->AddDeletedTombstone("i", 4, "p");
  EXPECT_THROW(db->AddRestoredVersion("", 3, "p", 1, 1), vask::errors::Error);
  EXPECT_THROW(db->AddDeletedTombstone("i", 0, "p"), vask::errors::Error);
  try {
    db->AddRestoredVersion("i", 0, "p", 1, 1);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "AddRestoredVersion: itemID and version must be non-zero");
  }
  db->Close();
  auto rows = b.DB().ListVersions("i");
  ASSERT_EQ(rows.size(), 2u);
  // A tombstone is stored with change type 4 and zero size and item type; the restored row below
  // it has change type 3.
  EXPECT_EQ(rows[0], (ItemVersion{"i", 4, 4, "p", 0, 0}));
  EXPECT_EQ(rows[1], (ItemVersion{"i", 3, 3, "p", 10, 1}));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
