#include "vask/logger/redact/redact.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"
#include "vask/strings/hex.h"
#include "vask/strings/strings.h"

namespace vask::logger::redact {

namespace {

using nlohmann::json;

// Lower-case words; a key is sensitive when it contains one of them. Matching
// parts of keys as well as whole keys catches "access_token", "secretKey",
// "X-Api-Key" and "smbCredential"; logging a little less of a harmless key
// costs nothing.
constexpr std::array<std::string_view, 25> kSensitiveWords = {
    "password", "pw", "psk", "key", "token", "secret", "passphrase", "wep", "wpa",
    "signature", "community", "anonymous_device_id", "anonymousdeviceid", "anon_id", "anonid",
    "devicepassword", "creds", "x-csrf-token", "x-expected-csrf-token", "x-provided-csrf-token",
    "cookie", "x-token", "authorization", "passwd", "credential",
};

// Sensitive only as the whole key: "auth" holds a Basic or Bearer value, but
// as a part of a key it would take "author" or "oauthProvider" too; "pass"
// is an rclone remote's password, while a part of "passage" or "bypass" is not.
constexpr std::array<std::string_view, 2> kSensitiveKeys = {"auth", "pass"};

// How deep JSON held in text values (JSON in a text in a text ...) is searched.
constexpr int kMaxTextDepth = 8;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Normalise(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) out += vask::strings::LowerAscii(c);
  std::size_t b = 0, e = out.size();
  while (b < e && IsSpace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '~' || c == '%' || c == '+' || c == '[' || c == ']';
}

bool EndsValue(unsigned char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || IsSpace(c);
}

// Replaces the values of sensitive parameters of query strings in a text
// ("...?access_token=abc&x=1", "token=abc&..."): a parameter starts at the
// beginning of the text or after "?" or "&", and its value runs up to the
// next "&", "#", quote, angle bracket or white space.
bool RedactQueries(std::string& text) {
  bool changed = false;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t name_end = start;
    while (name_end < text.size() && IsNameChar(static_cast<unsigned char>(text[name_end]))) ++name_end;
    if (name_end > start && name_end < text.size() && text[name_end] == '=') {
      std::size_t value_end = name_end + 1;
      while (value_end < text.size() && !EndsValue(static_cast<unsigned char>(text[value_end]))) ++value_end;
      if (value_end > name_end + 1 &&
          IsSensitiveKey(vask::strings::PercentDecodeLenient(std::string_view(text).substr(start, name_end - start),
                                                             vask::strings::Plus::kSpace))) {
        out.append(text, copied, name_end + 1 - copied);
        out += kRedacted;
        copied = value_end;
        changed = true;
      }
      start = value_end;
    }
    // On to the next parameter start.
    std::size_t next = text.find_first_of("?&", start);
    if (next == std::string::npos) break;
    start = next + 1;
  }
  if (changed) {
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return changed;
}

bool RedactObject(json& object, int depth);
bool RedactText(std::string& text, int depth);

bool WalkList(json& list, int depth) {
  bool changed = false;
  for (auto& element : list) {
    if (element.is_object()) {
      changed = RedactObject(element, depth) || changed;
    } else if (element.is_array()) {
      changed = WalkList(element, depth) || changed;
    } else if (element.is_string()) {
      changed = RedactText(element.get_ref<std::string&>(), depth) || changed;
    }
  }
  return changed;
}

bool RedactObject(json& object, int depth) {
  bool changed = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (IsSensitiveKey(it.key())) {
      it.value() = kRedacted;
      changed = true;
    } else if (it.value().is_object()) {
      changed = RedactObject(it.value(), depth) || changed;
    } else if (it.value().is_array()) {
      changed = WalkList(it.value(), depth) || changed;
    } else if (it.value().is_string()) {
      changed = RedactText(it.value().get_ref<std::string&>(), depth) || changed;
    }
  }
  return changed;
}

void Write(const json& v, std::string& out);

// A text value: JSON held in it is redacted as a document of its own (and
// written back compact only when something was redacted); any other text has
// the sensitive parameters of its query strings redacted.
bool RedactText(std::string& text, int depth) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (depth < kMaxTextDepth && first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
    json inner = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!inner.is_discarded()) {
      bool changed = inner.is_object() ? RedactObject(inner, depth + 1) : WalkList(inner, depth + 1);
      if (changed) {
        std::string written;
        try {
          Write(inner, written);
        } catch (...) {
          written = kRedactedFallback;
        }
        text = std::move(written);
      }
      return changed;
    }
  }
  return RedactQueries(text);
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
    RedactObject(document, 0);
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
  for (std::string_view whole : kSensitiveKeys) {
    if (normalised == whole) return true;
  }
  return false;
}

std::string URL(std::string_view url) {
  std::string out(url);
  RedactQueries(out);
  return out;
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
