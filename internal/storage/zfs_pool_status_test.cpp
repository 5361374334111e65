/*
 * Tests the decoding of the two documents and the small mapping tables. Valid pool documents come
 * from the files under ZFS_STATUS_TESTDATA, malformed ones are written inline or made by random
 * edits of those files. The error tests check the message prefix, since Decode puts it on whatever
 * goes wrong inside.
 */
#include "internal/storage/zfs_pool_status.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

// A file that cannot be opened gives an empty string, not an error here; the parse that follows
// then throws.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ZFS_STATUS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A valid document whose vdev tree is `levels` deep.
std::string DeepVdevs(int levels) {
  // Each level adds two brackets, around three outer ones and the innermost empty object: 12
  // levels nest 3 + 24 + 1 = 28 deep, 40 levels 3 + 80 + 1 = 84.
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += R"({"vdevs": {"v": )";
    close += "}}";
  }
  return R"({"p": {"vdevs": {"p": )" + open + "{}" + close + "}}}";
}

TEST(ZstgcorePoolStatusTest, ReadsTheDocumentAndIgnoresUnknownKeys) {
  const auto pools = ParseZstgcorePoolStatus(Fixture("two_pools.json"));
  ASSERT_EQ(pools.size(), 2u);
  const ZstgcorePool& a = pools.at("pool-a");
  EXPECT_EQ(a.state, "DEGRADED");
  // The largest 64-bit value, 2^64 - 1: it would not survive a detour through a signed integer or
  // a double.
  EXPECT_EQ(a.pool_guid, 18446744073709551615u);
  ASSERT_TRUE(a.scan_stats);
  EXPECT_EQ(a.scan_stats->function, "RESILVER");
  EXPECT_EQ(a.scan_stats->processed, 90u);
  // A key the document leaves out must leave the optional unset, which differs from a record full
  // of zeros.
  EXPECT_FALSE(a.raidz_expand_stats);
  const ZstgcoreVdev* root = a.RootVdev("pool-a");
  ASSERT_NE(root, nullptr);
  const ZstgcoreVdev& raidz = root->vdevs.at("raidz1-0");
  EXPECT_EQ(raidz.guid, 11u);
  EXPECT_EQ(raidz.vdevs.at("ata-B-part5").aux, "EXTERNAL");
  EXPECT_EQ(raidz.vdevs.at("replacing-2").vdevs.size(), 2u);
  EXPECT_EQ(a.special.at("mirror-1").vdevs.size(), 2u);
  EXPECT_EQ(a.spares.at("ata-G-part5").state, "AVAIL");
  EXPECT_EQ(a.l2cache.at("nvme-H-part1").rep_dev_size, 1000u);

  const ZstgcorePool& b = pools.at("pool-b");
  EXPECT_FALSE(b.scan_stats);
  EXPECT_TRUE(b.special.empty());
  // The lookup goes by the name passed in, so another pool's name finds nothing even though this
  // pool has a record.
  EXPECT_EQ(b.RootVdev("pool-a"), nullptr);
}

// Blanks around the document are accepted; other text after it is refused, as a case further down
// shows.
TEST(ZstgcorePoolStatusTest, AnEmptyObjectHasNoPools) { EXPECT_TRUE(ParseZstgcorePoolStatus(" {} \n").empty()); }

TEST(ZstgcorePoolStatusTest, RealTreesAreWithinTheDepthBound) {
  // 28 brackets deep, well under the limit of 64.
  EXPECT_NO_THROW(ParseZstgcorePoolStatus(DeepVdevs(12)));
}

// Each text breaks one rule: the wrong shape, a number its unsigned field cannot hold (2^64 is one
// too many), an early end, trailing text, or 84 brackets where 64 are allowed. All must surface as
// the same kind with the same prefix.
TEST(ZstgcorePoolStatusTest, RefusesWhatIsNotTheDocument) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty output", ""},
      {"not json", "zstgcore: command not found"},
      {"an array", "[]"},
      {"a pool that is a text", R"({"p": "ONLINE"})"},
      {"negative guid", R"({"p": {"pool_guid": -1}})"},
      {"fractional size", R"({"p": {"vdevs": {"p": {"alloc_space": 1.5}}}})"},
      {"number as text", R"({"p": {"txg": "12"}})"},
      {"guid past 64 bits", R"({"p": {"pool_guid": 18446744073709551616}})"},
      {"truncated", R"({"p": {"vdevs": {"p": {)"},
      {"text after the document", R"({} {"p": {}})"},
      {"vdevs nested past any real tree", DeepVdevs(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseZstgcorePoolStatus(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      EXPECT_TRUE(std::string(e.what()).starts_with("failed to unmarshal zstgcore pool status: ")) << e.what();
      // The decoder's own error must stay reachable behind the wrapped one.
      EXPECT_NE(e.cause(), nullptr);
    }
  }
}

