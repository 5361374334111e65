/*
 * Sorts the repository's error codes into the general kinds that ErrorOf attaches, and shortens
 * binary ids to hex for messages.
 */
#include "internal/protect/repository/v2/index/errors.h"

#include <fmt/format.h>

namespace sundrel::protect::repository::v2 {

// Codes are compared by their text. One without a branch here, such as kErrIntegrity, ends up as
// kInternal, so a new code needs a branch to get another kind.
vask::errors::Kind KindOfCode(std::string_view code) {
  using vask::errors::Kind;
  if (code == kErrChunkNotFound || code == kErrObjectNotFound || code == kErrBucketNotFound ||
      code == kErrKeyNotFound)
    return Kind::kNotFound;
  if (code == kErrInvalidObjectID || code == kErrInvalidBucketName) return Kind::kInvalid;
  if (code == kErrBucketAlreadyExists || code == kErrPackNotSealed || code == kErrPackHasNoDeletions ||
      code == kErrPackSealed || code == kErrPackClosed)
    return Kind::kConflict;
  if (code == kErrStoragePoolLocked) return Kind::kForbidden;
  if (code == kErrSourceReaderFailed || code == kErrIndexClosed) return Kind::kUnavailable;
  return Kind::kInternal;
}

std::string ShortID(std::string_view id_bytes) {
  std::string out;
  // An id shorter than 8 bytes is printed whole, and an empty one gives an empty string.
  for (std::size_t i = 0; i < id_bytes.size() && i < 8; ++i)
    out += fmt::format("{:02x}", static_cast<unsigned char>(id_bytes[i]));
  return out;
}

std::string ShortID(const ChunkID& id) {
  return ShortID(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

}  // namespace sundrel::protect::repository::v2
