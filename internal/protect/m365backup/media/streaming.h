#pragma once

// The HLS cache of backed-up videos: each cache key (opaque here; the media
// service names an item at a browse version) gets one folder below the
// cache folder (by default <TMPDIR or /tmp>/m365-hls-cache; the service
// hands in one below its service root), named by the SHA-256 hex of the key
// (the key's text never becomes a path), holding the playlist "vod.m3u8",
// the single fragmented-MP4 "media.mp4" it points into, the marker ".access"
// whose modification time is the last use, and ".task" naming the task
// whose plaintext it holds. A presentation is made once per key by
// remuxing the streams without re-encoding, and removed an hour after its
// last use by a clean-up pass every 30 minutes.
//
//   StreamingManager hls({.tools = {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}}, log);
//   std::string playlist = hls.GetManifest(ctx, key, task_id, read, size);
//   std::string media = hls.GetMediaPath(key);  // "HLS files not ready" before
//   hls.Close();
//
// The cache folder is made owner-only (0700) and used only while it is a
// folder of this user, not a link, that nobody else may write in: anything
// else is refused (kErrHLSCacheDirUnusable) before any read or write in it,
// and the clean-up passes leave it alone.
//
// Before the source is copied, the cache's file system must have twice the
// source's size plus 1 GiB free ("insufficient space in temporary folder");
// a failed or refused making leaves no folder behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/ffmpeg/ffmpeg.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::media {

inline constexpr std::string_view kHLSCacheDirName = "m365-hls-cache";
// The setting of section "m365backup" naming the cache folder, and its
// default below the service root.
inline constexpr std::string_view kHLSCacheDirSetting = "hlsCacheDir";
inline constexpr std::string_view kDefaultHLSCacheDir = "/volume1/.srv/.sundrel/m365-hls-cache";
inline constexpr std::string_view kPlaylistName = "vod.m3u8";
inline constexpr std::string_view kMediaFileName = "media.mp4";
inline constexpr std::string_view kAccessMarkName = ".access";
inline constexpr std::string_view kTaskMarkName = ".task";
inline constexpr std::string_view kSourcePrefix = "src-";
inline constexpr std::uint64_t kTempSpaceReserve = 1ull << 30;  // bytes kept free beyond twice the source

// The temporary folder: TMPDIR, or "/tmp" when it is empty.
std::string TempDir();
// Fails with kErrInsufficientTempSpace unless the file system of `dir` has
// 2 * size + kTempSpaceReserve bytes free for unprivileged use; a statvfs
// failure is thrown as it is.
void RequireTempSpace(const std::string& dir, std::uint64_t size);
// The folder name of a cache key: its SHA-256 in lower-case hex (64 digits).
std::string CacheFolderName(const std::string& key);

// Reads up to n bytes of the source into buf; 0 at its end.
using SourceRead = std::function<std::size_t(char* buf, std::size_t n)>;

// Copies the whole source into the open file `fd` and returns the bytes
// written; stops with the context's error when it ends.
std::uint64_t CopyToFd(const vask::ctx::Context& ctx, const SourceRead& read, int fd);

// A file made with mkstemp in `dir` from `prefix` and a random suffix, open
// for writing and removed when this goes ("<what>: <errno text>" when it
// cannot be made).
class TempFile {
 public:
  TempFile(const std::string& dir, const std::string& prefix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor (a failure is thrown); the file stays.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

struct StreamIndexes {
  int video = -1;  // -1: no stream of that kind
  int audio = -1;
};

class StreamingManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    ffmpeg::Tools tools;
    // Empty: TempDir() joined with kHLSCacheDirName.
    std::string cache_dir;
    std::chrono::milliseconds cleanup_interval = std::chrono::minutes(30);
    std::chrono::milliseconds max_idle = std::chrono::hours(1);
    Clock now;  // the system clock when unset
  };

  // Creates the cache folder (0700; a failure or a refused folder is logged,
  // the folder is checked again on each use) and starts the clean-up
  // routine.
  StreamingManager(Options options, vask::logger::Logger logger);
  ~StreamingManager();  // Close()
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  // Ends the clean-up routine and waits for it; later calls do nothing.
  void Close();

  // The path of the key's playlist, made from `read` (read only when the
  // presentation is missing) under the key's lock, so one key is made once
  // however many ask. `size` is the source's size (for the space check);
  // `task_id` is recorded in the folder. Errors: kErrInsufficientTempSpace,
  // kErrHLSStreamingNotSupported (possibly with a codec reason), "failed to
  // generate HLS: ...", the context's end; none leaves a folder.
  std::string GetManifest(const vask::ctx::Context& ctx, const std::string& key, const std::string& task_id,
                          const SourceRead& read, std::uint64_t size);
  // The key's media file, or kErrHLSFilesNotReady while the presentation
  // does not exist. Taken under the key's lock: a making in progress ends
  // first, so a half-written file is never given.
  std::string GetMediaPath(const std::string& key);
  // Removes the key's folder with its contents (under the key's lock).
  void Cleanup(const std::string& key);
  // The chosen streams of a local file: default streams first, then the
  // lowest index; H.264 video and AAC-LC audio only, else
  // kErrHLSStreamingNotSupported with the codec reason; a failed probe
  // "failed to probe media streams: ...".
  StreamIndexes IsHLSSupported(const vask::ctx::Context& ctx, const std::string& path);

  // Removes every folder recorded for one of the tasks (a pool whose
  // encrypted tasks' plaintext must go); how many went.
  std::size_t RemoveTasks(const std::vector<std::string>& task_ids);
  // One clean-up pass now (the routine runs it on its interval).
  void CleanupPass();

  const std::string& CacheDir() const { return cache_dir_; }
  // The transcoder and probe the presentations are made with.
  const ffmpeg::Tools& Tools() const { return options_.tools; }
  // The number of keys with a lock held or waited for.
  std::size_t LockedKeys();

 private:
  struct KeyLock {
    std::mutex mu;
    int users = 0;  // holders and waiters
  };
  // Takes the key's mutex, made on first use and dropped by its last user.
  class KeyGuard {
   public:
    KeyGuard(StreamingManager& m, const std::string& key);
    ~KeyGuard();
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

   private:
    StreamingManager& m_;
    std::string key_;
    std::shared_ptr<KeyLock> lock_;
  };

  std::string FolderOf(const std::string& key) const;
  // Makes the cache folder when it is missing and proves it usable (see
  // above); throws kErrHLSCacheDirUnusable otherwise.
  void RequireCacheDir() const;
  // The same, logging a refusal, for the clean-up passes.
  bool UsableCacheDir() const;
  void Generate(const vask::ctx::Context& ctx, const std::string& dir, const std::string& task_id,
                const SourceRead& read, std::uint64_t size);
  void Run();

  Options options_;
  vask::logger::Logger logger_;
  std::string cache_dir_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<KeyLock>> locks_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread cleanup_;
};

}  // namespace sundrel::protect::m365backup::media
