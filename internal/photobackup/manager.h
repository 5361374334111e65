#pragma once

// The phone photo backup: one backup folder per user and device inside the
// user's personal drive, a hash index of each folder's photos, the sorting
// of a folder's photos into "<year>/<month>" folders, each device's
// preferences, and the file information uploads leave on their files.
//
//   photobackup::Manager m({.log = log, .db = db, .locate = PersonalDataPath(drives)});
//   m.CreateFolder(user, "iphone-0001", "/Photos");
//   auto [ready, found] = m.QueryFiles(user, "iphone-0001", {"0123456789abcdef"});
//
// Every file operation works from handles opened beneath the personal
// drive's root; a symbolic link inside a backup folder is never followed.
// Errors are vask::errors::Error: kind not found (kErrFolderNotFound),
// conflict (kErrFolderExists, kErrOrganizeRunning), invalid (bad input,
// kErrNotAFolder), the database's and the file system's otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/zdpath/drive_path.h"
#include "vask/logger/logger.h"

namespace vask::database {
class Executor;
}

namespace sundrel::photobackup {

// The largest preferences object of one device, in bytes of JSON text.
inline constexpr std::size_t kMaxPreferencesBytes = 16 * 1024;
// The most hashes one query may ask for.
inline constexpr std::size_t kMaxQueryHashes = 1000;

struct Folder {
  std::string user_id;
  std::string device_id;
  std::string path;  // in the personal drive's data root, starting with "/"
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point updated_at{};
};

// The registered backup folder an OS path lies in.
struct FolderMatch {
  std::string os_path;  // the folder's
  std::string user_id;
  std::vector<std::string> device_ids;
};

struct Photo {
  std::string hash;
  std::string path;  // below the backup folder, without a leading "/"
  std::uint64_t inode = 0;
};

struct QueryResult {
  bool scan_ready = false;
  std::vector<Photo> found;  // those of the asked hashes the folder holds
};

struct OrganizeProgress {
  std::string state = "idle";  // "idle", "running", "completed", "cancelled", "failed"
  std::int64_t total = 0;
  std::int64_t done = 0;
};

struct PhotoAttrs {
  std::string hash;                                      // empty: unknown
  std::chrono::system_clock::time_point capture_time{};  // epoch: unknown
};

// The file of a user's personal drive data root at a path inside it.
using LocateFn = std::function<zdpath::DriveFilePath(const std::string& user_id, const std::string& path)>;
// The journal's record of a folder the manager made.
using ReportCreateFn = std::function<void(const std::string& user_id, const std::string& os_path)>;

struct Deps {
  vask::logger::Logger log;
  std::shared_ptr<vask::database::Executor> db;
  LocateFn locate;
  ReportCreateFn report_create;  // null: not journaled
  // The program that prints a photo's capture time as one JSON object
  // ({"datetime": RFC 3339} or {"error": text}), given one path, and the
  // time it has for one photo. A photo it gives no time for stays where it
  // is, as one without a date.
  std::string imgstamp = "imgstamp";
  std::chrono::milliseconds imgstamp_timeout{std::chrono::seconds(30)};
  // The pools' service paths uploads are parsed on; outlive the manager.
  // The pools' service paths, which outlive it; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class Manager {
 public:
  explicit Manager(Deps deps);
  ~Manager();  // stops and waits for the background work
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Uploads. The checksum of a finished upload's file (CRC-32, 8 lower-case
  // hex digits); it also records the file information on the file, logging
  // a failure to do so. Anything but a regular file is refused.
  std::string UploadChecksum(const std::string& full_path);
  // After the upload has reached its final path in a drive: the file keeps
  // its hash with its final size and time, and gets the phone's asset id and
  // the capture date (RFC 3339; another text is logged and left out). Never
  // throws: failures are logged.
  void OnFileUpload(const std::string& full_path, const std::string& local_id, const std::string& create_date);
  // The hash (when it still describes the file) and capture time recorded
  // on a drive file; empty and zero otherwise.
  PhotoAttrs GetFilePhotoXattrs(const std::string& os_path);
  // The registered folder containing the OS path (itself included), the
  // innermost when folders nest.
  std::optional<FolderMatch> GetFolderOf(const std::string& os_path);

  // Folders. `path` names an existing folder of the user's personal drive;
  // a path that leaves the drive is refused.
  std::optional<Folder> GetFolder(const std::string& user_id, const std::string& device_id);
  Folder CreateFolder(const std::string& user_id, const std::string& device_id, const std::string& path);
  Folder ChangeFolder(const std::string& user_id, const std::string& device_id, const std::string& path);

  // Which of the hashes (16 lower-case hex digits) the device's folder
  // holds; the index is built in the background on first use.
  QueryResult QueryFiles(const std::string& user_id, const std::string& device_id,
                         const std::vector<std::string>& hashes);
  bool IsScanReady(const std::string& user_id, const std::string& device_id);

  // Moves the photos lying directly in the folder into "<year>/<month>"
  // below it by capture time, in the background: the date the camera's
  // clock showed, at the offset it wrote with the time (00:30 at +02:00 on
  // the first of June is June); photos without one stay.
  OrganizeProgress TriggerOrganize(const std::string& user_id, const std::string& device_id);
  OrganizeProgress GetOrganizeProgress(const std::string& user_id, const std::string& device_id);
  OrganizeProgress StopOrganize(const std::string& user_id, const std::string& device_id);

  // A JSON object; "{}" when none was stored.
  std::string GetPreferences(const std::string& user_id, const std::string& device_id);
  // Refuses text that is no JSON object or is longer than kMaxPreferencesBytes.
  std::string PutPreferences(const std::string& user_id, const std::string& device_id, const std::string& json);

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  void LoadLocked();
  EntryPtr MustEntry(const std::string& user_id, const std::string& device_id);
  EntryPtr NewEntry(const Folder& folder);
  zdpath::DriveFilePath CheckFolderPath(const std::string& user_id, const std::string& path);
  void StartIndexLocked(const EntryPtr& entry);
  void BuildIndex(const EntryPtr& entry, std::uint64_t generation, std::stop_token stop);
  void Organize(const EntryPtr& entry, std::stop_token stop);
  // The day the regular file `name` of the folder `dir`, open at `fd`, was
  // taken, by the calendar of the clock that wrote its capture time.
  std::optional<std::chrono::sys_days> CaptureDay(int dir, const std::string& name, int fd, const std::string& shown,
                                                  std::stop_token stop);
  void Spawn(std::function<void(std::stop_token)> job);

  struct Job;

  Deps deps_;
  std::mutex mu_;
  bool loaded_ = false;
  bool stopping_ = false;
  std::map<std::string, EntryPtr> entries_;  // by user id and device id
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace sundrel::photobackup
