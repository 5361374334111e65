#pragma once

// Readers of a stored object. Each keeps at most one pack open and finds a
// chunk's pack through the index; a pack with an active record is read only
// up to its committed offset. Every chunk is verified against its id.

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/protect/repository/v2/pack_reader.h"

namespace sundrel::protect::repository::v2 {

class Repository;

// Bytes of decoded chunks that the readers of one repository hold at once.
// A reader waits for room rather than exceed it; a grant larger than the
// whole budget waits until nothing else is held.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}
  // Waits for room; kErrIndexClosed once the budget is closed.
  void Acquire(std::uint64_t n);
  void Release(std::uint64_t n);
  std::uint64_t Held();
  // Wakes every waiter (with kErrIndexClosed) and refuses later grants.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t capacity_;
  std::uint64_t held_ = 0;
  bool closed_ = false;
};

// The budget share of one reader's current chunk.
class BudgetGrant {
 public:
  explicit BudgetGrant(DecodeBudget& b) : budget_(b) {}
  ~BudgetGrant() { Set(0); }
  // Gives back the old share first, then waits for `n`.
  void Set(std::uint64_t n) {
    if (n_) budget_.Release(n_);
    n_ = 0;
    if (n) budget_.Acquire(n);
    n_ = n;
  }

 private:
  DecodeBudget& budget_;
  std::uint64_t n_ = 0;
};

// Opens the pack for reading as the index says it is: sealed or active.
std::unique_ptr<ReadOnlyPack> OpenPackForRead(Repository& repo, std::uint64_t pack_id,
                                              std::shared_ptr<const Encryptor> encryptor);

// Streams the object from its first byte to its last.
class ObjectReader {
 public:
  ObjectReader(Repository& repo, std::vector<ChunkID> chunks, std::uint64_t total_size,
               std::shared_ptr<const Encryptor> encryptor);
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;
  // Fills `buf` unless the object ends first; 0 at the end. Fails when the
  // object turns out longer or shorter than its recorded size, and with
  // kErrIndexClosed once the repository is closed.
  std::size_t Read(char* buf, std::size_t n);
  void Close();

 private:
  void Fetch();
  void Decode(const ChunkID& id);
  // Keeps the repository object (not its files) alive as long as the reader.
  std::shared_ptr<Repository> keep_;
  Repository& repo_;
  std::vector<ChunkID> chunks_;
  std::size_t next_ = 0;
  std::uint64_t total_size_;
  std::uint64_t delivered_ = 0;
  std::shared_ptr<const Encryptor> encryptor_;
  std::string buf_;
  std::size_t buf_pos_ = 0;
  BudgetGrant grant_;
  std::unique_ptr<ReadOnlyPack> pack_;
};

struct ReadResult {
  std::size_t n = 0;
  bool eof = false;  // the read started at or beyond the end
};

// Reads at any offset; several threads may share one (reads run one at a time).
class SeekableObjectReader {
 public:
  SeekableObjectReader(Repository& repo, std::vector<ChunkID> chunks, std::int64_t total_size,
                       std::shared_ptr<const Encryptor> encryptor);
  ~SeekableObjectReader();
  SeekableObjectReader(const SeekableObjectReader&) = delete;
  SeekableObjectReader& operator=(const SeekableObjectReader&) = delete;
  // kErrIndexClosed once the repository is closed.
  ReadResult ReadAt(char* buf, std::size_t n, std::int64_t offset);
  std::int64_t Size() const { return total_size_; }
  void Close();

 private:
  void SeekLocked(std::int64_t offset);
  std::pair<std::size_t, std::int64_t> FindChunk(std::int64_t offset);
  std::string ReadChunkAt(std::size_t index);
  bool LoadNext();
  void SetChunk(std::string data);

  std::shared_ptr<Repository> keep_;
  Repository& repo_;
  std::vector<ChunkID> chunks_;
  std::int64_t total_size_;
  std::shared_ptr<const Encryptor> encryptor_;
  std::map<std::size_t, std::int64_t> offsets_;
  std::map<std::size_t, std::int64_t> sizes_;
  std::int64_t cursor_ = 0;
  std::size_t cursor_chunk_ = 0;
  std::optional<std::string> chunk_;
  std::size_t chunk_pos_ = 0;
  BudgetGrant grant_;
  std::mutex mu_;
  std::unique_ptr<ReadOnlyPack> pack_;
};

// A stream with a position over a seekable reader, limited to `size`
// (negative: no limit).
class ObjectReadSeeker {
 public:
  enum Whence { kStart, kCurrent, kEnd };
  ObjectReadSeeker(std::unique_ptr<SeekableObjectReader> r, std::int64_t size)
      : reader_(std::move(r)), limit_(size < 0 ? INT64_MAX : size) {}
  ReadResult Read(char* buf, std::size_t n);
  std::int64_t Seek(std::int64_t offset, int whence);
  void Close() { reader_->Close(); }

 private:
  std::unique_ptr<SeekableObjectReader> reader_;
  std::int64_t limit_;
  std::int64_t off_ = 0;
};

}  // namespace sundrel::protect::repository::v2
