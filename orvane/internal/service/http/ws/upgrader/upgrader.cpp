#include "orvane/internal/service/http/ws/upgrader/upgrader.h"

#include <ctime>

#include <fmt/format.h>

#include "orvane/auth/user.h"
#include "vask/errors/error.h"

namespace orvane::service::http::ws::upgrader {

using vask::errors::Error;
using vask::errors::Kind;

std::string WsKey::String() const {
  return fmt::format("{}_{}_{}_{}", user_id, forwarded_for, platform, vask::logger::FormatTime(connected_at));
}

std::chrono::system_clock::time_point ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error(Kind::kInvalid, fmt::format("parsing time \"{}\": {}", s, why));
  };
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) throw fail("too short");
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') throw fail("not a digit");
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](std::size_t at, char c) {
    if (at >= s.size() || (s[at] != c && !(c == 'T' && s[at] == 't'))) throw fail("unexpected character");
  };
  std::tm tm{};
  tm.tm_year = digits(0, 4) - 1900;
  expect(4, '-');
  tm.tm_mon = digits(5, 2) - 1;
  expect(7, '-');
  tm.tm_mday = digits(8, 2);
  expect(10, 'T');
  tm.tm_hour = digits(11, 2);
  expect(13, ':');
  tm.tm_min = digits(14, 2);
  expect(16, ':');
  tm.tm_sec = digits(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    throw fail("value out of range");
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++n;
      }
      ++at;
    }
    if (n == 0) throw fail("empty fraction");
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '-' ? -1 : 1;
    int h = digits(at + 1, 2);
    expect(at + 3, ':');
    int m = digits(at + 4, 2);
    offset = sign * (h * 3600 + m * 60);
    at += 6;
  } else {
    throw fail("missing zone");
  }
  if (at != s.size()) throw fail("extra text");
  std::time_t secs = timegm(&tm) - offset;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

WsKey ParseWSKey(std::string_view key) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto at = key.find('_', start);
    pieces.emplace_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() < 4) throw Error(Kind::kInvalid, "bad key");
  WsKey out{pieces[0], pieces[1], pieces[2], {}};
  try {
    out.connected_at = ParseRFC3339(pieces[3]);
  } catch (const Error& e) {
    throw Error(Kind::kInvalid, "bad key", e);
  }
  return out;
}

ClientInfo GetClientInfoFromKey(std::string_view key) {
  WsKey k = ParseWSKey(key);
  return {k.user_id, k.forwarded_for, k.platform};
}

Upgrader::Upgrader(vask::logger::Logger logger, WebsocketServer& server, std::string scope)
    : logger_(std::move(logger)), server_(server), scope_(std::move(scope)) {}

void Upgrader::ServeWebsocket(vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
  std::unique_ptr<vask::websocket::conn::Conn> conn;
  try {
    conn = w.UpgradeWebsocket();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create connection: {}", e.what());
    if (!w.HeaderWritten()) {
      w.WriteHeader(400);
      w.Write("Bad Request");
    }
    return;
  }
  std::string user_id(kUnknownUser);
  if (scope_ == kScopeInternal) {
    if (const auto* user = r.context.Get<orvane::auth::User>(orvane::auth::kUserKey); user && !user->unique_id.empty()) {
      user_id = user->unique_id;
    }
  }
  WsKey key{user_id, r.headers.Get("X-Forwarded-For"), r.headers.Get("X-Client-Platform"),
            std::chrono::system_clock::now()};
  server_.Register(key.String(), std::move(conn));
}

}  // namespace orvane::service::http::ws::upgrader
