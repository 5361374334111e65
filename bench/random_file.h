#pragma once

// A file of `mib` MiB of pseudo-random bytes from a fixed seed: the payload
// of the single-file upload benchmarks (bench/ncs_upload_vs_sdk,
// bench/s3_task_vs_sdk).

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace sundrel::bench {

inline void WriteRandomFile(const std::filesystem::path& file, long mib, unsigned seed = 7) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::string block(std::size_t{1} << 20, '\0');
  for (long i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const auto v = rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace sundrel::bench
