/*
 * Checks the text checkers, the blacklist loader and ToLower against tables of accepted and
 * refused values. Most tests build a factory, often with a null blacklist so that only the
 * built-in steps decide, and hand a table of Case rows to ExpectAll, which fetches the checker for
 * one kind and compares its answers. Others call a checker class directly to separate its rule
 * from the rest of the chain. The blacklist tests write their own files into a TempDir, so they
 * depend on no list installed on the machine.
 */
#include "internal/strchecker/strchecker.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::strchecker {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test; the destructor removes it with everything in it, so paths made
// from it are good only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "strchecker-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the statement, so
// the data is in the file before a loader opens it.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

struct Case {
  std::string value;
  bool want;
};

// One checker serves the whole table. EXPECT_EQ does not stop at a mismatch, so one run reports
// every failing row with its kind and value.
void ExpectAll(const CheckerFactory& factory, std::string_view kind, const std::vector<Case>& cases) {
  auto checker = factory.Get(kind);
  for (const auto& c : cases) {
    EXPECT_EQ(checker->Check(c.value), c.want) << kind << " \"" << c.value << "\"";
  }
}

TEST(StrCheckerTest, UserNames) {
  auto factory = NewCheckerFactory(nullptr);
  // The length bound is one leading character plus at most 29 more: 30 letters pass and 31 fail. A
  // digit, "-" or "." is refused only in first place, as "_bob.smith-2" shows.
  ExpectAll(*factory, kUserName,
            {
                {"alice", true},
                {"_bob.smith-2", true},
                {"Alice_01", true},
                {std::string(30, 'a'), true},
                {std::string(31, 'a'), false},
                {"1alice", false},
                {"al..ice", false},
                {"al ice", false},
                {"-alice", false},
                {".alice", false},
                {"alice$", false},
                {"алиса", false},
                {"", false},
                {"a", true},
                {"a\tb", false},
            });
}

TEST(StrCheckerTest, SharedDriveNames) {
  auto factory = NewCheckerFactory(nullptr);
  // Letters of any script pass here, unlike in user names. A dot is refused only at the start or
  // doubled, so "v1.2" passes.
  ExpectAll(*factory, kSharedDriveName,
            {
                {"team_drive_2024", true},
                {"Документы", true},
                {"共享盘", true},
                {"v1.2", true},
                {".hidden", false},
                {"a..b", false},
                {"a/b", false},
                {"a b", false},
                {"a\\b", false},
                {"name?", false},
                {"it's", false},
                {"", false},
                {std::string(128, 'd'), true},
                {std::string(129, 'd'), false},
                // 43 three-byte characters are 129 bytes: the length counts bytes.
                {[] { std::string s; for (int i = 0; i < 43; ++i) s += "盘"; return s; }(), false},
            });
}

TEST(StrCheckerTest, GroupNames) {
  auto factory = NewCheckerFactory(nullptr);
  // "-" is refused here although user names allow it.
  ExpectAll(*factory, kGroupName,
            {
                {".staff", true},  // only drive names may not begin with "."
                {"staff_2", true},
                {"staff..x", false},
                {"staff-x", false},
                {"staff x", false},
                {"", false},
            });
}

TEST(StrCheckerTest, EverySpecialCharacterIsRefused) {
  SpecialCharacterChecker c;
  const std::string refused = " `~!@#$%^&*()-=+[]{}\\|;:'\",<>/?";
  // ASCII has 32 punctuation marks; without "." and "_" that leaves 30, and the blank makes 31.
  // The count catches a mark lost from the list.
  EXPECT_EQ(refused.size(), 31u);
  for (char ch : refused) EXPECT_FALSE(c.Check(std::string("a") + ch + "b")) << ch;
  // The empty text passes this checker alone; the factory's name checkers refuse it by another
  // step.
  for (std::string ok : {"a.b", "a_b", "ab", "é", ""}) EXPECT_TRUE(c.Check(ok)) << ok;
}

