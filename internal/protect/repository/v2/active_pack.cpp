/*
 * Appends chunk records to a pack file and keeps apart what is committed and what can still be
 * undone. WriteChunk adds a record to the file and to wal_; Commit then moves wal_ into
 * committed_, while Rollback cuts the file back to the committed offset. Commit does not sync, so
 * Sync or Seal has to come first if the records are to survive a crash. Reopening rebuilds the map
 * of offsets by scanning the file and then truncates whatever lies past the part to keep.
 */
#include "internal/protect/repository/v2/active_pack.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

namespace {
std::mutex g_observer_mu;
std::function<void(std::uint64_t, std::uint64_t)> g_observer;

// The observer runs with g_observer_mu held, and the pack's own mu_ as well. It must not set
// another observer or call a locking method of the same pack, or it would deadlock.
void NotifySynced(std::uint64_t id, std::uint64_t offset) {
  std::lock_guard lock(g_observer_mu);
  if (g_observer) g_observer(id, offset);
}

// writev may write less than it was given, so this loops until nothing is left and changes the
// caller's iov array on the way. With a head of 40 bytes, data of 100 and 60 written, the head is
// dropped and the data goes on at byte 20 with 80 to go.
void WriteAll(int fd, iovec* iov, int count, const char* what) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(what, errno);
    }
    auto left = static_cast<std::size_t>(n);
    // The test is >= so that an empty buffer counts as finished. Otherwise a record without data
    // would keep the outer loop running.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// Works by name, for the times when no descriptor is open for writing: before a reopen, and in a
// rollback after Close.
void TruncatePath(const std::string& path, std::uint64_t size) {
  while (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) ThrowErrno("truncate file failed", errno);
  }
}
}  // namespace

void SetPackSyncObserver(std::function<void(std::uint64_t, std::uint64_t)> observer) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(observer);
}

ActivePack::ActivePack(const PackPath& path, std::uint64_t id, Fd fd, EntryMap committed, std::uint64_t offset)
    : path_(path), id_(id), fd_(std::move(fd)), committed_offset_(offset), committed_(std::move(committed)),
      offset_(offset) {}

std::unique_ptr<ActivePack> ActivePack::Create(const PackPath& path, std::uint64_t pack_id) {
  // O_EXCL makes an existing file an error. Offsets start at 0 here, so they would be wrong for a
  // file that already had content.
  Fd fd(path.OpenPackFile(pack_id, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644));
  return std::unique_ptr<ActivePack>(new ActivePack(path, pack_id, std::move(fd), {}, 0));
}

std::unique_ptr<ActivePack> ActivePack::OnFile(const PackPath& path, std::uint64_t pack_id, Fd fd) {
  return std::unique_ptr<ActivePack>(new ActivePack(path, pack_id, std::move(fd), {}, 0));
}

EntryMap RebuildEntries(const PackPath& path, std::uint64_t pack_id, std::uint64_t limit, std::uint64_t* end,
                        bool lenient) {
  Fd fd;
  try {
    fd = Fd(path.OpenPackFile(pack_id, O_RDONLY, 0));
  } catch (const std::exception& e) {
    throw Wrapf(e, "open pack file");
  }
  EntryMap m;
  // emplace leaves an existing key alone, so the first record of an id wins. Offsets are held in
  // 32 bits, so a record has to start below 4 GiB.
  std::uint64_t last = ScanRecords(
      fd.Get(), limit, [&](std::uint64_t off, const RecordHeader& h) { m.emplace(h.id, static_cast<std::uint32_t>(off)); },
      lenient);
  if (end) *end = last;
  return m;
}

std::unique_ptr<ActivePack> ActivePack::Open(const PackPath& path, std::uint64_t pack_id, std::uint64_t committed,
                                             const vask::logger::Logger& log) {
  return OpenScanned(path, pack_id, committed, log, ScanForOpen(path, pack_id, committed));
}

ActivePack::Scan ActivePack::ScanForOpen(const PackPath& path, std::uint64_t pack_id, std::uint64_t committed) {
  Scan scan;
  {
    Fd probe;
    try {
      probe = Fd(path.OpenPackFile(pack_id, O_RDONLY, 0));
    } catch (const std::exception& e) {
      throw Wrapf(e, "rebuild entries");
    }
    scan.size = FileSize(probe.Get());
  }
  try {
    // The scan is lenient only when the file is shorter than the committed offset, where a cut
    // record is expected. In a file of full length a damaged record is an error.
    scan.entries = RebuildEntries(path, pack_id, committed, &scan.end, scan.size < committed);
  } catch (const std::exception& e) {
    throw Wrapf(e, "rebuild entries");
  }
  return scan;
}

