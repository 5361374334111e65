#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::zdpath {

// Lexical clean of a slash path: doubled slashes, "." elements and ".."
// elements (with what they cancel) removed, no trailing slash; ".." above the
// root of an absolute path is dropped; the empty path cleans to ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; the empty
// text when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

// "/" joined in front of the path, then cleaned: a path that can never climb
// above "/".
inline std::string ToAbsolute(std::string_view path) { return Join({"/", path}); }

// The non-empty elements of a slash path, in order ("/a//b/" gives a, b);
// "." and ".." are kept as they stand.
std::vector<std::string> Elements(std::string_view path);

// The parent of a cleaned path ("/" for "/a", "." for "a").
std::string Dir(std::string_view path);
// The last element ("/" for "/", "." for the empty path).
std::string Base(std::string_view path);

struct Segment {
  std::string first;
  std::string rest;  // keeps its leading "/"
  bool found = false;
};

// Cuts the first element off a slash path: leading slashes are skipped; rest
// starts at the next "/" and found tells whether there was one.
Segment CutFirstSegment(std::string_view p);

// The relative path from base to target, lexically (both cleaned first).
// False when it cannot be computed (one absolute and the other not).
bool Rel(std::string_view base, std::string_view target, std::string& out);

// True when a name is usable as one path element from outside input: not
// empty, not "." or "..", no "/" and no NUL byte.
bool IsSingleElement(std::string_view name);

}  // namespace sundrel::zdpath
