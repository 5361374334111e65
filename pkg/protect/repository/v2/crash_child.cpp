// Helper of the crash test: stores objects from four threads into the
// repository DIR until it is killed, sealing now and then. It writes one byte
// to standard output once the repository and its bucket are open, and
// appends "<object id> <sha256 hex>\n" to LOG after each Store returned.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "pkg/protect/repository/v2/repository_test_support.h"

using namespace sundrel::protect::repository::v2;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto o = testing::SmallOptions();
  o.max_pack_size = 192 << 10;
  o.max_chunks_per_pack = 24;
  auto repo = OpenRepository(argv[1], o);
  auto bucket = repo->GetOrCreateBucket("crash");
  int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 3;
  if (::write(1, "R", 1) != 1) return 4;
  std::atomic<int> stores{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()) * 31 + t);
      std::string previous;
      for (int i = 0;; ++i) {
        std::size_t n = 1024 + rng() % (160 << 10);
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
        std::string line = id + " " + hex + "\n";
        if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        if (++stores % 12 == 0) repo->SealAllActivePacks();
      }
    });
  }
  for (auto& th : threads) th.join();
}
