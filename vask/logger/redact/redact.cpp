#include "vask/logger/redact/redact.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"

namespace vask::logger::redact {

namespace {

using nlohmann::json;

// Lower-case words; a key is sensitive when it contains one of them. Matching
// parts of keys as well as whole keys catches "access_token", "secretKey" and
// "X-Api-Key"; logging a little less of a harmless key costs nothing.
constexpr std::array<std::string_view, 23> kSensitiveWords = {
    "password", "pw", "psk", "key", "token", "secret", "passphrase", "wep", "wpa",
    "signature", "community", "anonymous_device_id", "anonymousdeviceid", "anon_id", "anonid",
    "devicepassword", "creds", "x-csrf-token", "x-expected-csrf-token", "x-provided-csrf-token",
    "cookie", "x-token", "authorization",
};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Normalise(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  std::size_t b = 0, e = out.size();
  while (b < e && IsSpace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

void RedactObject(json& object);

void WalkList(json& list) {
  for (auto& element : list) {
    if (element.is_object()) {
      RedactObject(element);
    } else if (element.is_array()) {
      WalkList(element);
    }
  }
}

void RedactObject(json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (IsSensitiveKey(it.key())) {
      it.value() = kRedacted;
    } else if (it.value().is_object()) {
      RedactObject(it.value());
    } else if (it.value().is_array()) {
      WalkList(it.value());
    }
  }
}

struct NotFinite {};

// A number as 64-bit floating point, in the shortest form that reads back the
// same: plain digits, or an exponent below 1e-6 and from 1e21 ("1e-7", "1e+21").
void WriteNumber(double v, std::string& out) {
  if (!std::isfinite(v)) throw NotFinite{};
  char buf[64];
  double a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp_form) {
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void Write(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      WriteNumber(static_cast<double>(v.get<std::int64_t>()), out);
      return;
    case json::value_t::number_unsigned:
      WriteNumber(static_cast<double>(v.get<std::uint64_t>()), out);
      return;
    case json::value_t::number_float:
      WriteNumber(v.get<double>(), out);
      return;
    case json::value_t::string:
      out += vask::jsonx::Marshal(v);
      return;
    case json::value_t::binary:
      out += vask::jsonx::Marshal(json(v.get_binary()));
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Write(e, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += vask::jsonx::Marshal(json(it.key()));
        out += ':';
        Write(it.value(), out);
      }
      out += '}';
      return;
    }
  }
}

std::string RedactDocument(json document) {
  try {
    if (document.is_null()) return "null";
    if (!document.is_object()) return std::string(kRedactedFallback);
    RedactObject(document);
    std::string out;
    Write(document, out);
    return out;
  } catch (...) {
    return std::string(kRedactedFallback);
  }
}

std::string ParseAndRedact(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::string(kRedactedFallback);
  return RedactDocument(std::move(document));
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string normalised = Normalise(key);
  for (std::string_view word : kSensitiveWords) {
    if (normalised.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string Run(std::string_view text) { return ParseAndRedact(text); }
std::string Run(const std::string& text) { return ParseAndRedact(text); }
std::string Run(const char* text) { return text == nullptr ? "null" : ParseAndRedact(text); }
std::string Run(const std::vector<std::uint8_t>& bytes) {
  return ParseAndRedact(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Run(const nlohmann::json& value) {
  try {
    return RedactDocument(value);
  } catch (...) {
    return std::string(kRedactedFallback);
  }
}

std::string Run(const std::map<std::string, std::vector<std::string>>& headers) {
  try {
    json document = json::object();
    for (const auto& [name, values] : headers) document[name] = values;
    return RedactDocument(std::move(document));
  } catch (...) {
    return std::string(kRedactedFallback);
  }
}

}  // namespace vask::logger::redact
