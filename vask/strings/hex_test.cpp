/*
 * Runs tables of inputs through the hexadecimal and percent codecs and compares each result with a
 * fixed answer. The byte codec is also checked by a round trip over all 256 byte values. The
 * percent table drives the strict and the lenient decoder from the same rows, so each row shows
 * where the two agree and where they part.
 */
#include "vask/strings/hex.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vask::strings {
namespace {

// The refused '/', ':', '@', 'G', '`' and 'g' are direct neighbours of the accepted ranges, so a
// bound that is off by one fails here.
TEST(HexTest, HexDigitReadsBothCasesAndRefusesTheRest) {
  struct Case {
    char c;
    int want;
  } cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xc3', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigit(c.c), c.want) << c.c;
}

TEST(HexTest, HexEncodeWritesLowerCaseAndHexDecodeReadsItBack) {
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length 6 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(HexDecode(HexEncode(all)), all);

  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"00ff", std::string("\x00\xff", 2)},
      {"ABcd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.in), c.want) << c.in;
}

// Decoded bytes are not scanned again: "%2525" gives "%25", not "%". After a broken escape the
// lenient form keeps just the '%' and goes on with the next character, so "%%41" gives "%A" and
// "%+41" with kSpace gives "% 41".
TEST(HexTest, PercentDecodeRefusesBrokenEscapesAndTheLenientFormKeepsThem) {
  struct Case {
    std::string in;
    Plus plus;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"", Plus::kItself, "", ""},
      {"a%2Fb", Plus::kItself, "a/b", "a/b"},
      {"%2f%2F", Plus::kItself, "//", "//"},
      {"%00", Plus::kItself, std::string(1, '\0'), std::string(1, '\0')},
      {"%ff%C3%A9", Plus::kItself, "\xff\xc3\xa9", "\xff\xc3\xa9"},
      {"%2525", Plus::kItself, "%25", "%25"},
      {"a+b", Plus::kItself, "a+b", "a+b"},
      {"a+b%2B", Plus::kSpace, "a b+", "a b+"},
      {"100%", Plus::kItself, std::nullopt, "100%"},
      {"%4", Plus::kItself, std::nullopt, "%4"},
      {"%41", Plus::kItself, "A", "A"},
      {"%zz", Plus::kItself, std::nullopt, "%zz"},
      {"%4z", Plus::kItself, std::nullopt, "%4z"},
      {"%%41", Plus::kItself, std::nullopt, "%A"},
      {"%+41", Plus::kSpace, std::nullopt, "% 41"},
      {"%-1", Plus::kItself, std::nullopt, "%-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.strict) << c.in;
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace vask::strings
