#pragma once

// A gRPC client connection that is made on first use rather than when the
// client is built, so that building a service never fails or waits for a
// peer. The first call dials under a lock and the connection is kept for
// every later call; a dial that fails is reported to that call and tried
// again by the next one.
//
//   zdgrpc::LazyClient core(address, {.security_mode = vask::grpc::client::kInsecure});
//   auto stub = core.NewStub<CloudProxyAPI>();   // dials the first time
//   stub->TramelSystemLogs(&ctx, request, &reply);

#include <memory>
#include <mutex>
#include <string>

#include "vask/grpc/client/client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace sundrel::zdgrpc {

struct DialOptions {
  unsigned security_mode = vask::grpc::client::kInsecure;  // a vask::grpc::client::SecurityMode
  std::string ca_cert_path;                                // read in mode kTlsCustomCA
};

class LazyClient {
 public:
  LazyClient(std::string target, DialOptions options = {});

  // The connection, dialled on the first call. Throws vask::errors::Error
  // "get connection failed: <cause>" (the cause's kind) when it cannot be
  // made; the next call dials again. Reconnection after a lost peer is the
  // connection's own, with back-off.
  std::shared_ptr<::grpc::Channel> Conn();

  // A stub of the generated service `S` over the connection; each call of
  // the stub, unary or streaming, goes through the one connection.
  template <typename S>
  std::unique_ptr<typename S::Stub> NewStub() {
    return S::NewStub(Conn());
  }

 private:
  std::string target_;
  DialOptions options_;
  std::mutex mu_;
  std::shared_ptr<::grpc::Channel> conn_;
};

}  // namespace sundrel::zdgrpc
