#include "vask/http/server/http.h"

namespace vask::http::server {

std::string Headers::CanonicalKey(std::string_view name) {
  // One pass: a name with a character outside letters, digits and dashes
  // stays as it is.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    const unsigned char folded = u | 0x20;
    if (folded >= 'a' && folded <= 'z') {
      c = static_cast<char>(upper ? folded - ('a' - 'A') : folded);
      upper = false;
    } else if ((u >= '0' && u <= '9') || u == '-') {
      upper = u == '-';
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
