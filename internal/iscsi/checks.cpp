/*
 * Reads the target's configuration tree and builds predicates over it that tell whether a change
 * has taken effect. Each Verify function touches nothing when called: it returns a closure over
 * copies of its arguments, which looks at the tree afresh whenever it runs. The LUN checks first
 * find the backstore directory through FindLUNFileioDir and then read files below it, so they
 * don't depend on a fixed fileio number.
 */
#include "internal/iscsi/checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "vask/files/read.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error(Kind::kInternal, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Whether the path exists (without following a last link); throws on other errors.
bool Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the path can't exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw SysError("stat", path, errno);
}

}  // namespace

std::optional<std::string> ReadConfigFile(const std::string& path) {
  try {
    return vask::files::ReadFileLimited(path, kMaxConfigFileBytes);
  } catch (const Error& e) {
    if (e.kind() == Kind::kNotFound) return std::nullopt;
    throw;
  }
}

std::string FindLUNFileioDir(const std::string& root, const std::string& name) {
  // An empty name would match the fileio directory itself, and a slash could lead outside it.
  if (name.empty() || name.find('/') != std::string::npos) return "";
  std::error_code ec;
  std::vector<std::string> dirs;
  for (fs::directory_iterator it(fs::path(root) / "target/core", ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.starts_with("fileio_")) dirs.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. It compares text:
  // fileio_10 comes before fileio_2.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

Check VerifyPathExists(std::string path) {
  return [path] { return Exists(path); };
}
Check VerifyPathAbsent(std::string path) {
  return [path] { return !Exists(path); };
}

Check VerifyFileContent(std::string path, std::string want) {
  return [path, want] {
    auto content = ReadConfigFile(path);
    // Only the file's side is trimmed, so a `want` with white space at its ends never matches.
    return content && vask::strings::Trim(*content) == want;
  };
}

Check VerifyAttribsMatch(std::string dir, std::map<std::string, std::string> attrs) {
  return [dir, attrs] {
    for (const auto& [name, value] : attrs) {
      auto content = ReadConfigFile(dir + "/" + name);
      if (!content || vask::strings::Trim(*content) != value) return false;
    }
    return true;
  };
}

Check VerifySymlinkTo(std::string dir, std::string name) {
  return [dir, name] {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
      throw Error(Kind::kInternal, fmt::format("read dir {}: {}", dir, ec.message()));
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) throw Error(Kind::kInternal, fmt::format("read dir {}: {}", dir, ec.message()));
      std::error_code lec;
      if (!it->is_symlink(lec)) continue;
      fs::path target = fs::read_symlink(it->path(), lec);
      // An entry that vanishes or can't be read as a link during the scan is passed over.
      if (lec) continue;
      std::string last = target.filename().string();
      // A target written with a trailing slash has an empty last element: for "a/b/" the parent is
      // "a/b", which gives "b".
      if (last.empty()) last = target.parent_path().filename().string();
      if (last == name) return true;
    }
    return false;
  };
}

Check VerifyLUNPresent(std::string root, std::string name) {
  return [root, name] { return !FindLUNFileioDir(root, name).empty(); };
}
Check VerifyLUNAbsent(std::string root, std::string name) {
  return [root, name] { return FindLUNFileioDir(root, name).empty(); };
}

Check VerifyLUNAttribsMatch(std::string root, std::string name, std::map<std::string, std::string> attrs) {
  return [root, name, attrs] {
    std::string dir = FindLUNFileioDir(root, name);
    // A missing backstore is false even when `attrs` is empty.
    return !dir.empty() && VerifyAttribsMatch(dir + "/attrib", attrs)();
  };
}

std::optional<std::string> ParseInfoSize(const std::string& info) {
  // For "SectorSize: 512 Size: 4096" this yields "4096", since the first "Size" follows a letter.
  // The digits stay text, so no length can overflow here.
  static const std::regex re(R"((?:^|\s)Size: (\d+))");
  std::smatch m;
  if (!std::regex_search(info, m, re)) return std::nullopt;
  return m[1].str();
}

Check VerifyLUNSize(std::string root, std::string name, std::int64_t bytes) {
  return [root, name, bytes] {
    std::string dir = FindLUNFileioDir(root, name);
    if (dir.empty()) return false;
    auto info = ReadConfigFile(dir + "/info");
    if (!info) return false;
    auto size = ParseInfoSize(*info);
    // Compared as text, which spares a conversion that might fail.
    return size && *size == std::to_string(bytes);
  };
}

}  // namespace sundrel::iscsi
