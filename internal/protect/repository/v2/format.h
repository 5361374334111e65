#pragma once

// Pack files: where they lie and their bytes.
//
//   record  := varint(len(header)) header data          header: ChunkHeader
//   trailer := PackFooter  uint32be(len(PackFooter))  "PKFT"
//
// Every parser here takes hostile bytes: lengths are checked against what
// the file holds before anything is allocated or read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/repository/v2/index/errors.h"
#include "vask/files/fd.h"

namespace sundrel::protect::repository::v2 {

inline constexpr std::uint32_t kPackMagic = 0x504b4654;  // "PKFT"
inline constexpr std::size_t kMaxHeaderSize = 4096;

class PackPath {
 public:
  explicit PackPath(std::string packs_dir) : dir_(std::move(packs_dir)) {}
  const std::string& Dir() const { return dir_; }
  static std::uint64_t Group(std::uint64_t pack_id) { return pack_id / 10000 * 10000; }
  std::string GroupDir(std::uint64_t pack_id) const;
  std::string Get(std::uint64_t pack_id) const;
  // Opens the pack file; with O_CREAT a missing group folder is made first
  // and, once the file exists, the group folder (and packs/ for a new group)
  // is synced so that the file's name survives a crash.
  int OpenPackFile(std::uint64_t pack_id, int flags, int mode) const;

 private:
  std::string dir_;
};

struct RecordHeader {
  ChunkID id{};
  std::uint32_t data_size = 0;
  bool compressed = false;
  bool encrypted = false;
};

// varint + ChunkHeader bytes.
std::string EncodeRecordHead(const RecordHeader& h);
// Decodes a ChunkHeader; throws on bad protobuf or an id that is not 32 bytes
// ("invalid chunk id size ...": `where` is printed as the offset).
RecordHeader DecodeHeader(std::string_view bytes, std::uint64_t where);

// Reads an unsigned varint. Returns the bytes consumed, 0 when `in` ends
// before the varint does, and throws when it runs past 10 bytes.
std::size_t ReadVarint(std::string_view in, std::uint64_t& value);

struct FooterEntry {
  ChunkID id{};
  std::uint32_t offset = 0;
};
// PackFooter, its length and the magic, with entries sorted by offset.
std::string EncodeTrailer(std::vector<FooterEntry> entries);
// Entries of a footer, each id 32 bytes and each offset below `records_end`.
std::vector<FooterEntry> DecodeFooter(std::string_view bytes, std::uint64_t records_end);

// pread until `n` bytes or end of file; returns the count read.
std::size_t PreadFull(int fd, char* buf, std::size_t n, std::uint64_t offset);
std::uint64_t FileSize(int fd);
void SyncDir(const std::string& dir);

// Scans the records of an open pack from offset 0 while the offset is below
// `limit`, calling fn(record offset, header). Ends quietly at end of file
// before the limit. A record that runs past the end of the file fails, or,
// when `lenient`, ends the scan. Returns the end of the last record taken.
std::uint64_t ScanRecords(int fd, std::uint64_t limit,
                          const std::function<void(std::uint64_t offset, const RecordHeader&)>& fn,
                          bool lenient = false);
// The same from `start`, the offset of a record (or of the end of one).
std::uint64_t ScanRecordsFrom(int fd, std::uint64_t start, std::uint64_t limit,
                              const std::function<void(std::uint64_t offset, const RecordHeader&)>& fn,
                              bool lenient = false);

struct RawRecord {
  RecordHeader header;
  std::string data;
  std::uint64_t end = 0;  // offset after the record
};
// Reads the record starting at `offset`; `file_size` bounds every length.
RawRecord ReadRecordAt(int fd, std::uint64_t offset, std::uint64_t file_size);

using Fd = vask::files::UniqueFd;

// Throws an Error "<context>: <strerror>" carrying errno's kind.
[[noreturn]] void ThrowErrno(const std::string& context, int err);

}  // namespace sundrel::protect::repository::v2
