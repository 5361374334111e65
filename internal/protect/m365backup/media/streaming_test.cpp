/*
 * Runs StreamingManager against real ffmpeg and ffprobe on short generated clips, in a scratch
 * folder made anew for each test. The fixture supplies a lazily made manager, a clock the tests
 * can move and a log capture; StringSource feeds the source bytes and counts the reads, which
 * shows whether a presentation was made or reused. The tests cover making and reuse, key locking,
 * stream choice, refusals that leave nothing behind, both sweeps and the checks on the cache
 * folder. Two of them skip themselves when they lack the rights to mount a file system or change a
 * folder's owner.
 */
#include "internal/protect/m365backup/media/streaming.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "internal/protect/m365backup/media/errors.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::MakeClip;
using ffmpeg::testing::MustRun;

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a string as a source, counting the reads.
struct StringSource {
  explicit StringSource(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  std::size_t pos = 0;
  // Atomic because the reads may happen on another thread than the one that checks the count.
  std::atomic<int> reads{0};
  SourceRead Read() {
    // The function keeps a pointer to this object, so the source must outlive it and stay at its
    // address.
    return [this](char* buf, std::size_t n) {
      ++reads;
      // At the end this is 0, the sign for "no more". A text of 15 bytes is read in two calls, one
      // returning 15 and one returning 0.
      const std::size_t k = std::min(n, bytes.size() - pos);
      std::memcpy(buf, bytes.data() + pos, k);
      pos += k;
      return k;
    };
  }
};

// Shared set-up for the tests: a scratch folder, a settable clock, captured logs and one manager
// made on first use.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("m365-media-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "clips");
    now_ = std::chrono::system_clock::now();
  }
  void TearDown() override {
    // The manager goes first, so its clean-up thread has ended before the folder is removed.
    hls_.reset();
    fs::remove_all(dir_);
  }

  // Made on the first call, which also creates the cache folder; later calls return the same
  // manager, so state carries over within a test.
  StreamingManager& Manager() {
    if (!hls_) {
      // The clock reads now_ on each call, so a test moves the manager's time by assigning to it.
      // The interval stays at its default of 30 minutes, so the tests call CleanupPass themselves.
      hls_ = std::make_unique<StreamingManager>(
          StreamingManager::Options{.cache_dir = (dir_ / "cache").string(), .now = [this] { return now_.load(); }},
          log_.Logger());
    }
    return *hls_;
  }
  // Without extra arguments this is the standard clip from MakeClip; otherwise `extra` holds the
  // ffmpeg inputs and codecs, and the output path is added last.
  std::string Clip(const std::string& name, const std::vector<std::string>& extra = {}) {
    const std::string path = (dir_ / "clips" / name).string();
    if (extra.empty()) {
      MakeClip(path, 2);
    } else {
      std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.push_back(path);
      MustRun(argv);
    }
    return path;
  }
  // Needs the cache folder to exist, so Manager() must have run before; otherwise the iterator
  // throws.
  std::vector<std::string> CacheEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  // Atomic because the clean-up thread reads it through the manager's clock while a test sets it.
  std::atomic<std::chrono::system_clock::time_point> now_;
  vask::logger::testing::LogCapture log_;
  // Declared last and so destroyed first: the manager uses now_ and log_ until it is gone.
  std::unique_ptr<StreamingManager> hls_;
};

