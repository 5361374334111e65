#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::filebrowser::checker {

// Decides whether a path may be shown or touched.
class PathChecker {
 public:
  virtual ~PathChecker() = default;
  virtual bool Check(std::string_view path) const = 0;
};

// Fails a path whose last element begins with "."; the empty path passes.
class DotFileChecker : public PathChecker {
 public:
  bool Check(std::string_view path) const override;
};

// Fails the listed paths, compared exactly (no prefixes, no patterns).
class SkipFileChecker : public PathChecker {
 public:
  explicit SkipFileChecker(const std::vector<std::string>& paths) : paths_(paths.begin(), paths.end()) {}
  bool Check(std::string_view path) const override;

 private:
  std::set<std::string, std::less<>> paths_;
};

// Every member in order; passes when all pass (an empty list passes all).
class Checker : public PathChecker {
 public:
  void Add(std::shared_ptr<const PathChecker> c) { members_.push_back(std::move(c)); }
  bool Check(std::string_view path) const override;
  bool Empty() const { return members_.empty(); }

 private:
  std::vector<std::shared_ptr<const PathChecker>> members_;
};

using Opt = void (*)(Checker&);
struct SkipFiles {
  std::vector<std::string> paths;
  void operator()(Checker& c) const { c.Add(std::make_shared<SkipFileChecker>(paths)); }
};

inline void WithDotFileChecker(Checker& c) { c.Add(std::make_shared<DotFileChecker>()); }
inline SkipFiles WithSkipFileChecker(std::vector<std::string> paths) { return SkipFiles{std::move(paths)}; }

// Builds a checker from options such as WithDotFileChecker and
// WithSkipFileChecker(paths), applied in the order given.
template <typename... Opts>
Checker New(Opts&&... opts) {
  Checker c;
  (opts(c), ...);
  return c;
}

}  // namespace sundrel::filebrowser::checker
