/*
 * Checks ArchiveWriter end to end: a fake drive backup is filled, items are written to an
 * in-memory ZIP, and libarchive reads the bytes back. The fixture wires the pieces together, with
 * Writer recording each progress step. Finish has to come after the last AddItem, since it closes
 * the archive before parsing it. The tests cover order and content, unfit names, missing items and
 * parent cycles.
 */
#include "internal/protect/m365backup/onedrive/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "internal/protect/m365backup/onedrive/onedrive_testing.h"
#include "vask/database/errors.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

using testing::Bytes;
using testing::DriveBackup;

class StringOutput : public vask::archive::Output {
 public:
  void Write(std::string_view b) override { data.append(b); }
  std::string data;
};

struct ReadEntry {
  std::string name;
  std::string content;
  int filetype = 0;
  bool operator==(const ReadEntry&) const = default;
};

// Uses a different ZIP implementation from the code under test, so that an error shared by writer
// and reader cannot hide.
std::vector<ReadEntry> ReadZip(const std::string& bytes) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), "", static_cast<int>(archive_entry_filetype(e))};
    char buf[8192];
    // archive_read_data returns 0 at the end of an entry and a negative value on failure, which is
    // why n is checked after the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.content.append(buf, static_cast<std::size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

class ArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.Folder("root", "", "root");
    reader_ = b_.Reader();
    zip_ = vask::archive::NewZipWriter();
    zip_->Create(out_);
  }
  std::vector<ReadEntry> Finish() {
    // A ZIP's central directory is written at close; the bytes are not a complete archive before
    // that.
    zip_->Close();
    return ReadZip(out_.data);
  }
  // The callback captures the fixture, so every writer made in one test appends its running totals
  // to the same progress_.
  ArchiveWriter Writer(std::uint64_t v = 1) {
    return ArchiveWriter(*zip_, *reader_, v, {}, [this](std::int64_t e, std::int64_t b) {
      progress_.emplace_back(e, b);
    });
  }

  DriveBackup b_;
  std::unique_ptr<BackupReader> reader_;
  std::unique_ptr<vask::archive::FormatWriter> zip_;
  StringOutput out_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(ArchiveWriterTest, FoldersPrecedeTheirChildrenAndContentIsIntact) {
  // 3 MiB is far more than the 8192-byte buffer in ReadZip, so the content is checked across many
  // reads.
  const std::string big = Bytes(3 << 20, 7);
  b_.Folder("d", "root", "Docs");
  b_.Folder("e", "d", "Empty");
  b_.File("f1", "d", "big.bin", big);
  b_.File("f2", "root", "top.txt", "top");
  // A notebook with a child in the backup: the walk must write the notebook as one empty entry and
  // not descend to "member.one".
  b_.Put("o", "d", 1, ItemType::kOneNote, {{"name", "Notes"}});
  b_.File("om", "o", "member.one", "inside the notebook");
  auto w = Writer();
  w.AddItem("d", "");
  w.AddItem("f2", "");
  w.AddItem("f2", "");  // the same name twice gives two entries
  auto entries = Finish();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Four entries come from "d" (itself, Empty, big.bin, Notes) and two from adding "f2" twice.
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "Docs/");
  EXPECT_EQ(entries[0].filetype, AE_IFDIR);
  std::map<std::string, std::string> content;
  // The map folds the two "top.txt" entries into one, so their number and place are checked
  // through names instead.
  for (const auto& e : entries) content[e.name] = e.content;
  EXPECT_EQ(content["Docs/big.bin"], big);
  EXPECT_TRUE(content.count("Docs/Empty/"));
  EXPECT_EQ(content["Docs/Notes"], "");
  EXPECT_FALSE(content.count("Docs/Notes/member.one"));
  // The tree of "d" fills positions 0 to 3 before the next AddItem starts.
  EXPECT_EQ(names[4], "top.txt");
  EXPECT_EQ(names[5], "top.txt");
  // One step per entry; bytes grow with file contents only.
  ASSERT_EQ(progress_.size(), 6u);
  for (std::size_t i = 0; i < progress_.size(); ++i) EXPECT_EQ(progress_[i].first, static_cast<std::int64_t>(i + 1));
  // The 6 is "top", three bytes, written twice; folders and the notebook add nothing.
  EXPECT_EQ(progress_.back().second, static_cast<std::int64_t>(big.size()) + 6);
  EXPECT_EQ(w.EntriesWritten(), 6);
}

