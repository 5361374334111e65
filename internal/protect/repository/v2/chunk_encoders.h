#pragma once

// The repository's chunk encoders: compression and encryption of new chunks
// on a pool of threads, one a CPU the process may run on, so that a store's
// thread goes on reading, chunking and hashing while the chunks it found
// before are encoded. The pool belongs to the repository: its threads start
// with the first chunk handed to it and end in Close.
//
//   EncodeTask task;           // kept by the store, in stream order
//   task.chunk.id = id; task.chunk.plain.assign(bytes); task.chunk.encryptor = with;
//   if (!encoders.TrySubmit(task)) task.RunHere(own_compressor);
//   ...
//   task.Wait();               // then task.error or task.chunk.stored

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/protect/repository/v2/codec.h"
#include "internal/protect/repository/v2/store_batcher.h"
#include "vask/workers/worker_pool.h"

namespace sundrel::protect::repository::v2 {

// One chunk to encode with `chunk.encryptor`. Not moved while it is in the pool.
class EncodeTask {
 public:
  StoreBatcher::Chunk chunk;
  std::exception_ptr error;

  // Whether the encoded bytes (or the error) are there: always, but from
  // the task's submission until its worker is done with it.
  bool Done() const;
  void Wait() const;
  // Encodes on the calling thread.
  void RunHere(Compressor& compressor);

 private:
  friend class ChunkEncoders;
  void Begin();
  // The worker's last touch of the task: signalled under the lock, so that
  // a waiter that frees the task once it returns never races the signal.
  void Finish();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = true;
};

class ChunkEncoders {
 public:
  // One worker a CPU of the process's affinity mask.
  explicit ChunkEncoders(std::shared_ptr<const CompressorFactory> factory);
  ~ChunkEncoders();
  ChunkEncoders(const ChunkEncoders&) = delete;
  ChunkEncoders& operator=(const ChunkEncoders&) = delete;

  // Hands `task` to a worker; false, leaving it to the caller, when every
  // worker is busy and as many tasks wait already (the caller then encodes
  // it itself rather than wait), when no worker can be started, or once
  // closed.
  bool TrySubmit(EncodeTask& task);
  // Waits for the workers. Tasks not yet started are dropped, and their
  // stores would wait for good: only once no store runs.
  void Close();

 private:
  std::shared_ptr<const CompressorFactory> factory_;
  // One a worker, created by that worker and used only by it.
  std::vector<std::unique_ptr<Compressor>> compressors_;
  // Last: its threads end before the compressors go.
  vask::workers::WorkerPool pool_;
};

}  // namespace sundrel::protect::repository::v2
