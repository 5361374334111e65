/*
 * Turns an object id into bytes: the manifest gives the chunk ids and the total size, the index
 * gives the pack of a chunk, and the pack yields the decoded chunk. Readers hold one open pack and
 * one decoded chunk at a time and charge that chunk to a budget shared through the repository.
 * Packs can be sealed, rewritten or removed between two reads, so a reader goes back to the index
 * instead of relying on the pack it has open. Each reader registers its pack pointer with the
 * repository from construction to destruction.
 */
#include "internal/protect/repository/v2/object_reader.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/repository.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// Waits until n fits or nothing is held. With capacity 100 and 60 held, a request for 50 waits
// until 50 or less is held. A request for 150 can never fit and is let in alone when held_ is 0,
// as it would otherwise wait forever.
void DecodeBudget::Acquire(std::uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || held_ + n <= capacity_ || held_ == 0; });
  // Checked before anything is added, so a waiter woken by Close leaves with an error and owes no
  // Release.
  if (closed_) throw ErrorOf(kErrIndexClosed);
  held_ += n;
}

void DecodeBudget::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// n must be an amount acquired before, as held_ is unsigned. All waiters are woken because they
// want different amounts, and the one that now fits need not be the first.
void DecodeBudget::Release(std::uint64_t n) {
  {
    std::lock_guard lock(mu_);
    held_ -= n;
  }
  cv_.notify_all();
}

std::uint64_t DecodeBudget::Held() {
  std::lock_guard lock(mu_);
  return held_;
}

