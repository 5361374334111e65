#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sundrel::fskvstore {

// Error code (kind not found) of Get and Remove for a key never set.
inline constexpr std::string_view kErrKeyNotFound = "key not found";

// Named byte values, one file per key under a base directory. A key is free
// text: its file name is the key in URL-safe base64, so no key can name a
// file outside the directory.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::string Get(std::string_view key) = 0;
  virtual void Remove(std::string_view key) = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// Creates the directory and its missing parents (0700); an existing one is
// accepted.
std::shared_ptr<Manager> New(const std::string& base_dir);

// The file name of a key (URL-safe base64 with "=" padding).
std::string FileName(std::string_view key);

}  // namespace sundrel::fskvstore
