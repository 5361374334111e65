/*
 * Builds and parses the binary keys of the index tables: a table byte, then fixed-width big-endian
 * integers, then at most one id or name. Only the last part can vary in length, so keys need no
 * separators, and the parsers cut at fixed offsets once the length fits. They do not look at the
 * table byte, so the caller must pass a key of the right table.
 */
#include "internal/protect/repository/v2/index/keys.h"

#include <cstring>

#include <fmt/format.h>

namespace sundrel::protect::repository::v2::index {

using vask::errors::Error;
using vask::errors::Kind;

namespace {
// Writes the low `bytes` bytes of `v`, highest first: 258 in 4 bytes gives 00 00 01 02.
void AppendBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t ReadBE(std::string_view b) {
  std::uint64_t v = 0;
  // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
  // overwrite the higher bits.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}
}  // namespace

std::string ActivePackKey(std::uint64_t pack_id) {
  std::string k(1, kActivePackPrefix);
  AppendBE(k, pack_id, 8);
  return k;
}

std::uint64_t ParseActivePackKey(std::string_view key) {
  if (key.size() != 9) throw Error(Kind::kInternal, fmt::format("invalid active pack key length: {}", key.size()));
  return ReadBE(key.substr(1));
}

std::string ChunkIndexKey(const ChunkID& id) {
  std::string k(1, kChunkIndexPrefix);
  k.append(IDBytes(id));
  return k;
}

std::string DeletedChunkPrefix(std::uint64_t pack_id) {
  std::string k(1, kDeletedChunkPrefix);
  AppendBE(k, pack_id, 8);
  return k;
}

std::string DeletedChunkKey(std::uint64_t pack_id, const ChunkID& id) {
  std::string k = DeletedChunkPrefix(pack_id);
  k.append(IDBytes(id));
  return k;
}

DeletedChunkEntry ParseDeletedChunkKey(std::string_view key) {
  if (key.size() != 41) throw Error(Kind::kInternal, fmt::format("invalid deleted chunk key length: {}", key.size()));
  return {ReadBE(key.substr(1, 8)), ToChunkID(key.substr(9))};
}

std::string BucketKey(std::string_view name) {
  std::string k(1, kBucketPrefix);
  k.append(name);
  return k;
}

std::string ObjectPrefix(char table, std::uint32_t bucket_id) {
  std::string k(1, table);
  AppendBE(k, bucket_id, 4);
  return k;
}

std::string ObjectKey(char table, std::uint32_t bucket_id, std::string_view object_id) {
  std::string k = ObjectPrefix(table, bucket_id);
  k.append(object_id);
  return k;
}

ObjectKeyParts ParseObjectKey(std::string_view key) {
  // One table byte and four of bucket id make 5, so a valid key has at least one byte of object
  // id.
  if (key.size() <= 5) throw Error(Kind::kInternal, fmt::format("invalid object manifest key length: {}", key.size()));
  return {static_cast<std::uint32_t>(ReadBE(key.substr(1, 4))), std::string(key.substr(5))};
}

ChunkID ToChunkID(std::string_view bytes) {
  ChunkID id{};
  // Shorter input leaves the rest of the id zero.
  std::memcpy(id.data(), bytes.data(), std::min(bytes.size(), id.size()));
  return id;
}

}  // namespace sundrel::protect::repository::v2::index
