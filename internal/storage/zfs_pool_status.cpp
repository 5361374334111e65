/*
 * Turns the pool tool's JSON output into typed records and its words into the storage model's.
 * Both Parse functions go through Decode, which checks the nesting, parses the text and fills the
 * record, and puts one prefix on a failure in any of these steps. The state, type and spec helpers
 * work on their arguments alone; nothing is kept between calls.
 */
#include "internal/storage/zfs_pool_status.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {
namespace {

// Far deeper than any vdev tree the tool prints (about ten levels).
constexpr int kMaxDocumentDepth = 64;

// Refuses a document nested deeper than kMaxDocumentDepth; the decoder
// recurses once per level.
void CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields just the next character: in "a\"{" the inner quote does not end the
      // text, so the brace after it is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Depth 64 passes, the 65th open bracket throws. Closing brackets count down again, so
      // [{},{}] peaks at 2 however many siblings follow.
      if (++depth > kMaxDocumentDepth) {
        throw vask::errors::Invalid(fmt::format("document nested deeper than {} levels", kMaxDocumentDepth));
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

template <typename T>
T Decode(std::string_view output, std::string_view what) {
  T out;
  try {
    // Has to run before ParseAll, whose recursion it bounds, and inside the try, so that its
    // refusal gets the same prefix as a decoder error.
    CheckDepth(output);
    // The whole output: text after the document is an error too.
    nlohmann::ordered_json doc;
    vask::meta::ParseAll(output, doc);
    vask::meta::FromJson(doc, out);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to unmarshal {}", what);
  }
  return out;
}

}  // namespace

const ZstgcoreVdev* ZstgcorePool::RootVdev(const std::string& pool_name) const {
  auto it = vdevs.find(pool_name);
  return it == vdevs.end() ? nullptr : &it->second;
}

ZstgcorePoolStatus ParseZstgcorePoolStatus(std::string_view output) {
  return Decode<ZstgcorePoolStatus>(output, "zstgcore pool status");
}

CachePartitions ParseCachePartitions(std::string_view output) {
  return Decode<CachePartitions>(output, "cache partitions");
}

PoolDiskState MapZFSDiskStateToPoolDiskState(std::string_view vdev_state, bool is_expanding, bool is_resilvering,
                                             std::string_view pool_health) {
  // A resilver outranks an expansion: with both flags set and health "online" the result is
  // "syncing". The vdev word counts only when neither flag is set.
  if (is_resilvering) {
    if (pool_health == kPoolHealthStatusAtRisk || pool_health == kPoolHealthStatusRepairing) {
      return std::string(kPoolDiskStateRepairing);
    }
    return std::string(kPoolDiskStateSyncing);
  }
  if (is_expanding) return std::string(kPoolDiskStateExpanding);
  const std::string state = vask::strings::ToUpperAscii(vdev_state);
  if (state == "ONLINE") return std::string(kPoolDiskStateOnline);
  if (state == "REMOVED") return std::string(kPoolDiskStateRemoved);
  if (state == "UNAVAIL") return std::string(kPoolDiskStateUnavail);
  if (state == "FAULTED") return std::string(kPoolDiskStateFaulted);
  if (state == "OFFLINE") return std::string(kPoolDiskStateOffline);
  if (state == "DEGRADED") return std::string(kPoolDiskStateDegraded);
  if (state == "CANT_OPEN") return std::string(kPoolDiskStateCannotOpen);
  return {};
}

std::string GetVdevTypeFromRaidLevel(const RaidLevel& level) {
  if (level == kRaidLevelMirror || level == kRaidLevelZ1 || level == kRaidLevelZ2 || level == kRaidLevelZ3) {
    return level;
  }
  throw vask::errors::Invalid(fmt::format("invalid raid level: {}", level));
}

std::string GetVdevSpecFromRaidLevel(const RaidLevel& level, std::vector<std::string> partitions) {
  // An unsupported level throws here, before any sorting. The sort makes the spec independent of
  // the order in which the partitions arrive.
  const std::string type = GetVdevTypeFromRaidLevel(level);
  std::sort(partitions.begin(), partitions.end());
  return fmt::format("{}:{}", type, fmt::join(partitions, " "));
}

}  // namespace sundrel::storage
