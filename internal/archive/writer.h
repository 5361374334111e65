#pragma once

// The archive writer: walks the selected paths, names every entry and feeds
// them to a format writer; the speed spy and the progress it gives.
//
// Links: a link to a regular file inside the file system is archived as that
// file; a link to a folder is never descended into, and a link that leaves
// the file system, a link to nothing and a link that ends in a loop are left
// out. Folders already visited (by device and inode)
// are not visited again, so no loop can keep a walk going.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/archive/file_system.h"
#include "internal/archive/format.h"
#include "pkg/ema/ema.h"
#include "vask/logger/logger.h"

namespace sundrel::archive {

struct Progress {
  std::chrono::nanoseconds eta{0};
  double speed = 0;     // bytes per second
  double progress = 0;  // percent, 0 to 100
};

struct WriteArchiveParam {
  std::shared_ptr<FormatWriter> ar;
  std::shared_ptr<FileSystem> fs;
  std::string name;        // the stored archive's file name
  std::string common_dir;  // entry names are relative to it
  std::vector<std::string> selected_files;
  std::map<std::string, std::string> custom_file_paths;  // relative path -> entry name
};

// Counts the bytes read from the source files and smooths them into a speed.
class ProcessSpeedSpy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kQueueCapacity = 1000;

  explicit ProcessSpeedSpy(std::chrono::milliseconds sample = std::chrono::seconds(1));
  ~ProcessSpeedSpy();
  ProcessSpeedSpy(const ProcessSpeedSpy&) = delete;
  ProcessSpeedSpy& operator=(const ProcessSpeedSpy&) = delete;

  // Starts the spy's own task; Stop (or the destructor) ends it.
  void Start();
  void Stop();
  // Queues a chunk's length (waiting while the queue is full) unless stopped.
  void Write(std::int64_t n);
  std::int64_t Processed() const { return processed_size_.load(); }
  std::optional<double> Speed() { return speed_avg_.Value(); }

  // The spy task's step for one chunk, at time `now`.
  void Process(std::int64_t n, Clock::time_point now);

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds sample_;
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> processed_size_{0};
  std::int64_t combined_read_size_ = 0;
  std::optional<Clock::time_point> combined_read_time_;
  std::int64_t last_read_size_ = 0;
  ema::EMA speed_avg_{0.5, 5, 30};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::int64_t> queue_;
  std::jthread thread_;
};

class ArchiveWriter {
 public:
  ArchiveWriter(WriteArchiveParam param, vask::logger::Logger logger = {},
                std::chrono::milliseconds speed_sample = std::chrono::seconds(1));
  // Writes the whole archive; throws the first failure. `stop` ends it early
  // (kind canceled) between chunks.
  void Write(Output& out, std::stop_token stop = {});
  // Throws kErrSpeedValueNotReady while there is no speed yet.
  Progress GetProgress();
  std::int64_t TotalSize() const { return total_size_.load(); }

 private:
  struct TargetFile {
    std::string path;
    Entry entry;
  };
  void SearchFiles(const std::string& path, const std::optional<std::string>& custom_folder);
  std::pair<std::string, std::optional<std::string>> CustomFileName(const std::string& path,
                                                                    const std::optional<std::string>& custom_folder);
  void ReadDir(const std::string& path, const std::optional<std::string>& custom_folder);
  void WriteFile(const TargetFile& target, std::stop_token stop);

  WriteArchiveParam param_;
  vask::logger::Logger logger_;
  std::chrono::milliseconds speed_sample_;
  std::vector<TargetFile> files_;
  std::atomic<std::int64_t> total_size_{0};
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::mutex spy_mu_;
  std::shared_ptr<ProcessSpeedSpy> read_spy_;
};

// An entry name made safe: relative, with no empty, "." or ".." elements.
std::string SafeEntryName(const std::string& name);

}  // namespace sundrel::archive
