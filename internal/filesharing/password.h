#pragma once

// Share-link passwords: stored only as "<salt hex>:<Argon2id key hex>", with
// the hash parameters in force when checked (the text carries none).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/filesharing/errors.h"

namespace sundrel::filesharing {

struct HashParams {
  std::uint32_t salt_length = 16;
  std::uint32_t time = 1;
  std::uint32_t memory = 65536;  // KiB
  std::uint8_t threads = 1;
  std::uint32_t key_length = 32;
};

// Sets the process-wide parameters from the "hashParameters" object of the
// "fileSharing" section ("saltLength", "time", "memory", "threads",
// "keyLength"; "threads" keeps its low 8 bits). A missing or zero key keeps
// its built-in value; the names of those keys are returned, for one
// warning. Call once at start-up, before any link is made or checked.
std::vector<std::string> ParseHashParams(const nlohmann::json& file_sharing_section);
HashParams CurrentHashParams();

// Throws vask::errors::Error when the random source or the derivation fails.
std::string Hash(std::string_view password);

// Returns on a match; throws vask::errors::Error with kErrChallengeFailed
// (kind unauthorized) for another password, with kErrBadHashFormat (kind
// invalid) for a text not of the form above under the current parameters.
void Verify(std::string_view password, std::string_view hash);

}  // namespace sundrel::filesharing
