#include "internal/sysevent/text_case.h"

#include <gtest/gtest.h>

namespace sundrel::sysevent {
namespace {

TEST(TextCaseTest, SplitCamelCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"someNewEvent", "Some New Event"},
      {"fooRAID", "Foo R A I D"},
      {"storageCacheAssignedWith1", "Storage Cache Assigned With1"},
      {"a-bC", "A-b C"},
      {"ärgerÜber", "Ärger Über"},  // Unicode case rules, not only ASCII
      {"x\xff" "Y", "X\xff Y"},     // a stray byte passes through
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCamelCase(c.in), c.out) << c.in;
}

TEST(TextCaseTest, LowerCase) {
  EXPECT_EQ(LowerCase("Pool RAID 5 of ÄDA"), "pool raid 5 of äda");
  EXPECT_EQ(LowerCase("a\xc3"), "a\xc3");  // a cut sequence passes through
  EXPECT_EQ(LowerCase(""), "");
}

}  // namespace
}  // namespace sundrel::sysevent
