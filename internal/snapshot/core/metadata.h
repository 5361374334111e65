#pragma once

#include <optional>

#include "internal/model/basic.h"
#include "internal/snapshot/path/path.h"

namespace sundrel::snapshot::core {

// The content of a snapshot's "meta.json": {"createdAt": RFC 3339 time}.
struct Metadata {
  model::Time created_at{};
};

// The snapshot's metadata, read below its pool's service path without
// following symbolic links. None when there is no metadata folder name,
// no file, or a file that is not that JSON object.
std::optional<Metadata> ReadSnapshotMetadata(const path::SnapshotPath& sp);

// Writes the snapshot's "meta.json" (mode 0644) atomically: a temporary file
// in the metadata folder, synced, then renamed over the old one. Missing
// folders are made (mode 0755) through handles beneath the service path,
// never following a symbolic link. Does nothing without a metadata folder
// name. Fails with "create snapshot metadata dir err: ..." or "write
// snapshot err: ...".
void WriteSnapshotMetadata(const path::SnapshotPath& sp, const Metadata& meta);

}  // namespace sundrel::snapshot::core
