#pragma once

// The password folder of a pool, opened without ever following a symbolic
// link: each element below the pool's service folder is opened with
// O_NOFOLLOW from its parent's handle, created 0700 when asked and tightened
// to 0700 when it is wider. Files in it are read through the folder handle
// and replaced whole (a "tmpfile-" file written, synced and renamed over),
// always with mode 0600.

#include <optional>
#include <string>
#include <string_view>

#include "vask/files/fd.h"

namespace sundrel::encryption::storage {

// Throws kErrInvalidPasswordDir unless `rel` is a relative path of plain
// elements (no "", ".", ".." and no NUL byte).
void ValidatePasswordDir(std::string_view rel);

class SecretDir {
 public:
  // None when the folder (or one above it) does not exist and `create` is
  // false. Throws vask::errors::Error for every other fault, a symbolic link
  // in the way included.
  static std::optional<SecretDir> Open(const std::string& service_path, std::string_view rel, bool create);

  // None when the file is missing. A file that is not a regular file, or
  // larger than `limit`, is refused.
  std::optional<std::string> Read(const std::string& name, std::size_t limit = 1 << 16) const;
  bool Exists(const std::string& name) const;
  // Replaces the file whole with mode 0600; a failure leaves the old file.
  void Write(const std::string& name, std::string_view data) const;
  // Like Write, but leaves an existing file in place and answers false.
  bool CreateExclusive(const std::string& name, std::string_view data) const;
  int Fd() const { return fd_.Get(); }

  // Removes the folder's last element with everything in it. False when it
  // was not there.
  static bool Remove(const std::string& service_path, std::string_view rel);

 private:
  explicit SecretDir(vask::files::UniqueFd fd) : fd_(std::move(fd)) {}
  std::string WriteTemp(std::string_view data) const;
  vask::files::UniqueFd fd_;
};

}  // namespace sundrel::encryption::storage
