#include "orvane/pkg/notification/ws_key.h"

#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/timeutil/timeutil.h"

namespace orvane::notification {

using vask::errors::Error;
using vask::errors::Kind;

std::string WsKey::String() const {
  return fmt::format("{}_{}_{}_{}", user_id, forwarded_for, platform, vask::logger::FormatTime(connected_at));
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
    out.connected_at = vask::timeutil::ParseRFC3339(pieces[3]);
  } catch (const Error& e) {
    throw Error(Kind::kInvalid, "bad key", e);
  }
  return out;
}

ClientInfo GetClientInfoFromKey(std::string_view key) {
  WsKey k = ParseWSKey(key);
  return {k.user_id, k.forwarded_for, k.platform};
}

}  // namespace orvane::notification
