/*
 * Mounts and unmounts an encrypted directory by passing the requests to the configuration daemon.
 * Both operations first ask for the current file system type and refuse ZFS before anything
 * reaches the daemon.
 */
#include "internal/archive/encryptor.h"

#include "client/daemon.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"

namespace sundrel::archive {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

class DaemonDirEncryptor : public SystemDirEncryptor {
 public:
  DaemonDirEncryptor(client::Daemon& daemon, std::function<std::string()> fs_type)
      : daemon_(&daemon), fs_type_(std::move(fs_type)) {}

  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point) override {
    CheckSupported();
    daemon_->DriveEcryptfsMount(password, encrypted_dir, mount_point,
                                {client::WithMountType(client::EcryptfsMountType::kPassphrase)});
  }

  void LockEncryptedSystemDir(const std::string& mount_point) override {
    CheckSupported();
    try {
      daemon_->DriveEcryptfsUnmount(mount_point);
    } catch (const std::exception& e) {
      // The prefix tells which step failed while the daemon's own error stays attached. Mount
      // errors pass through unchanged.
      throw Error("ecryptfs umount", e);
    }
  }

 private:
  void CheckSupported() const {
    // The type is asked for on each call, so a later change counts. Without a type function the
    // check is skipped and the daemon decides.
    if (fs_type_ && fs_type_() == storage::kFileSystemTypeZFS) throw Error(Kind::kUnsupported, "not supported");
  }

  // Not owned; it has to stay alive as long as this object.
  client::Daemon* daemon_;
  std::function<std::string()> fs_type_;
};

}  // namespace

std::shared_ptr<SystemDirEncryptor> NewDaemonDirEncryptor(client::Daemon& daemon,
                                                          std::function<std::string()> file_system_type) {
  return std::make_shared<DaemonDirEncryptor>(daemon, std::move(file_system_type));
}

}  // namespace sundrel::archive
