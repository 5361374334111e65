#pragma once

// Browsing the committed versions of a drive backup task: the versions
// (cached per task for a short while, one fetch at a time), the drives of a
// version, the pages of a folder, one item, and one file's content served
// from a copy checked against its SHA-256 before the first byte goes out.
//
//   BrowseService b({log, writer, drive_exists, ttl, cache_dir});
//   auto versions = b.ListSnapshots(ctx, task_id);
//   FolderPage p = b.GetFolder(ctx, {task_id, snapshot_id, RootID(drive), "", "", "name", 100, ""});

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "vask/http/server/http.h"

namespace sundrel::remotebackup::ncsbackup {

struct DriveSummary {
  model::Uuid drive_id;
  std::string drive_name;
  std::string drive_type;
  std::string status;
  std::string backup_time;  // empty: absent
  std::string root_folder_id;
  bool restorable = false;
};

struct FileEntry {
  std::string item_id;
  std::string name;
  std::string extension;
  bool is_file = false;
  bool is_dir = false;
  bool is_symlink = false;
  std::int64_t size = 0;
  std::string birth_time;   // RFC 3339, empty when unknown
  std::string modify_time;  // RFC 3339
  std::string type;         // "folder", "image", "video", "audio", "document", "archive", "symlink", "other"
  std::uint64_t version = 0;
  bool has_thumbnail = false;
  bool has_preview = false;
  bool has_streaming = false;
};

struct FolderPage {
  std::vector<FileEntry> files;
  std::string next_token;  // empty: no more
};

struct FileInfo {
  FileEntry entry;
  std::string fullpath;
  std::vector<std::string> parent_ids;       // the root first
  std::map<std::string, std::int64_t> num_types;  // folders: items below by type
};

struct FolderQuery {
  model::Uuid task_id;
  model::Uuid snapshot_id;
  std::string parent_id;
  std::string search;
  std::string file_type;
  std::string order_by;  // name, size, modifyTime, createdTime, isDir (default)
  int limit = 0;         // 0 or less: 1000; more than 5000: 5000
  std::string cursor;
};

struct BrowseDeps {
  vask::logger::Logger log;  // topic "ncsBackupBrowse"
  std::shared_ptr<Writer> writer;
  // Whether the drive still exists on this console; none: never.
  std::function<bool(const model::Uuid& drive_id)> drive_exists;
  std::chrono::seconds snapshots_ttl{30};
  // Where verified copies of served files are staged (ncs.cacheDir); empty:
  // the system's temporary folder.
  std::string staging_dir;
};

class BrowseService {
 public:
  explicit BrowseService(BrowseDeps deps);

  // The committed versions, newest first.
  std::vector<VersionRecord> ListSnapshots(const Ctx& ctx, const model::Uuid& task_id);
  // The version of a task by its snapshot id; "ncsbackup: snapshot not
  // found" otherwise.
  VersionRecord FindSnapshot(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id);
  std::vector<DriveSummary> ListDrives(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id);
  FolderPage GetFolder(const Ctx& ctx, const FolderQuery& q);
  FileInfo GetItem(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id,
                   const std::string& item_id);
  // Links are followed to items of the same drive in the version.
  void ServeFileContent(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id,
                        const std::string& item_id, vask::http::server::Request& req,
                        vask::http::server::ResponseWriter& w);
  // Forgets the cached versions of a task (after a cycle or a wipe).
  void Invalidate(const model::Uuid& task_id);

  // The blob of a file entry downloaded into an unnamed file (O_TMPFILE in
  // `dir`) and checked against its hash; the descriptor is at offset 0.
  static int FetchVerified(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, const ManifestEntry& e,
                           const std::string& dir);

 private:
  struct Located {
    VersionRecord version;
    model::Uuid drive_id;
    std::vector<ManifestEntry> entries;
    std::size_t index = 0;  // of the item in entries
  };
  Located Locate(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id,
                 const std::string& item_id);
  FileEntry EntryOf(const model::Uuid& drive_id, const VersionRecord& v, const ManifestEntry& e) const;

  struct CacheSlot {
    std::chrono::steady_clock::time_point at{};
    std::vector<VersionRecord> versions;
    bool fetching = false;
    bool valid = false;
  };
  BrowseDeps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<model::Uuid, CacheSlot> cache_;
};

// The kind of a file name by its extension ("image", "video", ...).
std::string FileTypeOf(std::string_view name);

}  // namespace sundrel::remotebackup::ncsbackup
