/*
 * The single checks judge one path each, and the combined one asks its members in order and stops
 * at the first refusal, so later members may not run.
 */
#include "internal/filebrowser/checker/checker.h"

#include "internal/zdpath/utils.h"

namespace sundrel::filebrowser::checker {

bool DotFileChecker::Check(std::string_view path) const {
  if (path.empty()) return true;
  return !zdpath::Base(path).starts_with('.');
}

bool SkipFileChecker::Check(std::string_view path) const { return paths_.find(path) == paths_.end(); }

bool Checker::Check(std::string_view path) const {
  for (const auto& m : members_) {
    if (!m->Check(path)) return false;
  }
  return true;
}

}  // namespace sundrel::filebrowser::checker