// Whether the store has an active record for the pack decides how it is opened. Either way, record
// scans the repository already knows are passed in, and new findings are handed back for the next
// reader.
std::unique_ptr<ReadOnlyPack> OpenPackForRead(Repository& repo, std::uint64_t pack_id,
                                              std::shared_ptr<const Encryptor> encryptor) {
  std::optional<std::string> active;
  try {
    auto tx = repo.Store().Begin(false);
    active = tx->Find(index::ActivePackKey(pack_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "check pack {} status failed", pack_id);
  }
  if (!active) {
    // Without an active record the pack counts as sealed, so a scan kept from its active time is
    // dropped.
    repo.ForgetActiveScan(pack_id);
    try {
      auto scan = repo.KnownSealedScan(pack_id);
      auto known = scan.entries;
      auto pack = ReadOnlyPack::OpenSealed(repo.Packs(), pack_id, &repo.Decompressor(), std::move(encryptor), scan);
      // Handed back only when opening changed the entries; known holds the earlier value for this
      // comparison.
      if (scan.entries != known) repo.NoteSealedScan(pack_id, std::move(scan));
      return pack;
    } catch (const std::exception& e) {
      throw Wrapf(e, "open sealed pack {} failed", pack_id);
    }
  }
  pb::ActivePackValue v;
  if (!v.ParseFromString(*active)) throw Error(Kind::kInternal, fmt::format("invalid value in active pack {}", pack_id));
  auto known = repo.KnownActiveScan(pack_id);
  std::unique_ptr<ReadOnlyPack> pack;
  try {
    pack = ReadOnlyPack::OpenUnsealed(repo.Packs(), pack_id, v.offset(), &repo.Decompressor(), std::move(encryptor),
                                      std::move(known.entries), known.end);
  } catch (const std::exception& e) {
    throw Wrapf(e, "open unsealed pack {} failed", pack_id);
  }
  // Noted only when this open got further than the known scan: with known.end at 4096, an end of
  // 8192 is stored and 4096 is not. Only the entries were moved out of known, so its end is still
  // valid.
  if (pack->RecordsEnd() > known.end) repo.NoteActiveScan(pack_id, {pack->SharedEntries(), pack->RecordsEnd()});
  return pack;
}

namespace {

struct Manifest {
  std::vector<ChunkID> chunks;
  std::uint64_t total_size;
};

// Copies the chunk list out, so the result does not depend on the transaction, which ends before
// parsing.
Manifest ReadManifest(Repository& repo, std::uint32_t bucket, std::string_view object_id) {
  std::optional<std::string> raw;
  try {
    auto tx = repo.Store().Begin(false);
    raw = tx->Find(index::ObjectKey(index::kObjectManifestPrefix, bucket, object_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "read object manifest");
  }
  if (!raw) throw ErrorOf(kErrObjectNotFound);
  pb::ObjectManifestValue m;
  if (!m.ParseFromString(*raw)) throw Error(Kind::kInternal, "read object manifest: invalid ObjectManifestValue");
  Manifest out{{}, m.total_size()};
  for (const auto& c : m.chunks()) {
    // An entry of another length is reported as damage before it is converted to a chunk id.
    if (c.size() != 32)
      throw Error(Kind::kInternal, fmt::format("damaged object manifest: chunk entry of {} bytes", c.size()));
    out.chunks.push_back(index::ToChunkID(c));
  }
  return out;
}

}  // namespace

std::unique_ptr<ObjectReader> Bucket::GetObjectReader(std::string_view object_id) const {
  Repository::Use use(*repo_);
  auto m = ReadManifest(*repo_, id_, object_id);
  // The encryptor is fetched once here and kept by the reader, which uses it for each pack it
  // opens later.
  return std::make_unique<ObjectReader>(*repo_, std::move(m.chunks), m.total_size, repo_->GetReadEncryptor());
}

std::unique_ptr<SeekableObjectReader> Bucket::GetSeekableReader(std::string_view object_id) const {
  Repository::Use use(*repo_);
  auto m = ReadManifest(*repo_, id_, object_id);
  return std::make_unique<SeekableObjectReader>(*repo_, std::move(m.chunks), static_cast<std::int64_t>(m.total_size),
                                                repo_->GetReadEncryptor());
}

// The limit for reading and for seeking from the end is the caller's size, not the total in the
// manifest.
std::unique_ptr<ObjectReadSeeker> Bucket::GetObjectReadSeeker(std::string_view object_id, std::int64_t size) const {
  return std::make_unique<ObjectReadSeeker>(GetSeekableReader(object_id), size);
}

// keep_ holds the repository alive if a shared_ptr owns it. Otherwise it is empty, and the caller
// must keep the repository longer than the reader.
ObjectReader::ObjectReader(Repository& repo, std::vector<ChunkID> chunks, std::uint64_t total_size,
                           std::shared_ptr<const Encryptor> encryptor)
    : keep_(repo.weak_from_this().lock()), repo_(repo), chunks_(std::move(chunks)), total_size_(total_size),
      encryptor_(std::move(encryptor)), grant_(repo.Budget()) {
  repo_.AttachReaderPack(&pack_);
}

ObjectReader::~ObjectReader() { repo_.DetachReaderPack(&pack_); }

void ObjectReader::Fetch() {
  const ChunkID& id = chunks_[next_];
  // The chunk being replaced no longer counts; the new one does once decoded.
  buf_.clear();
  // clear alone may keep the capacity, and that memory would then be held without being counted.
  buf_.shrink_to_fit();
  buf_pos_ = 0;
  // The old share is returned before the new one is requested. Readers that kept theirs while
  // waiting for more could block each other for good.
  grant_.Set(0);
  Decode(id);
  grant_.Set(buf_.size());
}

// Tries the open pack first, which spares an index lookup when neighbouring chunks lie together.
// Only if the chunk is not in it does the index name another pack.
void ObjectReader::Decode(const ChunkID& id) {
  if (pack_) {
    try {
      buf_ = pack_->ReadChunk(id);
      buf_pos_ = 0;
      ++next_;
      return;
    } catch (const std::exception& e) {
      auto pid = pack_->ID();
      pack_.reset();
      // Only a missing chunk leads on to the index; any other error is passed on with the pack's
      // number, which was saved before the reset.
      if (!Is(e, kErrChunkNotFound)) throw Wrapf(e, "read chunk {} from pack {} failed", ShortID(id), pid);
    }
  }
  std::uint64_t pid;
  try {
    pid = repo_.Index().Read(id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get pack id for chunk {} failed", ShortID(id));
  }
  pack_ = OpenPackForRead(repo_, pid, encryptor_);
  try {
    buf_ = pack_->ReadChunk(id);
  } catch (const std::exception& e) {
    pack_.reset();
    throw Wrapf(e, "read chunk {} from opened pack {} failed", ShortID(id), pid);
  }
  buf_pos_ = 0;
  // Advanced only after a successful decode, so a failed one leaves the same chunk next in line.
  ++next_;
}

// Fills the buffer across chunk borders; a count below n means the end of the object.
std::size_t ObjectReader::Read(char* buf, std::size_t n) {
  Repository::Use use(repo_);
  std::size_t done = 0;
  while (done < n) {
    if (buf_pos_ == buf_.size()) {
      if (next_ == chunks_.size()) {
        // At the end the sum of the chunks must equal the manifest's size, so a truncated object
        // ends in an error and not in a short read.
        if (delivered_ != total_size_)
          throw Error(Kind::kInternal, fmt::format("object holds {} bytes, its manifest records {}", delivered_,
                                                   total_size_));
        break;
      }
      Fetch();
      // Tested before any byte of the chunk is copied out: with a total of 100, 80 delivered and a
      // chunk of 30, the call throws. delivered_ counts whole chunks as they are fetched.
      if (delivered_ + buf_.size() > total_size_)
        throw Error(Kind::kInternal, fmt::format("object holds more than the {} bytes its manifest records", total_size_));
      delivered_ += buf_.size();
      // Back to the test at the top, since a chunk may be empty and the next one is then needed at
      // once.
      continue;
    }
    std::size_t k = std::min(n - done, buf_.size() - buf_pos_);
    std::memcpy(buf + done, buf_.data() + buf_pos_, k);
    buf_pos_ += k;
    done += k;
  }
  return done;
}

void ObjectReader::Close() {
  repo_.DropReaderPack(pack_);
  buf_.clear();
  buf_pos_ = 0;
  grant_.Set(0);
}

SeekableObjectReader::SeekableObjectReader(Repository& repo, std::vector<ChunkID> chunks, std::int64_t total_size,
                                           std::shared_ptr<const Encryptor> encryptor)
    : keep_(repo.weak_from_this().lock()), repo_(repo), chunks_(std::move(chunks)), total_size_(total_size),
      encryptor_(std::move(encryptor)), grant_(repo.Budget()) {
  repo_.AttachReaderPack(&pack_);
}

SeekableObjectReader::~SeekableObjectReader() { repo_.DetachReaderPack(&pack_); }

// The old chunk and its share go before the new share is requested. If that request throws, chunk_
// stays empty and the next read loads the chunk again.
void SeekableObjectReader::SetChunk(std::string data) {
  chunk_.reset();
  grant_.Set(0);
  grant_.Set(data.size());
  chunk_ = std::move(data);
}

// Asks the index on each call, so a chunk that has moved is found in its new pack; the open pack
// is reused only when its id still matches.
std::string SeekableObjectReader::ReadChunkAt(std::size_t i) {
  if (i >= chunks_.size())
    throw Error(Kind::kInternal, fmt::format("invalid chunk index: {} (total chunks: {})", i, chunks_.size()));
  const ChunkID& id = chunks_[i];
  std::uint64_t pid;
  try {
    pid = repo_.Index().Read(id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get pack id for chunk {}", ShortID(id));
  }
  if (!pack_ || pack_->ID() != pid) {
    pack_.reset();
    try {
      pack_ = OpenPackForRead(repo_, pid, encryptor_);
    } catch (const std::exception& e) {
      throw Wrapf(e, "open pack {}", pid);
    }
  }
  try {
    return pack_->ReadChunk(id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "read chunk {} from pack {}", ShortID(id), pid);
  }
}

// Gives the chunk index and the position in it, learning starts and sizes on the way. For chunks
// of 100, 50 and 70 bytes, offset 160 yields starts 0, 100 and 150 and the result {2, 10}. A chunk
// of unknown size has to be decoded for its length.
std::pair<std::size_t, std::int64_t> SeekableObjectReader::FindChunk(std::int64_t offset) {
  if (offset == 0) return {0, 0};
  std::size_t idx = 0;
  std::int64_t start = 0;
  // Starts ascend with the index, so the first match from the back is the nearest known start and
  // the walk begins there. With the starts above, offset 120 begins at chunk 1.
  auto it = std::find_if(offsets_.rbegin(), offsets_.rend(), [&](const auto& p) { return p.second <= offset; });
  if (it != offsets_.rend()) {
    idx = it->first;
    start = it->second;
  }
  for (; idx < chunks_.size(); ++idx) {
    offsets_[idx] = start;
    std::int64_t size;
    if (auto s = sizes_.find(idx); s != sizes_.end()) {
      size = s->second;
    } else {
      try {
        size = static_cast<std::int64_t>(ReadChunkAt(idx).size());
      } catch (const std::exception& e) {
        throw Wrapf(e, "get chunk size for chunk {}", idx);
      }
      sizes_[idx] = size;
    }
    if (offset >= start && offset < start + size) return {idx, offset - start};
    start += size;
  }
  throw Error(Kind::kInternal, fmt::format("offset {} exceeds object size {}", offset, start));
}

// The caller must hold mu_. The cursor fields change only after the chunk was loaded, so they
// never describe a chunk that failed to load.
void SeekableObjectReader::SeekLocked(std::int64_t offset) {
  if (offset < 0 || offset > total_size_)
    throw Error(Kind::kInvalid, fmt::format("invalid seek offset: {} (total size: {})", offset, total_size_));
  if (offset == cursor_ && chunk_) return;
  auto [idx, pos] = FindChunk(offset);
  // A target inside the loaded chunk only moves the position, without decoding anything.
  if (idx != cursor_chunk_ || !chunk_) {
    try {
      SetChunk(ReadChunkAt(idx));
    } catch (const std::exception& e) {
      throw Wrapf(e, "read chunk {}", idx);
    }
    cursor_chunk_ = idx;
    sizes_[idx] = static_cast<std::int64_t>(chunk_->size());
  }
  chunk_pos_ = static_cast<std::size_t>(pos);
  cursor_ = offset;
}

bool SeekableObjectReader::LoadNext() {
  std::size_t next = cursor_chunk_ + 1;
  if (next >= chunks_.size()) return false;
  SetChunk(ReadChunkAt(next));
  chunk_pos_ = 0;
  sizes_[next] = static_cast<std::int64_t>(chunk_->size());
  auto so = offsets_.find(cursor_chunk_);
  auto ss = sizes_.find(cursor_chunk_);
  // The next start follows from this chunk's start and size, 100 + 50 = 150, so reading on in
  // sequence fills the table for later seeks.
  if (so != offsets_.end() && ss != sizes_.end()) offsets_[next] = so->second + ss->second;
  cursor_chunk_ = next;
  return true;
}

ReadResult SeekableObjectReader::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  if (offset < 0) throw Error(Kind::kInvalid, fmt::format("invalid offset: {}", offset));
  // At or past the end the flag is set with 0 bytes, before any lock or pack is touched.
  if (offset >= total_size_) return {0, true};
  Repository::Use use(repo_);
  std::lock_guard lock(mu_);
  // A read that continues where the last one stopped skips the seek.
  if (offset != cursor_ || !chunk_) {
    try {
      SeekLocked(offset);
    } catch (const std::exception& e) {
      throw Wrapf(e, "seek to offset {}", offset);
    }
  }
  std::size_t done = 0;
  while (done < n && cursor_ < total_size_) {
    if (!chunk_ || chunk_pos_ >= chunk_->size()) {
      if (!LoadNext()) break;
      continue;
    }
    std::size_t k = std::min(n - done, chunk_->size() - chunk_pos_);
    // Never goes past the recorded size, even if the chunk holds more.
    k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(k), total_size_ - cursor_));
    std::memcpy(buf + done, chunk_->data() + chunk_pos_, k);
    chunk_pos_ += k;
    cursor_ += static_cast<std::int64_t>(k);
    done += k;
  }
  // A read that just reaches the end does not set the flag; the next one, starting at the end,
  // does.
  return {done, false};
}

void SeekableObjectReader::Close() {
  std::lock_guard lock(mu_);
  repo_.DropReaderPack(pack_);
  // The cursor stays, but with chunk_ empty a later ReadAt seeks and loads again.
  chunk_.reset();
  grant_.Set(0);
}

ReadResult ObjectReadSeeker::Read(char* buf, std::size_t n) {
  if (off_ >= limit_) return {0, true};
  std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), limit_ - off_));
  auto r = reader_->ReadAt(buf, k, off_);
  // Advances by what was really read, so a short read leaves the position right.
  off_ += static_cast<std::int64_t>(r.n);
  return r;
}

// With a limit of 100, kEnd and -30 give 70. Positions past the limit are accepted, and Read then
// reports the end; a negative one throws and leaves off_ unchanged.
std::int64_t ObjectReadSeeker::Seek(std::int64_t offset, int whence) {
  std::int64_t base;
  switch (whence) {
    case kStart: base = 0; break;
    case kCurrent: base = off_; break;
    case kEnd: base = limit_; break;
    default: throw Error(Kind::kInvalid, "Seek: invalid whence");
  }
  std::int64_t r = base + offset;
  if (r < 0) throw Error(Kind::kInvalid, "Seek: invalid offset");
  off_ = r;
  return r;
}

}  // namespace sundrel::protect::repository::v2
