#pragma once

// Where the ZFS engine keeps the datasets of a drive's runs: every drive is
// a dataset, and a run builds a new dataset beside it and swaps the two.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/system/layout.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::client {
class Daemon;
}

namespace sundrel::encryption::system {

inline constexpr std::string_view kEncryptionDriveDir = ".encryption_drive";

struct EncryptionDriveDir {
  std::string path;
  std::int64_t create_time = 0;
  bool operator==(const EncryptionDriveDir&) const = default;
};

// The code of the error ExistingTempDrive gives with a temp drive whose
// dataset is not mounted.
inline constexpr std::string_view kDatasetUnmounted = "dataset umounted";

struct TempDrive {
  std::string path;
  bool unmounted = false;  // owned by 0:0: the dataset is not mounted
};

class ZFSEncryptionPath final : public UnencryptedView {
 public:
  // A drive path, parsed on `paths`; anything else throws the parse error.
  ZFSEncryptionPath(const zdpath::ServicePaths& paths, const std::string& drive_path);

  const std::string& PoolID() const { return pool_id_; }
  const std::string& FilePath() const { return file_path_; }
  const zdpath::DrivePathPtr& Drive() const { return drive_; }
  std::string DrivePath() const;
  std::string EncryptionDriveRootDir() const;
  const std::string& EncryptionDriveName() const { return name_; }
  void SetEncryptionDriveName(std::string name) { name_ = std::move(name); }
  std::string EncryptionDrivePath() const;
  std::string DriveTempPath() const;
  bool IsPersonal() const { return drive_->IsPersonal(); }
  bool IsSystemTrash() const;
  static bool SkipCopyDir(std::string_view rel);

  std::string UnencryptedPath() const override;
  std::string UnencryptedThumbnailDir() const override;
  std::string UnencryptedThumbnailSnapshotRootDir() const;
  std::string UnencryptedStreamingDir() const override;
  std::string UnencryptedStreamingSnapshotRootDir() const;

  // Newest first; no encryption drive root gives an empty list.
  std::vector<EncryptionDriveDir> ExistingEncryptionDrives() const;
  // The first "_temp" entry in name order, or an empty path.
  TempDrive ExistingTempDrive() const;
  bool IsDriveEncrypted(client::Daemon& zdc) const;
  bool IsPreLocked(client::Daemon& zdc) const;

 private:
  std::string CacheDir(std::string_view kind, bool snapshot_root) const;

  std::string srv_path_;
  zdpath::DrivePathPtr drive_;
  std::string file_path_;
  std::string pool_id_;
  std::string name_;
};

// "<status>-<unix seconds>".
std::string GenEncryptionDriveName(std::string_view status);
// "it's a temp drive", "invalid encryption drive name: %s", "failed to
// parse encryption drive time: ..." (kind invalid).
std::int64_t GetEncryptionDriveTime(std::string_view name);

}  // namespace sundrel::encryption::system
