#pragma once

// Backed-up OneDrive items of one version as entries of a ZIP archive: a
// file or a whole folder tree as it was at that version.
//
//   auto zip = vask::archive::NewZipWriter();
//   zip->Create(file_output);
//   ArchiveWriter w(*zip, reader, version, ctx, progress);
//   for (const auto& id : selected) w.AddItem(id, "");
//   zip->Close();
//
// Entry names are built from stored names, which are not trusted: a name
// that is empty, "." or "..", or holds "/", "\", NUL or a control byte is
// replaced by the item id, so every entry lies inside the archive's root
// (no leading "/", no ".." segment, no links). Folders end with "/" and
// precede their children; files are deflated and streamed from the
// repository. The first failure ends AddItem; what was written stays in the
// stream and the caller discards the archive.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/onedrive/reader.h"
#include "vask/archive/format.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::onedrive {

// A stored name fit to stand as one path segment, or else `item_id` (itself
// made fit when it is not).
std::string SafeEntrySegment(std::string_view name, std::string_view item_id);

class ArchiveWriter {
 public:
  using Progress = std::function<void(std::int64_t entries, std::int64_t bytes)>;

  // `zip` has been created by the caller and is closed by it.
  ArchiveWriter(vask::archive::FormatWriter& zip, BackupReader& reader, std::uint64_t version,
                vask::ctx::Context ctx, Progress progress = {});

  // Writes the item and, for a folder, everything below it as of the
  // version. `parent_entry_path` is empty for a selected root item.
  void AddItem(const std::string& item_id, const std::string& parent_entry_path);

  std::int64_t EntriesWritten() const { return entries_; }
  std::int64_t BytesWritten() const { return bytes_; }

 private:
  void AddFile(const ItemDetail& d, const std::string& entry_path);
  void AddFolderEntry(const std::string& entry_path);
  void Tick();

  vask::archive::FormatWriter& zip_;
  BackupReader& reader_;
  std::uint64_t version_;
  vask::ctx::Context ctx_;
  Progress progress_;
  std::int64_t entries_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace sundrel::protect::m365backup::onedrive
