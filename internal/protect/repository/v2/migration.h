#pragma once

// Encryption migration: a background worker that rewrites every sealed pack
// so that all its chunks are stored encrypted (or all in plain form), one
// pack at a time under the repository write lock, each through a temporary
// file renamed over the pack. Its progress is a small JSON record in the
// index, so that a run cut short by a restart is continued by starting it
// again. The audits tell what the packs on disk actually hold; they need no
// key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/protect/repository/v2/codec.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::repository::v2 {

class Repository;

inline constexpr std::string_view kMigrationInProgress = "inProgress";
inline constexpr std::string_view kMigrationCompleted = "completed";
inline constexpr std::string_view kMigrationFailed = "failed";

struct MigrationState {
  bool target_encrypted = false;
  std::string status;
  std::int64_t total_packs = 0;
  std::int64_t processed_packs = 0;  // position in the run's list of the last pack migrated
  vask::timeutil::TimePoint started_at{};
  std::optional<vask::timeutil::TimePoint> completed_at;
  std::string last_error;
  std::optional<vask::timeutil::TimePoint> last_processed_at;
  std::int64_t cached_eta_seconds = 0;

  double Progress() const;
  bool IsComplete() const;
  std::chrono::seconds EstimatedTimeRemaining() const { return std::chrono::seconds(cached_eta_seconds); }
  // Once set, the estimate only goes down.
  void UpdateEta(vask::timeutil::TimePoint now);
};

std::string MarshalMigrationState(const MigrationState& s);
MigrationState UnmarshalMigrationState(std::string_view json);

enum class DiskEncryptionState : int { kEmpty = 0, kPlaintext = 1, kEncrypted = 2 };
std::string_view DiskEncryptionStateText(DiskEncryptionState s);  // "empty", "plaintext", "encrypted"

using MigrationCompleteCallback = std::function<void(bool target_encrypted)>;
using MigrationProgressCallback =
    std::function<void(double progress, const std::string& status, bool target_encrypted, std::int64_t eta_seconds)>;
using MigrationFailedCallback = std::function<void(bool target_encrypted, const std::string& message)>;

class MigrationWorker {
 public:
  MigrationWorker(Repository& repo, const vask::logger::Logger& log);
  ~MigrationWorker();
  // "migration already running", "encryptor required for migration", or
  // "save preliminary state: ..."; otherwise the run goes on in the background.
  void Start(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor);
  // Cancels the run wherever it is and waits for it: the stored state stays
  // "inProgress" and no callback is called, so a later Start continues it.
  void Stop();
  bool IsRunning();
  void SetOnComplete(MigrationCompleteCallback cb);
  void SetOnProgress(MigrationProgressCallback cb);
  void SetOnFailed(MigrationFailedCallback cb);
  std::optional<MigrationState> GetStatus();

 private:
  void Run(std::stop_token stop);
  std::vector<std::uint64_t> Initialize(const vask::ctx::Context& ctx);
  void MigratePack(const vask::ctx::Context& ctx, std::uint64_t pack_id);
  void Verify(const vask::ctx::Context& ctx);
  void MarkCompleted();
  void MarkFailed(const std::string& message);
  void Finish(bool failed, const std::string& message);
  void NotifyProgress(const MigrationState& s);

  Repository& repo_;
  vask::logger::Logger log_;
  std::mutex mu_;
  bool running_ = false;
  bool target_ = false;
  std::shared_ptr<const Encryptor> encryptor_;
  MigrationCompleteCallback on_complete_;
  MigrationProgressCallback on_progress_;
  MigrationFailedCallback on_failed_;
  std::jthread thread_;
  std::vector<std::jthread> ended_;  // runs whose callback started the next one
};

}  // namespace sundrel::protect::repository::v2
