#pragma once

// The status codes the websocket RPC router answers a failed call with
// ("errorCode" and "serviceErrCode" of the last "response").

namespace sundrel::wss {

// Status codes of call errors (the numbering of gRPC status codes).
inline constexpr int kCodeCanceled = 1;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodePermissionDenied = 7;
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;

}  // namespace sundrel::wss
