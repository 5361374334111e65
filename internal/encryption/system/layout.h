#pragma once

// Where the Btrfs engine keeps each drive's encrypted, plaintext and
// snapshot folders. Everything here but ExistEncryptedDir, IsPreLocked and
// ExistingSnapshots is path arithmetic.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::encryption::system {

inline constexpr std::string_view kEncryptedDir = ".encrypted";
inline constexpr std::string_view kUnencryptedDir = ".unencrypted";
inline constexpr std::string_view kDefaultEncryptionSnapshotDir = ".encryption_snapshot";

struct Dir {
  std::string full_path;
  std::string sub_dir;
  mode_t file_mode = 0;
  bool operator==(const Dir&) const = default;
};

struct EncryptionDir {
  std::string encrypted_dir;
  std::string sub_dir;
  mode_t file_mode = 0;
  std::string file_path;
  std::string FullPath() const;
  bool operator==(const EncryptionDir&) const = default;
};

struct SnapshotDir {
  std::string path;
  std::int64_t create_time = 0;
  bool operator==(const SnapshotDir&) const = default;
};

// The three drive sub-folders in their fixed order with their creation modes:
// ".data" 0770, ".trashcan" 0770, ".uploads" 0700.
const std::vector<std::pair<std::string, mode_t>>& DriveSubFolders();

// The plaintext view of a drive, as the cache mounts need it.
class UnencryptedView {
 public:
  virtual ~UnencryptedView() = default;
  virtual std::string UnencryptedPath() const = 0;
  virtual std::string UnencryptedStreamingDir() const = 0;
  virtual std::string UnencryptedThumbnailDir() const = 0;
};

class EncryptionPath final : public UnencryptedView {
 public:
  // drive_path: a drive or drive-snapshot folder inside a pool's service
  // folder of `paths` (anything else is refused, kind invalid).
  // snapshot_dir: the name of the encryption snapshot folder below the
  // service folder.
  EncryptionPath(const zdpath::ServicePaths& paths, std::string drive_path,
                 std::string snapshot_dir = std::string(kDefaultEncryptionSnapshotDir));

  void SetSnapshotName(std::string name) { snapshot_name_ = std::move(name); }
  const std::string& DrivePath() const { return drive_path_; }
  const std::string& SrvPath() const { return srv_path_; }
  const std::string& FilePath() const { return file_path_; }
  bool IsSnapshot() const { return is_snapshot_; }

  std::string SnapshotDirPath() const;
  std::string SnapshotPath() const;
  std::string EncryptedPath() const;
  std::string SnapshotEncryptedPath() const;
  std::vector<EncryptionDir> EncryptedDirs() const;
  std::vector<Dir> EncryptionSnapshotDirs() const;
  std::vector<Dir> DriveSubDirs() const;
  std::string UnencryptedPath() const override;
  std::vector<Dir> UnencryptedDirs() const;
  std::string UnencryptedThumbnailDir() const override;
  std::string UnencryptedStreamingDir() const override;

  // Throws "stat encrypted dir: ..." on a failure other than absence.
  bool ExistEncryptedDir() const;
  // Whether an existing drive sub-folder has all nine permission bits clear.
  bool IsPreLocked() const;
  static bool SkipCopyDir(std::string_view rel);
  std::string CopyToUnencryptedDstFn(std::string_view src) const;
  std::string CopyToDriveDstFn(std::string_view src) const;
  // Newest first; a missing folder gives an empty list.
  std::vector<SnapshotDir> ExistingSnapshots() const;

 private:
  std::string CacheDir(std::string_view kind) const;

  const zdpath::ServicePaths* paths_;  // outlive the path
  std::string srv_path_;
  std::string drive_path_;
  std::string file_path_;
  std::string snapshot_name_;
  bool is_snapshot_ = false;
  std::string snapshot_dir_;
};

// "<status>-<unix seconds>".
std::string GenSnapshotName(std::string_view status);
// The time in a snapshot name; "invalid snapshot name: %s" or "failed to
// parse snapshot time: ..." (kind invalid).
std::int64_t GetSnapshotTime(std::string_view name);

// A signed 64-bit integer whose base follows its prefix ("0x", "0o", "0b",
// a leading "0" for octal, decimal otherwise; "_" only after a prefix).
// False when the text is no such number.
bool ParsePrefixedInt(std::string_view text, std::int64_t& out);

}  // namespace sundrel::encryption::system
