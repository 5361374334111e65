#pragma once

// Real encrypted folders for the daemon stand-in's eCryptfs requests, made
// with gocryptfs (a FUSE file system) inside the process's own mount
// namespace. What a program writes through the mount point is stored
// encrypted in the lower folder under a key derived from the password; the
// first mount of an empty lower folder initialises it with that password.
//
// The password reaches gocryptfs on its standard input through a pipe, never
// on its command line, in its environment or in a file. The mount is
// detached from the daemon's session and process group, so it outlives a
// restart of the daemon; unmounting it (UnbindPoint) ends the file system.
//
// Errors are vask::errors::Error: kForbidden for a wrong password, kInternal
// for the rest (with gocryptfs's own message).

#include <string>

#include "platform/zdcd/tree.h"

namespace sundrel::platform::zdcd {

// The program started for the mounts (looked up on PATH).
inline constexpr const char* kGocryptfsProgram = "gocryptfs";

// Whether the lower folder already holds an encrypted folder's
// configuration.
bool GocryptfsInitialised(const Tree& tree, const std::string& lower_rel);

// Whether nothing can be written in the folder (a read-only mount or a
// read-only snapshot).
bool FolderReadOnly(const Tree& tree, const std::string& rel);

// Mounts the encrypted folder `lower_rel` on `point_rel` (both beneath the
// tree, existing folders), initialising an empty lower folder first. The
// point may already hold entries (a locked ".data" below it). Read-only
// mounts refuse every write with EROFS.
void GocryptfsMount(const Tree& tree, const std::string& lower_rel, const std::string& point_rel,
                    const std::string& password, bool read_only, const std::string& program = kGocryptfsProgram);

// Detaches every gocryptfs mount whose mount point lies below `root` (an
// absolute path), wherever it was moved; its file system then ends. Gives
// how many were detached.
int DetachGocryptfsMountsBelow(const std::string& root);

}  // namespace sundrel::platform::zdcd
