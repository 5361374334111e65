#pragma once

// The progress of one encryption or decryption run and the copy-speed model
// behind its time estimate.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/encryption/system/phase.h"

namespace sundrel::encryption::system {

// An unbuffered hand-over of reports: Send waits until a reader took the
// report (or the channel was closed), so a reader that stops reading stops
// the run. Receive gives none once the channel is closed and drained.
class ProgressChannel {
 public:
  void Send(const Progress& p);
  std::optional<Progress> Receive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Progress> slot_;
  std::uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};
using ProgressChannelPtr = std::shared_ptr<ProgressChannel>;

// Seconds per GiB, from the last ten accepted samples; 30 until the first.
class TimeModel {
 public:
  TimeModel(double seconds_per_gb = 30.0, std::size_t capacity = 10);
  // Samples below 1 or above 100 (or not a number) are ignored.
  void Update(double sample);
  double Speed() const;

 private:
  mutable std::mutex mu_;
  double seconds_per_gb_;
  std::size_t capacity_;
  std::vector<double> records_;
};

class ProgressTracker {
 public:
  ProgressTracker(std::shared_ptr<TimeModel> model, Progress initial, ProgressChannelPtr update = nullptr);

  void SetTotal(std::int64_t bytes);
  // Counts copied bytes and sends the report.
  void Add(std::int64_t bytes);
  // The final report: "encrypting" becomes "encrypted", "decrypting"
  // "unencrypted"; any other status leaves the tracker open.
  void SetFinish();
  // The final report carrying the error.
  void Exit(std::exception_ptr err);
  std::chrono::seconds GetETA() const;
  Progress Report() const;

 private:
  std::chrono::seconds ETALocked() const;

  std::shared_ptr<TimeModel> model_;
  ProgressChannelPtr update_;
  mutable std::mutex mu_;
  Progress report_;
  std::int64_t total_ = 0;
  std::int64_t current_ = 0;
  bool finished_ = false;
};

// The seconds-per-GiB sample of one copied entry, rounded up; 0 when either
// value is 0.
double SpeedSample(std::chrono::microseconds elapsed, std::int64_t bytes);

}  // namespace sundrel::encryption::system
