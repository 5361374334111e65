// Helper of the crash test: stores objects from four threads into the
// repository DIR until it is killed, sealing now and then. It writes one byte
// to standard output once the repository and its bucket are open, and
// appends "<object id> <sha256 hex>\n" to LOG after each Store returned.
// With a third argument "compact" two threads store, one deletes objects of
// earlier runs (appending "- <object id>\n" before each Delete) and one
// compacts every pack with dead chunks, over and over. With "migrate" the
// repository is opened with the key of 32 'k' bytes, an encryption migration
// is started, and two threads store objects meanwhile. With "parallel"
// sixteen threads store objects, most of them small, and eight copy objects
// this run stored, appending "<copy id> <sha256 hex>\n" after each Copy
// returned, so that many commits share a transaction and a log sync and
// small stores are written in groups.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/protect/repository/v2/repository_test_support.h"

using namespace sundrel::protect::repository::v2;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool compact = argc == 4 && std::string(argv[3]) == "compact";
  const bool migrate = argc == 4 && std::string(argv[3]) == "migrate";
  const bool parallel = argc == 4 && std::string(argv[3]) == "parallel";
  auto o = testing::SmallOptions();
  o.max_pack_size = 192 << 10;
  o.max_chunks_per_pack = 24;
  if (migrate) o.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
  auto repo = OpenRepository(argv[1], o);
  if (migrate) repo->StartEncryptionMigration(true, o.encryptor);
  auto bucket = repo->GetOrCreateBucket("crash");
  int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 3;
  if (::write(1, "R", 1) != 1) return 4;
  std::atomic<int> stores{0};
  std::vector<std::thread> threads;
  if (compact) {
    // Objects stored by earlier runs, read from the log before anything runs.
    std::vector<std::string> earlier;
    {
      std::ifstream in(argv[2]);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty() && line[0] != '-' && !in.eof()) earlier.push_back(line.substr(0, line.find(' ')));
    }
    threads.emplace_back([&, earlier]() mutable {
      std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()));
      std::shuffle(earlier.begin(), earlier.end(), rng);
      for (const auto& id : earlier) {
        if (rng() % 2) continue;
        std::string line = "- " + id + "\n";
        if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        try {
          bucket.Delete(vask::ctx::Context(), id);
        } catch (const std::exception&) {
          // deleted by an earlier run
        }
      }
    });
    threads.emplace_back([&] {
      SelectionOptions any{.min_deletion_ratio = 0, .min_fragmented_bytes = 0};
      for (;;) {
        repo->SealAllActivePacks();
        for (auto id : repo->SelectPacksForCompaction(vask::ctx::Context(), any)) {
          try {
            repo->Compact(vask::ctx::Context(), id);
          } catch (const std::exception&) {
          }
        }
      }
    });
  }
  auto append = [&](const std::string& id, const std::string& hex) {
    std::string line = id + " " + hex + "\n";
    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  };
  // Objects of this run whose Store returned, with their sums.
  std::mutex returned_mu;
  std::vector<std::pair<std::string, std::string>> returned;
  if (parallel) {
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()) * 17 + t);
        for (int i = 0;; ++i) {
          std::pair<std::string, std::string> source;
          {
            std::lock_guard lock(returned_mu);
            if (!returned.empty()) source = returned[rng() % returned.size()];
          }
          if (source.first.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          std::string id = fmt::format("{}-copy-{}-{}", ::getpid(), t, i);
          bucket.Copy(vask::ctx::Context(), source.first, id, "copied");
          append(id, source.second);
        }
      });
  }
  for (int t = compact || migrate ? 2 : 0; t < (parallel ? 16 : 4); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()) * 31 + t);
      std::string previous;
      for (int i = 0;; ++i) {
        // In "parallel" every fourth object has 3-10 chunks: stores that
        // take slots of their own cross the small ones written in groups.
        std::size_t n = !parallel ? 1024 + rng() % (160 << 10)
                        : i % 4 == 3 ? (48 << 10) + rng() % (112 << 10)
                                     : 512 + rng() % (24 << 10);
        std::string data = testing::RandomBytes(n, rng());
        // Some objects share content with the previous one or repeat within.
        if (!previous.empty() && rng() % 3 == 0) data = previous.substr(0, previous.size() / 2) + data;
        if (rng() % 5 == 0) data += data;
        previous = data;
        std::string id = fmt::format("{}-{}-{}", ::getpid(), t, i);
        testing::StringSource src(data);
        bucket.Store(vask::ctx::Context(), id, "meta", &src);
        auto sum = Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        std::string hex;
        for (auto b : sum) hex += fmt::format("{:02x}", b);
        append(id, hex);
        if (parallel) {
          std::lock_guard lock(returned_mu);
          returned.emplace_back(id, hex);
        }
        if (++stores % 12 == 0) repo->SealAllActivePacks();
      }
    });
  }
  for (auto& th : threads) th.join();
}
