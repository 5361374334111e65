#pragma once

// The repository's error values. Each is a vask::errors::Error whose code is
// its message; callers compare with Is(), which sees through every wrap.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::protect::repository::v2 {

using ChunkID = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kErrChunkNotFound = "chunk not found";
inline constexpr std::string_view kErrObjectNotFound = "object not found";
inline constexpr std::string_view kErrInvalidObjectID = "invalid object ID";
inline constexpr std::string_view kErrBucketNotFound = "bucket not found";
inline constexpr std::string_view kErrBucketAlreadyExists = "bucket already exists";
inline constexpr std::string_view kErrInvalidBucketName = "invalid bucket name";
inline constexpr std::string_view kErrPackNotSealed = "pack is not sealed";
inline constexpr std::string_view kErrPackHasNoDeletions = "pack has no deletions";
inline constexpr std::string_view kErrSourceReaderFailed = "source reader failed";
inline constexpr std::string_view kErrStoragePoolLocked = "storage pool is locked";
inline constexpr std::string_view kErrPackSealed = "pack is sealed";
inline constexpr std::string_view kErrPackClosed = "pack is closed";
// The repository (its index) was closed: every later use fails with it.
inline constexpr std::string_view kErrIndexClosed = "index database is closed";
// The index store's "no such key"; distinct from every other failure.
inline constexpr std::string_view kErrKeyNotFound = "key not found";
// A chunk whose bytes do not match its id, or a record that lies about itself.
inline constexpr std::string_view kErrIntegrity = "integrity check failed";

vask::errors::Kind KindOfCode(std::string_view code);

inline vask::errors::Error ErrorOf(std::string_view code) {
  return vask::errors::Error(KindOfCode(code), std::string(code), std::string(code));
}

inline bool Is(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

// The first 8 bytes of a chunk id as 16 lower-case hex digits, as messages print it.
std::string ShortID(const ChunkID& id);
std::string ShortID(std::string_view id_bytes);

}  // namespace sundrel::protect::repository::v2