// Corrupted documents, as a tool dying mid-write or a bad pipe would give:
// the parser answers each with a document or an error, never a crash.
TEST(ZstgcorePoolStatusTest, CorruptedDocumentsNeverCrashTheParser) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(ZFS_STATUS_TESTDATA)) {
    seeds.push_back(Fixture(entry.path().filename().string()));
    // Every file in the directory has to be a valid status document, so a file of another kind
    // placed there fails this test.
    EXPECT_NO_THROW(ParseZstgcorePoolStatus(seeds.back())) << entry.path();
  }
  ASSERT_GE(seeds.size(), 3u);
  // A fixed seed repeats the same random numbers on each run. The directory order is unspecified,
  // though, so another machine may pair them with other files.
  std::mt19937 rng(20261227);
  // Characters that mean something in JSON, so that many edits reach the decoder's deeper branches
  // instead of failing at the first byte.
  const std::string alphabet = "{}[]\":,-.0123456789eE \\ntrufalsnul";
  int parsed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // An erase or a cut at position 0 can empty the text, and rng() % doc.size() would then divide
    // by zero.
    for (int i = 0; i < edits && !doc.empty(); ++i) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc[at] = alphabet[rng() % alphabet.size()]; break;
        // May ask for more characters than are left; erase stops at the end of the string.
        case 1: doc.erase(at, 1 + rng() % 16); break;
        case 2: doc.insert(at, std::string(1 + rng() % 4, alphabet[rng() % alphabet.size()])); break;
        case 3: doc.resize(at); break;
      }
    }
    try {
      // Only vask errors are caught below; an exception of another type would leave the loop and
      // fail the test.
      ParseZstgcorePoolStatus(doc);
      ++parsed;
    } catch (const vask::errors::Error&) {
    }
  }
  // Some edits fall into texts and leave a valid document.
  EXPECT_GT(parsed, 0);
}

TEST(CachePartitionsTest, ReadsPartitionsAndRefusesOthers) {
  const auto parts =
      ParseCachePartitions(R"({"nvme0n1p1": {"part_label": "pool-a", "size": 1024, "dev_name": "nvme0n1p1"}})");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts.at("nvme0n1p1").part_label, "pool-a");
  EXPECT_EQ(parts.at("nvme0n1p1").size, 1024u);
  EXPECT_TRUE(ParseCachePartitions("{}").empty());
  try {
    ParseCachePartitions(R"({"p": {"size": -3}})");
    ADD_FAILURE() << "parsed";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to unmarshal cache partitions: ")) << e.what();
  }
}

// The rows cover lower-case words, a word outside the table ("AVAIL" gives an empty state) and the
// precedence of the flags: resilvering and expanding together give "syncing".
TEST(PoolDiskStateTest, MapsVdevStates) {
  const struct {
    const char* state;
    bool expanding, resilvering;
    const char* health;
    const char* want;
  } cases[] = {
      {"ONLINE", false, false, "online", "online"},
      {"online", false, false, "online", "online"},
      {"CANT_OPEN", false, false, "atRisk", "cannotOpen"},
      {"REMOVED", false, false, "atRisk", "removed"},
      {"UNAVAIL", false, false, "atRisk", "unavail"},
      {"faulted", false, false, "atRisk", "faulted"},
      {"OFFLINE", false, false, "online", "offline"},
      {"DEGRADED", false, false, "atRisk", "degraded"},
      {"AVAIL", false, false, "online", ""},
      {"FAULTED", false, true, "online", "syncing"},
      {"ONLINE", false, true, "atRisk", "repairing"},
      {"ONLINE", false, true, "repairing", "repairing"},
      {"ONLINE", true, true, "online", "syncing"},
      {"ONLINE", true, false, "online", "expanding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.health);
    EXPECT_EQ(MapZFSDiskStateToPoolDiskState(c.state, c.expanding, c.resilvering, c.health), c.want);
  }
}

TEST(VdevSpecTest, SortsTheNamesAndLeavesTheCallersList) {
  std::vector<std::string> parts{"c-part5", "a-part5", "b-part5"};
  EXPECT_EQ(GetVdevSpecFromRaidLevel(std::string(kRaidLevelZ2), parts), "raidz2:a-part5 b-part5 c-part5");
  EXPECT_EQ(parts, (std::vector<std::string>{"c-part5", "a-part5", "b-part5"}));
  EXPECT_EQ(GetVdevSpecFromRaidLevel(std::string(kRaidLevelMirror), {"y", "x"}), "mirror:x y");
  // Levels are compared exactly, so "RAIDZ1" is refused although vdev state words may come in
  // either case.
  for (const char* level : {"raid5", "", "RAIDZ1"}) {
    SCOPED_TRACE(level);
    try {
      GetVdevSpecFromRaidLevel(level, parts);
      ADD_FAILURE() << "made a spec";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid raid level: ") + level);
    }
  }
}

}  // namespace
}  // namespace sundrel::storage
