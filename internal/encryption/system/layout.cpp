/*
 * Derives the folders the encryption engine uses for one drive from its path, and reads a few
 * facts from the disk. The EncryptionPath constructor splits the path into a service folder and
 * the part below it, and the path methods join those pieces with fixed folder names. Paths of a
 * particular encryption snapshot also need the name given to SetSnapshotName, so it has to be set
 * before they are built. A snapshot's name carries its time: GenSnapshotName writes it,
 * GetSnapshotTime reads it back, and ExistingSnapshots sorts by it.
 */
#include "internal/encryption/system/layout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "internal/snapshot/path/path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

const std::vector<std::pair<std::string, mode_t>>& DriveSubFolders() {
  static const std::vector<std::pair<std::string, mode_t>> kSubs = {
      {".data", 0770}, {".trashcan", 0770}, {".uploads", 0700}};
  return kSubs;
}

std::string EncryptionDir::FullPath() const { return zdpath::Join({encrypted_dir, sub_dir}); }

EncryptionPath::EncryptionPath(const zdpath::ServicePaths& paths, std::string drive_path, std::string snapshot_dir)
    : paths_(&paths), drive_path_(std::move(drive_path)), snapshot_dir_(std::move(snapshot_dir)) {
  // Parses the member, because the parameter drive_path has already been moved from.
  zdpath::SplitServicePath split = paths.ParseServicePath(drive_path_);
  // The service folder itself is refused: a drive needs at least one segment below it.
  if (split.rest.empty() || split.rest == "/") throw errs::Invalid("not a drive path: " + drive_path_);
  srv_path_ = split.service_path->String();
  file_path_ = split.rest;
  // With a path such as /.snapshot/Projects/ID below the service folder, the first segment alone
  // marks the object as a drive snapshot.
  is_snapshot_ = zdpath::CutFirstSegment(file_path_).first == zdpath::kSnapshotDir;
}

std::string EncryptionPath::SnapshotDirPath() const { return zdpath::Join({srv_path_, snapshot_dir_, file_path_}); }
// While no snapshot name is set, this gives the same path as SnapshotDirPath.
std::string EncryptionPath::SnapshotPath() const { return zdpath::Join({SnapshotDirPath(), snapshot_name_}); }
std::string EncryptionPath::EncryptedPath() const { return zdpath::Join({drive_path_, kEncryptedDir}); }
std::string EncryptionPath::SnapshotEncryptedPath() const { return zdpath::Join({SnapshotPath(), kEncryptedDir}); }
std::string EncryptionPath::UnencryptedPath() const { return zdpath::Join({drive_path_, kUnencryptedDir}); }

std::vector<EncryptionDir> EncryptionPath::EncryptedDirs() const {
  std::vector<EncryptionDir> out;
  // A snapshot's result is the first entry only, so this relies on .data staying first in
  // DriveSubFolders.
  for (const auto& [sub, mode] : DriveSubFolders()) {
    out.push_back({EncryptedPath(), sub, mode, file_path_});
    if (is_snapshot_) break;  // a snapshot keeps only its data
  }
  return out;
}

namespace {

std::vector<Dir> Under(const std::string& base) {
  std::vector<Dir> out;
  for (const auto& [sub, mode] : DriveSubFolders()) out.push_back({zdpath::Join({base, sub}), sub, mode});
  return out;
}

}  // namespace

std::vector<Dir> EncryptionPath::EncryptionSnapshotDirs() const { return Under(SnapshotPath()); }
std::vector<Dir> EncryptionPath::DriveSubDirs() const { return Under(drive_path_); }
std::vector<Dir> EncryptionPath::UnencryptedDirs() const { return Under(UnencryptedPath()); }

// A live drive caches under .main in its own plaintext folder. A drive snapshot caches in the
// plaintext folder of the drive it was taken from, under .snapshot and its ID, so snapshots of one
// drive don't share a cache folder.
std::string EncryptionPath::CacheDir(std::string_view kind) const {
  if (!is_snapshot_) return zdpath::Join({UnencryptedPath(), kind, ".main"});
  auto [drive, id] = snapshot::path::SnapshotDrivePathToDrivePathAndID(*paths_, drive_path_);
  return zdpath::Join({drive, kUnencryptedDir, kind, ".snapshot", id.String()});
}

std::string EncryptionPath::UnencryptedThumbnailDir() const { return CacheDir(".thumbnails"); }
std::string EncryptionPath::UnencryptedStreamingDir() const { return CacheDir(".streaming"); }

