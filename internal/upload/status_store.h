#pragma once

// What became of finished uploads, for the status route: "processing"
// while the completion step runs, then "completed" or "failed" for 10
// minutes after it ended. Entries that stay "processing" are kept.
//
//   auto statuses = std::make_shared<upload::StatusStore>();
//   statuses->Set(id, upload::UploadStatus::kProcessing, owner_id);
//   if (auto s = statuses->Get(id)) ...
//
// Finished entries are dropped by Cleanup, which every Set and Get runs when
// the oldest finished entry is due, so the table never holds more than the
// last 10 minutes of uploads and needs no timer thread. Safe from many
// threads.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace sundrel::upload {

enum class UploadStatus { kProcessing, kCompleted, kFailed };
// "processing", "completed", "failed".
std::string_view StatusText(UploadStatus s);

inline constexpr std::chrono::minutes kStatusRetention{10};

struct StatusEntry {
  UploadStatus status = UploadStatus::kProcessing;
  std::string owner_id;  // who uploaded it
};

class StatusStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit StatusStore(Clock now = {});

  // Makes the entry when it is new; "completed" and "failed" mark its end.
  // An empty owner keeps the one already stored.
  void Set(const std::string& upload_id, UploadStatus status, const std::string& owner_id = {});
  std::optional<StatusEntry> Get(const std::string& upload_id);
  // Drops the entries that ended 10 minutes ago or more.
  void Cleanup();

 private:
  struct Entry {
    StatusEntry value;
    std::chrono::system_clock::time_point created_at;
    std::optional<std::chrono::system_clock::time_point> finished_at;
  };
  void CleanupLocked(std::chrono::system_clock::time_point now);

  Clock now_;
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // The end of the oldest finished entry; none when no entry has ended.
  std::optional<std::chrono::system_clock::time_point> earliest_finish_;
};

}  // namespace sundrel::upload
