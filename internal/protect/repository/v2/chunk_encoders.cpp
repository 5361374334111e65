#include "internal/protect/repository/v2/chunk_encoders.h"

#include "vask/threads/cores.h"

namespace sundrel::protect::repository::v2 {

namespace {

// A worker's compressor keeps the room of the largest frame it made: after
// a chunk larger than the usual ones (the large files' tiers) it goes, and
// the worker makes a new one for its next chunk.
constexpr std::size_t kKeptCompressorChunk = 4 << 20;

}  // namespace

bool EncodeTask::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void EncodeTask::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void EncodeTask::Begin() {
  std::lock_guard lock(mu_);
  done_ = false;
}

void EncodeTask::Finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void EncodeTask::RunHere(Compressor& compressor) {
  try {
    chunk.Encode(compressor, chunk.encryptor);
    error = nullptr;
  } catch (...) {
    error = std::current_exception();
  }
}

ChunkEncoders::ChunkEncoders(std::shared_ptr<const CompressorFactory> factory)
    : factory_(std::move(factory)),
      compressors_(static_cast<std::size_t>(vask::threads::UsableCores())),
      // As many tasks may wait as there are workers: a store waiting for the
      // chunk at the head of its stream waits for at most about two chunks'
      // encoding, and a store finding the pool full encodes on its own thread.
      pool_({.max_workers = compressors_.size(), .max_queued = compressors_.size()}) {}

ChunkEncoders::~ChunkEncoders() { Close(); }

bool ChunkEncoders::TrySubmit(EncodeTask& task) {
  task.Begin();
  auto run = [this, &task] {
    try {
      auto& compressor = compressors_[vask::workers::WorkerPool::CurrentWorker()];
      if (!compressor) compressor = factory_->NewCompressor();
      task.RunHere(*compressor);
      if (task.chunk.plain.size() > kKeptCompressorChunk) compressor.reset();
    } catch (...) {
      task.error = std::current_exception();
    }
    task.Finish();
  };
  try {
    if (pool_.TrySubmit(run) == vask::workers::WorkerPool::Submit::kAccepted) return true;
  } catch (...) {
    // No worker could be started: the caller encodes it.
  }
  task.Finish();
  return false;
}

void ChunkEncoders::Close() { pool_.Close(); }

}  // namespace sundrel::protect::repository::v2
