/*
 * Classifies a request's client and platform from its headers, derives the client's address, and
 * counts open connections. MakeUserAgentMap gathers the user-agent headers into a map, and
 * ParseUserAgent walks it, sending each non-empty value to the substring tests or to the brand
 * parser. GetClientIP hands a header value to ClientIPFromForwardedFor, which parses the address
 * and prints it again in one fixed form. The parsing functions share no state; ConnectionWatcher
 * keeps a single atomic counter.
 */
#include "pkg/httpext/httpext.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace sundrel::httpext {

namespace {

using vask::strings::Split;
using vask::strings::Trim;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

std::string_view ClientFromUserAgent(std::string_view ua) {
  if (Contains(ua, "NLP-GO")) return kClientNlpGo;
  if (Contains(ua, "Norvi-OS/")) return kClientNCore;
  if (ContainsAny(ua, {"Edg/", "EdgA/", "EdgiOS/", "Edge/"})) return kClientEdge;
  if (ContainsAny(ua, {"Opera/", "OPR/", "Chromium/", "Seamonkey/", "Vivaldi/", "Yowser/", "YaBrowser/"})) {
    return kClientOthers;
  }
  if (ContainsAny(ua, {"Chrome/", "CriOS/"})) return kClientChrome;
  if (ContainsAny(ua, {"Firefox/", "FxiOS/"})) return kClientFirefox;
  if (Contains(ua, "Safari/")) return kClientSafari;
  return kClientOthers;
}

// nullopt, rather than "Others", lets ParseUserAgent go on looking in the next user-agent header.
std::optional<std::string_view> PlatformFromUserAgent(std::string_view ua) {
  if (Contains(ua, "Windows NT")) return kPlatformWindows;
  if (Contains(ua, "Macintosh")) return kPlatformMacOS;
  if (Contains(ua, "iPad") || Contains(ua, "iPhone")) return kPlatformIOS;
  if (Contains(ua, "Android")) return kPlatformAndroid;
  return std::nullopt;
}

std::string_view ClientFromClientHint(std::string_view header) {
  BrowserBrands brands = ParseBrowserBrands(header);
  if (brands.Contains("Google Chrome")) return kClientChrome;
  if (brands.Contains("Microsoft Edge")) return kClientEdge;
  return kClientOthers;
}

// RFC 5952 text of an IPv6 address: lower-case hex, leading zeros dropped,
// the longest run of two or more zero groups (the first of equals) as "::".
std::string FormatIPv6(const unsigned char b[16]) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For 2001:db8:0:1:0:0:0:1 the run at 2
    // has length 1 and the run at 4 has length 3, so best becomes 4.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last group of the run: with best 4 and length 3, i goes to 6
      // here and then to 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

bool BrowserBrands::Contains(std::string_view name) const {
  for (const auto& b : *this) {
    if (b.name == name) return true;
  }
  return false;
}

BrowserBrands ParseBrowserBrands(std::string_view header) {
  BrowserBrands brands;
  for (std::string_view piece : Split(header, ',')) {
    // Only one blank is dropped; a piece with two fails the quote test below and is skipped.
    if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    auto parts = Split(piece, ';');
    if (parts.size() < 2) continue;
    std::string_view name = parts[0];
    std::string_view version = parts[1];
    // The length test also keeps a lone quote from serving as both opening and closing quote,
    // which would make size() - 2 wrap around.
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') continue;
    // Four characters are the shortest form, v="" with an empty version. For v="120" the size is
    // 7, so substr(3, 3) gives 120.
    if (version.size() < 4 || version.substr(0, 3) != "v=\"" || version.back() != '"') continue;
    brands.push_back({std::string(name.substr(1, name.size() - 2)), std::string(version.substr(3, version.size() - 4))});
  }
  return brands;
}

UserAgentMap MakeUserAgentMap(const vask::http::server::Headers& headers) {
  UserAgentMap m;
  for (auto name : {kSecChUa, kUserAgent, kXUserAgent}) m.emplace(std::string(name), headers.Get(name));
  return m;
}

UserAgent ParseUserAgent(const UserAgentMap& headers) {
  std::optional<std::string_view> client;
  std::optional<std::string_view> platform;
  // The map sorts by bytes, capitals first: User-Agent, X-User-Agent, sec-ch-ua. A non-empty user
  // agent therefore settles the client before the hint is reached.
  for (const auto& [key, value] : headers) {
    if (client && platform) break;
    // An empty value would otherwise settle the client as "others" and hide a later header.
    if (value.empty()) continue;
    bool is_ua = key == kUserAgent || key == kXUserAgent;
    if (!client) {
      if (key == kSecChUa) {
        client = ClientFromClientHint(value);
      } else if (is_ua) {
        client = ClientFromUserAgent(value);
      }
    }
    if (!platform && is_ua) platform = PlatformFromUserAgent(value);
  }
  return UserAgent(std::string(client.value_or(kClientOthers)), std::string(platform.value_or(kPlatformOthers)));
}

std::optional<std::string> ClientIPFromForwardedFor(std::string_view forwarded_for) {
  std::optional<std::string_view> last;
  for (auto piece : Split(forwarded_for, ',')) {
    if (!piece.empty()) last = piece;
  }
  if (!last) return std::nullopt;
  // inet_pton needs a terminated string, which a view into the header does not give.
  std::string addr(Trim(*last));
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    return fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) {
      return fmt::format("{}.{}.{}.{}", buf[12], buf[13], buf[14], buf[15]);
    }
    return FormatIPv6(buf);
  }
  return std::nullopt;
}

std::optional<std::string> GetClientIP(const vask::http::server::Headers& headers) {
  std::vector<std::string> values = headers.Values("X-Forwarded-For");
  if (values.empty()) return std::nullopt;
  return ClientIPFromForwardedFor(values.front());
}

// One kNew must be matched by one kHijacked or kClosed; other states leave the count alone.
void ConnectionWatcher::OnStateChange(const void*, ConnState state) {
  switch (state) {
    case ConnState::kNew:
      cnt_.fetch_add(1);
      break;
    case ConnState::kHijacked:
    case ConnState::kClosed:
      cnt_.fetch_sub(1);
      break;
    default:
      break;
  }
}

}  // namespace sundrel::httpext
