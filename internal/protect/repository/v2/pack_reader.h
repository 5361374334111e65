#pragma once

// Read-only view of one pack: sealed packs through their footer, active ones
// by scanning up to their committed offset. Reads are verified: the record
// must carry the id asked for and the plain bytes must hash to it; anything
// else is kErrIntegrity ("chunk %x failed integrity check in pack %d").

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/protect/repository/v2/active_pack.h"
#include "internal/protect/repository/v2/codec.h"
#include "internal/protect/repository/v2/format.h"

namespace sundrel::protect::repository::v2 {

// The footer of an open pack file: "pack file too small to have footer",
// "invalid pack magic: ...", "invalid footer size: ...", or a bad footer.
std::vector<FooterEntry> LoadFooter(int fd, std::uint64_t* records_end = nullptr);

// Which file a pack name stood for when it was opened. Sealed pack files are
// never written again: compaction and migrations put a new file in the old
// one's place, so another identity means another footer.
struct PackFileIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const PackFileIdentity&) const = default;
};
PackFileIdentity IdentityOf(int fd);

// The entries an open of a sealed pack read from its footer, and the file
// they belong to.
struct SealedScan {
  PackFileIdentity file;
  std::shared_ptr<const EntryMap> entries;
  std::uint64_t records_end = 0;
};

class ReadOnlyPack {
 public:
  static std::unique_ptr<ReadOnlyPack> OpenSealed(const PackPath& path, std::uint64_t pack_id,
                                                  const Compressor* compressor,
                                                  std::shared_ptr<const Encryptor> encryptor);
  // The same for readers of chunks: when `scan` holds what an earlier open
  // read from this very file, its entries are taken instead of decoding the
  // footer again (the trailer is still checked); otherwise the footer is
  // loaded and `scan` is set to what it holds. Such a pack has no GetFooter.
  static std::unique_ptr<ReadOnlyPack> OpenSealed(const PackPath& path, std::uint64_t pack_id,
                                                  const Compressor* compressor,
                                                  std::shared_ptr<const Encryptor> encryptor, SealedScan& scan);
  // `known` holds the records below `known_end` found by an earlier open of
  // the same active pack: records below a committed offset never change, so
  // only the rest is scanned.
  static std::unique_ptr<ReadOnlyPack> OpenUnsealed(const PackPath& path, std::uint64_t pack_id,
                                                    std::uint64_t committed, const Compressor* compressor,
                                                    std::shared_ptr<const Encryptor> encryptor,
                                                    std::shared_ptr<const EntryMap> known = {},
                                                    std::uint64_t known_end = 0);

  std::uint64_t ID() const { return id_; }
  // The footer of a sealed pack; none for a pack opened as active or from a
  // known scan.
  const std::optional<std::vector<FooterEntry>>& GetFooter() const { return footer_; }
  const EntryMap& Entries() const { return *index_; }
  std::shared_ptr<const EntryMap> SharedEntries() const { return index_; }
  // The end of the records this view reads.
  std::uint64_t RecordsEnd() const { return size_; }
  std::string ReadChunk(const ChunkID& id) const;
  RawRecord ReadRawChunk(const ChunkID& id) const;
  void Close() { fd_.Close(); }

 private:
  ReadOnlyPack(std::uint64_t id, Fd fd, const Compressor* c, std::shared_ptr<const Encryptor> e)
      : id_(id), fd_(std::move(fd)), compressor_(c), encryptor_(std::move(e)) {}
  // The pack's file opened for reading; a failure is wrapped as `what`.
  static std::unique_ptr<ReadOnlyPack> Open(const PackPath& path, std::uint64_t pack_id, const Compressor* compressor,
                                            std::shared_ptr<const Encryptor> encryptor, const char* what);
  std::uint64_t id_;
  Fd fd_;
  std::uint64_t size_ = 0;
  std::optional<std::vector<FooterEntry>> footer_;
  std::shared_ptr<const EntryMap> index_;
  const Compressor* compressor_;
  std::shared_ptr<const Encryptor> encryptor_;
};

// Undoes the stored form of a chunk (decrypt, then decompress) and checks
// the result against `id`.
std::string DecodeChunk(const RawRecord& rec, const ChunkID& id, std::uint64_t pack_id, const Compressor& compressor,
                        const Encryptor* encryptor);

vask::errors::Error IntegrityError(const ChunkID& id, std::uint64_t pack_id, const std::string& why);

}  // namespace sundrel::protect::repository::v2
