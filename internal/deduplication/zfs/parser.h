#pragma once

// The result of the ZFS debugger's deduplication simulation ("zdb -S") and
// its progress lines.
//
//   auto r = ParseZdbOutput(stdout_text);          // throws without a ratio
//   std::int64_t savings = r.referenced_lsize - r.allocated_lsize;
//   ReadProgress(stderr_fd, [](unsigned p) { ... });   // "Progress: 40%\r"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "vask/logger/logger.h"

namespace sundrel::deduplication::zfs {

struct ZdbResult {
  double dedup = 0;
  double compress = 0;
  double copies = 0;
  double effective = 0;
  std::uint64_t allocated_lsize = 0;
  std::uint64_t allocated_psize = 0;
  std::uint64_t allocated_dsize = 0;
  std::uint64_t referenced_lsize = 0;
  std::uint64_t referenced_psize = 0;
  std::uint64_t referenced_dsize = 0;
};

// The summary line's four ratios and the "Total" line's sizes. Throws
// kErrParseDedupRatio (kind invalid) when no dedup ratio is found.
ZdbResult ParseZdbOutput(std::string_view output);
// "1.62K", "207M", "3G" ... in bytes, the fraction dropped; 0 when the text
// does not parse.
std::uint64_t ParseSizeUnit(std::string_view text);

// The percentage of one progress line ended by a carriage return:
// "Progress: N%" after trimming; none for any other form.
std::optional<unsigned> ParseProgressLine(std::string_view line);
// Reads `fd` to its end and hands every progress percentage to
// `on_progress`; a line ended by a line feed is dropped. A read error other
// than the end logs "read progress from pipe failed: ...".
void ReadProgress(int fd, const std::function<void(unsigned)>& on_progress, const vask::logger::Logger& logger);

}  // namespace sundrel::deduplication::zfs
