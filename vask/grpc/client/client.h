#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vask/grpc/client/errors.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vask::grpc::client {

// Transport security of a connection.
enum SecurityMode : unsigned {
  kInsecure = 0,       // plain connection
  kTlsSkipVerify = 1,  // TLS, the server's certificate is not checked
  kTlsCustomCA = 2,    // TLS, the server is verified against a PEM CA file
};

// Reconnection back-off given to every connection.
inline constexpr int kBackoffBaseDelayMs = 1000;
inline constexpr int kBackoffMaxDelayMs = 10000;

// Opens a client connection to `target` ("host:port" or any gRPC target).
// Does not wait for the server: the connection is made in the background and
// made again with back-off (1 s base, x1.6, jitter 0.2, at most 10 s) whenever
// it is lost. `ca_cert_path` is read only in mode kTlsCustomCA. Throws
// vask::errors::Error for an unreadable CA file, a CA file without a
// certificate, or a mode outside SecurityMode.
std::shared_ptr<::grpc::Channel> New(std::string_view target, unsigned security_mode,
                                     const std::string& ca_cert_path = {});

}  // namespace vask::grpc::client
