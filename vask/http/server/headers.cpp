#include "vask/http/server/http.h"

namespace vask::http::server {

namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string Headers::CanonicalKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  auto it = values_.find(CanonicalKey(name));
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto it = values_.find(CanonicalKey(name));
  if (it == values_.end()) return {};
  return it->second;
}

bool Headers::Has(std::string_view name) const { return values_.count(CanonicalKey(name)) > 0; }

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
