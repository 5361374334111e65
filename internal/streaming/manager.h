#pragma once

// The streaming cache: an HLS copy of a drive's video, remuxed without
// re-encoding into "media.mp4" (one fragmented-MP4 file) and its playlist
// "vod.m3u8", in the file's folder of the pool's streaming cache
// (<service folder>/.streaming/<the file's path below it>/). The playlist
// is current while its modification time equals the file's; a newer file is
// remuxed again. A remux is written to a partial folder beside them and
// renamed into place, so a failed or stopped run leaves nothing current.
// Work of a drive runs in that drive's group, which a system operation
// cancels and locks.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/groupctx/groupctx.h"
#include "vask/keylock/keylock.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::streaming {

// The same path below the pool's ".streaming" cache folder (of `paths`);
// "parse service path failed: <reason>" for a path in no service folder.
std::string FullPathToStreamingDrivePath(const zdpath::ServicePaths& paths, const std::string& full);

inline constexpr std::string_view kManifestName = "vod.m3u8";
inline constexpr std::string_view kMediaName = "media.mp4";
inline constexpr std::string_view kPartialPrefix = ".partial-";

class Manager {
 public:
  // `paths` (the pools' service folders) must outlive the manager.
  Manager(const zdpath::ServicePaths& paths, vask::logger::Logger log, ffmpeg::Tools tools);

  // The playlist of a drive's media file (its OS path), remuxed when missing
  // or stale. A missing file: its not-exist error wrapped "original file:
  // ..."; a file without streams the cache can carry (or a link, a folder):
  // code kErrUnsupported; a locked drive: kErrBlockedBySystemOperation.
  std::string Manifest(const std::string& media_path);
  // The cached media file beside the playlist; nothing is made.
  std::string Media(const std::string& media_path) const;

  void CancelAndLockProcessingByDrive(const zdpath::DrivePath& drive, const std::string& reason);
  void UnlockProcessingByDrive(const zdpath::DrivePath& drive);

  // A pool became ready: the partial output of remuxes that ran when it
  // went away is removed.
  void OnStoragePoolReady(const std::string& pool_id);

  // The house keeper "streaming": per pool, cache folders whose file is gone
  // and old partial output to remove, the others removable oldest first.
  std::map<std::string, thumbnail::path::ItemMap> List(const std::vector<std::string>& pool_ids) const;
  void DeleteItem(const thumbnail::path::Item& item) const;

 private:
  const zdpath::ServicePaths& paths_;
  vask::logger::Logger log_;
  const ffmpeg::Tools tools_;
  groupctx::Map groups_;
  vask::keylock::KeyedLock locks_;  // one remux per cache folder
};

}  // namespace sundrel::streaming
