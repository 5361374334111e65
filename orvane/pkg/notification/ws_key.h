#pragma once

// The key under which a web client's websocket is registered: user id,
// forwarded address, platform and the time of connection, joined with "_".

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::notification {

struct WsKey {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
  std::chrono::system_clock::time_point connected_at;

  // The time is RFC 3339 in the process's local zone (vask::logger::FormatTime).
  std::string String() const;
};

struct ClientInfo {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
};

// Throws vask::errors::Error (invalid): "bad key" with fewer than four
// pieces, "bad key: <why>" when the time does not parse.
WsKey ParseWSKey(std::string_view key);
ClientInfo GetClientInfoFromKey(std::string_view key);

}  // namespace orvane::notification
