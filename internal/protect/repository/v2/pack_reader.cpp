/*
 * Opens pack files for reading and turns stored records back into verified chunks. An opener
 * settles two things: a map from chunk id to record offset, and the end of the records. For a
 * sealed pack both come from the footer or from an earlier SealedScan, for an active one from a
 * scan up to the committed offset. ReadRawChunk then finds a record through that map and checks
 * the id in its header, and ReadChunk passes the record on to DecodeChunk, which decrypts,
 * decompresses and hashes it.
 */
#include "internal/protect/repository/v2/pack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// kErrIntegrity goes in as a separate argument beside the message, which names the chunk by its
// short id, the pack and the reason.
Error IntegrityError(const ChunkID& id, std::uint64_t pack_id, const std::string& why) {
  return Error(Kind::kInternal, fmt::format("chunk {} failed integrity check in pack {}: {}", ShortID(id), pack_id, why),
               std::string(kErrIntegrity));
}

// Works backwards from the end of the file: the last 8 bytes are a big-endian footer length and
// then the magic, and the footer lies just before them. For a file of 10000 bytes with a footer
// length of 256, the footer starts at 9736, which is also where the records end.
std::vector<FooterEntry> LoadFooter(int fd, std::uint64_t* records_end) {
  std::uint64_t size = FileSize(fd);
  // Must come before `size - 8`, which would wrap around for a shorter file.
  if (size < 8) throw Error(Kind::kInternal, "pack file too small to have footer");
  unsigned char t[8];
  if (PreadFull(fd, reinterpret_cast<char*>(t), 8, size - 8) != 8)
    throw Error(Kind::kInternal, "read footer trailer: unexpected EOF");
  std::uint32_t magic = (std::uint32_t{t[4]} << 24) | (std::uint32_t{t[5]} << 16) | (std::uint32_t{t[6]} << 8) | t[7];
  if (magic != kPackMagic)
    throw Error(Kind::kInternal, fmt::format("invalid pack magic: expected {:x}, got {:x}", kPackMagic, magic));
  std::uint64_t f = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  // Bounds the length before it is used, so a damaged trailer can neither cause a huge allocation
  // nor make the footer's start wrap below zero.
  if (f > size - 8) throw Error(Kind::kInternal, fmt::format("invalid footer size: {} exceeds file size {}", f, size));
  std::string bytes(f, '\0');
  if (PreadFull(fd, bytes.data(), f, size - 8 - f) != f) throw Error(Kind::kInternal, "read footer bytes: unexpected EOF");
  std::uint64_t end = size - 8 - f;
  if (records_end) *records_end = end;
  return DecodeFooter(bytes, end);
}

// Takes the identity from the open descriptor, not from the path, so it describes the file being
// read even if another one has since been renamed over its name. Both times are folded into
// nanoseconds.
PackFileIdentity IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno("stat pack file", errno);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

namespace {

// The trailer of a file whose footer was decoded before: the same magic and
// a footer that still ends the records where it did.
void CheckKnownTrailer(int fd, const SealedScan& scan) {
  unsigned char t[8];
  // The size is tested first because the read position is computed from it. It equals the size of
  // the open file, since the caller has just compared the identities.
  if (scan.file.size < 8 || PreadFull(fd, reinterpret_cast<char*>(t), 8, scan.file.size - 8) != 8)
    throw Error(Kind::kInternal, "read footer trailer: unexpected EOF");
  std::uint32_t magic = (std::uint32_t{t[4]} << 24) | (std::uint32_t{t[5]} << 16) | (std::uint32_t{t[6]} << 8) | t[7];
  if (magic != kPackMagic)
    throw Error(Kind::kInternal, fmt::format("invalid pack magic: expected {:x}, got {:x}", kPackMagic, magic));
  std::uint64_t f = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  // The first test keeps the subtraction in the second from wrapping; the second ties the trailer
  // to the remembered scan. With a size of 10000 and records_end 9736, only a footer length of 256
  // passes.
  if (f > scan.file.size - 8 || scan.file.size - 8 - f != scan.records_end)
    throw Error(Kind::kInternal, fmt::format("invalid footer size: {} for file size {}", f, scan.file.size));
}

// The map is shared rather than owned by one pack, so a SealedScan and the packs opened from it
// can use the same entries.
std::shared_ptr<const EntryMap> EntriesOf(const std::vector<FooterEntry>& footer) {
  auto entries = std::make_shared<EntryMap>();
  for (const auto& e : footer) entries->emplace(e.id, e.offset);
  return entries;
}

}  // namespace

std::unique_ptr<ReadOnlyPack> ReadOnlyPack::Open(const PackPath& path, std::uint64_t pack_id,
                                                 const Compressor* compressor,
                                                 std::shared_ptr<const Encryptor> encryptor, const char* what) {
  // Declared outside the try block so that the descriptor outlives it; if a later step throws, the
  // Fd is still the owner.
  Fd fd;
  try {
    fd = Fd(path.OpenPackFile(pack_id, O_RDONLY, 0));
  } catch (const std::exception& e) {
    throw Wrapf(e, "{}", what);
  }
  return std::unique_ptr<ReadOnlyPack>(new ReadOnlyPack(pack_id, std::move(fd), compressor, std::move(encryptor)));
}

