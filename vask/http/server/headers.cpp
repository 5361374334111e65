#include "vask/http/server/http.h"

#include "vask/strings/strings.h"

namespace vask::http::server {

namespace {

// Writes the canonical form of `name` into `out` (Headers::CanonicalKey).
void Canonical(std::string_view name, std::string& out) {
  // One pass: a name with a character outside letters, digits and dashes
  // stays as it is.
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    const char lower = vask::strings::LowerAscii(c);
    if (lower >= 'a' && lower <= 'z') {
      c = upper ? vask::strings::UpperAscii(lower) : lower;
      upper = false;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      upper = c == '-';
    } else {
      out.assign(name);
      return;
    }
  }
}

// The canonical name to look up, in a buffer of the thread that keeps its
// room, so that looking up a long name allocates nothing. Valid until the
// thread's next lookup.
const std::string& LookupKey(std::string_view name) {
  thread_local std::string key;
  Canonical(name, key);
  return key;
}

}  // namespace

std::string Headers::CanonicalKey(std::string_view name) {
  std::string out;
  Canonical(name, out);
  return out;
}

std::string Headers::Get(std::string_view name) const {
  if (values_.empty()) return {};  // most answers' headers, before any is set
  auto it = values_.find(LookupKey(name));
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto it = values_.find(LookupKey(name));
  if (it == values_.end()) return {};
  return it->second;
}

bool Headers::Has(std::string_view name) const {
  return !values_.empty() && values_.count(LookupKey(name)) > 0;
}

std::vector<std::string>& Headers::Slot(std::string_view name) {
  const std::string& key = LookupKey(name);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (spare_.nodes.empty()) return values_.emplace(key, std::vector<std::string>()).first->second;
  Map::node_type node = std::move(spare_.nodes.back());
  spare_.nodes.pop_back();
  node.key() = key;
  return values_.insert(std::move(node)).position->second;
}

void Headers::Set(std::string_view name, std::string value) {
  auto& list = Slot(name);
  list.clear();
  list.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { Slot(name).push_back(std::move(value)); }

void Headers::Recycle() {
  // As many as a usual request has; the rest are freed.
  constexpr std::size_t kKept = 32;
  constexpr std::size_t kKeptNameRoom = 1024;
  while (!values_.empty()) {
    auto node = values_.extract(values_.begin());
    // A long name gives its memory back with its node.
    if (spare_.nodes.size() >= kKept || node.key().capacity() > kKeptNameRoom) continue;
    // The values go now, not at the node's next use: an idle connection
    // holds no earlier request's cookies or credentials.
    node.mapped().clear();
    spare_.nodes.push_back(std::move(node));
  }
}

void Headers::Del(std::string_view name) { values_.erase(LookupKey(name)); }

}  // namespace vask::http::server
