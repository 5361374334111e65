#pragma once

// The index key space. Integers in keys are big-endian, so key order is
// numeric order and each table is one contiguous range.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protect/repository/v2/index/errors.h"

namespace sundrel::protect::repository::v2::index {

inline constexpr char kActivePackPrefix = 0x00;
inline constexpr char kChunkIndexPrefix = 0x01;
inline constexpr char kDeletedChunkPrefix = 0x02;
inline constexpr char kBucketPrefix = 0x10;
inline constexpr char kObjectMetadataPrefix = 0x11;
inline constexpr char kObjectManifestPrefix = 0x12;
inline constexpr char kMigrationStateKey = 0x20;
inline constexpr std::string_view kPackIDSequence = "pack_id_seq";
inline constexpr std::string_view kBucketIDSequence = "bucket_id_seq";

std::string ActivePackKey(std::uint64_t pack_id);
// Throws "invalid active pack key length: %d".
std::uint64_t ParseActivePackKey(std::string_view key);
std::string ChunkIndexKey(const ChunkID& id);
std::string DeletedChunkKey(std::uint64_t pack_id, const ChunkID& id);
std::string DeletedChunkPrefix(std::uint64_t pack_id);
struct DeletedChunkEntry {
  std::uint64_t pack_id;
  ChunkID chunk_id;
};
// Throws "invalid deleted chunk key length: %d".
DeletedChunkEntry ParseDeletedChunkKey(std::string_view key);
std::string BucketKey(std::string_view name);
std::string ObjectKey(char table, std::uint32_t bucket_id, std::string_view object_id);
std::string ObjectPrefix(char table, std::uint32_t bucket_id);
struct ObjectKeyParts {
  std::uint32_t bucket_id;
  std::string object_id;
};
// Throws "invalid object manifest key length: %d" for 5 bytes or fewer.
ObjectKeyParts ParseObjectKey(std::string_view key);

ChunkID ToChunkID(std::string_view bytes);  // the first 32 bytes
inline std::string_view IDBytes(const ChunkID& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace sundrel::protect::repository::v2::index
