#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/fskvstore/errors.h"
#include "pkg/sealedbox/sealedbox.h"

namespace sundrel::fskvstore {

// The largest value Set takes.
inline constexpr std::size_t kMaxValueBytes = 1 << 20;

// Named byte values, one file per key under a base directory. A key is free
// text: its file name is the key in URL-safe base64, so no key can name a
// file outside the directory. Values are sealed (pkg/sealedbox) in their
// files, which only the owner can read (0600, in a 0700 directory).
//
// A file that holds no sealed value was written before values were sealed:
// Get gives its content as it stands and writes it back sealed first, so the
// value is neither lost nor left in clear; when that write fails, Get fails
// and the file stays as it was.
//
// Errors (vask::errors::Error): code kErrKeyNotFound (kind not found) for a
// key never set; "failed to get key: ...", "failed to set key: ..." and
// "failed to remove key: ..." otherwise, the key file's errors included.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::string Get(std::string_view key) = 0;
  virtual void Remove(std::string_view key) = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// Creates the directory and its missing parents (0700). An existing directory
// of this process's user is made 0700 when it is open to others; one of
// another user is refused (kind forbidden). `box` seals the values; it is
// required.
std::shared_ptr<Manager> New(const std::string& base_dir, std::shared_ptr<const sealedbox::Box> box);

// The file name of a key (URL-safe base64 with "=" padding).
std::string FileName(std::string_view key);

}  // namespace sundrel::fskvstore
