/*
 * Walks backed-up items of one version and writes them as entries to a ZIP writer that the caller
 * owns. AddItem looks up the selected item, then works through a stack of frames that pair an item
 * with its entry path. Files and OneNote packages go to AddFile, folders to AddFolderEntry, after
 * which their children are pushed. Both share the entry and byte totals that Tick hands to the
 * progress callback.
 */
#include "internal/protect/m365backup/onedrive/archive_writer.h"

#include <sys/stat.h>

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// An empty parent adds no leading slash, and a parent that already ends in one gets no second:
// "Docs" and "Docs/" both give "Docs/a".
std::string Join(const std::string& parent, const std::string& segment) {
  if (parent.empty()) return segment;
  return parent.back() == '/' ? parent + segment : parent + "/" + segment;
}

// Streams one object into its entry.
class ObjectContent : public vask::archive::Content {
 public:
  // Borrows the reader: AddFile opens it, keeps it alive during the write and closes it.
  explicit ObjectContent(repository::v2::ObjectReader& r) : r_(r) {}
  std::size_t Read(char* buf, std::size_t size) override { return r_.Read(buf, size); }

 private:
  repository::v2::ObjectReader& r_;
};

}  // namespace

// The hex form is the last resort and cannot fail: each id byte becomes two digits, so different
// ids stay different.
std::string SafeEntrySegment(std::string_view name, std::string_view item_id) {
  if (IsSafeItemName(name)) return std::string(name);
  if (IsSafeItemName(item_id)) return std::string(item_id);
  std::string hex = "item-";
  for (unsigned char c : item_id) hex += fmt::format("{:02x}", c);
  return hex;
}

ArchiveWriter::ArchiveWriter(vask::archive::FormatWriter& zip, BackupReader& reader, std::uint64_t version,
                             vask::ctx::Context ctx, Progress progress)
    : zip_(zip), reader_(reader), version_(version), ctx_(std::move(ctx)), progress_(std::move(progress)) {}

void ArchiveWriter::Tick() {
  if (progress_) progress_(entries_, bytes_);
}

void ArchiveWriter::AddFile(const ItemDetail& d, const std::string& entry_path) {
  std::unique_ptr<repository::v2::ObjectReader> content;
  try {
    // Opened before the entry is begun, so a failed fetch adds nothing to the archive or the
    // totals.
    content = reader_.GetItemContent(ctx_, d.item_id, version_);
  } catch (const std::exception& e) {
    throw Error(fmt::format("get content for {}", entry_path), e);
  }
  vask::archive::Entry entry;
  entry.name = entry_path;
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, which takes the whole path.
  entry.info.name = entry_path.substr(entry_path.rfind('/') + 1);
  entry.info.mode = S_IFREG | 0644;
  entry.info.size = d.size;
  // A OneNote package is an empty entry: its object holds no content.
  try {
    if (d.is_file) {
      ObjectContent c(*content);
      try {
        zip_.Write(entry, &c);
      } catch (const std::exception& e) {
        throw Error(fmt::format("write content {}", entry_path), e);
      }
    } else {
      // Also keeps the package's recorded size out of bytes_ below.
      entry.info.size = 0;
      try {
        zip_.Write(entry, nullptr);
      } catch (const std::exception& e) {
        throw Error(fmt::format("create zip entry {}", entry_path), e);
      }
    }
  } catch (...) {
    content->Close();
    throw;
  }
  content->Close();
  // Reached only after write and close have succeeded, so the totals count finished entries.
  entries_ += 1;
  bytes_ += entry.info.size;
  Tick();
}

void ArchiveWriter::AddFolderEntry(const std::string& entry_path) {
  vask::archive::Entry entry;
  entry.name = entry_path.ends_with('/') ? entry_path : entry_path + "/";
  entry.info.mode = S_IFDIR | 0755;
  try {
    zip_.Write(entry, nullptr);
  } catch (const std::exception& e) {
    throw Error(fmt::format("create folder entry {}", entry_path), e);
  }
  entries_ += 1;
  Tick();
}

void ArchiveWriter::AddItem(const std::string& item_id, const std::string& parent_entry_path) {
  // Left outside the try block: the reader's own error text reaches the caller without a prefix.
  const ItemVersion row = reader_.GetItemAtVersion(ctx_, item_id, version_);
  ItemDetail root;
  try {
    root = reader_.BuildItemDetail(ctx_, row);
  } catch (const std::exception& e) {
    throw Error("build item detail", e);
  }

  struct Frame {
    ItemDetail detail;
    std::string entry_path;
    int depth;
  };
  // Depth first with an explicit stack; a folder met twice lies on a parent
  // cycle and fails the archive instead of looping.
  std::vector<Frame> stack;
  std::unordered_set<std::string> visited;
  std::string root_path = Join(parent_entry_path, SafeEntrySegment(root.name, root.item_id));
  stack.push_back({std::move(root), std::move(root_path), 0});
  while (!stack.empty()) {
    if (ctx_.Done()) throw Error(Kind::kCanceled, "context canceled");
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (!f.detail.is_folder) {
      AddFile(f.detail, f.entry_path);
      continue;
    }
    // The set lives for one AddItem call, so selecting the same folder twice is no cycle.
    if (!visited.insert(f.detail.item_id).second) {
      throw WalkCycleError(f.detail.item_id);
    }
    if (f.depth >= kMaxWalkDepth) {
      throw WalkDepthError(f.detail.item_id);
    }
    AddFolderEntry(f.entry_path);
    std::vector<ItemDetail> children;
    try {
      children = reader_.ListItemsAtVersion(ctx_, f.detail.item_id, version_);
    } catch (const std::exception& e) {
      throw Error(fmt::format("list folder contents {}", f.entry_path), e);
    }
    // Pushed in reverse so that the stack pops them in listing order. The path is built first
    // because the push moves the item away.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      std::string path = Join(f.entry_path, SafeEntrySegment(it->name, it->item_id));
      stack.push_back({std::move(*it), std::move(path), f.depth + 1});
    }
  }
}

}  // namespace sundrel::protect::m365backup::onedrive
