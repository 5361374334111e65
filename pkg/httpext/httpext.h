#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/http/server/http.h"
#include "vask/http/server/server.h"

namespace sundrel::httpext {

// Header names of the user-agent map.
inline constexpr std::string_view kSecChUa = "sec-ch-ua";
inline constexpr std::string_view kUserAgent = "User-Agent";
inline constexpr std::string_view kXUserAgent = "X-User-Agent";

// Client names.
inline constexpr std::string_view kClientChrome = "chrome";
inline constexpr std::string_view kClientSafari = "safari";
inline constexpr std::string_view kClientFirefox = "firefox";
inline constexpr std::string_view kClientEdge = "edge";
inline constexpr std::string_view kClientNlpGo = "nlp-go";
inline constexpr std::string_view kClientNCore = "norvi-core";
inline constexpr std::string_view kClientOthers = "others";

// Platform names.
inline constexpr std::string_view kPlatformWindows = "Windows";
inline constexpr std::string_view kPlatformMacOS = "macOS";
inline constexpr std::string_view kPlatformIOS = "iOS";
inline constexpr std::string_view kPlatformAndroid = "Android";
inline constexpr std::string_view kPlatformOthers = "Others";

// The client and platform of a request, as told by its user-agent headers.
class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(std::string client, std::string platform)
      : client_(std::move(client)), platform_(std::move(platform)) {}

  const std::string& Client() const { return client_; }
  const std::string& Platform() const { return platform_; }

  bool IsChrome() const { return client_ == kClientChrome; }
  bool IsSafari() const { return client_ == kClientSafari; }
  bool IsFirefox() const { return client_ == kClientFirefox; }
  bool IsEdge() const { return client_ == kClientEdge; }
  bool IsNlpGo() const { return client_ == kClientNlpGo; }
  bool IsNCore() const { return client_ == kClientNCore; }

 private:
  std::string client_;
  std::string platform_;
};

// One brand of a sec-ch-ua client-hint header.
struct BrowserBrand {
  std::string name;
  std::string version;
  bool operator==(const BrowserBrand&) const = default;
};

class BrowserBrands : public std::vector<BrowserBrand> {
 public:
  using std::vector<BrowserBrand>::vector;
  // True when a brand is named exactly `name`.
  bool Contains(std::string_view name) const;
};

// The brands of a sec-ch-ua value; pieces that are not `"name";v="version"`
// are skipped.
BrowserBrands ParseBrowserBrands(std::string_view header);

using UserAgentMap = std::map<std::string, std::string, std::less<>>;

// Exactly the keys "sec-ch-ua", "User-Agent" and "X-User-Agent", each with the
// first value of that header (names compared without regard to case) or "".
UserAgentMap MakeUserAgentMap(const vask::http::server::Headers& headers);

// Classifies the client; never fails.
UserAgent ParseUserAgent(const UserAgentMap& headers);

// The client's address from the last (nearest proxy's) entry of
// X-Forwarded-For, in canonical form; nullopt when there is none or it is no
// IP address.
std::optional<std::string> GetClientIP(const vask::http::server::Headers& headers);
// The same for one X-Forwarded-For value.
std::optional<std::string> ClientIPFromForwardedFor(std::string_view forwarded_for);

// States of a server connection as the server's connection-state hook
// reports them.
using ConnState = vask::http::server::ConnState;

// Counts the open connections of an HTTP server. Install OnStateChange as the
// server's connection-state hook.
class ConnectionWatcher {
 public:
  // The connection itself is not looked at; only its state counts.
  void OnStateChange(const void* connection, ConnState state);
  std::int64_t Count() const { return cnt_.load(); }
  void Add(std::int64_t c) { cnt_.fetch_add(c); }

 private:
  std::atomic<std::int64_t> cnt_{0};
};

}  // namespace sundrel::httpext
