/*
 * Turns the record kept in a file's extended attribute into JSON and back, and computes the
 * digests that go into it. Reading is lenient, with a missing, oversized or malformed attribute
 * giving no record, while a failed write throws. A record's hash is usable only after
 * HashIsCurrent has compared it with a fresh stat of the file.
 */
#include "internal/photobackup/file_info.h"

#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/osext.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::photobackup {

using nlohmann::json;

std::string EncodeFileInfo(const FileInfo& info) {
  json j = {{"xxh64", info.hash}, {"mtime", info.mtime_ns}, {"size", info.size}};
  if (!info.local_id.empty()) j["localId"] = info.local_id;
  // The optional fields are left out when unset; an offset of zero is omitted too, since
  // DecodeFileInfo reads its absence as UTC.
  if (info.capture_time) j["captureTime"] = vask::timeutil::FormatRFC3339Nano(*info.capture_time);
  if (info.capture_time && info.capture_offset.count() != 0) j["captureOffset"] = info.capture_offset.count();
  return j.dump();
}

std::optional<FileInfo> DecodeFileInfo(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, which is no object and so ends
  // at the next line.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto hash = j.find("xxh64");
  const auto mtime = j.find("mtime");
  const auto size = j.find("size");
  if (hash == j.end() || !hash->is_string() || mtime == j.end() || !mtime->is_number_integer() || size == j.end() ||
      !size->is_number_integer()) {
    return std::nullopt;
  }
  FileInfo info;
  info.hash = hash->get<std::string>();
  // Upper-case digits are refused as well: hashes are compared as text, and HexXXH64 writes lower
  // case.
  if (info.hash.size() != 16 || info.hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  info.mtime_ns = mtime->get<std::int64_t>();
  info.size = size->get<std::int64_t>();
  if (auto id = j.find("localId"); id != j.end() && id->is_string()) info.local_id = id->get<std::string>();
  if (auto t = j.find("captureTime"); t != j.end() && t->is_string()) {
    try {
      info.capture_time = vask::timeutil::ParseRFC3339(t->get<std::string>());
    } catch (const std::exception&) {
      // A capture time that does not parse is unknown; the hash still holds.
    }
  }
  // Minutes east of UTC; none (older records) reads as UTC.
  if (auto o = j.find("captureOffset"); o != j.end() && o->is_number_integer()) {
    const auto minutes = o->get<std::int64_t>();
    // Accepts -1439 to 1439 minutes, less than a day either way; any other value leaves the offset
    // at zero.
    if (minutes > -24 * 60 && minutes < 24 * 60) info.capture_offset = std::chrono::minutes(minutes);
  }
  return info;
}

std::optional<FileInfo> ReadFileInfo(int fd) {
  char buf[kMaxFileInfoBytes];
  const ssize_t n = ::fgetxattr(fd, kFileInfoXattr, buf, sizeof buf);
  if (n < 0) return std::nullopt;  // absent, too long (ERANGE) or unreadable
  return DecodeFileInfo(std::string_view(buf, static_cast<std::size_t>(n)));
}

void WriteFileInfo(int fd, const FileInfo& info, const std::string& shown) {
  const std::string value = EncodeFileInfo(info);
  // Flags of 0 create the attribute or replace it. Setting it leaves the modification time alone,
  // so the hash just recorded is not made stale by its own writing.
  if (::fsetxattr(fd, kFileInfoXattr, value.data(), value.size(), 0) != 0) {
    throw osext::PathError("setxattr", shown, errno);
  }
}

bool HashIsCurrent(const FileInfo& info, std::int64_t size, std::int64_t mtime_ns) {
  return !info.hash.empty() && info.size == size && info.mtime_ns == mtime_ns;
}

Digests HashContent(int fd, const std::string& shown) {
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), XXH64_freeState);
  XXH64_reset(state.get(), 0);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buf(1 << 20);
  for (off_t at = 0;;) {
    // pread takes its own offset, so the pass starts at byte 0 wherever the descriptor stands and
    // does not move it.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    // A read broken off by a signal is repeated at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osext::PathError("read", shown, errno);
    if (n == 0) break;
    crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
    XXH64_update(state.get(), buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return {static_cast<std::uint32_t>(crc), XXH64_digest(state.get())};
}

std::string HexCRC32(std::uint32_t crc) { return fmt::format("{:08x}", crc); }
// Zero-padded to 16 digits, the length DecodeFileInfo insists on: 255 becomes "00000000000000ff".
std::string HexXXH64(std::uint64_t h) { return fmt::format("{:016x}", h); }

}  // namespace sundrel::photobackup