TEST_F(StreamingTest, AManifestIsMadeOnceUnderAHashedFolderAndPlays) {
  StringSource src{Slurp(Clip("a.mp4"))};
  // Slashes and ".." in the key would lead elsewhere if it became a path; the checks below show
  // that the folder still lies directly in the cache, under the hash.
  const std::string key = "task-1-user/../x-item-3";
  const std::string playlist = Manager().GetManifest(vask::ctx::Background(), key, "task-1", src.Read(),
                                                     src.bytes.size());
  const fs::path folder = fs::path(playlist).parent_path();
  EXPECT_EQ(folder.parent_path(), dir_ / "cache");
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-9a-f]{64}"))) << folder;
  EXPECT_EQ(folder.filename().string(), CacheFolderName(key));
  // Masked with perms::all so that only the rwx bits are compared.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The player's view: the playlist names the media file, and ffprobe reads
  // the presentation through it.
  EXPECT_NE(Slurp(playlist).find("media.mp4"), std::string::npos);
  osext::RunOptions o;
  auto r = osext::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", playlist}, o);
  ASSERT_TRUE(r.Succeeded()) << r.out;
  EXPECT_NE(r.out.find("h264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aac"), std::string::npos) << r.out;
  // Only the presentation, its marks and no source copy stay.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".access", ".task", "media.mp4", "vod.m3u8"}));
  EXPECT_EQ(Slurp(folder / ".task"), "task-1");
  EXPECT_EQ(Manager().GetMediaPath(key), (folder / "media.mp4").string());

  // A second request reuses it without reading the source.
  StringSource again{"never read"};
  // The differing source and size do not matter: both files exist, so GetManifest returns before
  // it looks at either.
  EXPECT_EQ(Manager().GetManifest(vask::ctx::Background(), key, "task-1", again.Read(), 10), playlist);
  EXPECT_EQ(again.reads.load(), 0);
  // The guards of all calls above are gone, so the lock map must be empty again.
  EXPECT_EQ(Manager().LockedKeys(), 0u);
}

TEST_F(StreamingTest, ConcurrentRequestsForOneKeyMakeItOnceAndDropTheKeyLock) {
  const std::string bytes = Slurp(Clip("a.mp4"));
  std::vector<std::unique_ptr<StringSource>> sources;
  // Each thread gets a source of its own, held by pointer because its read function refers to the
  // object's address; the reads then tell which thread did the work.
  for (int i = 0; i < 4; ++i) sources.push_back(std::make_unique<StringSource>(bytes));
  StreamingManager& hls = Manager();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& s : sources) {
    threads.emplace_back([&, src = s.get()] {
      // All four ask for key "k". The first to get the lock makes the files, the others wait and
      // then find them.
      hls.GetManifest(vask::ctx::Background(), "k", "t", src->Read(), bytes.size());
      ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  int readers = 0;
  // Counts sources that were read at all, not the reads: a single making calls its source at least
  // twice, the last time for the end.
  for (auto& s : sources) readers += s->reads.load() > 0 ? 1 : 0;
  EXPECT_EQ(readers, 1);
  // The message is logged once per finished making, a second proof that only one took place.
  EXPECT_EQ(log_.Count("successfully generated HLS files"), 1);
  EXPECT_EQ(Manager().LockedKeys(), 0u);
}

// Each clip has one stream outside the allowed codecs: HEVC video in the first, MP3 audio beside
// valid H.264 in the second.
TEST_F(StreamingTest, RefusedStreamsLeaveNoFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"hevc.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "libx265", "-pix_fmt", "yuv420p"},
       "HLS streaming not supported for this file: unsupported video codec"},
      {"mp3.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine", "-t", "1", "-c:v", "libx264",
        "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"},
       "HLS streaming not supported for this file: unsupported audio codec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src{Slurp(Clip(c.name, c.args))};
    try {
      Manager().GetManifest(vask::ctx::Background(), c.name, "t", src.Read(), src.bytes.size());
      FAIL() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, kErrHLSStreamingNotSupported));
      // The full text is compared, so wrapping the refusal with a further prefix in Generate would
      // fail here.
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
    // The folder and the source copy existed by the time of the refusal, so this checks the sweep
    // in Generate.
    EXPECT_FALSE(fs::exists(dir_ / "cache" / CacheFolderName(c.name)));
  }
  // Not a media file at all: the probe fails, nothing stays.
  StringSource text{"just some text\n"};
  // Fails in the probe, not in the codec check, so only the error type is tested and not its code.
  EXPECT_THROW(Manager().GetManifest(vask::ctx::Background(), "text", "t", text.Read(), 15), vask::errors::Error);
  EXPECT_TRUE(CacheEntries().empty());
}

