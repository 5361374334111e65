#pragma once

// What both searches share: reading a folder through its handle and building
// the item of a hit.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/filebrowser/search/search.h"
#include "pkg/osext/osext.h"

namespace sundrel::filebrowser::search::detail {

inline constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

using NameAndType = osext::DirEntry;

// The entries of the folder behind `dir_fd` (the handle stays open), sorted
// by name bytes. Failures are thrown as path errors naming `path`.
std::vector<NameAndType> ReadEntries(int dir_fd, const std::string& path);

// One entry met by a walk: its folder's handle, its name, and where it lies.
struct EntryRef {
  int dir_fd = -1;
  const std::string* name = nullptr;
  const std::string* path = nullptr;  // the full OS path
  const std::string* root = nullptr;  // the drive root folder it lies in
  std::string rel;                    // below root, beginning with "/"
};

// The status of the entry itself (a link's own); false when it cannot be
// read (errno set).
bool StatEntry(const EntryRef& e, struct statx& st);

// The system status record of a statx result, for item transforms.
osext::FileInfo ToFileInfo(const struct statx& st);

// The item of a hit: name, extension, flags, mode, path and size; then the
// transform (its error is thrown); then, unless brief, times and type (the
// first bytes are read through the folder's handle; a link is followed only
// beneath the drive root).
model::Item GenSearchItem(const EntryRef& e, const struct statx& st, const TransformSearchItemFunc& transform,
                          bool brief, ContentSniffer& sniffer, const vask::logger::Logger& logger);

}  // namespace sundrel::filebrowser::search::detail
