/*
 * Signs S3 requests and supplies the encoding, hashing and XML helpers around them. SignV4 reduces
 * a request to a canonical text, hashes it, signs the result with a key derived from secret, day,
 * region and service, and appends the outcome to the caller's headers. The query is
 * percent-encoded by the same function for sending and for signing, so both carry the same bytes.
 * The XML side is a plain text search, not a parser: it finds exact tags and hands back unescaped
 * text or raw inner XML.
 */
#include "internal/ncs/sigv4.h"

#include <algorithm>
#include <array>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "orvane/internal/service/http/client/client.h"
#include "vask/strings/strings.h"

namespace sundrel::ncs {

namespace {

// Writes two lower-case digits per byte, high half first: 0xAF becomes "af". The signature format
// requires lower case.
std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because SignV4 feeds each result back in as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &n);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// Works in a single pass, so "&amp;lt;" becomes "&lt;" and is not unescaped a second time.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const auto end = s.find(';', i);
    if (end == std::string_view::npos) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, end - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      // Takes hexadecimal and decimal references: "&#xE9;" and "&#233;" both give 233, written
      // below as the two bytes C3 A9.
      unsigned long code = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                               ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                               : std::stoul(std::string(ent.substr(1)));
      // UTF-8 of the code point.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      // An unknown entity passes through unchanged, with its ampersand and semicolon.
      out.append(s.substr(i, end - i + 1));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  if (!keep_slash) return orvane::service::http::client::PathEscape(text);
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto slash = text.find('/');
    // With no slash left, slash is npos and substr takes the whole rest. Empty segments survive,
    // so "a//b" keeps both slashes.
    out += orvane::service::http::client::PathEscape(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    text.remove_prefix(slash + 1);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return Hex(out.data(), out.size());
}

std::string EncodeQuery(const Pairs& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false);
    // The equals sign is written for an empty value too: {"uploads", ""} gives "uploads=", the
    // same form that SignV4 signs.
    out += '=';
    out += UriEncode(v, false);
  }
  return out;
}

// Call this last and once per header list. A header changed afterwards no longer matches the
// signature, and a second call would sign the first Authorization as well.
void SignV4(const SigningKey& key, std::string_view method, std::string_view encoded_path, const Pairs& query,
            Pairs& headers, std::string_view payload_sha256, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::string amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", secs);
  const std::string day = amz_date.substr(0, 8);
  // These two must be added before the canonical list is built, as they are signed too;
  // Authorization can only follow once the signature exists.
  headers.emplace_back("x-amz-date", amz_date);
  headers.emplace_back("x-amz-content-sha256", std::string(payload_sha256));

  std::vector<std::pair<std::string, std::string>> canon;
  canon.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    canon.emplace_back(vask::strings::ToLowerAscii(name), std::string(vask::strings::Trim(value, vask::strings::kBlank)));
  }
  std::sort(canon.begin(), canon.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : canon) {
    // Every header line brings its own newline. With the one in the request format below, this
    // makes the required blank line before the signed names.
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(query.size());
  // Encoding comes before sorting because the order of the encoded text counts: "~" sorts after
  // "%C3", though its raw byte is smaller than 0xC3.
  for (const auto& [k, v] : query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string canonical_query;
  for (const auto& [k, v] : q) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }
  const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, encoded_path, canonical_query,
                                                    canonical_headers, signed_headers, payload_sha256);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, key.region, key.service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, Sha256Hex(canonical_request));
  // Chaining the parts of the scope binds the key to one day, region and service; the order must
  // match that of the scope text.
  std::string k = Hmac("AWS4" + key.secret, day);
  k = Hmac(k, key.region);
  k = Hmac(k, key.service);
  k = Hmac(k, "aws4_request");
  const std::string sig = Hmac(k, to_sign);
  headers.emplace_back("Authorization",
                       fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", key.key_id,
                                   scope, signed_headers,
                                   Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())));
}

// Matches the bare tag only, so an element whose opening tag has attributes is passed over. A
// missing closing tag ends the search with what was found so far.
std::vector<std::string> XmlTexts(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  std::size_t at = 0;
  while (true) {
    const auto start = xml.find(open, at);
    if (start == std::string_view::npos) break;
    const auto from = start + open.size();
    const auto end = xml.find(close, from);
    if (end == std::string_view::npos) break;
    const std::string_view inner = xml.substr(from, end - from);
    // Inner XML stays escaped, so a later search within that block unescapes its texts exactly
    // once.
    out.push_back(inner.find('<') == std::string_view::npos ? Unescape(inner) : std::string(inner));
    at = end + close.size();
  }
  return out;
}

// An absent element and an empty one both give "", which callers cannot tell apart.
std::string XmlText(std::string_view xml, std::string_view name) {
  auto all = XmlTexts(xml, name);
  return all.empty() ? std::string() : std::move(all.front());
}

}  // namespace sundrel::ncs
