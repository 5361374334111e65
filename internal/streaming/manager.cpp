/*
 * Makes, finds and clears the HLS copies of drive videos. Manifest opens the source, takes the
 * lock of its cache folder, and returns the playlist there if it is current; otherwise it probes
 * the streams, remuxes into a partial folder and renames the results into place. Each drive has a
 * group whose context ends the work when CancelAndLockProcessingByDrive is called. For the house
 * keeper, List sorts what lies on disk into items and DeleteItem removes one of them, while
 * OnStoragePoolReady clears partial folders.
 */
#include "internal/streaming/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/streaming/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/ffmpeg/errors.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::streaming {

namespace fs = std::filesystem;
namespace cache = thumbnail::path;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Partial output younger than this may belong to a running remux.
constexpr std::chrono::hours kPartialAge{1};

Error Unsupported(const std::string& why) {
  return Error(Kind::kUnsupported, fmt::format("{}: {}", kErrUnsupported, why), std::string(kErrUnsupported));
}

// The video stream to carry: the default one, else the first; -1 for none.
int PickStream(const std::vector<ffmpeg::Stream>& streams, std::string_view type) {
  // The result is the stream's own index, not its position in the vector. With audio streams 1 and
  // 2, of which 2 is marked default, it is 2; with no default it is 1.
  int first = -1;
  for (const auto& s : streams) {
    if (s.codec_type != type) continue;
    if (s.disposition.default_ != 0) return s.index;
    if (first < 0) first = s.index;
  }
  return first;
}

// Null when no stream has the index. Manifest dereferences the result untested because its index
// comes from PickStream over the same vector.
const ffmpeg::Stream* ByIndex(const std::vector<ffmpeg::Stream>& streams, int index) {
  for (const auto& s : streams) {
    if (s.index == index) return &s;
  }
  return nullptr;
}

// Both files must be regular, links not followed, but only the playlist's time is compared.
// Equality is required, so a source replaced by an older file also makes the copy stale.
bool CurrentAt(const std::string& dir, const struct stat& file) {
  struct stat manifest {}, media {};
  const std::string m = zdpath::Join({dir, kManifestName});
  return ::lstat(m.c_str(), &manifest) == 0 && S_ISREG(manifest.st_mode) &&
         cache::SameTime(manifest.st_mtim, file.st_mtim) &&
         ::lstat(zdpath::Join({dir, kMediaName}).c_str(), &media) == 0 && S_ISREG(media.st_mode);
}