std::unique_ptr<ActivePack> ActivePack::OpenScanned(const PackPath& path, std::uint64_t pack_id,
                                                    std::uint64_t committed, const vask::logger::Logger& log,
                                                    Scan scan) {
  // Example with committed at 1000: a file of 1200 bytes is cut to 1000, which drops the
  // uncommitted tail. A file of 700 bytes whose last whole record ends at 640 is cut to 640.
  std::uint64_t keep = committed;
  if (scan.size < committed) {
    // Data below the committed offset is gone; padding the file would turn
    // the hole into records that fail later. Keep what is whole.
    keep = scan.end;
    log.Errorf("pack {} lost committed bytes {}..{}: file is {} bytes, reopened at {}", pack_id, scan.end, committed,
               scan.size, scan.end);
  }
  // Has to come before the first append: O_APPEND writes at the end of the file, which must equal
  // the offset_ the pack starts with.
  TruncatePath(path.Get(pack_id), keep);
  Fd fd;
  try {
    fd = Fd(path.OpenPackFile(pack_id, O_WRONLY | O_APPEND, 0644));
  } catch (const std::exception& e) {
    throw Wrapf(e, "open pack file");
  }
  // After a loss, keep is below the offset the caller passed, and CommittedOffset() reports the
  // lower value.
  return std::unique_ptr<ActivePack>(new ActivePack(path, pack_id, std::move(fd), std::move(scan.entries), keep));
}

void ActivePack::WriteChunk(const ChunkID& id, std::string_view data, bool compressed, bool encrypted) {
  std::lock_guard lock(mu_);
  if (!fd_.Valid()) throw ErrorOf(kErrPackClosed);
  if (sealed_) throw ErrorOf(kErrPackSealed);
  // A chunk already present is skipped silently, whether committed or not. This also keeps the two
  // maps free of common ids, which GetStats and Commit rely on.
  if (committed_.count(id) || wal_.count(id)) return;
  if (data.size() > UINT32_MAX) throw Error(Kind::kInvalid, "marshal chunk header: chunk too large");
  std::string head = EncodeRecordHead({id, static_cast<std::uint32_t>(data.size()), compressed, encrypted});
  // iovec has no const form; writev only reads from the buffer.
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(data.data()), data.size()}};
  WriteAll(fd_.Get(), iov, 2, "write chunk data");
  // Start writing the record out now, so that the store's sync finds it on
  // its way rather than all of the store's bytes still to write. Only a
  // hint: the sync is what makes it durable.
  ::sync_file_range(fd_.Get(), static_cast<off_t>(offset_), static_cast<off_t>(head.size() + data.size()),
                    SYNC_FILE_RANGE_WRITE);
  // Recorded only once the write has succeeded. If it throws, the maps and offset_ are unchanged,
  // and Rollback cuts off any bytes that did reach the file.
  wal_.emplace(id, static_cast<std::uint32_t>(offset_));
  offset_ += head.size() + data.size();
}

ActivePack::Stats ActivePack::GetStats() {
  std::lock_guard lock(mu_);
  return {offset_, committed_.size() + wal_.size()};
}

bool ActivePack::Contains(const ChunkID& id) {
  std::lock_guard lock(mu_);
  return committed_.count(id) || wal_.count(id);
}

void ActivePack::Seal() {
  std::lock_guard lock(mu_);
  // Tested before the descriptor, so a second Seal reports a conflict even when the pack has been
  // closed since.
  if (sealed_) throw Error(Kind::kConflict, "pack already sealed");
  if (!fd_.Valid()) throw ErrorOf(kErrPackClosed);
  std::vector<FooterEntry> entries;
  entries.reserve(committed_.size() + wal_.size());
  // The footer lists uncommitted records too.
  for (const auto* m : {&committed_, &wal_})
    for (const auto& [id, off] : *m) entries.push_back({id, off});
  std::string trailer = EncodeTrailer(std::move(entries));
  iovec iov[1] = {{trailer.data(), trailer.size()}};
  WriteAll(fd_.Get(), iov, 1, "write pack footer");
  if (::fdatasync(fd_.Get()) != 0) ThrowErrno("sync pack failed", errno);
  sealed_ = true;
  // The reported length includes the trailer, but offset_ stays at the end of the records.
  NotifySynced(id_, offset_ + trailer.size());
}

bool ActivePack::IsSealed() {
  std::lock_guard lock(mu_);
  return sealed_;
}

void ActivePack::Sync() {
  std::lock_guard lock(mu_);
  if (!fd_.Valid()) throw ErrorOf(kErrPackClosed);
  // mu_ is held during the sync, so no record can be added between it and the offset reported
  // next.
  if (::fdatasync(fd_.Get()) != 0) ThrowErrno("sync pack", errno);
  NotifySynced(id_, offset_);
}

int ActivePack::Close() {
  std::lock_guard lock(mu_);
  return fd_.Close();
}

void ActivePack::Commit() {
  // merge moves the map nodes without copying them. The maps share no ids, so nothing is left in
  // wal_ for clear to drop.
  committed_.merge(wal_);
  wal_.clear();
  committed_offset_ = offset_;
}

void ActivePack::Rollback() {
  wal_.clear();
  if (fd_.Valid()) {
    while (::ftruncate(fd_.Get(), static_cast<off_t>(committed_offset_)) != 0)
      if (errno != EINTR) ThrowErrno("truncate file failed", errno);
  } else {
    // The descriptor is already closed, so the file is cut by its name.
    TruncatePath(path_.Get(id_), committed_offset_);
  }
  offset_ = committed_offset_;
}

}  // namespace sundrel::protect::repository::v2
