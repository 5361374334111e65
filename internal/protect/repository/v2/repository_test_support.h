#pragma once

// Helpers shared by the repository tests: a temporary folder, sources and a
// repository with small chunks and packs.

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "internal/protect/repository/v2/chunker.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/repository.h"

namespace sundrel::protect::repository::v2::testing {

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/repo-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

class StringSource : public Source {
 public:
  // Fails once `fail_after` bytes were read; hands out at most `step` a read.
  explicit StringSource(std::string s, std::size_t fail_after = SIZE_MAX, std::size_t step = SIZE_MAX)
      : s_(std::move(s)), fail_after_(fail_after), step_(step) {}
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    if (pos_ >= fail_after_) throw std::runtime_error("network went away");
    std::size_t k = std::min({n, s_.size() - pos_, fail_after_ - pos_, step_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t fail_after_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

inline std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Chunks of 4-16-64 KiB, so that tests exercise many chunks on little data.
inline std::shared_ptr<const ChunkerFactory> SmallChunks() {
  return std::make_shared<TieredChunkerFactory>(std::vector<ChunkerTier>{{0, 4 << 10, 16 << 10, 64 << 10}});
}

inline RepositoryOptions SmallOptions() {
  RepositoryOptions o;
  o.chunker = SmallChunks();
  return o;
}

inline std::string ReadAll(const Bucket& b, std::string_view id) {
  auto r = b.GetObjectReader(id);
  std::string out;
  char buf[70000];
  while (std::size_t n = r->Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// Every regular file below `dir` with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The ids of the pack files below `packs_dir`, ascending.
inline std::vector<std::uint64_t> PackFileIDs(const std::string& packs_dir) {
  std::vector<std::uint64_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(packs_dir)) {
    auto name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("pack-", 0) == 0 && name.size() > 10 &&
        name.substr(name.size() - 5) == ".pack")
      out.push_back(std::stoull(name.substr(5, name.size() - 10)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void StoreString(const Bucket& b, const std::string& id, const std::string& data) {
  StringSource src(data);
  b.Store(vask::ctx::Context(), id, "meta", &src);
}

}  // namespace sundrel::protect::repository::v2::testing