TEST_F(StreamingTest, StreamChoice) {
  // Two audio streams, the second the default one; and audio alone.
  const std::string two = Clip("two.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                           "sine=frequency=440", "-f", "lavfi", "-i", "sine=frequency=880", "-t", "1",
                                           "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-pix_fmt",
                                           "yuv420p", "-c:a", "aac", "-disposition:a:0", "0", "-disposition:a:1",
                                           "default"});
  // The file holds video 0, audio 1 (not default) and audio 2 (default). Best starts with 1 and
  // moves to 2 because a default stream wins, although its index is higher.
  StreamIndexes idx = Manager().IsHLSSupported(vask::ctx::Background(), two);
  EXPECT_EQ(idx.video, 0);
  EXPECT_EQ(idx.audio, 2);
  const std::string audio = Clip("audio.m4a", {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "aac"});
  idx = Manager().IsHLSSupported(vask::ctx::Background(), audio);
  // Without video the index keeps its initial -1, which is not an error as long as there is audio.
  EXPECT_EQ(idx.video, -1);
  EXPECT_EQ(idx.audio, 0);
  StringSource src{Slurp(audio)};
  // The whole making must accept the missing video too, not just the choice of streams.
  const std::string playlist = Manager().GetManifest(vask::ctx::Background(), "audio", "t", src.Read(),
                                                     src.bytes.size());
  EXPECT_TRUE(fs::exists(fs::path(playlist).parent_path() / "media.mp4"));
}

// Asking for media does not start a making: without both files in the key's folder the answer is
// an error of kind not found.
TEST_F(StreamingTest, MediaBeforeManifestIsNotReady) {
  try {
    Manager().GetMediaPath("never made");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrHLSFilesNotReady));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
}

TEST_F(StreamingTest, CleanupPassRemovesFoldersIdleForAnHour) {
  // Called for its side effect: the constructor creates the cache folder that the entries below
  // are placed in.
  Manager();
  const auto set_mtime = [](const fs::path& p, std::chrono::system_clock::time_point t) {
    // last_write_time takes the file clock, so the system time is converted first.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(t));
  };
  const auto make = [&](const std::string& name, bool access) {
    fs::create_directories(dir_ / "cache" / name);
    // The temporary stream creates an empty marker and closes it at once, so the time set
    // afterwards is not overwritten.
    if (access) std::ofstream(dir_ / "cache" / name / ".access");
    return dir_ / "cache" / name;
  };
  const auto t0 = now_.load();
  // Against the one-hour limit the cutoff is t0 - 60 min: a use 59 minutes ago lies after it and
  // stays, one 61 minutes ago goes.
  set_mtime(make("used-59", true) / ".access", t0 - std::chrono::minutes(59));
  set_mtime(make("used-61", true) / ".access", t0 - std::chrono::minutes(61));
  // Without a marker the folder's own time counts.
  set_mtime(make("bare-61", false), t0 - std::chrono::minutes(61));
  set_mtime(make("bare-10", false), t0 - std::chrono::minutes(10));
  std::ofstream(dir_ / "cache" / "stray-file");
  // Far past the limit, so the file's survival shows that plain files are skipped whatever their
  // age.
  set_mtime(dir_ / "cache" / "stray-file", t0 - std::chrono::hours(5));
  Manager().CleanupPass();
  std::vector<std::string> left = CacheEntries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bare-10", "stray-file", "used-59"}));
  // Two hours on, only the file stays.
  now_ = t0 + std::chrono::hours(2);
  Manager().CleanupPass();
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{"stray-file"});
}

