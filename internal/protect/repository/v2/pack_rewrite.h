#pragma once

// Rewriting a sealed pack under its own id: the records kept are copied (and
// possibly re-encoded) into "<pack file><suffix>" beside it, which is sealed,
// synced, renamed over the pack file and made durable by syncing its folder.
// A crash leaves the old pack whole, or the new one whole, plus perhaps a
// temporary file that the repository removes at its next open.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/repository/v2/format.h"
#include "internal/protect/repository/v2/pack_reader.h"

namespace sundrel::protect::repository::v2 {

struct PackRewrite {
  std::string_view suffix;  // ".compact-tmp", ".migration-tmp"
  int mode = 0644;
  // Messages name the pack ("read chunk %x in pack %d") when set.
  bool name_pack = false;
  // Called before each record; throws to abandon the rewrite.
  std::function<void()> before_each;
  // Changes a record's stored bytes and flags before it is written.
  std::function<void(RawRecord&)> transform;
};

// Writes `keep` (in the given order) from `src` into the new file and puts
// it in the place of the pack file. Returns the new file's size (0 when it
// cannot be read). On failure the pack file is untouched and the temporary
// file removed.
std::uint64_t RewritePack(const PackPath& path, const ReadOnlyPack& src, const std::vector<FooterEntry>& keep,
                          const PackRewrite& how);

// Removes a pack file (one already gone is fine) and syncs its folder.
void RemovePackFile(const PackPath& path, std::uint64_t pack_id);

}  // namespace sundrel::protect::repository::v2
