#include "internal/filebrowser/natural_sort.h"

#include <gtest/gtest.h>

namespace sundrel::filebrowser {
namespace {

TEST(NaturalSortTest, Pairs) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"file2", "file10", true},
      {"file10", "file2", false},
      {"a01", "a1", true},  // equal numbers at the end: bytes decide
      {"a1", "a01", false},
      {"a", "a", false},
      {"", "a", true},
      {"a", "", false},
      {"", "", false},
      {"abc", "abd", true},
      {"x1y2", "x1y10", true},  // equal runs inside the name are skipped
      {"x01y2", "x1y10", true},
      {"v99999999999999999999", "v100", false},  // too big for 64 bits: bytes decide
      {"v100", "v99999999999999999999", true},
      {"b", "a10", false},
      {"a9", "a10", true},
      {"img 2.jpg", "img 12.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(NaturalSortTest, FoldersFirstThenCaseInsensitiveNaturalOrder) {
  std::vector<model::Item> items;
  for (auto [name, dir] : {std::pair{"B", false}, {"a10", false}, {"a9", false}, {"z", true}, {"Ä2", false},
                           {"ä10", false}, {"Dir10", true}, {"dir9", true}}) {
    model::Item it;
    it.name = name;
    it.is_dir = dir;
    items.push_back(it);
  }
  SortItems(items);
  std::vector<std::string> names;
  for (const auto& it : items) names.push_back(it.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir9", "Dir10", "z", "a9", "a10", "B", "Ä2", "ä10"}));
}

}  // namespace
}  // namespace sundrel::filebrowser
