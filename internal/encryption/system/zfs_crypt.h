#pragma once

// The ZFS engine. Every drive is a dataset; a drive is encrypted (or
// decrypted) by building a new dataset beside it in the pool's
// ".encryption_drive", copying the data in, moving the drive's dataset
// aside as the temp drive, moving the new one into its place and deleting
// the temp drive. Each step keeps its undo; what a crash leaves behind is
// read back from the datasets and undone by RecoverDrive.
//
// The pre-lock is the dataset property "readonly"; a locked drive is a
// dataset the daemon has unmounted, which leaves its folder owned by 0:0.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/system/encryptor.h"
#include "vask/logger/logger.h"

namespace sundrel::encryption::system {

struct ZFSEncryptorOptions {
  // The copy of one top-level entry: this vector, then the source and the
  // destination.
  std::vector<std::string> copy_command = {"sudo", "/bin/cp", "-ar"};
  // The pauses between the attempts that wait for an unlocked snapshot's
  // data folder.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The drive-config setting "shareDir" (the drive listings).
  std::string share_dir = zdchelper::Config{}.share_dir;
};

// The engine goes once its runs have ended: they are not stopped, and its
// destructor waits for them.
std::shared_ptr<Encryptor> NewZFSEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                           client::Daemon* zdc, std::shared_ptr<TimeModel> model,
                                           ZFSEncryptorOptions options);

}  // namespace sundrel::encryption::system
