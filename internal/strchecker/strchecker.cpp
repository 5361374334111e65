/*
 * Checks names and passwords by running a text through a chain of small checkers, each testing one
 * rule. The factory picks the chain for a kind of text, and the combined checker stops at the
 * first refusal. User, group and shared drive names also go through a blacklist, which is read
 * from a file once, lower-cased, and then shared by the chains the factory builds. Lengths are
 * counted in bytes by the length checker but in code points by the password checker.
 */
#include "internal/strchecker/strchecker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/strings/strings.h"

namespace sundrel::strchecker {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// A blacklist is a short list of names; the bound keeps a wrong path (a
// device, a huge file) from exhausting memory. Lines past it are not loaded.
constexpr std::size_t kMaxBlackListFile = 16u << 20;

// Decodes the next code point of s at i; -1 at an invalid sequence.
UChar32 Next(std::string_view s, std::size_t& i) {
  // The caller must pass i below the size, since U8_NEXT reads a byte before testing the end. It
  // moves on by at least one byte even at an invalid sequence, so loops over the text end.
  // Positions are 32-bit here, which limits the text length.
  int32_t pos = static_cast<int32_t>(i);
  int32_t len = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool IsGraphic(UChar32 c) {
  // Of the separators only the space kind is included, so a plain space passes while a tab, a line
  // separator or a zero-width space does not.
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK;
  return (U_GET_GC_MASK(c) & kGraphic) != 0;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

class StrCheckerFactory : public CheckerFactory {
 public:
  explicit StrCheckerFactory(std::shared_ptr<Checker> black_list) : black_list_(std::move(black_list)) {}

  // Builds a fresh chain on each call, with only the blacklist shared. The blacklist may be null,
  // since the combined checker skips null entries. An unknown kind throws instead of returning a
  // checker that accepts everything.
  std::shared_ptr<Checker> Get(std::string_view kind) const override {
    std::vector<std::shared_ptr<Checker>> list;
    if (kind == kUserName) {
      list = {std::make_shared<GraphicRuneChecker>(), std::make_shared<UserNamePatternChecker>(),
              std::make_shared<LengthChecker>(1, 30), black_list_};
    } else if (kind == kGroupName) {
      list = {std::make_shared<GraphicRuneChecker>(), std::make_shared<SpecialCharacterChecker>(),
              std::make_shared<LengthChecker>(1, 128), black_list_};
    } else if (kind == kSharedDriveName) {
      list = {std::make_shared<GraphicRuneChecker>(), std::make_shared<SpecialCharacterChecker>(),
              std::make_shared<DriveNamePatternChecker>(), std::make_shared<LengthChecker>(1, 128), black_list_};
    } else if (kind == kFileName) {
      list = {std::make_shared<ControlCharacterChecker>()};
    } else if (kind == kUserPassword) {
      list = {std::make_shared<GraphicRuneChecker>(), std::make_shared<UserPasswordPatternChecker>(),
              std::make_shared<LengthChecker>(12, 64)};
    } else {
      throw Error(Kind::kInvalid, std::string(kErrCheckerNotSupported), std::string(kErrCheckerNotSupported));
    }
    return std::make_shared<CombinedChecker>(std::move(list));
  }

 private:
  std::shared_ptr<Checker> black_list_;
};

// Reads the lines of the open file `fd` into `out`, stopping quietly at a
// line of kMaxBlackListLine bytes or more, or past kMaxBlackListFile bytes.
void ReadLines(int fd, const std::string& path, std::unordered_set<std::string>& out) {
  // Holds the part of a line that a read cut off, so a name split across two reads is joined
  // before it is added.
  std::string pending;
  std::size_t total = 0;
  char buf[16384];
  auto add = [&](std::string line) {
    // Drops the carriage return of files with Windows line ends; "Root\r" is stored as "root".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.insert(ToLower(line));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is tried again; any other failure throws, so no half-read
      // list is used.
      if (errno == EINTR) continue;
      throw Error(Kind::kInternal, fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      if (pending.size() >= kMaxBlackListLine) return;
      add(std::move(pending));
      // The string was moved from, so it is cleared to a known empty state before the next line is
      // gathered.
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    // Also tested without a line end, so one endless line cannot grow `pending` much past the
    // limit.
    if (pending.size() >= kMaxBlackListLine) return;
    if (total > kMaxBlackListFile) return;
  }
  // The last line may lack a line end and would otherwise be lost.
  if (!pending.empty()) add(std::move(pending));
}

}  // namespace

bool CombinedChecker::Check(std::string_view s) const {
  for (const auto& c : checkers_) {
    if (c && !c->Check(s)) return false;
  }
  return true;
}

// Counts bytes, not characters: a limit of 128 leaves room for 42 characters of three bytes each.
bool LengthChecker::Check(std::string_view s) const { return s.size() >= min_len_ && s.size() <= max_len_; }

bool GraphicRuneChecker::Check(std::string_view s) const {
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c = Next(s, i);
    // U+FFFD is refused even when properly encoded, as it commonly stands for text already damaged
    // in decoding.
    if (c < 0 || c == 0xFFFD || !IsGraphic(c)) return false;
  }
  return true;
}

bool ControlCharacterChecker::Check(std::string_view s) const {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

bool SpecialCharacterChecker::Check(std::string_view s) const {
  static constexpr std::string_view kRefused = " `~!@#$%^&*()-=+[]{}\\|;:'\",<>/?";
  // Single dots are allowed, so "team.a" passes and "team..a" does not.
  if (s.find("..") != std::string_view::npos) return false;
  return s.find_first_of(kRefused) == std::string_view::npos;
}

bool DriveNamePatternChecker::Check(std::string_view s) const { return s.empty() || s.front() != '.'; }

bool UserNamePatternChecker::Check(std::string_view s) const {
  // The empty test must come before s[0] is read.
  if (s.empty() || s.size() > 30) return false;
  if (!(IsAsciiLetter(s[0]) || s[0] == '_')) return false;
  for (char c : s.substr(1)) {
    if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return s.find("..") == std::string_view::npos;
}

bool UserPasswordPatternChecker::Check(std::string_view s) const {
  static constexpr std::string_view kPunct = "!,:;<>\"'/&#~*()[]{}-.?\\@^|";
  std::size_t count = 0;
  bool upper = false, lower = false, digit = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    UChar32 c = Next(s, i);
    // Counts code points, so an en dash adds one although it takes three bytes.
    ++count;
    if (c < 0) return false;
    if (c < 0x80) {
      char a = s[start];
      if (a >= 'A' && a <= 'Z') {
        upper = true;
      } else if (a >= 'a' && a <= 'z') {
        lower = true;
      } else if (IsAsciiDigit(a)) {
        digit = true;
      } else if (kPunct.find(a) == std::string_view::npos) {
        return false;
      }
    } else if (c != 0x2013 && c != 0x2014 && c != 0x2026 && c != 0x2022) {
      return false;
    }
  }
  // Punctuation is allowed but not required: "Abcdefghijk1" has 12 characters and passes.
  return count >= 12 && count <= 64 && upper && lower && digit;
}

// Compares the whole text, lower-cased as the list was on loading. With "admin" listed, "Admin" is
// refused and "admin2" passes.
bool BlackListChecker::Check(std::string_view s) const { return strs_.find(ToLower(s)) == strs_.end(); }

std::string ToLower(std::string_view s) { return vask::strings::ToLowerUnicode(s); }

std::shared_ptr<BlackListChecker> NewBlackListChecker(const std::string& path, const std::string& fallback_path) {
  if (path.empty()) {
    throw Error(Kind::kInvalid, std::string(kErrMissingBlackListPath), std::string(kErrMissingBlackListPath));
  }
  std::string used = path;
  vask::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The fallback is tried only when the first file does not exist. One that exists but cannot be
  // opened is an error, so its list is not silently replaced.
  if (!fd && errno == ENOENT) {
    used = fallback_path;
    fd.Reset(::open(fallback_path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd) {
    // Saved first, because building the message could change errno.
    int err = errno;
    throw Error(err == ENOENT ? Kind::kNotFound : Kind::kInternal, fmt::format("open {}: {}", used, std::strerror(err)));
  }
  std::unordered_set<std::string> names;
  ReadLines(fd.Get(), used, names);
  return std::make_shared<BlackListChecker>(std::move(names));
}

std::shared_ptr<CheckerFactory> NewCheckerFactory(std::shared_ptr<Checker> black_list) {
  return std::make_shared<StrCheckerFactory>(std::move(black_list));
}

}  // namespace sundrel::strchecker
