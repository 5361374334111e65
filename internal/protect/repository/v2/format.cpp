/*
 * Builds the paths of pack files, opens them, and encodes and decodes the bytes inside them. A
 * record is a varint with the header's length, a protobuf header and then the chunk's data; a
 * trailer lists chunk ids with their record offsets and ends in a length and a mark. Scans walk
 * records front to back, using each header's data size to find the next record, while ReadRecordAt
 * loads one record with its data. All reads go through PreadFull, which leaves the descriptor's
 * file position alone. Failures are thrown as Error with a kind, the system's ones through
 * ThrowErrno.
 */
#include "internal/protect/repository/v2/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;

// Takes the error number as an argument because building the context string or closing a file may
// change errno before the throw.
void ThrowErrno(const std::string& context, int err) {
  Kind kind = err == ENOENT ? Kind::kNotFound : err == EEXIST ? Kind::kConflict : Kind::kInternal;
  throw Error(kind, context + ": " + std::strerror(err), err == ENOENT ? "file does not exist" : "");
}


std::string PackPath::GroupDir(std::uint64_t pack_id) const { return fmt::format("{}/{}", dir_, Group(pack_id)); }

// Must name a file directly inside GroupDir(pack_id): OpenPackFile creates that directory and then
// retries this path.
std::string PackPath::Get(std::uint64_t pack_id) const {
  return fmt::format("{}/{}/pack-{}.pack", dir_, Group(pack_id), pack_id);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open directory " + dir, errno);
  int r = ::fsync(fd);
  // Saved before close, which can overwrite errno.
  int err = errno;
  ::close(fd);
  if (r != 0) ThrowErrno("sync directory " + dir, err);
}

int PackPath::OpenPackFile(std::uint64_t pack_id, int flags, int mode) const {
  std::string path = Get(pack_id);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) {
    // open does not tell whether it created the file, so with O_CREAT the directory is synced even
    // when the pack already existed.
    if (flags & O_CREAT) SyncDir(GroupDir(pack_id));
    return fd;
  }
  int err = errno;
  // Only a missing path with O_CREAT goes on to create the group directory; a reader gets
  // kNotFound here and leaves no empty directory behind.
  if (err != ENOENT || !(flags & O_CREAT)) ThrowErrno("open pack file", err);
  bool new_group = false;
  // EEXIST is accepted because another thread or process may create the group between the failed
  // open and this call.
  if (::mkdir(GroupDir(pack_id).c_str(), 0755) == 0) {
    new_group = true;
  } else if (errno != EEXIST) {
    ThrowErrno(fmt::format("create directory for {} failed", path), errno);
  }
  fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) ThrowErrno("open pack file (retry)", errno);
  // Makes the file's name in its group durable, and below the group's name in its parent if it is
  // new. Without both, a power loss could drop the path to a pack even if its data had been
  // synced.
  SyncDir(GroupDir(pack_id));
  if (new_group) SyncDir(dir_);
  return fd;
}

// Returns the length varint and the header only; the chunk's data is not included, though the
// header carries its size.
std::string EncodeRecordHead(const RecordHeader& h) {
  pb::ChunkHeader m;
  m.set_chunk_id(h.id.data(), h.id.size());
  m.set_data_size(h.data_size);
  m.set_compressed(h.compressed);
  m.set_encrypted(h.encrypted);
  std::string body;
  if (!m.SerializeToString(&body)) throw Error(Kind::kInternal, "marshal chunk header");
  std::string out;
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
  // 0x02. The do loop writes one byte even for zero.
  std::uint64_t n = body.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  out += body;
  return out;
}

RecordHeader DecodeHeader(std::string_view bytes, std::uint64_t where) {
  pb::ChunkHeader m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw Error(Kind::kInternal, fmt::format("unmarshal header at offset {}: invalid ChunkHeader", where));
  // The copy below takes exactly 32 bytes, so another length must be refused first.
  if (m.chunk_id().size() != 32)
    throw Error(Kind::kInternal, fmt::format("invalid chunk id size at offset {}: got {} bytes, expected 32", where,
                                             m.chunk_id().size()));
  RecordHeader h;
  std::memcpy(h.id.data(), m.chunk_id().data(), 32);
  h.data_size = m.data_size();
  h.compressed = m.compressed();
  h.encrypted = m.encrypted();
  return h;
}

