/*
 * Checks the text helpers against tables of inputs and expected results, with the input printed
 * when a row fails. Rows cover empty text, text that is trimmed away entirely, cut or invalid
 * UTF-8, and near misses of the accepted UUID form. The two single-letter case functions are
 * tested over all 256 byte values.
 */
#include "vask/strings/strings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vask::strings {
namespace {

// The row with the set " \t\r" shows that the given set replaces the default one: the line feeds
// at both ends are not in it, so they stop the trimming and the blanks inside them stay.
TEST(StringsTest, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string in, chars, want;
  } cases[] = {
      {"  a b \t\n", std::string(kSpace), "a b"},
      {"\v\f\r", std::string(kSpace), ""},
      {"", std::string(kSpace), ""},
      {"x", std::string(kSpace), "x"},
      {"\n a \n", " \t\r", "\n a \n"},
      {"--a--", "-", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.chars), c.want) << c.in;
  }
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a  "), "  a");
}

TEST(StringsTest, SplitKeepsEmptyFieldsAndSplitNonEmptyDropsThem) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V{""});
  // The extra parentheses keep the commas of the braced list from being read as separators of
  // macro arguments.
  EXPECT_EQ(Split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("abc", ','), V{"abc"});
  EXPECT_EQ(SplitNonEmpty("/a//b/", '/'), (V{"a", "b"}));
  EXPECT_EQ(SplitNonEmpty("", '/'), V{});
  EXPECT_EQ(SplitToStrings("x:y", ':'), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
}

// The ASCII column leaves "Ä" and "Σ" alone while the Unicode column folds them. The last letter
// of "ΣΑΣ" becomes "σ" and not the word-final "ς", because the mapping looks at one character at a
// time and not at its place in the word.
TEST(StringsTest, CaseFolding) {
  struct Case {
    std::string in, ascii_lower, unicode_lower;
  } cases[] = {
      {"ABC-xyz_09", "abc-xyz_09", "abc-xyz_09"},
      {"ÄÖÜ Straße", "ÄÖÜ straße", "äöü straße"},
      {"ΣΑΣ", "ΣΑΣ", "σασ"},
      {"Ünï\xff\xfeX", "Ünï\xff\xfex", "ünï\xff\xfex"},
      {"\xC3", "\xC3", "\xC3"},  // cut sequence stays
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.ascii_lower) << c.in;
    EXPECT_EQ(ToLowerUnicode(c.in), c.unicode_lower) << c.in;
  }
  EXPECT_EQ(ToUpperAscii("abc-Ä"), "ABC-Ä");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
  EXPECT_FALSE(EqualFoldAscii("abc", "ab"));
  // Every byte value: only the 26 letters of each case move.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The upper- and lower-case forms of an ASCII letter lie 32 apart: 'A' is 65 and 'a' is 97.
    EXPECT_EQ(LowerAscii(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(UpperAscii(c), b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c) << b;
  }
}

// The refused rows each break one rule: the length (32, 35 or 38 characters, or a prefix), a
// letter beyond 'f', a '+' where a dash belongs, and a dash among the last twelve digits of a text
// that has the right length of 36.
TEST(StringsTest, CanonicalUuidLowerCasesTheDashedFormOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"0f8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"0f8fad5b-d9cb+469f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-7086772895-e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalUuid(c.in), c.want) << c.in;
}

// Digits and dashes start no new word, so "With1" stays whole, and in "a-bC" only the 'C' gets a
// blank before it.
TEST(StringsTest, SplitCamelCase) {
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

TEST(StringsTest, ToLowerUnicodeOfEventTexts) {
  EXPECT_EQ(ToLowerUnicode("Pool RAID 5 of ÄDA"), "pool raid 5 of äda");
  EXPECT_EQ(ToLowerUnicode("a\xc3"), "a\xc3");  // a cut sequence passes through
  EXPECT_EQ(ToLowerUnicode(""), "");
}

}  // namespace
}  // namespace vask::strings

// This test stands outside the namespace, hence the qualified call. The control-byte row shows two
// lower-case digits per byte, and the last row shows that UTF-8 bytes pass unescaped.
TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"Team", "\"Team\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\ni\tn\re", "\"l\\ni\\tn\\re\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vask::strings::Quote(in), want) << in;
}
