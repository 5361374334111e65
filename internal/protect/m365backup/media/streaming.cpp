/*
 * Turns a backed-up video into an HLS playlist and media file in a folder per key, and removes
 * such folders by key, by task or after idle time. GetManifest takes the key's lock, checks the
 * cache folder and either reuses finished files or has Generate copy, probe and remux the source.
 * GetMediaPath and Cleanup take the same lock, so they wait for a making in progress. A thread
 * started by the constructor runs CleanupPass on an interval until Close joins it. The state lives
 * on disk: playlist and media together mean a finished presentation, and the marker files feed the
 * two sweeps.
 */
#include "internal/protect/m365backup/media/streaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "internal/protect/m365backup/media/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::media {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// Takes errno as a value because later calls may overwrite it; the text reads "<what>: <system
// message>".
Error SysError(const std::string& what, int err) {
  return Error(Kind::kInternal, fmt::format("{}: {}", what, std::generic_category().message(err)));
}

// A file counts as missing only when the system says so.
bool Missing(const std::string& path) {
  // errno is looked at only after a failed stat, since a successful call leaves an old value
  // there.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Best effort: the error code is dropped, so this can run in destructors and on failure paths
// without hiding the first error. A folder that does not exist is no error to remove_all.
void RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Truncating the marker sets its modification time to now.
void MarkUse(const std::string& dir) {
  // A failure here is ignored, as a lost marker only makes CleanupPass fall back to the folder's
  // own time. O_NOFOLLOW keeps the truncation from reaching a file behind a link.
  const int fd = ::open((dir + "/" + std::string(kAccessMarkName)).c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) ::close(fd);
}

// write may take fewer bytes than asked, so the loop advances by what was accepted until nothing
// is left. An interrupted call is repeated; other failures throw.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw SysError("write", errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The best stream of a kind: default ones first, then the lowest index.
const ffmpeg::Stream* Best(const std::vector<const ffmpeg::Stream*>& streams) {
  const ffmpeg::Stream* best = nullptr;
  for (const ffmpeg::Stream* s : streams) {
    if (best == nullptr) {
      best = s;
      continue;
    }
    const bool sd = s->disposition.default_ != 0;
    const bool bd = best->disposition.default_ != 0;
    // A default stream beats a non-default one whatever the index; between equals the lower index
    // wins. With audio 1 (not default) and 2 (default) the choice is 2; with both default it is 1.
    if ((sd && !bd) || (sd == bd && s->index < best->index)) best = s;
  }
  // Null when the list is empty, which IsHLSSupported takes as "no stream of this kind".
  return best;
}

// The task whose plaintext the folder holds.
void AtomicMark(const std::string& dir, const std::string& task_id) {
  const std::string path = dir + "/" + std::string(kTaskMarkName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw SysError("open " + path, errno);
  try {
    WriteAll(fd, task_id.data(), task_id.size());
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can report a write error that write itself did not, so its result counts here too.
  if (::close(fd) != 0) throw SysError("close " + path, errno);
}

// The recorded task, or "" when the mark cannot be read.
std::string ReadMark(const std::string& dir) {
  const int fd = ::open((dir + "/" + std::string(kTaskMarkName)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  // One read into a fixed buffer, so at most 128 bytes of the mark come back.
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Code and text are the same string here; the overload below adds the codec reason as the cause,
// giving "<code>: <reason>".
Error NotSupported() {
  return Error(Kind::kUnsupported, std::string(kErrHLSStreamingNotSupported),
               std::string(kErrHLSStreamingNotSupported));
}
Error NotSupported(const std::exception& reason) {
  return Error(Kind::kUnsupported, std::string(kErrHLSStreamingNotSupported), reason,
               std::string(kErrHLSStreamingNotSupported));
}

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? std::string("/tmp") : std::string(dir);
}

void RequireTempSpace(const std::string& dir, std::uint64_t size) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw SysError(fmt::format("statfs {}", dir), errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The 128-bit type
  // keeps the product, and the doubled size below, from wrapping around for huge values.
  const unsigned __int128 free = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  // A 100 MiB source needs 2 * 104857600 + 1073741824 = 1283457024 bytes: one share for the copy,
  // one for the remuxed media, and the reserve.
  const unsigned __int128 need = static_cast<unsigned __int128>(size) * 2 + kTempSpaceReserve;
  if (free < need) {
    throw Error(Kind::kInternal,
                fmt::format("{}: {} bytes free, {} needed", kErrInsufficientTempSpace,
                            static_cast<std::uint64_t>(free), static_cast<std::uint64_t>(need)),
                std::string(kErrInsufficientTempSpace));
  }
}

std::uint64_t CopyToFd(const vask::ctx::Context& ctx, const SourceRead& read, int fd) {
  // One buffer of 1 MiB serves the whole copy, so memory use does not grow with the source.
  std::string buf(1 << 20, '\0');
  std::uint64_t written = 0;
  for (;;) {
    // Checked before each read, so a stopped request is noticed after at most one more chunk.
    if (ctx.Done()) throw ffmpeg::ContextError(ctx);
    const std::size_t n = read(buf.data(), buf.size());
    if (n == 0) return written;
    WriteAll(fd, buf.data(), n);
    written += n;
  }
}

TempFile::TempFile(const std::string& dir, const std::string& prefix) : path_(dir + "/" + prefix + "XXXXXX") {
  // mkostemp replaces the six X's inside path_ itself, so path_ then holds the real name. If it
  // fails the constructor throws and the destructor does not run, so no unlink is tried.
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) throw SysError("mkstemp", errno);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void TempFile::Close() {
  // The member is cleared before closing, so the destructor cannot close the same number again,
  // even when this close fails. A second call finds -1 and does nothing.
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw SysError("close", errno);
}

std::string CacheFolderName(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the 32 digest bytes give a name
  // of fixed length.
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

StreamingManager::KeyGuard::KeyGuard(StreamingManager& m, const std::string& key) : m_(m), key_(key) {
  {
    // Finding the entry and counting the user happen under one hold of locks_mu_; otherwise the
    // last user could erase the entry between the two, and two callers would hold different
    // mutexes for one key.
    std::lock_guard lock(m_.locks_mu_);
    auto& slot = m_.locks_[key_];
    if (!slot) slot = std::make_shared<KeyLock>();
    ++slot->users;
    lock_ = slot;
  }
  // Taken after locks_mu_ is released, so waiting for a long making of one key does not hold up
  // callers with other keys.
  lock_->mu.lock();
}

StreamingManager::KeyGuard::~KeyGuard() {
  // The key is unlocked before the count drops. Waiters were counted before they began to wait, so
  // the entry goes only when nobody holds or awaits it; lock_ keeps the mutex alive until this
  // guard is gone.
  lock_->mu.unlock();
  std::lock_guard lock(m_.locks_mu_);
  if (--lock_->users == 0) m_.locks_.erase(key_);
}

StreamingManager::StreamingManager(Options options, vask::logger::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  cache_dir_ = options_.cache_dir.empty() ? (fs::path(TempDir()) / kHLSCacheDirName).string() : options_.cache_dir;
  try {
    RequireCacheDir();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create HLS cache directory: {}", e.what());
  }
  // Started last, because Run and CleanupPass read the clock, the options and cache_dir_ set
  // above.
  cleanup_ = std::thread([this] { Run(); });
}

// The steps form a chain: the first failure fills `why`, the later checks are skipped, and the
// single exit closes the descriptor and throws.
void StreamingManager::RequireCacheDir() const {
  std::string why;
  if (::mkdir(cache_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    // Reached when the first mkdir fails, for example for want of a parent. Parents get the
    // default permissions; the cache folder itself is made by mkdir with 0700, so it is never open
    // to others in between.
    fs::create_directories(fs::path(cache_dir_).parent_path(), ec);
    if (ec) {
      why = ec.message();
    } else if (::mkdir(cache_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      why = std::generic_category().message(errno);
    }
  }
  // The folder is opened as the folder it is, never through a link, and
  // must be this user's own that nobody else can change: a folder or link
  // made first by another account would receive the plaintext of backed-up
  // videos, and could hand out presentations planted in it.
  int fd = -1;
  if (why.empty()) {
    fd = ::open(cache_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Both codes mean that the last part of the path is a link or no directory, so they share the
    // text of the ownership refusal.
    if (fd < 0) why = errno == ELOOP || errno == ENOTDIR ? "not a directory of this user closed to others"
                                                         : std::generic_category().message(errno);
  }
  struct stat st {};
  // The checks and the later fchmod go through the open descriptor, so they concern one and the
  // same folder even if the path is changed meanwhile.
  if (why.empty() && ::fstat(fd, &st) != 0) why = std::generic_category().message(errno);
  // Write permission for group or others refuses the folder: 0777 & 022 is 022. A 0755 folder
  // passes here (0755 & 022 is 0) and is narrowed below, as 0755 & 077 is 055.
  if (why.empty() && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    why = "not a directory of this user closed to others";
  }
  // Closed to others as well: the copies are read by this process alone.
  if (why.empty() && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) why = std::generic_category().message(errno);
  if (fd >= 0) ::close(fd);
  if (!why.empty()) {
    throw Error(Kind::kInternal, fmt::format("{}: {}: {}", kErrHLSCacheDirUnusable, cache_dir_, why),
                std::string(kErrHLSCacheDirUnusable));
  }
}

StreamingManager::~StreamingManager() { Close(); }

void StreamingManager::Close() {
  {
    // Set under the mutex so that Run cannot test stop_ and then start waiting after the
    // notification has gone by. A pass already running is waited for by the join.
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
}

void StreamingManager::Run() {
  std::unique_lock lock(stop_mu_);
  // wait_for returns the predicate: false after a full interval, so a pass runs; true once stop_
  // is set, which ends the loop. The first pass thus comes one interval after the start.
  while (!stop_cv_.wait_for(lock, options_.cleanup_interval, [this] { return stop_; })) {
    // Released during the pass so that Close can set stop_ meanwhile.
    lock.unlock();
    CleanupPass();
    lock.lock();
  }
}

std::string StreamingManager::FolderOf(const std::string& key) const {
  return cache_dir_ + "/" + CacheFolderName(key);
}

std::string StreamingManager::GetManifest(const vask::ctx::Context& ctx, const std::string& key,
                                          const std::string& task_id, const SourceRead& read, std::uint64_t size) {
  const std::string dir = FolderOf(key);
  const std::string playlist = dir + "/" + std::string(kPlaylistName);
  KeyGuard guard(*this, key);
  RequireCacheDir();
  // Both files must be there; if either was lost the whole presentation is made again. A caller
  // that waited for the lock finds them here and never touches its source.
  if (!Missing(playlist) && !Missing(dir + "/" + std::string(kMediaFileName))) {
    MarkUse(dir);
    return playlist;
  }
  Generate(ctx, dir, task_id, read, size);
  return playlist;
}

// The caller holds the key's lock, since the folder is emptied and refilled in place. The cache
// folder must have been checked already.
void StreamingManager::Generate(const vask::ctx::Context& ctx, const std::string& dir, const std::string& task_id,
                                const SourceRead& read, std::uint64_t size) {
  // Nothing is made before the room for the copy is known.
  RequireTempSpace(cache_dir_, size);
  // A folder left by an earlier failure is made anew.
  RemoveAll(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    RemoveAll(dir);
    throw Error("failed to create HLS directory", Error(Kind::kInternal, ec.message()));
  }
  // Stays false until the remux has succeeded, so each earlier exit by exception removes the
  // folder.
  bool keep = false;
  struct Sweep {
    const std::string& dir;
    bool& keep;
    // Declared before src and so destroyed after it: the source copy is unlinked first, then the
    // folder goes if it is not kept.
    ~Sweep() {
      if (!keep) RemoveAll(dir);
    }
  } sweep{dir, keep};
  try {
    // The mark is written before any source byte, so RemoveTasks can find a folder as soon as it
    // holds plaintext.
    AtomicMark(dir, task_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to record HLS task");
  }
  std::unique_ptr<TempFile> src;
  try {
    src = std::make_unique<TempFile>(dir, std::string(kSourcePrefix));
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to create temp source file");
  }
  std::uint64_t written = 0;
  try {
    written = CopyToFd(ctx, read, src->fd());
    // Closed before the probe and the remux, which open the copy by its path; a late write error
    // surfaces here.
    src->Close();
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to write source file");
  }
  logger_.Debugf("wrote {} bytes to temp source file for HLS generation", written);
  // Not wrapped, so a refusal reaches the caller with exactly the text of its code and codec
  // reason.
  const StreamIndexes idx = IsHLSSupported(ctx, src->path());
  try {
    ffmpeg::RemuxToHLS(ctx, options_.tools, src->path(), dir + "/" + std::string(kMediaFileName),
                       dir + "/" + std::string(kPlaylistName), idx.video, idx.audio,
                       {ffmpeg::WithHLSInitTime(2), ffmpeg::WithHLSTime(10)});
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to generate HLS");
  }
  // From here the folder stays; only the source copy is removed, when src goes out of scope.
  keep = true;
  MarkUse(dir);
  logger_.Infof("successfully generated HLS files for cache key: {}", fs::path(dir).filename().string());
}

std::string StreamingManager::GetMediaPath(const std::string& key) {
  const std::string dir = FolderOf(key);
  const std::string media = dir + "/" + std::string(kMediaFileName);
  // A making of the key in progress ends first: its files are given whole
  // or not at all.
  KeyGuard guard(*this, key);
  RequireCacheDir();
  // Checks for both files, as GetManifest does, so a media file left without its playlist is not
  // handed out.
  if (Missing(media) || Missing(dir + "/" + std::string(kPlaylistName))) throw Error(Kind::kNotFound, std::string(kErrHLSFilesNotReady), std::string(kErrHLSFilesNotReady));
  MarkUse(dir);
  return media;
}

void StreamingManager::Cleanup(const std::string& key) {
  KeyGuard guard(*this, key);
  RequireCacheDir();
  std::error_code ec;
  fs::remove_all(FolderOf(key), ec);
  // Unlike the sweeps, an asked-for removal reports its failure. A key without a folder is no
  // error.
  if (ec) throw Error(Kind::kInternal, fmt::format("remove HLS cache: {}", ec.message()));
}

StreamIndexes StreamingManager::IsHLSSupported(const vask::ctx::Context& ctx, const std::string& path) {
  std::vector<ffmpeg::Stream> streams;
  try {
    streams = ffmpeg::MultimediaStreams(ctx, options_.tools, path);
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to probe media streams");
  }
  // These pointers refer into `streams`, which is not changed after this point.
  std::vector<const ffmpeg::Stream*> video;
  std::vector<const ffmpeg::Stream*> audio;
  for (const ffmpeg::Stream& s : streams) {
    if (s.codec_type == "video") video.push_back(&s);
    if (s.codec_type == "audio") audio.push_back(&s);
  }
  if (video.empty() && audio.empty()) throw NotSupported();
  StreamIndexes out;
  if (const ffmpeg::Stream* v = Best(video)) {
    // Only the chosen stream is tested: a default stream in another codec is refused even when a
    // second stream is H.264.
    if (v->codec_name != "h264") throw NotSupported(ffmpeg::ErrUnsupportedVideoCodec());
    out.video = v->index;
  }
  if (const ffmpeg::Stream* a = Best(audio)) {
    if (a->codec_name != "aac" || a->profile != "LC") throw NotSupported(ffmpeg::ErrUnsupportedAudioCodec());
    out.audio = a->index;
  }
  return out;
}

void StreamingManager::CleanupPass() {
  if (!UsableCacheDir()) return;
  std::error_code ec;
  fs::directory_iterator it(cache_dir_, ec);
  if (ec) {
    logger_.Debugf("failed to read HLS cache directory: {}", ec.message());
    return;
  }
  // With a one-hour limit at 12:00 the cutoff is 11:00: a folder last used at 10:59 goes, one used
  // at exactly 11:00 stays.
  const auto cutoff = options_.now() - options_.max_idle;
  for (const fs::directory_entry& entry : it) {
    std::error_code e2;
    // is_directory follows links, so links are ruled out separately; stray files are left alone.
    if (!entry.is_directory(e2) || entry.is_symlink(e2)) continue;
    struct stat st {};
    const std::string dir = entry.path().string();
    // The marker's time comes first, the folder's own time stands in when there is no marker, and
    // an entry that has vanished meanwhile is skipped.
    if (::stat((dir + "/" + std::string(kAccessMarkName)).c_str(), &st) != 0 && ::lstat(dir.c_str(), &st) != 0) {
      continue;
    }
    const auto last = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (last < cutoff) {
      logger_.Infof("cleaning up old HLS cache: {}", dir);
      RemoveAll(dir);
    }
  }
}

std::size_t StreamingManager::RemoveTasks(const std::vector<std::string>& task_ids) {
  if (!UsableCacheDir()) return 0;
  std::error_code ec;
  fs::directory_iterator it(cache_dir_, ec);
  if (ec) return 0;
  std::size_t n = 0;
  for (const fs::directory_entry& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2) || entry.is_symlink(e2)) continue;
    const std::string dir = entry.path().string();
    const std::string task = ReadMark(dir);
    // Folders without a readable mark yield an empty name, which matches no real task id.
    if (std::find(task_ids.begin(), task_ids.end(), task) == task_ids.end()) continue;
    RemoveAll(dir);
    ++n;
  }
  return n;
}

bool StreamingManager::UsableCacheDir() const {
  try {
    RequireCacheDir();
    return true;
  } catch (const std::exception& e) {
    logger_.Warnf("HLS cache left alone: {}", e.what());
    return false;
  }
}

std::size_t StreamingManager::LockedKeys() {
  // An entry exists just as long as a KeyGuard for its key does, so 0 means that no key is in use.
  std::lock_guard lock(locks_mu_);
  return locks_.size();
}

}  // namespace sundrel::protect::m365backup::media