// Errors are dropped so that cleanup cannot hide the failure being reported.
void RemoveQuietly(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::string FullPathToStreamingDrivePath(const zdpath::ServicePaths& paths, const std::string& full) {
  try {
    return cache::FullPathToCachePath(paths, full, cache::kStreamingDir);
  } catch (const std::exception& e) {
    throw Error(vask::errors::Kind::kInvalid, fmt::format("parse service path failed: {}", e.what()));
  }
}

Manager::Manager(const zdpath::ServicePaths& paths, vask::logger::Logger log, ffmpeg::Tools tools)
    : paths_(paths), log_(std::move(log)), tools_(std::move(tools)) {}

std::string Manager::Manifest(const std::string& media_path) {
  const zdpath::DriveFilePath file = zdpath::ParseDriveFilePath(paths_, media_path);
  // The key must be the same drive string that the cancel and unlock methods use, or they would
  // act on another group.
  const auto ctx = groups_.GetOrCreateGroup(file.GetDrivePath()->String())->Get();
  if (ctx.Done()) throw cache::Blocked(ctx);
  cache::Source src;
  try {
    src = cache::OpenSource(file);
  } catch (const Error& e) {
    // A link gets the unsupported code; other failures keep their cause under "original file", so
    // a missing file stays recognisable.
    if (e.Has("ELOOP")) throw Unsupported("a symbolic link");
    throw Error("original file", e);
  }
  if (!S_ISREG(src.st.st_mode)) throw Unsupported("no regular file");
  const std::string dir = FullPathToStreamingDrivePath(paths_, file.String());
  const std::string manifest = zdpath::Join({dir, kManifestName});
  // Held until return and taken before the check below: a second caller for the same file waits,
  // then finds the finished playlist instead of remuxing again.
  auto guard = locks_.Lock(dir);
  if (CurrentAt(dir, src.st)) return manifest;

  std::vector<ffmpeg::Stream> streams;
  try {
    streams = ffmpeg::MultimediaStreams(ctx, tools_, src.ToolPath());
  } catch (const Error& e) {
    // Tested first, because a cancelled probe also fails and would otherwise be reported as an
    // unsupported file.
    if (ctx.Done()) throw cache::Blocked(ctx);
    if (e.Has(ffmpeg::kErrUnsupported)) throw;
    throw Error(Kind::kUnsupported, std::string(kErrUnsupported), e, std::string(kErrUnsupported));
  }
  // One of the two is enough: a file with only sound, or only a picture, is still carried.
  const int video = PickStream(streams, "video");
  const int audio = PickStream(streams, "audio");
  if (video < 0 && audio < 0) throw ffmpeg::ErrUnsupportedStreams();
  if (video >= 0) {
    // Streams are copied without re-encoding, so their codecs must already be ones the cache
    // accepts.
    const auto& codec = ByIndex(streams, video)->codec_name;
    if (codec != "h264" && codec != "hevc") throw ffmpeg::ErrUnsupportedVideoCodec();
  }
  if (audio >= 0 && ByIndex(streams, audio)->codec_name != "aac") throw ffmpeg::ErrUnsupportedAudioCodec();

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw osext::PathError("mkdir", dir, ec.value());
  std::random_device rd;
  // The partial folder lies inside the cache folder, so the renames below stay on one filesystem
  // and each is atomic.
  const std::string partial = zdpath::Join({dir, fmt::format("{}{:08x}", kPartialPrefix, rd())});
  if (::mkdir(partial.c_str(), 0755) != 0) throw osext::PathError("mkdir", partial, errno);
  const std::string new_media = zdpath::Join({partial, kMediaName});
  const std::string new_manifest = zdpath::Join({partial, kManifestName});
  try {
    ffmpeg::RemuxToHLS(ctx, tools_, src.ToolPath(), new_media, new_manifest, video, audio);
    // Uses the time read when the source was opened. If the file is modified during the remux, the
    // times differ and the next call makes a new copy.
    cache::SetModifyTime(new_manifest, src.st.st_mtim);
    // The old playlist goes first: no playlist ever names the wrong media.
    const std::string media = zdpath::Join({dir, kMediaName});
    if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) throw osext::PathError("remove", manifest, errno);
    if (::rename(new_media.c_str(), media.c_str()) != 0) throw osext::PathError("rename", new_media, errno);
    // The playlist comes last. A stop between the renames leaves media without a playlist, which
    // CurrentAt rejects, so the next call starts over.
    if (::rename(new_manifest.c_str(), manifest.c_str()) != 0) throw osext::PathError("rename", new_manifest, errno);
  } catch (const Error& e) {
    RemoveQuietly(partial);
    if (ctx.Done()) throw cache::Blocked(ctx);
    throw;
  }
  // Both files have been moved out; this drops the folder they were made in.
  RemoveQuietly(partial);
  log_.Infof("streaming copy of {} made by {}", file.String(), fmt::join(ffmpeg::TranscoderCommand(tools_), " "));
  return manifest;
}

// Takes no lock and does not look at the disk, so the path may name a file that does not exist
// yet.
std::string Manager::Media(const std::string& media_path) const {
  return zdpath::Join({FullPathToStreamingDrivePath(paths_, media_path), kMediaName});
}

void Manager::CancelAndLockProcessingByDrive(const zdpath::DrivePath& drive, const std::string& reason) {
  log_.Infof("cancel and lock streaming of {}: {}", drive.String(), reason);
  // Ends the contexts of running remuxes, whose Manifest calls then report the drive as blocked;
  // later calls fail at their first check until the unlock.
  groups_.GetOrCreateGroup(drive.String())->CancelAndLock(Error(Kind::kConflict, reason));
}

void Manager::UnlockProcessingByDrive(const zdpath::DrivePath& drive) {
  log_.Infof("unlock streaming of {}", drive.String());
  groups_.GetOrCreateGroup(drive.String())->Unlock();
}

namespace {

// Every cache folder (one holding a playlist or media) and every partial
// folder below the pool's streaming cache, links not followed.
void Folders(const std::string& root, std::set<std::string>& folders, std::set<std::string>& partials) {
  std::error_code ec;
  // A root that does not exist sets ec at once and leaves both sets empty; an error while
  // advancing ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec) && name.starts_with(kPartialPrefix)) {
      partials.insert(it->path().string());
      // Without this, the media and playlist inside would make the partial folder count as a cache
      // folder too.
      it.disable_recursion_pending();
    } else if (it->is_regular_file(ec) && (name == kManifestName || name == kMediaName)) {
      // A set, because a folder holding both files is reached twice.
      folders.insert(it->path().parent_path().string());
    }
  }
}

}  // namespace

