#pragma once

// Searches of drive folders by name, keyword and file type: a blocking search
// below one folder that gives every hit at once, and a streaming search over
// several folders that hands hits over as they are found.
//
//   search::Searcher s(service_paths, logger);
//   auto [status, items] = s.SearchResources(folder, "cat", "jpg", {});
//
//   search::ResultStream hits = s.StreamingSearch(ctx, 4, folders,
//       {search::NewKeywordSearchFilter({"cat"}, false)}, nullptr);
//   while (auto r = hits.Next()) { if (r->err) ...; else use(r->item); }
//
// Every folder must lie inside a drive's root folder (.data, .trashcan, a
// snapshot's, a USB volume); the walks go through directory handles beneath
// that root and never follow a symbolic link, so nothing outside the drive
// is listed or read. Item transforms and filters are called from the
// streaming search's worker threads, concurrently.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/filebrowser/client.h"
#include "internal/model/file_resource.h"
#include "pkg/osext/osext.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::filebrowser {
class ContentSniffer;
}

namespace sundrel::filebrowser::search {

// Completes a hit's item from the entry's status (not followed: a link's
// own); a thrown error ends the search.
using TransformSearchItemFunc = std::function<void(model::Item& item, const osext::FileInfo& info)>;

struct SearchOpt {
  Opt opt;                            // hide_dot_files and walk_root apply; no_expand has no effect
  std::vector<std::string> skiplist;  // full OS paths left out when equal to a visited one
  TransformSearchItemFunc transform;
  bool brief_mode = false;            // hits carry no times and no type
};

// The type word of a blocking search: "image", "audio", "music", "video", or
// a bare file extension ("jpg"); empty for none.
using SearchType = std::string;

struct SearchResourcesResult {
  int status = 200;
  std::vector<model::Item> items;
};

// One entry of a folder as the streaming search reads it.
struct DirEntry {
  std::string name;
  bool is_dir = false;      // the entry itself; a link is never a folder
  bool is_symlink = false;
};

class SearchFilter {
 public:
  virtual ~SearchFilter() = default;
  virtual bool Match(const DirEntry& entry) const = 0;
};
using SearchFilterPtr = std::shared_ptr<const SearchFilter>;

// Matches a name that contains any of the keywords (lower-cased on both
// sides unless case-sensitive); no keywords match nothing.
SearchFilterPtr NewKeywordSearchFilter(std::vector<std::string> keywords, bool case_sensitive);

// The channel of a streaming search: at most 50 unread results; hits, then
// possibly one error result, then the end. Dropping it stops the search and
// waits for its threads.
class ResultStream {
 public:
  struct State;

  ResultStream(ResultStream&&) noexcept;
  ResultStream& operator=(ResultStream&&) noexcept;
  ~ResultStream();

  // The next result, waiting for it; empty once the search has ended and
  // every result was taken.
  std::optional<model::SearchResult> Next();

 private:
  friend class Searcher;
  explicit ResultStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

inline constexpr std::size_t kResultBufferSize = 50;

class Searcher {
 public:
  // `paths` (the pools' service folders, whose drive roots bound every
  // walk) outlive the searcher and its streams.
  Searcher(const zdpath::ServicePaths& paths, vask::logger::Logger logger);
  ~Searcher();

  // Every item below `scope` (not the scope itself), depth first with the
  // entries of each folder in byte order of their names, that passes the
  // checker of the options and matches the expression "type:<type> <query>"
  // (see ParseSearchExpression). 200 and the hits, or 500 and none after
  // any failure (logged). Entries that cannot be read are skipped.
  SearchResourcesResult SearchResources(const std::string& scope, const std::string& query, const SearchType& type,
                                        const SearchOpt& opt) const;

  // Walks every folder tree with `workers` threads (at least 1): folders
  // wait in one queue, so at most that many folders are read at once
  // whatever the size of the tree. Every sub-folder is descended; an entry
  // that passes every filter becomes a hit (transform applied, times and
  // type added). A missing folder, or one that is not a folder, gives
  // nothing; any other failure ends the whole search with one error result
  // (when there is room for it). Stopping `ctx` ends the search without one.
  ResultStream StreamingSearch(const vask::ctx::Context& ctx, int workers, std::vector<std::string> folders,
                               std::vector<SearchFilterPtr> filters, TransformSearchItemFunc transform) const;

 private:
  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
  std::shared_ptr<ContentSniffer> sniffer_;
};

namespace testing {
// Called by the streaming search around every folder read (entering true,
// then false), from the thread that reads it. Taken at the start of each
// search; null removes it.
using FolderReadHook = std::function<void(const std::string& folder, bool entering)>;
void SetFolderReadHook(FolderReadHook hook);
}  // namespace testing

}  // namespace sundrel::filebrowser::search
