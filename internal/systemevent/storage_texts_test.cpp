/*
 * Checks the exact texts and panel entries of disks and pools, mostly with tables of input and
 * expected wording. The Console and Expansion helpers build the disks, and several cases use a
 * slot prefix or enclosure type that does not match, to pin down when a prefix is cut and when a
 * location counts as an enclosure.
 */
#include "internal/systemevent/storage_texts.h"

#include <gtest/gtest.h>

#include <utility>

#include "proto/sysevent/panel.pb.h"

namespace sundrel::systemevent {
namespace {

using storage::DiskName;

// "main" stands for a type other than "expansion"; the index 0 never shows up in a console text.
DiskName Console(std::string type, std::string slot) { return {std::move(type), std::move(slot), "main", 0}; }
// The slot is taken as written and not derived from the index, so a case can pair "exp-2-3" with
// enclosure 1.
DiskName Expansion(std::string type, std::string slot, std::uint32_t index) {
  return {std::move(type), std::move(slot), "expansion", index};
}

TEST(DiskTextWithEnclosureTest, NamesTheDiskAndWhereItSits) {
  struct Case {
    DiskName disk;
    std::string want;
  };
  const Case cases[] = {
      {Console("SSD", "2"), "SSD 2 on console"},
      {Expansion("HDD", "exp-1-3", 1), "HDD 3 on enclosure 1"},
      {Console("", "5"), "Bay 5 on console"},
      // The prefix of another enclosure is not this disk's: the slot stays whole.
      {Expansion("HDD", "exp-2-3", 1), "HDD exp-2-3 on enclosure 1"},
      {Expansion("SSD", "7", 4), "SSD 7 on enclosure 4"},
      // Only "expansion" means an enclosure; any other value is the console.
      {{"HDD", "exp-1-3", "Expansion", 1}, "HDD exp-1-3 on console"},
      {{"HDD", "1", "", 9}, "HDD 1 on console"},
  };
  // Type, slot and enclosure are passed as separate values, so the loop also covers the rebuilding
  // of the DiskName inside the function.
  for (const auto& c : cases) {
    EXPECT_EQ(GetDiskTextWithEnclosure(c.disk.type, c.disk.slot_id, c.disk.enclosure_type, c.disk.enclosure_index),
              c.want);
  }
}

// The two cases without a type differ in the cache flag and both expect "Bay", which fixes the
// order of the checks. "exp-1-3" stays whole here, whereas DiskName::String shortens it to "3" on
// enclosure 1.
TEST(SmartTestDiskTextTest, KeepsTheSlotAsGiven) {
  struct Case {
    std::string type, slot;
    bool cache;
    std::string want;
  };
  const Case cases[] = {
      {"SSD", "1", true, "M.2 SSD 1"}, {"HDD", "4", false, "HDD 4"},          {"", "4", false, "Bay 4"},
      {"", "5", true, "Bay 5"},        {"HDD", "exp-1-3", false, "HDD exp-1-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSmartTestDiskText(c.type, c.slot, c.cache), c.want) << c.slot;
}

// Each list runs through all three functions, so a change to the shared joining or to the
// first-disk rule shows up in every text it affects. The two mixed lists hold the same disks in
// opposite order: the names stay "HDD 1 and HDD 1", and only the location changes.
TEST(DrivesTextTest, JoinsNamesAndReportsOnlyTheFirstDisksLocation) {
  struct Case {
    std::vector<DiskName> disks;
    std::string mail, with_enclosure, location;
  };
  const Case cases[] = {
      {{}, "", " on console", "Console"},
      {{Console("SSD", "1")}, "SSD 1", "SSD 1 on console", "Console"},
      {{Console("SSD", "1"), Console("SSD", "2")}, "SSD 1 and SSD 2", "SSD 1 and SSD 2 on console", "Console"},
      {{Console("SSD", "1"), Console("SSD", "2"), Console("SSD", "3")}, "SSD 1, SSD 2, and SSD 3",
       "SSD 1, SSD 2, and SSD 3 on console", "Console"},
      {{Console("HDD", "1"), Console("HDD", "2"), Console("HDD", "3"), Console("", "4")},
       "HDD 1, HDD 2, HDD 3, and Bay 4", "HDD 1, HDD 2, HDD 3, and Bay 4 on console", "Console"},
      // Mixed lists: the first disk decides.
      {{Expansion("HDD", "exp-2-1", 2), Console("HDD", "1")}, "HDD 1 and HDD 1", "HDD 1 and HDD 1 on enclosure 2",
       "Enclosure 2"},
      {{Console("HDD", "1"), Expansion("HDD", "exp-2-1", 2)}, "HDD 1 and HDD 1", "HDD 1 and HDD 1 on console",
       "Console"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDrivesMailText(c.disks), c.mail);
    EXPECT_EQ(FormatDrivesTextWithEnclosure(c.disks), c.with_enclosure);
    EXPECT_EQ(GetPoolLocationText(c.disks), c.location);
  }
}

TEST(HardDrivesPanelDataTest, OneEntryPerDiskWithTheRawSlotID) {
  EXPECT_TRUE(GetHardDrivesPanelData({}).empty());
  const auto entries = GetHardDrivesPanelData({Expansion("HDD", "exp-1-3", 1), Console("", "2")});
  // ASSERT stops the test on a wrong size; with EXPECT the lines below would go on to index
  // entries that may not exist.
  ASSERT_EQ(entries.size(), 2u);
  // Name and id differ on purpose: the name drops the prefix of the disk's own enclosure, while
  // the id keeps the full "exp-1-3".
  EXPECT_EQ(entries[0].name(), "HDD 3");
  EXPECT_EQ(entries[0].id(), "exp-1-3");
  EXPECT_EQ(entries[1].name(), "Bay 2");
  EXPECT_EQ(entries[1].id(), "2");
}

// The numbers 0 and -1 show that pool numbers are printed without a range check.
TEST(StoragePoolsTextTest, JoinsPoolNamesLikeDisks) {
  struct Case {
    std::vector<int> numbers;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{3}, "Storage Pool 3"},
      {{1, 2}, "Storage Pool 1 and Storage Pool 2"},
      {{1, 2, 3}, "Storage Pool 1, Storage Pool 2, and Storage Pool 3"},
      {{0, -1}, "Storage Pool 0 and Storage Pool -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStoragePoolsText(c.numbers), c.want);
}

// The number list sets the length of the result: three numbers with one id give three entries, and
// one number with three ids gives one.
TEST(StoragePoolsPanelDataTest, PairsNumbersWithIdsByPosition) {
  struct Case {
    std::vector<int> numbers;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> want;  // name, id
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{}, {"a"}, {}},
      {{1, 2, 3}, {"a"}, {{"Storage Pool 1", "a"}, {"Storage Pool 2", ""}, {"Storage Pool 3", ""}}},
      {{2}, {"a", "b", "c"}, {{"Storage Pool 2", "a"}}},
      {{1, 2}, {"a", "b"}, {{"Storage Pool 1", "a"}, {"Storage Pool 2", "b"}}},
  };
  for (const auto& c : cases) {
    const auto entries = GetStoragePoolsPanelData(c.numbers, c.ids);
    std::vector<std::pair<std::string, std::string>> got;
    // Entries are copied into plain pairs so that one comparison covers count, order, names and
    // ids, and a mismatch prints readable values.
    for (const auto& e : entries) got.emplace_back(e.name(), e.id());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace sundrel::systemevent
