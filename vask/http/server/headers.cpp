#include "vask/http/server/http.h"

#include "vask/strings/strings.h"

namespace vask::http::server {

std::string Headers::CanonicalKey(std::string_view name) {
  // One pass: a name with a character outside letters, digits and dashes
  // stays as it is.
  std::string out(name);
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
      return out;
    }
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  if (values_.empty()) return {};  // most answers' headers, before any is set
  auto it = values_.find(CanonicalKey(name));
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto it = values_.find(CanonicalKey(name));
  if (it == values_.end()) return {};
  return it->second;
}

bool Headers::Has(std::string_view name) const {
  return !values_.empty() && values_.count(CanonicalKey(name)) > 0;
}

void Headers::Set(std::string_view name, std::string value) {
  auto& list = values_[CanonicalKey(name)];
  list.clear();
  list.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  values_[CanonicalKey(name)].push_back(std::move(value));
}

void Headers::Del(std::string_view name) { values_.erase(CanonicalKey(name)); }

}  // namespace vask::http::server