TEST_F(StreamingTest, TheRoutineRunsPassesUntilClose) {
  // Not the shared manager, because this test needs passes every 20 ms instead of every 30
  // minutes.
  hls_ = std::make_unique<StreamingManager>(
      StreamingManager::Options{.cache_dir = (dir_ / "cache").string(),
                                .cleanup_interval = std::chrono::milliseconds(20),
                                .now = [this] { return now_.load(); }},
      log_.Logger());
  fs::create_directories(dir_ / "cache" / "old");
  // The new folder has no marker and so counts from its own time; moving the clock three hours
  // ahead makes it idle without waiting.
  now_ = now_.load() + std::chrono::hours(3);
  // Polls for up to 200 * 10 ms = 2 s and stops as soon as the folder is gone.
  for (int i = 0; i < 200 && fs::exists(dir_ / "cache" / "old"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "old"));
  hls_->Close();
  fs::create_directories(dir_ / "cache" / "after");
  // Long enough for four intervals. By the moved clock the new folder is overdue as well, so a
  // routine still running would have removed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "after"));
}

TEST_F(StreamingTest, RemoveTasksTakesOnlyTheirFolders) {
  const std::string bytes = Slurp(Clip("a.mp4"));
  // Two keys belong to one task, so the sweep must find folders by their recorded task and not by
  // key.
  for (const auto& [key, task] : std::vector<std::pair<std::string, std::string>>{
           {"k1", "enc-task"}, {"k2", "plain-task"}, {"k3", "enc-task"}}) {
    StringSource src{bytes};
    Manager().GetManifest(vask::ctx::Background(), key, task, src.Read(), bytes.size());
  }
  EXPECT_EQ(Manager().RemoveTasks({"enc-task"}), 2u);
  // k2 was made from the same bytes, so only its mark sets it apart from the removed folders.
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{CacheFolderName("k2")});
  // Cleanup goes by key, the other way to remove a folder.
  Manager().Cleanup("k2");
  EXPECT_TRUE(CacheEntries().empty());
}

TEST_F(StreamingTest, TooLittleRoomForTheSourceLeavesNothing) {
  // A 64 MiB file system cannot take a copy of a 100 MiB source.
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges, so the test is skipped where they are lacking. Mode 0700 sets the
  // permissions of the mounted root.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared before the manager and so run after its end. The fixture then removes the scratch
  // folder without the mount in it.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  StreamingManager hls({.cache_dir = (small / "m365-hls-cache").string()}, log_.Logger());
  std::uint64_t given = 0;
  SourceRead read = [&](char* buf, std::size_t n) {
    // Hands out zeros until 100 MiB have been given, then returns 0, so no buffer of that size is
    // needed.
    const std::size_t k = std::min<std::uint64_t>(n, (100ull << 20) - given);
    std::memset(buf, 0, k);
    given += k;
    return k;
  };
  try {
    // Needed are 2 * 100 MiB + 1 GiB = 1283457024 bytes, while the file system has 67108864 at
    // most.
    hls.GetManifest(vask::ctx::Background(), "big", "t", read, 100ull << 20);
    FAIL() << "made";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrInsufficientTempSpace)) << e.what();
  }
  // The space check comes before the copy, so the source must not have been read at all.
  EXPECT_EQ(given, 0u);
  // The cache folder itself was made by the constructor and stays; no key folder may appear in it.
  EXPECT_TRUE(fs::is_empty(small / "m365-hls-cache"));
  hls.Close();
}

TEST_F(StreamingTest, AStoppedRequestStopsTheMakingAndLeavesNothing) {
  StringSource src{Slurp(Clip("a.mp4"))};
  std::stop_source stop;
  // Stopped before the call, so the copy loop ends at its first check. By then the key's folder,
  // its mark and the temporary file exist, and all of them must go again.
  stop.request_stop();
  const auto ctx = vask::ctx::Background().WithStopToken(stop.get_token());
  EXPECT_THROW(Manager().GetManifest(ctx, "stopped", "t", src.Read(), src.bytes.size()), std::exception);
  EXPECT_TRUE(CacheEntries().empty());
}

