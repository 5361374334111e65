#pragma once

// Starts a transfer program that can write only beneath one folder: the
// child gets a mount namespace of its own in which every mount is
// read-only, and one bind of the folder, made before, stays writable. A
// symbolic link anywhere in the folder's tree that leads out of it then
// gives EROFS instead of a write elsewhere.
//
//   auto sp = SpawnConfined(argv, extras, "/pool/drive/data");
//   if (sp.start_error != 0) ...  // sp.failure tells which step failed

#include <string>
#include <vector>

#include "pkg/osext/run.h"

namespace sundrel::remotebackup {

struct ConfinedSpawn : osext::Spawned {
  std::string failure;  // "<step>: <reason>" when start_error is set
};

// Like osext::Spawn with StderrMode::kSeparate (own process group, signals
// at their defaults, standard input from /dev/null), extras.env and
// extras.inherit_env honoured, extras.fd3 (when set) the child's descriptor
// 3. The writable folder is resolved to its real path first, then opened in
// the child with no link followed. The child is killed when the thread
// that spawned it ends (the caller waits for it in that thread), so it
// never outlives a killed service.
ConfinedSpawn SpawnConfined(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                            const std::string& writable);
// The same with several writable folders (a transfer's destination and
// the folder of ssh's known-hosts file, say); at least one.
ConfinedSpawn SpawnConfined(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                            const std::vector<std::string>& writable);
// The same child without the confinement, for a job whose destination lies
// elsewhere (a network server, a cloud): it too is killed when the thread
// that spawned it ends, so no transfer outlives a killed service.
ConfinedSpawn SpawnTiedToThread(const std::vector<std::string>& argv, const osext::SpawnExtras& extras);

}  // namespace sundrel::remotebackup
