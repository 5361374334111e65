// The object layout: keys, version records, manifests and item ids, and the
// refusal of names from the cloud that could lead out of a drive.

#include "internal/remotebackup/ncsbackup/layout.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {
namespace {

const model::Uuid kTask = model::Uuid::MustParse("6f1c7a52-0d5e-4a3b-9a57-1f0e2d3c4b5a");
// The bytes run from 0x00 to 0xff in steps of 0x11, which makes the base64 form in the item id
// test easy to work out by hand.
const model::Uuid kDrive = model::Uuid::MustParse("00112233-4455-6677-8899-aabbccddeeff");

TEST(LayoutTest, Keys) {
  EXPECT_EQ(TaskPrefix(kTask), "drivebackup/tasks/6f1c7a52-0d5e-4a3b-9a57-1f0e2d3c4b5a/");
  EXPECT_EQ(VersionKey(kTask, 12), TaskPrefix(kTask) + "versions/12.json");
  EXPECT_EQ(ManifestKey(kTask, 3, kDrive),
            TaskPrefix(kTask) + "versions/3/drives/00112233-4455-6677-8899-aabbccddeeff.manifest.gz");
  EXPECT_EQ(BlobKey(kTask, std::string(64, 'a')), TaskPrefix(kTask) + "blobs/" + std::string(64, 'a'));
  // A default-made Uuid is nil; without the throw, all such tasks would share one prefix.
  EXPECT_THROW(TaskPrefix(model::Uuid()), vask::errors::Error);
  EXPECT_EQ(VersionOfKey(VersionKey(kTask, 12)), 12u);
  // In turn: a leading zero, no digits, a manifest's key, a letter after the digits, and 20
  // digits, one more than VersionOfKey takes.
  for (const char* bad : {"x/versions/012.json", "x/versions/.json", "x/versions/1/drives/a.manifest.gz",
                          "x/versions/1a.json", "x/versions/99999999999999999999.json"}) {
    EXPECT_FALSE(VersionOfKey(bad)) << bad;
  }
}

// completed_at stays unset, so the record also takes an empty text through both directions.
TEST(LayoutTest, VersionRecordRoundTrip) {
  VersionRecord v;
  v.snapshot_id = model::Uuid::NewRandom();
  v.version = 4;
  v.task_id = kTask;
  v.task_name = "nightly";
  v.created_at = "2026-01-02T03:04:05Z";
  v.status = std::string(kStatusPartiallyCompleted);
  v.item_count = 7;
  v.total_size = 99;
  v.drives.push_back({kDrive, "Team", "shared", std::string(kStatusCompleted), 7, 99});
  const VersionRecord back = DecodeVersion(EncodeVersion(v));
  EXPECT_EQ(back.snapshot_id, v.snapshot_id);
  EXPECT_EQ(back.version, 4u);
  EXPECT_EQ(back.task_name, "nightly");
  ASSERT_EQ(back.drives.size(), 1u);
  EXPECT_EQ(back.drives[0].drive_id, kDrive);
  EXPECT_TRUE(back.Committed());
  // Broken JSON, ids that are no UUIDs, version 0 and an unknown status. The first fails inside
  // the JSON library, the others in the decoder's own checks, and all must come out as the same
  // kind.
  for (const char* bad : {"{", R"({"snapshotId":"x","version":1,"taskId":"x","status":"completed"})",
                          R"({"snapshotId":"00112233-4455-6677-8899-aabbccddeeff","version":0,
                              "taskId":"00112233-4455-6677-8899-aabbccddeeff","status":"completed"})",
                          R"({"snapshotId":"00112233-4455-6677-8899-aabbccddeeff","version":1,
                              "taskId":"00112233-4455-6677-8899-aabbccddeeff","status":"odd"})"}) {
    // Written out instead of EXPECT_THROW because the error's kind is checked as well.
    try {
      DecodeVersion(bad);
      ADD_FAILURE() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << bad;
    }
  }
}

// Compresses raw text, so the tests can hand DecodeManifest lines that EncodeManifest would not
// write. The 31 is 15 + 16, the gzip format that Gunzip expects.
std::string GzipOf(const std::string& text) {
  // compressBound reckons with the smaller zlib wrapper; the extra 64 bytes leave room for the
  // gzip header and trailer, so one deflate call is enough.
  uLongf size = compressBound(text.size()) + 64;
  std::string out(size, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(LayoutTest, ManifestSortedAndChecked) {
  const std::string sha(64, 'c');
  // Given out of order on purpose; sorting must yield "/", "/a", "/b".
  std::vector<ManifestEntry> in = {
      {"/b", std::string(kItemFile), 3, 0644, 10, 5, sha, ""},
      {"/", std::string(kItemDir), 0, 0755, 1, 0, "", ""},
      {"/a", std::string(kItemSymlink), 4, 0777, 2, 0, "", "../x"},
  };
  const auto out = DecodeManifest(EncodeManifest(in));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].path, "/");
  EXPECT_EQ(out[1].path, "/a");
  EXPECT_EQ(out[1].target, "../x");  // a link's target is data, never a path used
  // Compares every field. in[0] is still "/b", since EncodeManifest sorts its own copy.
  EXPECT_EQ(out[2], in[0]);

  const std::vector<std::string> bad = {
      R"({"path":"/../../x","type":"file","sha256":")" + sha + R"("})",
      R"({"path":"a/b","type":"file","sha256":")" + sha + R"("})",
      R"({"path":"/a/./b","type":"dir"})",
      R"({"path":"/a\u0000b","type":"dir"})",
      R"({"path":"/a\nb","type":"dir"})",
      R"({"path":"/a/","type":"dir"})",
      R"({"path":"/a","type":"fifo"})",
      R"({"path":"/a","type":"file","sha256":"xyz"})",
      R"(not json)",
  };
  for (const auto& line : bad) {
    EXPECT_THROW(DecodeManifest(GzipOf(line + "\n")), vask::errors::Error) << line;
  }
  EXPECT_THROW(DecodeManifest("plain text"), vask::errors::Error);
  // Blank lines are skipped when decoding, so only the size limit can throw here: 4096 bytes come
  // out against the 100 allowed.
  EXPECT_THROW(DecodeManifest(GzipOf(std::string(4096, '\n')), 100), vask::errors::Error);
}

TEST(LayoutTest, ItemIDs) {
  // The last byte, 0xff, becomes "_w"; the standard alphabet would give "/w", so this also pins
  // the URL-safe one.
  EXPECT_EQ(RootID(kDrive), "ABEiM0RVZneImaq7zN3u_w:/");
  const std::string id = ItemID(kDrive, "/photos/a b.jpg");
  const auto back = ParseItemID(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->drive_id, kDrive);
  EXPECT_EQ(back->path, "/photos/a b.jpg");
  // No colon, a path that climbs out, a path without its leading "/", a drive part that is too
  // short, and one with its padding left on.
  for (const std::string& bad : {std::string("nocolon"), std::string("ABEiM0RVZneImaq7zN3u_w:/../x"),
                                std::string("ABEiM0RVZneImaq7zN3u_w:rel"), std::string("short:/"),
                                std::string("ABEiM0RVZneImaq7zN3u_w==:/")}) {
    EXPECT_FALSE(ParseItemID(bad)) << bad;
  }
}

}  // namespace
}  // namespace sundrel::remotebackup::ncsbackup
