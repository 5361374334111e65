#pragma once

// Encrypting and decrypting a drive in place on Btrfs. The drive's content
// is captured in an encryption snapshot, the drive is emptied and the
// content copied through the daemon's encrypted mount on ".unencrypted"
// into ".encrypted" (decryption runs the other way, out of the snapshot's
// lower folder into new drive folders). Every failure restores the
// snapshot; after a crash RecoverDrive does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/system/btrfs_lock.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/progress.h"
#include "vask/logger/logger.h"

namespace sundrel::encryption::system {

// The drive's phase, read from its folders; unknown when they cannot be read.
Phase ReadBtrfsPhase(const zdpath::ServicePaths& paths, const std::string& drive_path, const std::string& snapshot_dir);

struct BtrfsCryptDeps {
  vask::logger::Logger logger;
  client::Daemon* zdc = nullptr;  // outlives the engine
  // The pools' service paths; required, outlive the engine.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<migration::mode::Manager> modes;
  std::string snapshot_dir = std::string(kDefaultEncryptionSnapshotDir);
  std::shared_ptr<TimeModel> model;
  std::shared_ptr<BtrfsLocking> locking;
  std::function<void(const std::string& drive_path)> clear_thumbnails;
  std::function<void(const std::string& drive_path)> clear_streaming;
  std::function<void(const std::string& drive_path)> migrate_recycle;
  // The copy of one entry: this vector, then the source and the destination.
  std::vector<std::string> copy_command = {"sudo", "/bin/cp", "-ar"};
};

class BtrfsCrypt {
 public:
  // The engine goes once its runs and their clean-ups have ended: they are
  // not stopped, and its destructor waits for them.
  explicit BtrfsCrypt(BtrfsCryptDeps deps);

  // Start the run in the background and return its channel, which the
  // caller reads until it is closed.
  ProgressChannelPtr EncryptDrive(const std::string& password, const std::string& drive_path);
  ProgressChannelPtr DecryptDrive(const std::string& password, const std::string& drive_path);

  void RecoverDrive(const std::string& drive_path, Phase phase);
  // The same for a drive no operation holds: a drive claimed at the
  // operation center (its run is still going) is refused, kind conflict,
  // and left alone.
  void RecoverIdleDrive(const std::string& drive_path, Phase phase);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sundrel::encryption::system
