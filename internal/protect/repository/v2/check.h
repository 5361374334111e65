#pragma once

// A read-only audit of a repository: every pack against the index and the
// index against itself. Opens the index read-only and exclusively, so it is
// refused while another process has the repository open.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/protect/repository/v2/codec.h"

namespace sundrel::protect::repository::v2 {

struct CheckOptions {
  bool read_data = false;  // decode every chunk and hash it against its id
  bool stats = false;
  std::shared_ptr<const Encryptor> encryptor;
};

struct CheckStats {
  std::uint64_t logical_bytes = 0;  // sum of object sizes
  std::uint64_t unique_chunks = 0;  // chunks with a reference
  std::uint64_t plain_bytes = 0;    // their decoded size
  std::uint64_t stored_bytes = 0;   // their size in the packs
};

struct CheckReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  CheckStats stats;
};

CheckReport CheckRepository(const std::string& dir, const CheckOptions& options);

}  // namespace sundrel::protect::repository::v2
