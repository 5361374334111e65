/*
 * Checks base64 in both directions and both alphabets, then which texts are refused and how
 * skipped characters change that.
 */
#include "vask/encoding/base64.h"

#include <gtest/gtest.h>

namespace vask::encoding {
namespace {

TEST(Base64Test, RoundTripsInBothAlphabets) {
  // The length is explicit because of the NUL byte, and the literal is split so that "ab" is not
  // read as more hex digits. The bytes fb ff give the characters in which the alphabets differ.
  const std::string bytes("\xfb\xff\x00" "ab?", 6);
  EXPECT_EQ(Base64Encode(bytes), "+/8AYWI/");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::kURLSafe), "-_8AYWI_");
  EXPECT_EQ(Base64Decode("+/8AYWI/"), bytes);
  EXPECT_EQ(Base64Decode("-_8AYWI_", Base64Alphabet::kURLSafe), bytes);
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Decode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
}

TEST(Base64Test, RefusesWhatIsNotPaddedBase64OfTheAlphabet) {
  // "-_8AYWI_" and "%%%%" have a valid length, so only their characters can refuse them.
  for (const char* bad : {"YQ", "YQ=", "Y Q==", "-_8AYWI_", "YQ==YQ==x", "%%%%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
  EXPECT_FALSE(Base64Decode("+/8AYWI/", Base64Alphabet::kURLSafe).has_value());
}

TEST(Base64Test, SkipsOnlyTheCharactersItIsToldTo) {
  EXPECT_EQ(Base64Decode("YW\nJj\r\n", Base64Alphabet::kStandard, " \t\r\n"), "abc");
  EXPECT_FALSE(Base64Decode("YW\nJj", Base64Alphabet::kStandard, " ").has_value());
  // With an ignore set the length test is off, so the decoder itself must notice the missing
  // padding.
  EXPECT_FALSE(Base64Decode("YWJ", Base64Alphabet::kStandard, " ").has_value());
}

}  // namespace
}  // namespace vask::encoding
