/*
 * Helpers around file names, file times and file metadata: they sort names into categories by
 * extension, find free names for copies, read times with statx, copy trash attributes, and build
 * URL paths and cron schedules. The two name finders share SplitName and Numbered, and retry with
 * rising numbers on a stem that only gets shorter. Both time readers end in FromStatx, which fills
 * in the access and change times before it reports a missing birth time. The file type tables are
 * built once, on first use, and are read-only afterwards.
 */
#include "internal/fileops/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "internal/fileops/file_error.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "vask/strings/strings.h"

namespace sundrel::fileops {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Inverts FileTypes() so that an extension is found with one lookup; an extension listed under two
// categories would go to the alphabetically later one, as the map is walked in key order.
const std::map<std::string, std::string>& ExtensionFileTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> m;
    for (const auto& [type, exts] : FileTypes()) {
      for (const auto& e : exts) m[e] = type;
    }
    return m;
  }();
  return table;
}

// Looks only behind the last slash, so "dir.v2/README" has no extension; "archive.tar.gz" gives
// ".gz" and ".mp3" is all extension.
std::string Ext(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

struct Split {
  std::string dir, stem, ext;
};

Split SplitName(const std::string& path, bool is_dir) {
  std::size_t slash = path.rfind('/');
  Split s;
  s.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A folder's dot belongs to its name: "photos.2020" stays whole and becomes "photos.2020 (1)",
  // not "photos (1).2020".
  if (!is_dir) {
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos) s.ext = base.substr(dot);
  }
  s.stem = base.substr(0, base.size() - s.ext.size());
  return s;
}

// Drops the last UTF-8 sequence of the text.
void PopChar(std::string& s) {
  if (s.empty()) return;
  // Steps back over continuation bytes to the lead byte: for C3 A9 the index moves from A9 to C3
  // and both bytes go.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.resize(i);
}

// Shortens the caller's stem in place, so later numbers start from the shorter one. A 248-byte
// ASCII stem with " (1)" and ".txt" makes 256 bytes, so one character goes and 255 remain. The
// number and extension are never cut; an empty stem with a name still too long is the callers'
// signal to stop counting.
std::string Numbered(std::string& stem, int n, const std::string& ext) {
  std::string name = fmt::format("{} ({}){}", stem, n, ext);
  while (name.size() >= 256 && !stem.empty()) {
    PopChar(stem);
    name = fmt::format("{} ({}){}", stem, n, ext);
  }
  return name;
}

Time ToTime(const struct statx_timestamp& t) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FileTimes FromStatx(const std::string& path, const struct statx& st) {
  FileTimes t;
  if (st.stx_mask & STATX_ATIME) t.access = ToTime(st.stx_atime);
  if (st.stx_mask & STATX_CTIME) t.change = ToTime(st.stx_ctime);
  if (!(st.stx_mask & STATX_BTIME)) throw FileTimeError(fmt::format("get btime {}: not supported", path), t);
  t.birth = ToTime(st.stx_btime);
  return t;
}

constexpr unsigned kMask = STATX_ATIME | STATX_CTIME | STATX_BTIME;

}  // namespace

const std::map<std::string, std::vector<std::string>>& FileTypes() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"audio", {".wav", ".aif", ".mp3", ".aac", ".flac", ".m4a", ".ogg", ".opus", ".ac3"}},
      {"compressed", {".gz", ".rar", ".tar", ".zip", ".ace"}},
      {"document", {".doc", ".docx", ".pages"}},
      {"image", {".svg", ".jpg", ".gif", ".jpeg", ".png", ".tif", ".bmp", ".psd", ".tiff"}},
      {"video", {".mp4", ".m4v", ".mov", ".qt", ".avi", ".flv", ".wmv", ".mpeg", ".mpg", ".mkv", ".webm", ".mpeg2", ".avchd"}},
      {"presentation", {".ppt", ".pptx", ".key", ".odp"}},
      {"spreadsheet", {".xls", ".xlsx", ".numbers"}},
      {"pdf", {".pdf"}},
      {"plain_text", {".text", ".ltx", ".rtf", ".txt", ".html", ".htm", ".xhtml", ".shtml", ".chm"}},
      {"folder", {}},
      {"others", {}},
  };
  return table;
}

std::string FileNameToFileType(std::string_view name) {
  std::string ext = vask::strings::ToLowerAscii(Ext(name));
  if (ext.empty()) return "";
  auto it = ExtensionFileTypes().find(ext);
  return it == ExtensionFileTypes().end() ? "" : it->second;
}

bool SupportsThumbnailPreview(std::string_view extension) {
  auto it = ExtensionFileTypes().find(vask::strings::ToLowerAscii(extension));
  if (it == ExtensionFileTypes().end()) return false;
  return it->second == "image" || it->second == "video" || it->second == "audio" || it->second == "pdf";
}

std::string AddVersionSuffix(const std::string& path, bool is_dir) {
  Split s = SplitName(path, is_dir);
  std::string candidate = path;
  struct stat st {};
  // A link, dangling or not, takes its name: a write to it would go through it.
  for (int n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    std::string name = Numbered(s.stem, n, s.ext);
    candidate = zdpath::Join({s.dir, name});
    if (s.stem.empty() && name.size() >= 256) break;  // nothing left to shorten
  }
  return candidate;
}

