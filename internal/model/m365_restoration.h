#pragma once

// What the Microsoft 365 backup reports of a OneDrive restoration when its
// status changes, and the callback that receives it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vask::ctx {
class Context;
}  // namespace vask::ctx

namespace sundrel::model {

enum class RestorationStatus : int {
  kIdle = 1,
  kInProgress = 2,
  kSucceeded = 3,
  kFailed = 4,
  kCancelled = 5,
  kPartiallySuccessful = 6,
};

// "idle", "in-progress", "succeeded", "failed", "cancelled",
// "partially-successful"; "unknown" for any other value.
std::string_view RestorationStatusText(RestorationStatus status);

struct RestorationProgress {
  std::int64_t total_items = 0;
  std::int64_t processed_items = 0;
};

// A row of m365_restorations, as far as its status changes are reported.
struct Restoration {
  std::string id;
  std::string task_id;
  RestorationStatus status = RestorationStatus::kIdle;
  RestorationProgress progress;
};

struct RestorationScope {
  std::string type;
  std::string user_name;
  std::optional<std::string> file_name;  // a single file restored
};

struct RestorationStatusChangedEvent {
  const Restoration* restoration = nullptr;
  const RestorationScope* scope = nullptr;
};

// Called whenever a OneDrive restoration changes status.
using RestorationStatusCallback =
    std::function<void(const vask::ctx::Context&, const Restoration&, const RestorationScope&)>;

// The target of a task's encryption migration.
using EncryptionMigrationTargetState = std::string;
inline constexpr std::string_view kEncryptionMigrationTargetEncrypt = "encrypt";
inline constexpr std::string_view kEncryptionMigrationTargetDecrypt = "decrypt";

}  // namespace sundrel::model
