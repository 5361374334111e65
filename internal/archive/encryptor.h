#pragma once

// Keeps a system directory (the archive directory) encrypted: the encrypted
// (lower) directory mounted, decrypted, at a mount point. The full
// encryption engine replaces the daemon-backed one at start-up once it exists.

#include <functional>
#include <memory>
#include <string>

namespace sundrel::client {
class Daemon;
}

namespace sundrel::archive {

class SystemDirEncryptor {
 public:
  virtual ~SystemDirEncryptor() = default;
  // Mounts `encrypted_dir` at `mount_point` with the password.
  virtual void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                        const std::string& mount_point) = 0;
  // Unmounts what is mounted at `mount_point`.
  virtual void LockEncryptedSystemDir(const std::string& mount_point) = 0;
};

// Over the configuration daemon's eCryptfs requests (mount of passphrase
// type, unmount). On ZFS both give an error of kind unsupported, "not
// supported". `file_system_type` gives "ZFS" or "Btrfs".
// The daemon outlives the encryptor.
std::shared_ptr<SystemDirEncryptor> NewDaemonDirEncryptor(client::Daemon& daemon,
                                                          std::function<std::string()> file_system_type);

}  // namespace sundrel::archive