// The folder is listed once into a set of lower-cased names, and each candidate is looked up
// there. With "report.pdf" and "report (1).pdf" present, "Report.PDF" becomes "Report (2).PDF",
// keeping its own case.
std::string AddVersionSuffixCaseInsensitive(const std::string& path, bool is_dir) {
  Split s = SplitName(path, is_dir);
  std::string dir = s.dir.empty() ? "." : s.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return path;
  std::set<std::string> names;
  while (dirent* e = ::readdir(d)) names.insert(vask::strings::ToLowerAscii(e->d_name));
  ::closedir(d);
  std::string candidate = path;
  for (int n = 1;; ++n) {
    if (!names.count(vask::strings::ToLowerAscii(zdpath::Base(candidate)))) return candidate;
    std::string name = Numbered(s.stem, n, s.ext);
    candidate = zdpath::Join({dir, name});
    if (s.stem.empty() && name.size() >= 256) return candidate;
  }
}

FileTimes GetFileTime(const FileSystem& fs, const std::string& path) {
  try {
    zdpath::UniqueFd fd;
    if (fs.base_dir) {
      fd = zdpath::OpenBeneath(*fs.base_dir, path, O_PATH);
    } else {
      // O_PATH needs no read permission on the file itself, and without O_NOFOLLOW the open
      // resolves a final link, so the times are the target's.
      fd = zdpath::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
      if (fd.Get() < 0) throw osext::PathError("open", path, errno);
    }
    struct statx st {};
    // The empty path makes statx examine the handle itself, so the path is not resolved a second
    // time.
    if (::statx(fd.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kMask, &st) != 0) {
      throw osext::PathError("statx", path, errno);
    }
    return FromStatx(path, st);
  } catch (const FileTimeError&) {
    // Caught ahead of the general handler so that it reaches the caller with its type and the two
    // valid times intact.
    throw;
  } catch (const std::exception& e) {
    throw Error(fmt::format("statx {}", path), e);
  }
}

FileTimes GetFileTimeNoFollow(const FileSystem& fs, const std::string& path) {
  try {
    struct statx st {};
    int rc;
    if (fs.base_dir) {
      // The parent is resolved beneath the base; the last element is not followed.
      std::string rel = zdpath::Clean(path);
      zdpath::UniqueFd parent = zdpath::OpenBeneath(*fs.base_dir, zdpath::Dir(rel), O_PATH | O_DIRECTORY);
      std::string last = zdpath::Base(rel);
      // statx ignores the folder handle for an absolute path, so "/" would leave the base; "."
      // examines the opened folder itself.
      if (last == "/" || last == ".") last = ".";
      rc = ::statx(parent.Get(), last.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &st);
    } else {
      rc = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &st);
    }
    if (rc != 0) throw osext::PathError("statx", path, errno);
    return FromStatx(path, st);
  } catch (const FileTimeError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(fmt::format("statx {}", path), e);
  }
}

void CopyTrashcanXattr(const std::string& src_path, const std::string& dst_path) {
  std::vector<std::string> errs;
  for (const char* name : {xattr::kDeleteFrom, xattr::kDeleteBy}) {
    std::string value;
    try {
      // When this fails, value stays empty and is still written below, so the target then carries
      // an empty attribute.
      value = xattr::Get(src_path, name);
    } catch (const std::exception& e) {
      errs.push_back(fmt::format("get xattr {}: {}", name, e.what()));
    }
    try {
      xattr::Set(dst_path, name, value);
    } catch (const std::exception& e) {
      errs.push_back(fmt::format("set xattr {}: {}", name, e.what()));
    }
  }
  if (!errs.empty()) throw Error(Kind::kInternal, fmt::format("{}", fmt::join(errs, "; ")));
}

std::string EscapeUrlPathSegments(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string joined;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string seg;
    for (unsigned char c : path.substr(i, j - i)) {
      if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
        seg += static_cast<char>(c);
      } else {
        seg += '%';
        seg += kHex[c >> 4];
        seg += kHex[c & 15];
      }
    }
    // Empty segments vanish, which removes leading and doubled slashes: "/x/a#b" gives "x/a%23b",
    // as # is 0x23.
    if (!seg.empty()) joined += joined.empty() ? seg : "/" + seg;
    i = j + 1;
  }
  // Cleaning comes last and can still resolve parent steps because dots were left unescaped:
  // "a/../b" becomes "b".
  return joined.empty() ? "" : zdpath::Clean(joined);
}

std::string ReplaceScheduleWithDelay(std::string_view application_id) {
  auto id = model::Uuid::Parse(application_id);
  if (!id) return "@daily";
  std::uint64_t node = 0;
  for (int k = 10; k < 16; ++k) node = (node << 8) | id->bytes[k];
  // The last six id bytes, modulo 541, give 0 to 540, hence a delay of 60 to 600 seconds. A
  // remainder of 540 makes 600, printed as second 0 of minute 10.
  std::uint64_t delay = 60 + node % 541;
  return fmt::format("{} {} 0 * * *", delay % 60, delay / 60);
}

void SetBypassQuotaCheck(Command& command) {
  // Attributes already set on the command are kept; repeated calls append the capability again.
  if (!command.sys_proc_attr) command.sys_proc_attr = SysProcAttr{};
  command.sys_proc_attr->ambient_caps.push_back(capability::kCapSysResource);
}

int RemovedPersonalDriveVersion(const std::string& dir_path) {
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) throw osext::PathError("open", dir_path, errno);
  int version = 2;
  // readdir returns null both at the end and on failure; only errno, zero before each call, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.empty() || name.front() != '.') version = 1;
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) throw osext::PathError("readdirent", dir_path, err);
  return version;
}

}  // namespace sundrel::fileops
