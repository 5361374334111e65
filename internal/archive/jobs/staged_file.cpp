/*
 * Takes a file from creation under the temporary name through sync and close to a rename within
 * one folder handle, and unlinks it on destruction if it never got that far.
 */
#include "internal/archive/jobs/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sundrel::archive::jobs {

StagedFile::StagedFile(int dir, mode_t mode)
    : dir_(dir),
      file_(::openat(dir, std::string(kPartialName).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)) {
  if (!file_) open_error_ = errno;
}

StagedFile::~StagedFile() {
  // When the open failed, whatever bears the temporary name is not this object's.
  if (published_ || open_error_ != 0) return;
  ::unlinkat(dir_, std::string(kPartialName).c_str(), 0);
}

int StagedFile::Sync() { return ::fsync(file_.Get()) == 0 ? 0 : errno; }

int StagedFile::Close() {
  return file_.Close() == 0 ? 0 : errno;
}

int StagedFile::Publish(const std::string& name) {
  if (::renameat(dir_, std::string(kPartialName).c_str(), dir_, name.c_str()) != 0) return errno;
  published_ = true;
  return 0;
}

int StagedFile::SyncFolder() { return ::fsync(dir_) == 0 ? 0 : errno; }

}  // namespace sundrel::archive::jobs
