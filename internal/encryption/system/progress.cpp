/*
 * Carries progress reports from a running copy to a receiver and estimates the time left.
 * ProgressTracker counts bytes, asks its TimeModel for seconds per GiB and sends each updated
 * report through a ProgressChannel. The channel holds one report at a time, and Send waits until
 * it is taken, so a slow receiver slows the sender. A finished tracker sends one last report and
 * closes the channel.
 */
#include "internal/encryption/system/progress.h"

#include <algorithm>
#include <cmath>

namespace sundrel::encryption::system {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}

void ProgressChannel::Send(const Progress& p) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !slot_; });
  if (closed_) return;
  slot_ = p;
  // The number identifies this report, so the sender waits for its own to be taken and not for
  // another sender's.
  std::uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return closed_ || taken_ >= mine; });
}

std::optional<Progress> ProgressChannel::Receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || slot_.has_value(); });
  // An empty slot here means the channel is closed. A report still waiting at the close is handed
  // out first.
  if (!slot_) return std::nullopt;
  std::optional<Progress> out = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return out;
}

void ProgressChannel::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

TimeModel::TimeModel(double seconds_per_gb, std::size_t capacity) : seconds_per_gb_(seconds_per_gb), capacity_(capacity) {
  records_.reserve(capacity);
}

void TimeModel::Update(double x) {
  // Written as a negation so that NaN is dropped too, as is the 0 that SpeedSample gives for no
  // data.
  if (!(x >= 1 && x <= 100)) return;
  std::lock_guard lk(mu_);
  if (records_.empty()) {
    // The first sample is blended with the starting estimate (0.8 × 30).
    records_.push_back(std::round(0.2 * x + 24));
  } else {
    // Drops the oldest sample, so the average follows recent speed. The first one is stored
    // blended: 50 becomes 34.
    if (records_.size() >= capacity_) records_.erase(records_.begin());
    records_.push_back(x);
  }
  double sum = 0;
  for (double r : records_) sum += r;
  seconds_per_gb_ = sum / static_cast<double>(records_.size());
}

double TimeModel::Speed() const {
  std::lock_guard lk(mu_);
  return seconds_per_gb_;
}

ProgressTracker::ProgressTracker(std::shared_ptr<TimeModel> model, Progress initial, ProgressChannelPtr update)
    : model_(std::move(model)), update_(std::move(update)), report_(std::move(initial)) {}

void ProgressTracker::SetTotal(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  total_ = bytes;
}

std::chrono::seconds ProgressTracker::ETALocked() const {
  double remaining = static_cast<double>(total_ - current_);
  // At 30 seconds per GiB, 1.5 GiB left gives 45 seconds; fractions are cut off.
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(model_->Speed() * remaining / kGiB)));
}

std::chrono::seconds ProgressTracker::GetETA() const {
  std::lock_guard lk(mu_);
  return ETALocked();
}

Progress ProgressTracker::Report() const {
  std::lock_guard lk(mu_);
  return report_;
}

void ProgressTracker::Add(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  if (finished_) return;
  current_ += bytes;
  // Stays at 0 until a total is known, which avoids dividing by zero, and is capped at 100 if more
  // bytes arrive than announced.
  report_.progress = total_ == 0 ? 0 : std::min(100.0, static_cast<double>(current_) / static_cast<double>(total_) * 100);
  report_.eta = ETALocked();
  if (update_) update_->Send(report_);
}

void ProgressTracker::SetFinish() {
  std::lock_guard lk(mu_);
  if (finished_) return;
  current_ = total_;
  report_.progress = 100;
  report_.is_complete = true;
  using S = model::EncryptionStatus;
  if (report_.encryption.status == S::kDecrypting) {
    report_.encryption.status = S::kUnencrypted;
  } else if (report_.encryption.status == S::kEncrypting) {
    report_.encryption.status = S::kEncrypted;
  } else {
    return;
  }
  finished_ = true;
  if (update_) {
    update_->Send(report_);
    update_->Close();
  }
}

// Keeps the progress reached and leaves is_complete unset, so the receiver can tell a failure from
// a finished run.
void ProgressTracker::Exit(std::exception_ptr err) {
  std::lock_guard lk(mu_);
  if (finished_) return;
  report_.err = std::move(err);
  finished_ = true;
  if (update_) {
    update_->Send(report_);
    update_->Close();
  }
}

double SpeedSample(std::chrono::microseconds elapsed, std::int64_t bytes) {
  if (elapsed.count() == 0 || bytes == 0) return 0;
  // Rounds up to whole seconds per GiB: half a GiB in 10.2 seconds is 20.4 and gives 21.
  return std::ceil(static_cast<double>(elapsed.count()) / (static_cast<double>(bytes) / kGiB) / 1e6);
}

}  // namespace sundrel::encryption::system
