// Measurement tool of bench/repo/run.sh (not a test):
//   repo_bench gen TREE SEED BYTES      a deterministic mixed tree
//   repo_bench change TREE SEED         a deterministic change of about 10 %
//   repo_bench ingest REPO TREE KEY RUN store files new or changed since RUN-1
//                                       (size, mtime, inode) with
//                                       STORE_THREADS threads, copy the rest
//                                       with COPY_THREADS
//   repo_bench restore REPO OUT KEY RUN restore version RUN with THREADS
//                                       readers
// THREADS comes from the environment (default 4), STORE_THREADS too (16
// times THREADS: a small store waits for the pack sync and commit of the
// group it is written in, and the more stores wait, the larger the groups),
// COPY_THREADS too (128; the first ingest, with nothing to copy, uses 32).
//   repo_bench chunker BYTES            the chunker alone on one core
// Prints one "key value" line per figure. An ingest also prints its pack
// syncs and index-log syncs, the time its stores spent waiting for a writer
// slot (summed over the stores) and how busy it kept its CPUs: user and
// system time over wall time and the CPUs it may run on.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/threads/cores.h"

namespace fs = std::filesystem;
using namespace sundrel::protect::repository::v2;

namespace {

int Threads() {
  const char* v = std::getenv("THREADS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

// Store workers of an ingest (STORE_THREADS, default 16 times THREADS).
int StoreThreads() {
  const char* v = std::getenv("STORE_THREADS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 16 * Threads();
}

// Copy workers of an ingest that can copy (COPY_THREADS, default 128: a copy
// waits only for the index log's sync, and the more copies wait, the more
// share one; 32 made about 840 log syncs in the second ingest, 128 about
// 220). The first ingest has nothing to copy: its workers only stat and
// hand files on, and kFirstIngestClassifiers of them feed the stores best
// (128 made more, smaller groups of small stores: 8 % slower).
constexpr int kFirstIngestClassifiers = 32;
int CopyThreads() {
  const char* v = std::getenv("COPY_THREADS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 128;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Half-compressible bytes: runs of random words from a small vocabulary
// between random blocks.
std::string Content(std::mt19937_64& rng, std::size_t n, bool compressible) {
  std::string s(n, '\0');
  std::size_t i = 0;
  static const char* words[] = {"repository ", "backup ", "version ", "chunk ", "pack ", "index ", "object ", "user "};
  while (i < n) {
    if (compressible && rng() % 2 == 0) {
      for (int k = 0; k < 64 && i < n; ++k) {
        const char* w = words[rng() % 8];
        for (const char* p = w; *p && i < n; ++p) s[i++] = *p;
      }
    } else {
      for (int k = 0; k < 512 && i < n; k += 8) {
        auto v = rng();
        std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
        i += std::min<std::size_t>(8, n - i);
      }
    }
  }
  return s;
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int Gen(const std::string& tree, std::uint64_t seed, std::uint64_t bytes) {
  std::mt19937_64 rng(seed);
  // Byte shares of the tree: text files of 1-64 KiB, documents and images of
  // 64 KiB-4 MiB (every other one compressible), large files of 8-64 MiB.
  std::vector<fs::path> made;
  std::uint64_t total = 0;
  auto make = [&](const fs::path& p, std::size_t n, bool comp) {
    Put(p, Content(rng, n, comp));
    made.push_back(p);
    total += n;
  };
  std::uint64_t budget = bytes * 95 / 100;  // the duplicates add the rest
  for (int i = 0; total < budget * 15 / 100; ++i)
    make(fs::path(tree) / fmt::format("t{}/{}.txt", i % 50, i), (1 << 10) + rng() % (63 << 10), true);
  for (int i = 0; total < budget * 60 / 100; ++i)
    make(fs::path(tree) / fmt::format("d{}/{}.doc", i % 20, i), (64 << 10) + rng() % ((4 << 20) - (64 << 10)), i % 2 == 0);
  for (int i = 0; total < budget; ++i)
    make(fs::path(tree) / fmt::format("big/{}.bin", i), std::min<std::uint64_t>((8 << 20) + rng() % (56 << 20), budget - total + (1 << 20)), false);
  std::size_t dups = made.size() / 20;
  fs::create_directories(fs::path(tree) / "dup");
  for (std::size_t i = 0; i < dups; ++i) {
    auto& src = made[rng() % made.size()];
    fs::copy_file(src, fs::path(tree) / fmt::format("dup/{}-{}", i, src.filename().string()),
                  fs::copy_options::overwrite_existing);
  }
  fmt::print("files {}\nbytes {}\n", made.size() + dups, total);
  return 0;
}

int Change(const std::string& tree, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  int changed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (rng() % 10 != 0) continue;
    auto& p = files[i];
    switch (rng() % 5) {
      case 0: {  // insert in the middle
        auto d = Get(p);
        Put(p, d.substr(0, d.size() / 2) + Content(rng, 4096, true) + d.substr(d.size() / 2));
        break;
      }
      case 1:  // append
        std::ofstream(p, std::ios::binary | std::ios::app) << Content(rng, 8192, true);
        break;
      case 2:  // replaced
        Put(p, Content(rng, fs::file_size(p), true));
        break;
      case 3:  // deleted
        fs::remove(p);
        break;
      default:  // a new file beside it
        Put(p.string() + ".new", Content(rng, 16 << 10, true));
    }
    ++changed;
  }
  fmt::print("changed {}\n", changed);
  return 0;
}

std::shared_ptr<const Encryptor> Key(const std::string& path) {
  return NewEncryptorWithKey(KeyFromFileText(Get(path)));
}

// Reads straight into the chunker's buffer, asking the kernel for a long
// read-ahead since every file is read once from start to end.
class FileSource : public Source {
 public:
  explicit FileSource(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~FileSource() override { ::close(fd_); }
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw std::runtime_error(fmt::format("read: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

int Ingest(const std::string& repo_dir, const std::string& tree, const std::string& key, int run) {
  double t_open = Now();
  RepositoryOptions o;
  o.encryptor = Key(key);
  std::atomic<std::uint64_t> pack_syncs{0}, log_syncs{0};
  SetPackSyncObserver([&](std::uint64_t, std::uint64_t) { ++pack_syncs; });
  auto repo = OpenRepository(repo_dir, o);
  repo->Store().SetSyncObserver([&](std::uint64_t) { ++log_syncs; });
  auto bucket = repo->GetOrCreateBucket("bench");
  vask::ctx::Context ctx;
  t_open = Now() - t_open;
  double t_walk = Now();
  // State of the previous run: path -> "size mtime inode".
  std::map<std::string, std::string> prev, now;
  std::string state_file = repo_dir + "/../state";
  {
    std::ifstream in(state_file);
    std::string p, s;
    while (std::getline(in, p) && std::getline(in, s)) prev[p] = s;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(tree).string());
  std::sort(files.begin(), files.end());
  t_walk = Now() - t_walk;
  // Copy workers stat every file, copy the unchanged ones and hand the rest
  // to the store workers, in order, asking the kernel to read each ahead
  // while at most kAhead bytes wait. A copy only waits for the index log's
  // sync, and concurrent commits share one transaction and one sync, so many
  // copies in flight cost few of either.
  constexpr std::int64_t kAhead = 128 << 20;
  std::atomic<std::size_t> next{0}, stored{0}, copied{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable cv, room;
  std::deque<std::pair<std::string, std::int64_t>> to_store;  // guarded by mu
  std::int64_t waiting_bytes = 0;                             // guarded by mu
  int classifiers = run > 1 ? CopyThreads() : kFirstIngestClassifiers;
  const std::uint64_t pack_syncs0 = pack_syncs, log_syncs0 = log_syncs;
  const double cpu0 = CpuSeconds();
  double t0 = Now();
  std::vector<std::thread> threads;
  for (int t = 0; t < StoreThreads(); ++t)
    threads.emplace_back([&] {
      while (true) {
        std::pair<std::string, std::int64_t> job;
        {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return !to_store.empty() || classifiers == 0; });
          if (to_store.empty()) return;
          job = std::move(to_store.front());
          to_store.pop_front();
          waiting_bytes -= job.second;
        }
        room.notify_all();
        FileSource src(tree + "/" + job.first);
        bucket.Store(ctx, fmt::format("{}@{}", job.first, run), "", &src, {.size_hint = job.second});
        ++stored;
      }
    });
  for (int t = 0, n = classifiers; t < n; ++t)
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const auto& rel = files[i];
        struct stat st {};
        if (::stat((tree + "/" + rel).c_str(), &st) != 0) continue;  // gone since the walk
        std::string sig = fmt::format("{} {} {}", st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_ino);
        bytes += static_cast<std::uint64_t>(st.st_size);
        auto it = prev.find(rel);
        bool same = run > 1 && it != prev.end() && it->second == sig;
        if (!same) {
          std::unique_lock l(mu);
          now[rel] = sig;
          room.wait(l, [&] { return to_store.empty() || waiting_bytes + st.st_size <= kAhead; });
          to_store.emplace_back(rel, st.st_size);
          waiting_bytes += st.st_size;
          l.unlock();
          cv.notify_one();
          if (int fd = ::open((tree + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            ::close(fd);
          }
          continue;
        }
        {
          std::lock_guard l(mu);
          now[rel] = sig;
        }
        bucket.Copy(ctx, fmt::format("{}@{}", rel, run - 1), fmt::format("{}@{}", rel, run), "");
        ++copied;
      }
      {
        std::lock_guard l(mu);
        --classifiers;
      }
      cv.notify_all();
    });
  for (auto& th : threads) th.join();
  double secs = Now() - t0;
  const double cpu = CpuSeconds() - cpu0;
  const std::uint64_t ingest_pack_syncs = pack_syncs - pack_syncs0, ingest_log_syncs = log_syncs - log_syncs0;
  const double slot_wait = std::chrono::duration<double>(repo->WriterSlotWait()).count();
  double t_close = Now();
  repo->Close();
  t_close = Now() - t_close;
  SetPackSyncObserver(nullptr);
  std::ofstream out(state_file, std::ios::trunc);
  for (const auto& [p, s] : now) out << p << "\n" << s << "\n";
  fmt::print("seconds {:.3f}\nopen_seconds {:.3f}\nwalk_seconds {:.3f}\nclose_seconds {:.3f}\nlogical {}\nstored {}\ncopied {}\n",
             secs, t_open, t_walk, t_close, bytes.load(), stored.load(), copied.load());
  fmt::print("pack_syncs {}\nlog_syncs {}\nslot_wait_seconds {:.3f}\ncpu_seconds {:.3f}\ncpu_busy {:.3f}\n",
             ingest_pack_syncs, ingest_log_syncs, slot_wait, cpu, cpu / secs / vask::threads::UsableCores());
  return 0;
}

int Restore(const std::string& repo_dir, const std::string& out, const std::string& key, int run) {
  RepositoryOptions o;
  o.encryptor = Key(key);
  auto repo = OpenRepository(repo_dir, o);
  auto bucket = repo->GetBucket(vask::ctx::Context(), "bench");
  auto ids = bucket.ListObjectIDs(vask::ctx::Context());
  std::string suffix = fmt::format("@{}", run);
  std::vector<std::string> mine;
  for (auto& id : ids)
    if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) mine.push_back(id);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  double t0 = Now();
  std::vector<std::thread> threads;
  for (int t = 0, n = Threads(); t < n; ++t)
    threads.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (std::size_t i = next++; i < mine.size(); i = next++) {
        auto rel = mine[i].substr(0, mine[i].size() - suffix.size());
        fs::path p = fs::path(out) / rel;
        fs::create_directories(p.parent_path());
        // A short write (a full disk) stops the run: the comparison after it
        // would blame the repository.
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error(fmt::format("create {}: {}", p.string(), std::strerror(errno)));
        auto r = bucket.GetObjectReader(mine[i]);
        while (std::size_t n = r->Read(buf.data(), buf.size())) {
          if (std::fwrite(buf.data(), 1, n, f) != n)
            throw std::runtime_error(fmt::format("write {}: {}", p.string(), std::strerror(errno)));
          bytes += n;
        }
        if (std::fclose(f) != 0) throw std::runtime_error(fmt::format("close {}: {}", p.string(), std::strerror(errno)));
      }
    });
  for (auto& th : threads) th.join();
  fmt::print("seconds {:.3f}\nbytes {}\n", Now() - t0, bytes.load());
  return 0;
}

int ChunkerAlone(std::uint64_t bytes) {
  std::mt19937_64 rng(1);
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    auto v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const auto& t = SelectTier(DefaultTiers(), 0);
  double t0 = Now();
  std::size_t pos = 0, chunks = 0;
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  while (pos < all.size()) {
    pos += FindBoundary(all.subspan(pos), t.min, t.avg, t.max);
    ++chunks;
  }
  double secs = Now() - t0;
  fmt::print("seconds {:.3f}\nchunks {}\ngb_per_s {:.3f}\n", secs, chunks, bytes / secs / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 4 && a[0] == "gen") return Gen(a[1], std::stoull(a[2]), std::stoull(a[3]));
    if (a.size() == 3 && a[0] == "change") return Change(a[1], std::stoull(a[2]));
    if (a.size() == 5 && a[0] == "ingest") return Ingest(a[1], a[2], a[3], std::stoi(a[4]));
    if (a.size() == 5 && a[0] == "restore") return Restore(a[1], a[2], a[3], std::stoi(a[4]));
    if (a.size() == 2 && a[0] == "chunker") return ChunkerAlone(std::stoull(a[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repo_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the head of bench/repo/repo_bench.cpp\n");
  return 2;
}