// Returns the number of bytes used, or 0 if the input ends inside the varint; value then holds
// only a part and must not be used.
std::size_t ReadVarint(std::string_view in, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= 10) throw Error(Kind::kInternal, "varint overflows a 64-bit integer");
    auto b = static_cast<std::uint8_t>(in[i]);
    // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits.
    if (i == 9 && b > 1) throw Error(Kind::kInternal, "varint overflows a 64-bit integer");
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return i + 1;
  }
  if (in.size() >= 10) throw Error(Kind::kInternal, "varint overflows a 64-bit integer");
  return 0;
}

// Entries are taken by value, so sorting them by offset does not reorder the caller's list.
std::string EncodeTrailer(std::vector<FooterEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  pb::PackFooter f;
  for (const auto& e : entries) {
    auto* m = f.add_entries();
    m->set_chunk_id(e.id.data(), e.id.size());
    m->set_offset(e.offset);
  }
  std::string out;
  if (!f.SerializeToString(&out)) throw Error(Kind::kInternal, "marshal pack footer");
  std::uint32_t n = static_cast<std::uint32_t>(out.size());
  // Highest byte first: a footer of 300 bytes gives 00 00 01 2C. Length and mark follow the
  // footer, so a reader can start from the last 8 bytes of the trailer and step back by the
  // length.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += "PKFT";
  return out;
}

// Expects the footer message alone, without its length and mark. Entries keep their stored order;
// neither order nor duplicates are checked.
std::vector<FooterEntry> DecodeFooter(std::string_view bytes, std::uint64_t records_end) {
  pb::PackFooter f;
  if (!f.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw Error(Kind::kInternal, "unmarshal pack footer: invalid PackFooter");
  std::vector<FooterEntry> out;
  out.reserve(f.entries_size());
  for (const auto& m : f.entries()) {
    if (m.chunk_id().size() != 32)
      throw Error(Kind::kInternal, fmt::format("footer entry with chunk id of {} bytes", m.chunk_id().size()));
    if (m.offset() >= records_end)
      throw Error(Kind::kInternal, fmt::format("footer offset {} beyond the records' end {}", m.offset(), records_end));
    FooterEntry e;
    std::memcpy(e.id.data(), m.chunk_id().data(), 32);
    e.offset = m.offset();
    out.push_back(e);
  }
  return out;
}

// A result below n means the file ended there; read errors throw, and interrupted or short reads
// are continued.
std::size_t PreadFull(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("read pack file", errno);
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

std::uint64_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno("stat pack file", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The varint and header of the record at `pos`, from `buf` holding the
// `got` bytes of the file from `pos` on (all there are, up to the longest
// varint and header).
void DecodeHead(const char* buf, std::size_t got, std::uint64_t pos, std::uint64_t file_size, RecordHeader& h,
                std::uint64_t& data_start) {
  std::uint64_t len = 0;
  std::size_t vn = 0;
  try {
    vn = ReadVarint(std::string_view(buf, got), len);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "read header size at offset {}", pos);
  }
  if (vn == 0) throw Error(Kind::kInternal, fmt::format("read header size at offset {}: unexpected EOF", pos));
  // Checked before the sum below, so a huge length from damaged bytes cannot wrap vn + len around.
  if (len > kMaxHeaderSize)
    throw Error(Kind::kInternal, fmt::format("read header at offset {}: header length {} too large", pos + vn, len));
  if (vn + len > got) throw Error(Kind::kInternal, fmt::format("read header at offset {}: unexpected EOF", pos + vn));
  h = DecodeHeader(std::string_view(buf + vn, len), pos);
  // With pos 100, a one-byte varint and a 40-byte header, the data starts at 141.
  data_start = pos + vn + len;
  if (data_start + h.data_size > file_size)
    throw Error(Kind::kInternal, fmt::format("skip chunk data at offset {}: unexpected EOF", data_start));
}

// The 10 is the longest varint ReadVarint accepts.
constexpr std::size_t kHeadRead = kMaxHeaderSize + 10;

// Returns false at a clean end of file (no byte at `pos`).
bool ReadHead(int fd, std::uint64_t pos, std::uint64_t file_size, RecordHeader& h, std::uint64_t& data_start) {
  if (pos >= file_size) return false;
  char buf[kHeadRead];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, file_size - pos));
  DecodeHead(buf, PreadFull(fd, buf, want, pos), pos, file_size, h, data_start);
  return true;
}

