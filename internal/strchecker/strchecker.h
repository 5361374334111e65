#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/strchecker/errors.h"

namespace sundrel::strchecker {

// Kinds of text a factory has checkers for.
inline constexpr std::string_view kUserName = "USER_NAME";
inline constexpr std::string_view kGroupName = "GROUP_NAME";
inline constexpr std::string_view kSharedDriveName = "SHARED_DRIVE_NAME";
inline constexpr std::string_view kUserPassword = "USER_PASSWORD";
// The name of a file a client names (an upload's): no control character.
inline constexpr std::string_view kFileName = "FILE_NAME";

// Where the blacklist is read from when the configured file does not exist.
inline constexpr std::string_view kDefaultFallbackBlackListPath = "/etc/sundrel-blacklist";
// Blacklist lines are read up to this length; reading stops at a longer one.
inline constexpr std::size_t kMaxBlackListLine = 64 * 1024;

// Says whether a text is acceptable. Check throws vask::errors::Error only
// when the checker itself cannot run.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual bool Check(std::string_view s) const = 0;
};

class CheckerFactory {
 public:
  virtual ~CheckerFactory() = default;
  // A fresh checker for the kind; throws vask::errors::Error (code
  // kErrCheckerNotSupported) for any other kind.
  virtual std::shared_ptr<Checker> Get(std::string_view kind) const = 0;
};

// Runs its checkers in order (skipping null ones); the first that says no
// decides.
class CombinedChecker : public Checker {
 public:
  explicit CombinedChecker(std::vector<std::shared_ptr<Checker>> checkers) : checkers_(std::move(checkers)) {}
  bool Check(std::string_view s) const override;

 private:
  std::vector<std::shared_ptr<Checker>> checkers_;
};

// Byte length between min_len and max_len inclusive.
class LengthChecker : public Checker {
 public:
  LengthChecker(std::size_t min_len, std::size_t max_len) : min_len_(min_len), max_len_(max_len) {}
  bool Check(std::string_view s) const override;

 private:
  std::size_t min_len_;
  std::size_t max_len_;
};

// Valid UTF-8 of graphic characters only (letters, marks, numbers,
// punctuation, symbols, space separators); no U+FFFD.
class GraphicRuneChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// No control character: none of U+0000 to U+001F, U+007F and U+0080 to
// U+009F (a newline, a tab, a NUL ...). Other bytes, also those that are not
// UTF-8, are left to the other checks.
class ControlCharacterChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// No blank, no ASCII punctuation but "." and "_", and no "..".
class SpecialCharacterChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// A drive name does not begin with ".".
class DriveNamePatternChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// ^[a-zA-Z_][a-zA-Z0-9_.-]{0,29}$ without "..".
class UserNamePatternChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// 12 to 64 characters of the allowed set, with a capital, a small letter and
// a digit.
class UserPasswordPatternChecker : public Checker {
 public:
  bool Check(std::string_view s) const override;
};

// Refuses names on the blacklist, without regard to letter case.
class BlackListChecker : public Checker {
 public:
  explicit BlackListChecker(std::unordered_set<std::string> strs) : strs_(std::move(strs)) {}
  bool Check(std::string_view s) const override;
  const std::unordered_set<std::string>& Names() const { return strs_; }

 private:
  std::unordered_set<std::string> strs_;  // lower-cased
};

// Full Unicode lower-casing of UTF-8 text, character by character; invalid
// sequences are kept as they are.
std::string ToLower(std::string_view s);

// Loads the blacklist at `path`, one name per line; when `path` does not
// exist, `fallback_path` is read instead. Throws vask::errors::Error for an
// empty path (code kErrMissingBlackListPath) and for file errors.
std::shared_ptr<BlackListChecker> NewBlackListChecker(
    const std::string& path, const std::string& fallback_path = std::string(kDefaultFallbackBlackListPath));

// A factory whose name checkers end with `black_list` (may be null: then no
// blacklist step runs).
std::shared_ptr<CheckerFactory> NewCheckerFactory(std::shared_ptr<Checker> black_list);

}  // namespace sundrel::strchecker