std::unique_ptr<ReadOnlyPack> ReadOnlyPack::OpenSealed(const PackPath& path, std::uint64_t pack_id,
                                                       const Compressor* compressor,
                                                       std::shared_ptr<const Encryptor> encryptor, SealedScan& scan) {
  auto p = Open(path, pack_id, compressor, std::move(encryptor), "open file failed");
  try {
    // The identity is taken after the open and from the same descriptor, so a pack replaced in
    // between cannot pair one file's entries with another file's records.
    auto file = IdentityOf(p->fd_.Get());
    if (scan.entries && scan.file == file) {
      CheckKnownTrailer(p->fd_.Get(), scan);
    } else {
      std::uint64_t end = 0;
      // Members of a braced list are evaluated left to right, so LoadFooter has filled `end`
      // before it is copied. If LoadFooter throws, the assignment never happens and `scan` keeps
      // its former contents.
      scan = {file, EntriesOf(LoadFooter(p->fd_.Get(), &end)), end};
    }
  } catch (const std::exception& e) {
    throw Wrapf(e, "load footer failed");
  }
  p->size_ = scan.records_end;
  p->index_ = scan.entries;
  return p;
}

std::unique_ptr<ReadOnlyPack> ReadOnlyPack::OpenSealed(const PackPath& path, std::uint64_t pack_id,
                                                       const Compressor* compressor,
                                                       std::shared_ptr<const Encryptor> encryptor) {
  auto p = Open(path, pack_id, compressor, std::move(encryptor), "open file failed");
  try {
    std::uint64_t end = 0;
    // Keeps the decoded footer in its own order, which GetFooter hands out, besides the id map
    // built from it below.
    p->footer_ = LoadFooter(p->fd_.Get(), &end);
    p->size_ = end;
  } catch (const std::exception& e) {
    throw Wrapf(e, "load footer failed");
  }
  p->index_ = EntriesOf(*p->footer_);
  return p;
}

std::unique_ptr<ReadOnlyPack> ReadOnlyPack::OpenUnsealed(const PackPath& path, std::uint64_t pack_id,
                                                         std::uint64_t committed, const Compressor* compressor,
                                                         std::shared_ptr<const Encryptor> encryptor,
                                                         std::shared_ptr<const EntryMap> known, std::uint64_t known_end) {
  auto p = Open(path, pack_id, compressor, std::move(encryptor), "open pack file");
  // What is known may reach at most to the committed offset, or the pack would show records beyond
  // it. With known_end 9000 and committed 5000 the map is dropped and the scan starts at 0.
  if (!known || known_end > committed) {
    known.reset();
    known_end = 0;
  }
  // Nothing was committed since the earlier open, so the map is shared as it is, without a copy or
  // a scan.
  if (known && known_end == committed) {
    p->index_ = std::move(known);
    p->size_ = known_end;
    return p;
  }
  // Copies the known entries because other holders may still be reading that map. With known_end
  // 4096 and committed 10000, the copy gains just the records found from 4096 on.
  auto entries = known ? std::make_shared<EntryMap>(*known) : std::make_shared<EntryMap>();
  try {
    p->size_ = ScanRecordsFrom(p->fd_.Get(), known_end, committed, [&](std::uint64_t off, const RecordHeader& h) {
      entries->emplace(h.id, static_cast<std::uint32_t>(off));
    });
  } catch (const std::exception& e) {
    throw Wrapf(e, "rebuild index failed");
  }
  p->index_ = std::move(entries);
  return p;
}

// Returns the record in its stored form, possibly encrypted or compressed, and doesn't hash the
// content. Callers that need verified bytes use ReadChunk; RewritePack copies records through here
// without decoding them.
RawRecord ReadOnlyPack::ReadRawChunk(const ChunkID& id) const {
  auto it = index_->find(id);
  if (it == index_->end()) throw ErrorOf(kErrChunkNotFound);
  // Records lie below the footer (sealed) or the committed offset (active).
  RawRecord rec = ReadRecordAt(fd_.Get(), it->second, size_);
  if (rec.header.id != id) throw IntegrityError(id, id_, fmt::format("record at offset {} holds another chunk", it->second));
  return rec;
}

// The record's own flags decide which steps run, so records stored in different forms can share a
// pack. `cur` points at the input of the next step, which spares a copy when decryption is
// skipped.
std::string DecodeChunk(const RawRecord& rec, const ChunkID& id, std::uint64_t pack_id, const Compressor& compressor,
                        const Encryptor* encryptor) {
  std::string bytes;
  const std::string* cur = &rec.data;
  if (rec.header.encrypted) {
    // A missing key is reported as a locked pool and not as an integrity failure, since the record
    // itself may be sound.
    if (!encryptor) throw ErrorOf(kErrStoragePoolLocked);
    try {
      bytes = encryptor->Decrypt(*cur);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal,
                  fmt::format("chunk {} failed integrity check in pack {}: decrypt chunk: {}", ShortID(id), pack_id,
                              e.what()),
                  std::string(kErrIntegrity));
    }
    cur = &bytes;
  }
  std::string plain;
  if (rec.header.compressed) {
    try {
      plain = compressor.Decompress(*cur);
    } catch (const std::exception& e) {
      throw IntegrityError(id, pack_id, e.what());
    }
  } else {
    plain = *cur;
  }
  // The hash is taken over the plain bytes, so a chunk keeps its id when its stored form changes,
  // and wrong output from either earlier step is caught here.
  if (Sha256({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}) != id)
    throw IntegrityError(id, pack_id, "content does not hash to its id");
  return plain;
}

// Dereferences compressor_, so a pack opened without one can serve ReadRawChunk alone. A null
// encryptor_ is fine as long as the record is not encrypted.
std::string ReadOnlyPack::ReadChunk(const ChunkID& id) const {
  RawRecord rec = ReadRawChunk(id);
  return DecodeChunk(rec, id, id_, *compressor_, encryptor_.get());
}

}  // namespace sundrel::protect::repository::v2