// A cache folder that is a link, another account's, or open to others'
// writes is refused before anything is read or written, and the clean-up
// passes leave what lies in it; this user's own folder is narrowed to 0700.
TEST_F(StreamingTest, ACacheFolderNotOwnedOrALinkIsRefusedAndLeftAlone) {
  // chown to another account needs root, so the whole test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's folder";
  struct Case {
    std::string name;
    // Sets up `cache` in the refused form and returns the real folder behind it, which differs
    // from `cache` only for the link.
    std::function<fs::path(const fs::path& cache)> make;  // where a planted folder goes
  };
  const std::vector<Case> cases = {
      {"another account's folder",
       [](const fs::path& cache) {
         fs::create_directories(cache);
         // Owner-only permissions leave the foreign owner as the sole ground for refusal.
         fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
         EXPECT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
         return cache;
       }},
      {"a link to a folder",
       [this](const fs::path& cache) {
         const fs::path target = dir_ / "elsewhere";
         fs::create_directories(target);
         // The target would be accepted if named directly, so only the link can cause the refusal.
         fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(target, cache);
         return target;
       }},
      {"a folder others may write in",
       [](const fs::path& cache) {
         fs::create_directories(cache);
         // The folder still belongs to this user; 0777 & 022 is not 0, which is what refuses it.
         fs::permissions(cache, fs::perms::all, fs::perm_options::replace);
         return cache;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = dir_ / "refused";
    const fs::path holder = c.make(cache);
    // Named as the manager would name the folder of key "k", so without the check GetManifest and
    // GetMediaPath would serve these files.
    const fs::path planted = holder / CacheFolderName("k");
    fs::create_directories(planted);
    // Names the task that RemoveTasks is asked for below, so the planted folder would be a match.
    std::ofstream(planted / std::string(kTaskMarkName)) << "t";
    std::ofstream(planted / std::string(kPlaylistName)) << "#EXTM3U";
    std::ofstream(planted / std::string(kMediaFileName)) << "planted";
    const auto planted_files = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(planted)) out.push_back(e.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    // The list has no access marker, so even recording a use in the folder would show as a
    // difference.
    const auto before = planted_files();
    {
      // The clock runs five hours ahead, so the planted folder counts as idle and would be removed
      // by a pass that got that far. The constructor itself only logs the refusal.
      StreamingManager hls({.cache_dir = cache.string(), .now = [this] { return now_.load() + std::chrono::hours(5); }},
                           log_.Logger());
      StringSource src{"never read"};
      // "k" would be a reuse of the planted files and "fresh" a new making; both must be refused.
      for (const std::string key : {"k", "fresh"}) {
        try {
          hls.GetManifest(vask::ctx::Background(), key, "t", src.Read(), 10);
          ADD_FAILURE() << "made in a refused folder";
        } catch (const vask::errors::Error& e) {
          EXPECT_TRUE(vask::errors::HasCode(e, kErrHLSCacheDirUnusable)) << e.what();
        }
      }
      EXPECT_EQ(src.reads.load(), 0);
      try {
        hls.GetMediaPath("k");
        ADD_FAILURE() << "a planted file was given";
      } catch (const vask::errors::Error& e) {
        EXPECT_TRUE(vask::errors::HasCode(e, kErrHLSCacheDirUnusable)) << e.what();
      }
      hls.CleanupPass();
      // The sweep logs the refusal and reports 0 instead of throwing, while Cleanup below throws.
      EXPECT_EQ(hls.RemoveTasks({"t"}), 0u);
      EXPECT_ANY_THROW(hls.Cleanup("k"));
      hls.Close();
    }
    // Compared after the manager is gone, so its clean-up thread can no longer change anything.
    EXPECT_EQ(planted_files(), before);
    EXPECT_EQ(Slurp(planted / std::string(kMediaFileName)), "planted");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(holder)) {
      top.push_back(e.path().filename().string());
    }
    EXPECT_EQ(top, std::vector<std::string>{CacheFolderName("k")}) << "nothing new was written";
    // For the link this removes the link and not its target, hence the second removal. The next
    // case then starts without either.
    fs::remove_all(cache);
    fs::remove_all(dir_ / "elsewhere");
  }

  // This user's folder, readable by others, is narrowed and used.
  const fs::path own = dir_ / "own";
  fs::create_directories(own);
  // This is 0755: others may read but not write, so the folder is accepted and narrowed rather
  // than refused.
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  StreamingManager hls({.cache_dir = own.string()}, log_.Logger());
  // The constructor's own check has already narrowed it, before any request.
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  StringSource src{Slurp(Clip("a.mp4"))};
  EXPECT_EQ(fs::path(hls.GetManifest(vask::ctx::Background(), "k", "t", src.Read(), src.bytes.size())).parent_path(),
            own / CacheFolderName("k"));
  hls.Close();
}

// A media path asked while its presentation is being made again waits for
// the making: it is given only once the file is whole.
TEST_F(StreamingTest, AMediaPathAskedDuringItsRemakeIsServedWhole) {
  // The transcoder writes a first piece of the media file, then waits for
  // "go" before making it whole.
  const fs::path tool = dir_ / "slow-ffmpeg";
  const fs::path started = dir_ / "started";
  const fs::path go = dir_ / "go";
  // The script looks for the argument after -hls_segment_filename and strips its "file:" prefix to
  // learn the media path. It writes "partial" there, creates `started`, polls for `go` and then
  // becomes the real ffmpeg with unchanged arguments.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "prev=\"\"\n"
                         "for a in \"$@\"; do\n"
                         "  if [ \"$prev\" = -hls_segment_filename ]; then media=\"${a#file:}\"; fi\n"
                         "  prev=\"$a\"\n"
                         "done\n"
                         "printf partial > \"$media\"\n"
                         "touch '" << started.string() << "'\n"
                         "while [ ! -e '" << go.string() << "' ]; do sleep 0.02; done\n"
                         "exec " << ffmpeg::Tools{}.ffmpeg << " \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  // Only the transcoder is replaced; the probe stays the default one.
  StreamingManager hls({.tools = {.ffmpeg = tool.string()}, .cache_dir = (dir_ / "cache").string()}, log_.Logger());
  const std::string bytes = Slurp(Clip("a.mp4"));
  // Present from the start, so the first making passes the script's loop without waiting.
  std::ofstream(go) << "";
  StringSource first{bytes};
  const std::string playlist = hls.GetManifest(vask::ctx::Background(), "k", "t", first.Read(), bytes.size());
  const std::string whole = Slurp(hls.GetMediaPath("k"));
  // Makes sure that the finished file cannot be mistaken for the first piece.
  ASSERT_GT(whole.size(), std::string("partial").size());

  // The playlist lost: the next request makes the presentation again.
  fs::remove(go);
  fs::remove(started);
  // With the playlist gone GetManifest makes everything again, although the media file is still
  // there.
  fs::remove(playlist);
  struct Release {
    fs::path go;
    ~Release() { std::ofstream(go) << ""; }
  } release{go};
  StringSource again{bytes};
  auto remade = std::async(std::launch::async, [&] {
    return hls.GetManifest(vask::ctx::Background(), "k", "t", again.Read(), bytes.size());
  });
  // Waits up to 1500 * 20 ms = 30 s. Once `started` exists, the making holds the key's lock and
  // the media file is only a piece.
  for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started)) << "the making never reached the transcoder";
  auto media = std::async(std::launch::async, [&] { return Slurp(hls.GetMediaPath("k")); });
  // A timeout is the wanted result: GetMediaPath must still be waiting for the lock.
  EXPECT_EQ(media.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "given while the making runs";
  std::ofstream(go) << "";
  EXPECT_EQ(remade.get(), playlist);
  // Remuxing the same source again must give the same bytes, so equality shows that the file was
  // read only after it was finished.
  EXPECT_EQ(media.get(), whole);
  EXPECT_EQ(hls.LockedKeys(), 0u);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::media