// A scan reads this much at a record when the record before it was small,
// so that a run of small records costs one read instead of one each (a scan
// on a cold cache waits for every read in turn); after a large record it
// reads the header alone, so skipping large records reads little.
constexpr std::size_t kScanWindow = 256u << 10;
// 64 KiB.
constexpr std::uint64_t kSmallRecord = kScanWindow / 4;

}  // namespace

std::uint64_t ScanRecords(int fd, std::uint64_t limit,
                          const std::function<void(std::uint64_t offset, const RecordHeader&)>& fn, bool lenient) {
  return ScanRecordsFrom(fd, 0, limit, fn, lenient);
}

// The start must be a record's first byte. Returns where the scan stopped: the end of the last
// record, which may lie past limit, or, if lenient, the start of the first record whose head could
// not be read or decoded.
std::uint64_t ScanRecordsFrom(int fd, std::uint64_t start, std::uint64_t limit,
                              const std::function<void(std::uint64_t offset, const RecordHeader&)>& fn,
                              bool lenient) {
  std::uint64_t size = FileSize(fd);
  std::uint64_t pos = start;
  std::string window;  // the file's bytes from win_start on
  std::uint64_t win_start = 0;
  bool small = true;  // the last record read was small (or none was)
  while (pos < limit) {
    RecordHeader h;
    std::uint64_t data_start = 0;
    // A file that ends at a record boundary before limit is no error, even when not lenient.
    if (pos >= size) return pos;
    try {
      const std::size_t need = static_cast<std::size_t>(std::min<std::uint64_t>(kHeadRead, size - pos));
      // Refills unless the longest possible head at pos, or what the file has left, lies wholly in
      // the window. So after a 100 KiB record the next head can still come from the first 256 KiB
      // read.
      if (pos < win_start || pos + need > win_start + window.size()) {
        // Past the limit only the header of the last record is wanted.
        std::uint64_t want = small ? std::max<std::uint64_t>(kScanWindow, need) : need;
        want = std::min({want, size - pos, std::max<std::uint64_t>(limit - pos + kHeadRead, need)});
        window.resize(static_cast<std::size_t>(want));
        // Cut to the bytes really read, so a file that shrank since its size was taken shows up as
        // an unexpected end instead of zero bytes.
        window.resize(PreadFull(fd, window.data(), window.size(), pos));
        win_start = pos;
      }
      const std::size_t at = static_cast<std::size_t>(pos - win_start);
      DecodeHead(window.data() + at, std::min(window.size() - at, kHeadRead), pos, size, h, data_start);
    } catch (const std::exception&) {
      if (lenient) return pos;
      throw;
    }
    // Called outside the try block, so an exception from the callback reaches the caller even when
    // lenient.
    fn(pos, h);
    small = h.data_size < kSmallRecord;
    pos = data_start + h.data_size;
  }
  return pos;
}

// Data is returned as stored; the header's compressed and encrypted flags tell the caller what is
// left to undo.
RawRecord ReadRecordAt(int fd, std::uint64_t offset, std::uint64_t file_size) {
  RawRecord r;
  std::uint64_t data_start = 0;
  if (!ReadHead(fd, offset, file_size, r.header, data_start))
    throw Error(Kind::kInternal, fmt::format("read header size: offset {} beyond the end of the pack", offset));
  r.data.resize(r.header.data_size);
  if (PreadFull(fd, r.data.data(), r.data.size(), data_start) != r.data.size())
    throw Error(Kind::kInternal, "read chunk data: unexpected EOF");
  // The offset just past this record, where a following one would begin.
  r.end = data_start + r.header.data_size;
  return r;
}

}  // namespace sundrel::protect::repository::v2
