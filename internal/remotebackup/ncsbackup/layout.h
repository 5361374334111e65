#pragma once

// The objects of a drive backup task in the family cloud storage (see
// LAYOUT.md beside this file): the keys below the task's prefix, the
// version record, the gzip-compressed drive manifests and the item ids the
// browse routes hand out.
//
//   VersionRecord v = DecodeVersion(json_text);           // throws on a bad record
//   auto entries = DecodeManifest(gz_bytes);              // paths checked
//   std::string id = ItemID(drive_id, "/photos/a.jpg");   // "<base64url>:/photos/a.jpg"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/uuid/uuid.h"

namespace sundrel::remotebackup::ncsbackup {

inline constexpr std::string_view kTasksPrefix = "drivebackup/tasks/";

// Version and drive states.
inline constexpr std::string_view kStatusInProgress = "inProgress";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusPartiallyCompleted = "partiallyCompleted";
inline constexpr std::string_view kStatusFailed = "failed";

// Item kinds in a manifest.
inline constexpr std::string_view kItemFile = "file";
inline constexpr std::string_view kItemDir = "dir";
inline constexpr std::string_view kItemSymlink = "symlink";

// "drivebackup/tasks/<task id>/"; the id is a parsed UUID, never nil, so the
// prefix is never empty nor another task's.
std::string TaskPrefix(const model::Uuid& task_id);
std::string VersionsPrefix(const model::Uuid& task_id);
std::string VersionKey(const model::Uuid& task_id, std::uint64_t version);
// "versions/<n>/": the manifests of one version.
std::string VersionDataPrefix(const model::Uuid& task_id, std::uint64_t version);
std::string ManifestKey(const model::Uuid& task_id, std::uint64_t version, const model::Uuid& drive_id);
std::string BlobsPrefix(const model::Uuid& task_id);
std::string BlobKey(const model::Uuid& task_id, std::string_view sha256_hex);
// The version number of a key "…/versions/<n>.json"; none for other keys.
std::optional<std::uint64_t> VersionOfKey(std::string_view key);

struct DriveRecord {
  model::Uuid drive_id;
  std::string drive_name;
  std::string drive_type;
  std::string status;
  std::int64_t item_count = 0;
  std::int64_t size = 0;
};

struct VersionRecord {
  model::Uuid snapshot_id;
  std::uint64_t version = 0;
  model::Uuid task_id;
  std::string task_name;
  // RFC 3339 texts in UTC; completed_at empty while in progress.
  std::string created_at;
  std::string completed_at;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::string status;
  std::vector<DriveRecord> drives;

  bool Committed() const { return status != kStatusInProgress; }
  const DriveRecord* Drive(const model::Uuid& id) const;
};

std::string EncodeVersion(const VersionRecord& v);
// Throws vask::errors::Error (invalid) for a record that is not one.
VersionRecord DecodeVersion(std::string_view text);

// One item of a drive. `path` is relative to the drive's root and starts
// with "/"; times are nanoseconds since the epoch (btime 0: unknown);
// `sha256` is set for files, `target` for links.
struct ManifestEntry {
  std::string path;
  std::string type;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  std::int64_t btime = 0;
  std::string sha256;
  std::string target;

  bool operator==(const ManifestEntry&) const = default;
};

// The entries sorted by path, one JSON line each, gzip-compressed.
std::string EncodeManifest(std::vector<ManifestEntry> entries);
// Throws vask::errors::Error (invalid) for data that are no manifest or
// more than `max_bytes` once decompressed. An entry of an unknown kind, a
// path that is not a safe drive path (see IsSafeItemPath) or a file without
// its hash is thrown too, or, with `refused`, left out and its path (as a
// JSON string, so control characters stay visible) added there.
std::vector<ManifestEntry> DecodeManifest(std::string_view gz, std::size_t max_bytes = std::size_t{1} << 31,
                                          std::vector<std::string>* refused = nullptr);

// "/" or "/a/b": no empty, "." or ".." element, no trailing "/", no NUL nor
// control character. Names from the cloud pass this before any use.
bool IsSafeItemPath(std::string_view path);
// The same for one file name (no "/").
bool IsSafeItemName(std::string_view name);

// Item ids: unpadded base64url of the drive UUID's bytes, ":", the path.
std::string ItemID(const model::Uuid& drive_id, std::string_view path);
// The id of a drive's root folder (the path "/").
std::string RootID(const model::Uuid& drive_id);
struct ParsedItemID {
  model::Uuid drive_id;
  std::string path;
};
// None for an id that is not one (a path that IsSafeItemPath refuses too).
std::optional<ParsedItemID> ParseItemID(std::string_view id);

// Lower-case hexadecimal SHA-256 of 64 digits.
bool IsSha256Hex(std::string_view text);

// SHA-256 of data given bit by bit, as lower-case hexadecimal.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Ends the hash; call once.
  std::string Hex();

 private:
  void* md_;
};

}  // namespace sundrel::remotebackup::ncsbackup
