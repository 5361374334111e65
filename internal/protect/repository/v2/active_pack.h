#pragma once

// A pack open for appending. One writer owns it at a time; Commit and
// Rollback are that writer's, the rest is locked.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/protect/repository/v2/format.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::repository::v2 {

using EntryMap = std::map<ChunkID, std::uint32_t>;

class ActivePack {
 public:
  // A new, empty pack file (created exclusively, mode 0644).
  static std::unique_ptr<ActivePack> Create(const PackPath& path, std::uint64_t pack_id);
  // Reopens a pack at its committed offset: records below it are kept,
  // everything after is cut off. A file shorter than the offset is never
  // padded: it reopens at its last complete record and the loss is logged.
  static std::unique_ptr<ActivePack> Open(const PackPath& path, std::uint64_t pack_id, std::uint64_t committed,
                                          const vask::logger::Logger& log);
  // Open in two steps: the scan only reads the file (several packs can be
  // scanned at once; it fails "rebuild entries: ..."), the second step cuts
  // the file back and opens it for appending.
  struct Scan {
    std::uint64_t size = 0;  // of the file
    std::uint64_t end = 0;   // of the last whole record below the offset
    EntryMap entries;
  };
  static Scan ScanForOpen(const PackPath& path, std::uint64_t pack_id, std::uint64_t committed);
  static std::unique_ptr<ActivePack> OpenScanned(const PackPath& path, std::uint64_t pack_id, std::uint64_t committed,
                                                 const vask::logger::Logger& log, Scan scan);
  // A pack with `pack_id` written into an empty file the caller opened for
  // writing (a rewrite's temporary file); its name is the caller's business.
  static std::unique_ptr<ActivePack> OnFile(const PackPath& path, std::uint64_t pack_id, Fd fd);

  std::uint64_t ID() const { return id_; }
  // Appends one record in one write, or nothing when the id is in the pack.
  void WriteChunk(const ChunkID& id, std::string_view data, bool compressed, bool encrypted);
  struct Stats {
    std::uint64_t offset;
    std::size_t entries;
  };
  Stats GetStats();
  bool Contains(const ChunkID& id);
  void Seal();
  bool IsSealed();
  void Sync();
  int Close();
  void Commit();
  void Rollback();
  std::uint64_t CommittedOffset() const { return committed_offset_; }

 private:
  ActivePack(const PackPath& path, std::uint64_t id, Fd fd, EntryMap committed, std::uint64_t offset);

  PackPath path_;
  std::uint64_t id_;
  Fd fd_;
  std::uint64_t committed_offset_;
  EntryMap committed_;
  EntryMap wal_;
  std::uint64_t offset_;
  std::mutex mu_;
  bool sealed_ = false;
};

// Record offsets of the records below `limit`; `end` gets the end of the
// last record taken. With `lenient` a damaged or cut record ends the scan.
EntryMap RebuildEntries(const PackPath& path, std::uint64_t pack_id, std::uint64_t limit, std::uint64_t* end = nullptr,
                        bool lenient = false);

// Test seam: called after every pack sync with the pack id and the length
// the sync made durable.
void SetPackSyncObserver(std::function<void(std::uint64_t pack_id, std::uint64_t offset)> observer);

}  // namespace sundrel::protect::repository::v2