void Manager::OnStoragePoolReady(const std::string& pool_id) {
  std::string root;
  try {
    root = zdpath::Join({paths_.GetServicePathByStoragePoolID(pool_id)->String(), cache::kStreamingDir});
  } catch (const std::exception& e) {
    log_.Errorf("streaming cache of pool {}: {}", pool_id, e.what());
    return;
  }
  std::set<std::string> folders, partials;
  Folders(root, folders, partials);
  // Age is not considered here, unlike in List. A failed removal is logged and the rest still go.
  for (const auto& p : partials) {
    try {
      cache::RemoveCacheItem(paths_, {p, 0}, cache::kStreamingDir);
    } catch (const std::exception& e) {
      log_.Warnf("remove unfinished stream {}: {}", p, e.what());
    }
  }
}

std::map<std::string, cache::ItemMap> Manager::List(const std::vector<std::string>& pool_ids) const {
  std::map<std::string, cache::ItemMap> out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& pool : pool_ids) {
    const auto srv = paths_.GetServicePathByStoragePoolID(pool)->String();
    const std::string root = zdpath::Join({srv, cache::kStreamingDir});
    // Creates the pool's entry even when nothing is cached there.
    cache::ItemMap& items = out[pool];
    std::set<std::string> folders, partials;
    Folders(root, folders, partials);
    for (const auto& p : partials) {
      struct stat st {};
      // A folder that cannot be examined counts as young and is kept. One last modified 50 minutes
      // ago is kept as well; at 61 minutes it is listed for removal.
      const bool old = ::lstat(p.c_str(), &st) == 0 &&
                       now - std::chrono::system_clock::from_time_t(st.st_mtime) > kPartialAge;
      items[old ? cache::kRemove : cache::kKept].push_back({p, cache::TreeSize(p)});
    }
    std::map<std::string, std::int64_t> mtimes;
    for (const auto& f : folders) {
      struct stat file {}, manifest {};
      // Swaps the cache root for the service folder: with srv "/p/s", the folder
      // "/p/s/.streaming/a/v.mp4" leads to the source "/p/s/a/v.mp4".
      const std::string source = srv + f.substr(root.size());
      const bool gone = ::lstat(source.c_str(), &file) != 0;
      // The value stored is the playlist's access time, so the sort below goes by last reading, as
      // far as the filesystem records it.
      if (::lstat(zdpath::Join({f, kManifestName}).c_str(), &manifest) == 0) mtimes[f] = manifest.st_atime;
      // The folder of a file is also the parent of the folders of the
      // files below a folder of that name: only its own entries count.
      std::int64_t size = 0;
      for (auto name : {kManifestName, kMediaName}) {
        struct stat st {};
        if (::lstat(zdpath::Join({f, name}).c_str(), &st) == 0) size += st.st_size;
      }
      items[gone ? cache::kRemove : cache::kOptional].push_back({f, size});
    }
    cache::SortOldestFirst(items[cache::kOptional], mtimes);
  }
  return out;
}

// Accepts the two shapes List produces: a partial folder, removed whole, or a file's cache folder.
void Manager::DeleteItem(const cache::Item& item) const {
  if (zdpath::Base(item.name).starts_with(kPartialPrefix)) {
    return cache::RemoveCacheItem(paths_, item, cache::kStreamingDir);
  }
  // A file's cache folder: its playlist and media, never folders below it.
  if (!cache::InCache(paths_, item.name, cache::kStreamingDir)) {
    // Refused before anything is touched, since the rmdir at the end uses item.name as given.
    throw Error(Kind::kInvalid, fmt::format("invalid path: {}", item.name));
  }
  // The playlist goes first, so a failure on the media leaves no playlist that names missing
  // media.
  for (auto name : {kManifestName, kMediaName}) {
    cache::RemoveCacheItem(paths_, {zdpath::Join({item.name, name}), 0}, cache::kStreamingDir);
  }
  ::rmdir(item.name.c_str());  // when nothing else is left in it
}

}  // namespace sundrel::streaming
