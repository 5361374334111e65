/*
 * Works on slash paths purely as text and never touches the disk, so symbolic links are not
 * resolved. Clean is the base: Join, Dir and Rel run their text through it, while Base,
 * CutFirstSegment and Elements only cut and keep "." and ".." as they stand.
 */
#include "internal/zdpath/utils.h"

#include <vector>

#include "vask/strings/strings.h"

namespace sundrel::zdpath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view elem : vask::strings::SplitNonEmpty(path, '/')) {
    if (elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last kept element unless that is itself "..": "a/../../x" loses a,
      // keeps the second ".." and gives "../x". A rooted path drops it instead.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = (rooted ? "/" : "") + vask::strings::Join(parts, "/");
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // A separator after an empty first element would turn the relative "a" into "/a".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/a" gives "/"; without it the empty text would clean to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

Segment CutFirstSegment(std::string_view p) {
  Segment s;
  if (p.empty()) return s;
  std::size_t start = p.find_first_not_of('/');
  if (start == std::string_view::npos) return s;
  p = p.substr(start);
  std::size_t slash = p.find('/');
  if (slash == std::string_view::npos) {
    s.first = std::string(p);
    return s;
  }
  s.first = std::string(p.substr(0, slash));
  s.rest = std::string(p.substr(slash));
  s.found = true;
  return s;
}

bool Rel(std::string_view base, std::string_view target, std::string& out) {
  std::string b = Clean(base), t = Clean(target);
  if ((b.front() == '/') != (t.front() == '/')) return false;
  if (b == t) {
    out = ".";
    return true;
  }
  // "." means no elements here. Left in, it would count as one, and "." to "a" would give "../a".
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  auto bs = vask::strings::SplitNonEmpty(b, '/'), ts = vask::strings::SplitNonEmpty(t, '/');
  std::size_t n = 0;
  while (n < bs.size() && n < ts.size() && bs[n] == ts[n]) ++n;
  // A base that climbs further than the target cannot be expressed.
  for (std::size_t k = n; k < bs.size(); ++k) {
    if (bs[k] == "..") return false;
  }
  std::string r;
  // One ".." for each base element past the common prefix: "/a/b" to "/a/c" shares a, climbs once
  // and gives "../c".
  for (std::size_t k = n; k < bs.size(); ++k) r += r.empty() ? ".." : "/..";
  for (std::size_t k = n; k < ts.size(); ++k) {
    if (!r.empty()) r += '/';
    r += ts[k];
  }
  out = r.empty() ? "." : r;
  return true;
}

bool IsSingleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace sundrel::zdpath
