/*
 * Opens files or takes over open descriptors, and pairs each with the status read from that
 * descriptor.
 */
#include "internal/filebrowser/served_file.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/archive/manager.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

OpenedFile OpenFileNoFollow(const std::string& path, int extra_flags) {
  OpenedFile f;
  f.fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extra_flags));
  if (!f.fd.Valid()) {
    // Saved at once, before another call can change errno. `st` stays zeroed, so Regular() is
    // false.
    f.error = errno;
    f.failed = OpenedFile::Failed::kOpen;
    return f;
  }
  // fstat asks the descriptor, so replacing the path after the open cannot mix two files.
  if (::fstat(f.fd.Get(), &f.st) != 0) f.failed = OpenedFile::Failed::kStat;
  f.error = errno;
  return f;
}

OpenedFile StatOpened(vask::files::UniqueFd fd) {
  OpenedFile f;
  f.fd = std::move(fd);
  if (::fstat(f.fd.Get(), &f.st) != 0) f.failed = OpenedFile::Failed::kStat;
  f.error = errno;
  return f;
}

OpenedFile OpenStoredArchive(archive::Manager& archives, const archive::ArchivePath& path,
                             const std::string& creator) {
  // Only the status read can fail here without an exception from the manager, hence the single
  // message below.
  OpenedFile f = StatOpened(archives.OpenArchive(path, creator));
  if (f.failed != OpenedFile::Failed::kNone) {
    throw vask::errors::Error(vask::errors::Kind::kInternal, "stat archive");
  }
  return f;
}

}  // namespace sundrel::filebrowser
