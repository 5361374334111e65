/*
 * Runs the blocking search: type and query become one expression, the scope is resolved to a drive
 * root and a place below it, and a recursive walk from that folder's handle appends matches to a
 * single result. Entries that fail to open or read are passed over, while other exceptions reach
 * the outer handler and become a 500. The keyword filter built here serves the streaming search
 * instead and is not modified after construction, so worker threads can share it.
 */
#include "internal/filebrowser/search/search.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/search/entry.h"
#include "internal/filebrowser/search/query.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser::search {

namespace {

using vask::files::UniqueFd;

class KeywordSearchFilter : public SearchFilter {
 public:
  KeywordSearchFilter(std::vector<std::string> keywords, bool case_sensitive)
      : keywords_(std::move(keywords)), case_sensitive_(case_sensitive) {
    if (!case_sensitive_) {
      // Lowering the keywords once leaves Match only the name to lower: "CAT" is kept as "cat" and
      // found in "Cat.txt" read as "cat.txt".
      for (auto& k : keywords_) k = vask::strings::ToLowerUnicode(k);
    }
  }

  bool Match(const DirEntry& entry) const override {
    const std::string name = case_sensitive_ ? entry.name : vask::strings::ToLowerUnicode(entry.name);
    for (const auto& k : keywords_) {
      // An empty keyword is found at position 0 of any name, so {""} matches everything while an
      // empty list falls through to false.
      if (name.find(k) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> keywords_;
  bool case_sensitive_;
};

checker::Checker GetSearchChecker(const SearchOpt& opt) {
  checker::Checker c;
  if (opt.opt.hide_dot_files) checker::WithDotFileChecker(c);
  if (!opt.skiplist.empty()) checker::WithSkipFileChecker(opt.skiplist)(c);
  return c;
}

// The depth-first walk of the blocking search. Every folder is opened
// through its parent's handle without following links, so the walk stays
// in the tree it started in whatever is renamed or linked meanwhile.
struct Walk {
  const SearchExpression& expr;
  const checker::Checker& check;
  const SearchOpt& opt;
  ContentSniffer& sniffer;
  const vask::logger::Logger& logger;
  const std::string& root;
  std::vector<model::Item>& hits;

  void Folder(int dir_fd, const std::string& dir_path, const std::string& dir_rel) {
    std::vector<detail::NameAndType> entries;
    try {
      // The try covers this read alone; an exception from building a hit below must pass through
      // and end the search.
      entries = detail::ReadEntries(dir_fd, dir_path);
    } catch (const std::exception&) {
      return;  // an unreadable folder is skipped
    }
    for (const auto& entry : entries) {
      const std::string path = zdpath::Join({dir_path, entry.name});
      // The reference keeps pointers to the name, path and root, so it must not be used after this
      // iteration. A folder at "/docs" gives the entry "cat.jpg" the relative path
      // "/docs/cat.jpg".
      detail::EntryRef ref{dir_fd, &entry.name, &path, &root, dir_rel + "/" + entry.name};
      struct statx st {};
      if (!detail::StatEntry(ref, st)) continue;
      if (check.Check(path) && expr.Matches(path)) {
        hits.push_back(detail::GenSearchItem(ref, st, opt.transform, opt.brief_mode, sniffer, logger));
      }
      // Descent does not depend on the match above, so a folder that is no hit is still searched.
      if (!S_ISDIR(st.stx_mode)) continue;
      // The handle stays open during the recursion, so one descriptor is held per level of depth.
      UniqueFd child(::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) continue;
      Folder(child.Get(), path, ref.rel);
    }
  }
};

}  // namespace

SearchFilterPtr NewKeywordSearchFilter(std::vector<std::string> keywords, bool case_sensitive) {
  return std::make_shared<KeywordSearchFilter>(std::move(keywords), case_sensitive);
}

Searcher::Searcher(const zdpath::ServicePaths& paths, vask::logger::Logger logger)
    : paths_(paths), logger_(std::move(logger)), sniffer_(std::make_shared<ContentSniffer>()) {}


Searcher::~Searcher() = default;

SearchResourcesResult Searcher::SearchResources(const std::string& scope, const std::string& query,
                                                const SearchType& type, const SearchOpt& opt) const {
  try {
    // Type "jpg" and query "cat" parse as "type:jpg cat".
    const SearchExpression expr = ParseSearchExpression(fmt::format("type:{} {}", type, query));
    const checker::Checker check = GetSearchChecker(opt);
    const Bounded located = Locate(paths_, zdpath::ToAbsolute(scope));
    // From a walk root every entry is read beneath its handle, so a link
    // never leads the search out of it.
    const Bounded b = opt.opt.walk_root ? BelowWalkRoot(*opt.opt.walk_root, located) : located;
    SearchResourcesResult result;
    UniqueFd top;
    try {
      top = OpenFromRoot(b, b.rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    } catch (const std::exception&) {
      return result;  // like any entry of the walk, an unreadable scope is skipped
    }
    Walk{expr, check, opt, *sniffer_, logger_, b.root, result.items}.Folder(top.Get(), b.path, b.rel);
    return result;
  } catch (const std::exception& e) {
    logger_.Errorf("failed to search resources: {}", e.what());
    // Hits gathered before the exception are discarded with the local result.
    return {500, {}};
  }
}

}  // namespace sundrel::filebrowser::search
