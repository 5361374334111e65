#pragma once

// The websocket RPC router: streaming calls registered by name, served to
// the web clients of the framework's internal websocket server ("/api/ws").
//
//   wss::Router router(logger, internal_websocket_server);
//   router.HandleStreaming("search", [](const vask::ctx::Context& ctx, const nlohmann::json& params,
//                                       wss::Stream& stream) {
//     const wss::Metadata* md = wss::FromIncomingContext(ctx);
//     ...
//     stream.Send(batch);                      // one "response" item
//     if (bad) throw wss::StatusError(wss::kCodeInvalidArgument, "bad query");
//   });                                        // returning ends the call
//
// Framing (ncp v4 messages, one binary websocket frame each):
//   client -> server  "request": "id" names the call instance, "action" the
//                     call, the body holds the JSON parameters.
//                     "cancel":  "id" of a running call; its context ends.
//   server -> client  "response" with the request's id for every item:
//                     "errorCode" 0, "error" "", "stream" "data", the body is
//                     the value sent.
//                     The last "response" has "stream" "end": "errorCode" 0
//                     and no body when the call returned; otherwise
//                     "errorCode" = "serviceErrCode" = the status code and
//                     "error" = the status message.
// Each request runs on a task of its own; a connection's other calls go on
// while one is busy.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/wss/errors.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::wss {

// Header key of the extra entry marking items and the end of a call.
inline constexpr std::string_view kStreamKey = "stream";
inline constexpr std::string_view kStreamData = "data";
inline constexpr std::string_view kStreamEnd = "end";
// Header key that error responses also carry the status code under.
inline constexpr std::string_view kServiceErrCodeKey = "serviceErrCode";

// Metadata key of the caller's user id: the first field of the client key
// ("unknown" without a signed-in user).
inline constexpr std::string_view kUserIDKey = "userID";

using Metadata = std::map<std::string, std::vector<std::string>, std::less<>>;

// The caller's metadata of a call's context; null outside a call.
const Metadata* FromIncomingContext(const vask::ctx::Context& ctx);
// The first value under `key`, or "" (for example the user id).
std::string FirstValue(const Metadata& md, std::string_view key);

// A call's failure with its status code; any other exception a call throws
// is answered with kCodeInternal and its text.
class StatusError : public std::runtime_error {
 public:
  StatusError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Sends one item to the caller. Throws vask::errors::Error when the client
  // is gone; the call's context has ended then too.
  virtual void Send(const nlohmann::json& value) = 0;
};

// A streaming call. Its context ends on the caller's "cancel" and when the
// router closes; a long call checks ctx.Done() (or its stop token).
using StreamingHandler =
    std::function<void(const vask::ctx::Context& ctx, const nlohmann::json& params, Stream& stream)>;

class Router {
 public:
  // Takes over the server's message handler. Destroy the router before the
  // server.
  Router(vask::logger::Logger logger, orvane::notification::WebsocketServer& server);
  // Ends every running call's context and waits for the calls to return.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a call; a later registration of the name replaces it.
  void HandleStreaming(std::string name, StreamingHandler handler);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace sundrel::wss