TEST(StrCheckerTest, GraphicCharacters) {
  GraphicRuneChecker c;
  const std::vector<Case> cases = {
      {"", true},
      {"plain text", true},
      {"\xc3\xa9t\xc3\xa9", true},               // été
      {"caf\xe2\x80\x8b", false},                // zero-width space (format character)
      {"a\x01", false},                          // control
      {"a\x7f", false},                          // delete
      {"a\xff", false},                          // invalid byte
      {"\xc3", false},                           // truncated sequence
      {"\xc0\xaf", false},                       // overlong "/"
      {"\xed\xa0\x80", false},                   // surrogate
      {"\xef\xbf\xbd", false},                   // U+FFFD itself
      {"\xe2\x80\xa8", false},                   // line separator
      {"\xe3\x80\x80", true},                    // ideographic space (space separator)
      {"\xf0\x9f\x98\x80", true},                // emoji (symbol)
      {"\xcc\x81", true},                        // combining mark
  };
  for (const auto& k : cases) EXPECT_EQ(c.Check(k.value), k.want) << k.value;
}

// The rows cover all ASCII punctuation: six marks are refused one by one, and the long row near
// the end holds the 26 accepted ones. The two dashes make a text of 12 characters but 16 bytes, so
// the minimum holds either way; at the top end, 3 + 3 + 60 = 66 bytes exceed 64 although the
// characters number exactly 64.
TEST(StrCheckerTest, Passwords) {
  auto factory = NewCheckerFactory(nullptr);
  ExpectAll(*factory, kUserPassword,
            {
                {"Abcdefgh12!?", true},
                {"Abcdefghij!?", false},  // no digit
                {"abcdefgh12!?", false},  // no capital
                {"ABCDEFGH12!?", false},  // no small letter
                {"Abcdef gh12!", false},  // blank
                {"Abcdefgh12$?", false},  // dollar
                {"Abcdefgh12%?", false},
                {"Abcdefgh12_?", false},
                {"Abcdefgh12+?", false},
                {"Abcdefgh12=?", false},
                {"Abcdefgh12`?", false},
                {"Abcdefgh12!", false},   // 11 characters
                {"Abcdefgh12\xe2\x80\x93\xe2\x80\x94", true},  // en and em dash
                {"Abcdefgh12\xe2\x80\xa6\xe2\x80\xa2", true},  // ellipsis and bullet
                {"Abcdefgh12\xc3\xa9!", false},                // other non-ASCII
                {"Aa1" + std::string(61, 'x'), true},          // 64
                {"Aa1" + std::string(62, 'x'), false},         // 65
                // 64 characters, one of them three bytes: the byte length step refuses it.
                {"Aa1\xe2\x80\x93" + std::string(60, 'x'), false},
                {"Aa1!,:;<>\"'/&#~*()[]{}-.?\\@^|", true},
                {"", false},
            });
}

TEST(StrCheckerTest, FileNamesRefuseControlCharacters) {
  auto factory = NewCheckerFactory(nullptr);
  // Control characters must be found in decoded text, not in single bytes: "日" contains the byte
  // 0x97 and passes, while 0xC2 0x85 encodes U+0085 and fails. The NUL row gives its length of 7,
  // since the string would otherwise end after "nul".
  ExpectAll(*factory, kFileName,
            {{"report.txt", true},
             {"two words & more (1).txt", true},
             {"日本語.txt", true},
             {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9.png", true},  // joined emoji
             {"caf\xC3\xA9", true},
             {"\xFF\xFEraw", true},  // not UTF-8: left to the other checks
             {"line\nbreak.txt", false},
             {"carriage\rreturn", false},
             {"tab\there", false},
             {std::string("nul\0cut", 7), false},
             {"bell\a", false},
             {"del\x7F", false},
             {"c1\xC2\x85next", false},  // NEXT LINE
             {"esc\x1B[31m", false}});
}

TEST(StrCheckerTest, UnknownKindIsAnError) {
  auto factory = NewCheckerFactory(nullptr);
  // Kinds match exactly, letter case included.
  for (std::string kind : {"", "user_name", "PASSWORD"}) {
    try {
      factory->Get(kind);
      ADD_FAILURE() << kind;
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(kErrCheckerNotSupported));
      EXPECT_STREQ(e.what(), "checker not supported");
    }
  }
}

