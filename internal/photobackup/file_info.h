#pragma once

// The photo-backup file information: what the service knows of one file's
// content, kept in the file's own extended attribute so that it moves and
// renames with the file. The content hash (XXH64) is trusted only while the
// file's size and modification time are those recorded with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sundrel::photobackup {

inline constexpr const char* kFileInfoXattr = "user.sundrel.photo-backup.file-info";
// The most bytes of the attribute read; a longer value counts as absent.
inline constexpr std::size_t kMaxFileInfoBytes = 4096;

struct FileInfo {
  std::string hash;            // XXH64 of the content, 16 lower-case hex digits
  std::int64_t mtime_ns = 0;   // modification time when hashed
  std::int64_t size = 0;       // size when hashed
  std::string local_id;        // the phone's asset id, or empty
  std::optional<std::chrono::system_clock::time_point> capture_time;
  // The offset from UTC of the clock that wrote the capture time (east
  // positive): the photo is filed by the date that clock showed.
  std::chrono::minutes capture_offset{0};
};

std::string EncodeFileInfo(const FileInfo& info);
// None for text that is no file information.
std::optional<FileInfo> DecodeFileInfo(std::string_view text);

// The attribute of an open file (not O_PATH); none when it is absent,
// longer than kMaxFileInfoBytes or unparsable.
std::optional<FileInfo> ReadFileInfo(int fd);
// Throws vask::errors::Error naming `shown`.
void WriteFileInfo(int fd, const FileInfo& info, const std::string& shown);

// True when the recorded hash still describes the file of this stat.
bool HashIsCurrent(const FileInfo& info, std::int64_t size, std::int64_t mtime_ns);

struct Digests {
  std::uint32_t crc32 = 0;  // IEEE
  std::uint64_t xxh64 = 0;  // seed 0
};
// Both digests of the content of an open regular file in one pass from its
// start; read errors are thrown naming `shown`.
Digests HashContent(int fd, const std::string& shown);

std::string HexCRC32(std::uint32_t crc);
std::string HexXXH64(std::uint64_t h);

}  // namespace sundrel::photobackup
