#pragma once

// Files the routes serve whole from an open descriptor: the service's own
// files (error lists, media made for playback, thumbnails, caches) and the
// stored download archives. Each comes with its status, read from the open
// descriptor, so what is served is what was opened.
//
//   filebrowser::OpenedFile f = filebrowser::OpenFileNoFollow(path);
//   if (!f.Regular()) return NotFound(f.error);
//   filebrowser::ServeFile(req, w, f.fd.Get(), f.st, content_type);

#include <sys/stat.h>

#include <string>

#include "vask/files/fd.h"

namespace sundrel::archive {
class Manager;
struct ArchivePath;
}  // namespace sundrel::archive

namespace sundrel::filebrowser {

struct OpenedFile {
  enum class Failed { kNone, kOpen, kStat };
  vask::files::UniqueFd fd;
  struct stat st {};
  Failed failed = Failed::kNone;
  // errno as the last step left it: why that step failed when one did.
  int error = 0;
  // Opened, its status read, and a regular file.
  bool Regular() const { return failed == Failed::kNone && S_ISREG(st.st_mode); }
};

// Opens `path` read-only (with `extra_flags`, such as O_NONBLOCK) and reads
// its status; a symbolic link as the last element is never followed, and the
// status is that of the file opened.
OpenedFile OpenFileNoFollow(const std::string& path, int extra_flags = 0);

// Reads the status of a file the caller opened, keeping the descriptor.
OpenedFile StatOpened(vask::files::UniqueFd fd);

// A finished archive of `creator` opened for reading, with its status; the
// manager's errors pass unchanged, a failed status read is an error of kind
// internal ("stat archive").
OpenedFile OpenStoredArchive(archive::Manager& archives, const archive::ArchivePath& path,
                             const std::string& creator);

}  // namespace sundrel::filebrowser