TEST(StrCheckerTest, BlackListRefusesNamesInAnyCase) {
  TempDir dir;
  WriteFile(dir / "bl", "Admin\r\nroot\nÉCOLE\n\nGuest");
  auto bl = NewBlackListChecker((dir / "bl").string(), (dir / "none").string());
  // The expected set shows how lines are read: the "\r" before a newline is dropped, an empty line
  // becomes an empty name, and a last line without a newline still counts.
  EXPECT_EQ(bl->Names(), (std::unordered_set<std::string>{"admin", "root", "école", "", "guest"}));
  auto factory = NewCheckerFactory(bl);
  for (auto kind : {kUserName, kGroupName, kSharedDriveName}) {
    ExpectAll(*factory, kind, {{"ADMIN", false}, {"admin", false}, {"Root", false}, {"guest", false}, {"alice", true}});
  }
  // Drive names allow non-ASCII letters, so here the refusal comes from the list and also proves
  // lower-casing beyond ASCII.
  ExpectAll(*factory, kSharedDriveName, {{"école", false}, {"École", false}});
  // Passwords are never checked against the list.
  auto pw = factory->Get(kUserPassword);
  EXPECT_TRUE(pw->Check("Admin1234567"));
  // Whole names are compared, not beginnings: "admin" is listed, yet this longer text passes the
  // list itself.
  EXPECT_TRUE(NewBlackListChecker((dir / "bl").string())->Check("Admin1234567"));
}

TEST(StrCheckerTest, BlackListFallsBackWhenFileIsMissing) {
  TempDir dir;
  WriteFile(dir / "fallback", "reserved\n");
  auto bl = NewBlackListChecker((dir / "missing").string(), (dir / "fallback").string());
  EXPECT_FALSE(bl->Check("Reserved"));
  EXPECT_TRUE(bl->Check("other"));

  try {
    // With both files missing, the error names the fallback, the last path tried.
    NewBlackListChecker((dir / "missing").string(), (dir / "missing-too").string());
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing-too"), std::string::npos) << e.what();
  }
}

TEST(StrCheckerTest, BlackListErrors) {
  try {
    // An empty path has its own error code; it is not treated as a missing file that leads to the
    // fallback.
    NewBlackListChecker("");
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrMissingBlackListPath));
    EXPECT_STREQ(e.what(), "missing blackListPath");
  }
  TempDir dir;
  fs::create_directory(dir / "adir");
  // The path exists but is a folder, which cannot be read as a list.
  EXPECT_THROW(NewBlackListChecker((dir / "adir").string(), (dir / "none").string()), vask::errors::Error);
}

TEST(StrCheckerTest, BlackListStopsAtOverlongLine) {
  TempDir dir;
  // Probes both sides of the limit: 65,535 bytes are still loaded, 65,536 end the reading. No
  // error is thrown; names before the long line stay in force and "after" is never loaded.
  WriteFile(dir / "bl", "first\n" + std::string(kMaxBlackListLine - 1, 'x') + "\n" + std::string(kMaxBlackListLine, 'y') +
                            "\nafter\n");
  auto bl = NewBlackListChecker((dir / "bl").string(), (dir / "none").string());
  EXPECT_FALSE(bl->Check("first"));
  EXPECT_FALSE(bl->Check(std::string(kMaxBlackListLine - 1, 'x')));
  EXPECT_TRUE(bl->Check(std::string(kMaxBlackListLine, 'y')));
  EXPECT_TRUE(bl->Check("after"));
}

TEST(StrCheckerTest, FactoryWithoutBlackListSkipsThatStep) {
  auto factory = NewCheckerFactory(nullptr);
  EXPECT_TRUE(factory->Get(kUserName)->Check("admin"));
}

TEST(StrCheckerTest, ToLowerIsFullUnicode) {
  // The last sigma becomes "σ", not the word-final "ς", because each character is converted
  // without regard to its neighbours.
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ Жук ABC"), "àéî σασ жук abc");
  // The invalid byte stays and the "B" after it is still lowered. The literals are split because
  // "\xffB" would be read as one longer hex escape.
  EXPECT_EQ(ToLower("a\xff" "B"), "a\xff" "b");
}

}  // namespace
}  // namespace sundrel::strchecker
