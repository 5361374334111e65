/*
 * Checks that kept names are tied to their folder's stamp, that recently changed folders do not
 * count as settled, and that the size limits and the choice of what to drop hold. Times are fixed
 * offsets from one constant, so no test waits or reads the clock.
 */
#include "internal/filebrowser/folder_names.h"

#include <gtest/gtest.h>

namespace sundrel::filebrowser {
namespace {

using namespace std::chrono_literals;

// The names are not in byte order beyond ten ("n10" sorts before "n2"); that does no harm here, as
// the store never compares them.
std::shared_ptr<const FolderNames::Names> NamesOf(std::size_t n, const std::string& stem = "n") {
  auto names = std::make_shared<FolderNames::Names>();
  for (std::size_t i = 0; i < n; ++i) names->push_back(stem + std::to_string(i));
  return names;
}

const model::Time kAt = model::Time{} + 1'000'000s;

TEST(FolderNamesTest, NamesComeBackOnlyWhileTheFolderKeepsItsStamp) {
  FolderNames kept(10'000, 2s);
  const FolderStamp stamp{7, kAt, kAt + 1s};
  kept.Keep("d", stamp, NamesOf(1'000));
  ASSERT_NE(kept.Find("d", stamp), nullptr);
  EXPECT_EQ(kept.Find("other", stamp), nullptr);
  struct Case {
    const char* what;
    FolderStamp changed;
  } cases[] = {
      {"another folder in its place", {8, kAt, kAt + 1s}},
      {"an entry added or removed", {7, kAt + 1ns, kAt + 1s + 1ns}},
      {"its status changed", {7, kAt, kAt + 2s}},
  };
  for (const auto& c : cases) {
    // Kept anew for each case, because the lookup with a changed stamp in the case before dropped
    // it.
    kept.Keep("d", stamp, NamesOf(1'000));
    EXPECT_EQ(kept.Find("d", c.changed), nullptr) << c.what;
    // A changed folder is forgotten, not kept for its old stamp.
    EXPECT_EQ(kept.Find("d", stamp), nullptr) << c.what;
    EXPECT_EQ(kept.KeptEntries(), 0u) << c.what;
  }
}

// The cases stand on both sides of the 2 s limit: a change exactly 2 s before the read is refused,
// and one recent time is enough to refuse a folder whose other time is old.
TEST(FolderNamesTest, OnlyFoldersUnchangedForTheSettleTimeBeforeTheReadAreKept) {
  FolderNames kept(10'000, 2s);
  struct Case {
    const char* what;
    model::Time m_time, c_time;
    bool settled;
  } cases[] = {
      {"both times well before", kAt - 10s, kAt - 5s, true},
      {"changed just under the settle time before", kAt - 10s, kAt - 2s + 1ns, false},
      {"changed exactly the settle time before", kAt - 2s, kAt - 2s, false},
      {"modified in the future", kAt + 1h, kAt - 5s, false},
      {"changed after the read began", kAt - 10s, kAt + 1ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept.Settled({1, c.m_time, c.c_time}, kAt), c.settled) << c.what;
  }
}

TEST(FolderNamesTest, TheFolderUsedLongestAgoMakesRoomAndSizesOutsideTheBoundsAreNotKept) {
  // The zero settle time plays no part, since Keep does not look at it. The limit holds exactly
  // three folders of 1,000 names.
  FolderNames kept(3'000, 0s);
  const FolderStamp stamp{1, kAt, kAt};
  kept.Keep("small", stamp, NamesOf(FolderNames::kMinEntries - 1));
  kept.Keep("huge", stamp, NamesOf(3'001));
  EXPECT_EQ(kept.KeptEntries(), 0u);

  kept.Keep("a", stamp, NamesOf(1'000));
  kept.Keep("b", stamp, NamesOf(1'000));
  kept.Keep("c", stamp, NamesOf(1'000));
  ASSERT_NE(kept.Find("a", stamp), nullptr);  // "b" is now the one used longest ago
  kept.Keep("d", stamp, NamesOf(1'000));
  EXPECT_EQ(kept.Find("b", stamp), nullptr);
  for (const char* key : {"a", "c", "d"}) EXPECT_NE(kept.Find(key, stamp), nullptr) << key;
  EXPECT_EQ(kept.KeptEntries(), 3'000u);

  // Keeping a folder again replaces what it had.
  kept.Keep("a", stamp, NamesOf(1'500, "x"));
  EXPECT_EQ((*kept.Find("a", stamp))[0], "x0");
  // The old "a" leaves 2,000 names, and 1,500 more would make 3,500, so "c", now used longest ago,
  // goes as well and 2,500 remain.
  EXPECT_LE(kept.KeptEntries(), 3'000u);
}

}  // namespace
}  // namespace sundrel::filebrowser