bool EncryptionPath::ExistEncryptedDir() const {
  struct stat st {};
  std::string p = EncryptedPath();
  if (::stat(p.c_str(), &st) == 0) return true;
  // Only absence counts as "not encrypted"; another failure, such as a denied permission, must not
  // pass for that answer and is thrown.
  if (errno == ENOENT) return false;
  throw errs::Error("stat encrypted dir", osext::PathError("stat", p, errno));
}

bool EncryptionPath::IsPreLocked() const {
  for (const Dir& d : DriveSubDirs()) {
    struct stat st {};
    // A sub-folder that can't be read with stat is passed over, so a drive with no sub-folders yet
    // is not pre-locked. One locked sub-folder is enough for true.
    if (::stat(d.full_path.c_str(), &st) != 0) continue;
    if ((st.st_mode & 0777) == 0) return true;
  }
  return false;
}

// Compares the whole relative path, so only top-level folders match; .data/.uploads is still
// copied.
bool EncryptionPath::SkipCopyDir(std::string_view rel) { return rel == ".uploads" || rel == kEncryptedDir; }

// Swaps the first occurrence of the snapshot's path for the plaintext folder. The snapshot name
// must be the one src was built with; a src without that path comes back unchanged.
std::string EncryptionPath::CopyToUnencryptedDstFn(std::string_view src) const {
  std::string out(src);
  std::string from = SnapshotPath();
  if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), UnencryptedPath());
  return out;
}

// Maps a plaintext path to a staging folder beside the drive's real sub-folder. With drive D,
// D/.unencrypted/.data/a becomes D/.data/a, then /.data/a, then /.data.tmp/a, and is joined to D
// again.
std::string EncryptionPath::CopyToDriveDstFn(std::string_view src) const {
  std::string out(src);
  std::string from = UnencryptedPath();
  if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), drive_path_);
  if (out.starts_with(drive_path_)) out.erase(0, drive_path_.size());
  // out is now "/<sub>/rest": the sub-folder is the second part.
  std::size_t first = out.find('/');
  if (first != std::string::npos) {
    std::size_t second = out.find('/', first + 1);
    // The suffix goes on the sub-folder, not on the file: before the second slash, or at the end
    // when the path is the sub-folder itself.
    out.insert(second == std::string::npos ? out.size() : second, ".tmp");
  }
  return zdpath::Join({drive_path_, out});
}

std::vector<SnapshotDir> EncryptionPath::ExistingSnapshots() const {
  std::string dir = SnapshotDirPath();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    throw errs::Error(fmt::format("read encryption snapshot dir {}", dir), osext::PathError("open", dir, errno));
  }
  std::vector<SnapshotDir> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    try {
      // GetSnapshotTime throws for a name of another form, and that entry is left out without
      // ending the scan.
      out.push_back({zdpath::Join({dir, name}), GetSnapshotTime(name)});
    } catch (const errs::Error&) {
      // not a snapshot of a run
    }
  }
  ::closedir(d);
  // Orders by the time in the name, not by the folder's own timestamps; the order of equal times
  // is unspecified.
  std::sort(out.begin(), out.end(), [](const SnapshotDir& a, const SnapshotDir& b) { return a.create_time > b.create_time; });
  return out;
}

// The time has whole seconds, so two calls with one status within the same second give the same
// name. GetSnapshotTime can read the name back only if status contains no dash.
std::string GenSnapshotName(std::string_view status) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", status, now.count());
}

bool ParsePrefixedInt(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers the letter's case, so 0X10 and 0x10 both give 16.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (c == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (c == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // only between digits, and only in the prefixed forms
      if (!prefixed || i + 1 == s.size() || s[i + 1] == '_') return false;
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  // The sign is already stripped and an unsigned parse takes no minus, so a second sign fails. So
  // does a digit outside the base: 08 is read as octal and refused.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive one, so the smallest 64-bit value is
  // accepted.
  if (neg ? v > kMax + 1 : v > kMax) return false;
  // Negates in unsigned arithmetic, where the smallest value can't overflow.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

std::int64_t GetSnapshotTime(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = name.find('-', start);
    parts.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // Exactly one dash is allowed: encrypting-500 gives two parts, while decrypt-preparing-5 gives
  // three and is refused.
  if (parts.size() != 2) throw errs::Invalid(fmt::format("invalid snapshot name: {}", name));
  std::int64_t t = 0;
  if (!ParsePrefixedInt(parts[1], t)) {
    throw errs::Error(errs::Kind::kInvalid, "failed to parse snapshot time",
                      errs::Invalid(fmt::format("parsing \"{}\": invalid syntax", parts[1])));
  }
  return t;
}

}  // namespace sundrel::encryption::system
