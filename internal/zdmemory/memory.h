#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "vask/logger/logger.h"

namespace sundrel::zdmemory {

// Consoles with less memory than this get a soft limit.
inline constexpr std::int64_t kThreshold = 4096LL << 20;
inline constexpr std::int64_t kLimit = 1536LL << 20;

// The environment variable that sets the soft limit before start: bytes,
// optionally with the suffix B, KiB, MiB, GiB or TiB; "off" or empty: none.
inline constexpr const char* kLimitEnv = "SUNDREL_MEMORY_LIMIT";

struct Decision {
  std::int64_t limit = 0;
  bool set = false;
};

// The limit for a console with `total` bytes of physical memory.
Decision DecideLimit(std::int64_t total);

// The total physical memory in bytes (sysinfo); throws on failure.
std::int64_t DefaultReadTotalMemory();

// The process's soft memory limit in bytes: the one applied by
// SetMemoryLimit, else the environment's, else none. Components holding
// caches size them below it.
std::optional<std::int64_t> MemoryLimit();

// Parses a limit text of kLimitEnv; nullopt for "off" or empty; throws kind
// invalid on anything else.
std::optional<std::int64_t> ParseLimit(std::string_view text);

// What SetMemoryLimit reads and changes; the defaults act on this process.
struct Platform {
  std::function<std::optional<std::int64_t>()> current_limit;
  std::function<std::int64_t()> read_total;
  std::function<void(std::int64_t)> apply;
};
Platform DefaultPlatform();

// Called once early in start-up with the "memory" topic logger: keeps a
// limit given by the environment; else sets kLimit on consoles with less
// than kThreshold of memory. Never throws.
void SetMemoryLimit(const vask::logger::Logger& log, const Platform& platform = DefaultPlatform());

}  // namespace sundrel::zdmemory
