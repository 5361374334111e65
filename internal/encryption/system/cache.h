#pragma once

// The thumbnail and streaming cache folders of encrypted drives: on Btrfs
// the plaintext folder inside the drive is bind-mounted over the drive's
// cache folder while the drive is unlocked; on ZFS the cache folders are
// symbolic links into the encrypted dataset. Each operation gives back its
// undo, run by the caller when a later step of its own work fails.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/encryption/system/errors.h"
#include "internal/encryption/system/layout.h"
#include "internal/encryption/system/zfs_layout.h"

namespace sundrel::client {
class Daemon;
}

namespace sundrel::encryption::system {

using Undo = std::function<void()>;

enum class CacheKind { kThumbnail, kStreaming };

// CAP_SYS_RESOURCE: writes past disk quotas.
inline constexpr int kCapSysResource = 24;

// "mkdir -p" of a folder (mode 0700 for the folders made); throws the
// failing call's PathError.
void MakeDirs(const std::string& dir);
// "/bin/mkdir" "-p" <dir> with CAP_SYS_RESOURCE, for a folder the quota
// refuses; throws when the command cannot start or fails.
void MakeDirsPastQuota(const std::string& dir);

class CacheFolders {
 public:
  using MakeDirsFn = std::function<void(const std::string& dir)>;
  // make_dirs and make_dirs_past_quota default to the two functions above;
  // `paths` (the pools' service folders) outlive the folders.
  CacheFolders(const zdpath::ServicePaths& paths, client::Daemon* zdc, MakeDirsFn make_dirs = {},
               MakeDirsFn make_dirs_past_quota = {});

  Undo MountDir(CacheKind kind, const std::string& drive_path, const UnencryptedView& view);
  Undo UnmountDir(CacheKind kind, const std::string& drive_path, const UnencryptedView& view);
  // The drive's cache folder (main) or that of its snapshot root, as a link
  // to the encrypted-area folder. An existing link is kept only when it
  // points there, else it is replaced; anything else there is refused.
  Undo SymlinkMainDir(CacheKind kind, const ZFSEncryptionPath& p);
  Undo SymlinkSnapshotRootDir(CacheKind kind, const ZFSEncryptionPath& p);

 private:
  Undo Symlink(CacheKind kind, const std::string& link, const std::string& target, bool snapshot_root);

  const zdpath::ServicePaths& paths_;
  client::Daemon* zdc_;
  MakeDirsFn make_dirs_;
  MakeDirsFn make_dirs_past_quota_;
};

}  // namespace sundrel::encryption::system