TEST_F(ArchiveWriterTest, HostileStoredNamesStayInsideTheRoot) {
  // The folder's own name is unfit too, so its id "dd" becomes the prefix of all entries below it.
  b_.Folder("dd", "root", "..");
  b_.File("x1", "dd", "../../x", "one");
  b_.File("x2", "dd", "a\\b", "two");
  b_.File("x3", "dd", "/abs", "three");
  b_.File("x4", "dd", "new\nline", "four");
  b_.File("x5", "dd", ".", "five");
  b_.File("x6", "dd", "", "six");
  b_.File("x7", "dd", "fine name.txt", "seven");
  auto w = Writer();
  w.AddItem("dd", "");
  // The same file selected directly has no parent path and lands at the top as "x1", beside
  // "dd/x1".
  w.AddItem("x1", "");
  auto entries = Finish();
  std::map<std::string, std::string> content;
  for (const auto& e : entries) {
    EXPECT_NE(e.name.front(), '/') << e.name;
    EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
    EXPECT_EQ(e.name.find('\\'), std::string::npos) << e.name;
    EXPECT_NE(e.filetype, AE_IFLNK) << e.name;
    content[e.name] = e.content;
  }
  // Comparing whole maps also catches extra entries, and shows that a name with a space is kept as
  // it is.
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"dd/", ""},
                                                         {"dd/x1", "one"},
                                                         {"dd/x2", "two"},
                                                         {"dd/x3", "three"},
                                                         {"dd/x4", "four"},
                                                         {"dd/x5", "five"},
                                                         {"dd/x6", "six"},
                                                         {"dd/fine name.txt", "seven"},
                                                         {"x1", "one"}}));
  // Here the id is unfit as well, so its bytes are spelled out: 2e 2e 2f for "../", then 69 64 for
  // "id".
  EXPECT_EQ(SafeEntrySegment("..", "../id"), "item-2e2e2f6964");
}

TEST_F(ArchiveWriterTest, EmptyFolderAndMissingItems) {
  b_.Folder("e", "root", "Empty");
  b_.File("gone", "root", "gone.txt", "x");
  // Deleted in version 2, the version the writer reads, though version 1 still has the file.
  b_.Delete("gone", "root", 2);
  b_.Folder("e", "root", "Empty", 2);
  auto w = Writer(2);
  w.AddItem("e", "");
  try {
    w.AddItem("gone", "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
    // rfind with position 0 matches only at the start, so this is a prefix test: AddItem must not
    // put text of its own in front.
    EXPECT_EQ(std::string(e.what()).rfind("get item at version: ", 0), 0u) << e.what();
  }
  auto entries = Finish();
  // The failed lookup left no partial entry behind, and the folder written earlier is still
  // readable.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Empty/");
}

TEST_F(ArchiveWriterTest, ParentCycleFailsQuickly) {
  // Each folder names the other as its parent, so the walk goes a, b, a and stops at the second
  // visit to "a".
  b_.Folder("a", "b", "a");
  b_.Folder("b", "a", "b");
  auto start = std::chrono::steady_clock::now();
  auto w = Writer();
  try {
    w.AddItem("a", "");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("folder cycle at item a"), std::string::npos) << e.what();
  }
  // Bounds the time as well, so that a walk that ends only after much repeated work fails the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  zip_->Close();
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
