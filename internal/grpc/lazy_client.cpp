/*
 * Dials through Conn(), which holds mu_ for the whole attempt, so callers arriving together wait
 * for one dial; conn_ is assigned only once New returns, leaving it null after a throw.
 */
#include "internal/grpc/lazy_client.h"

#include <grpcpp/channel.h>

#include <utility>

#include "vask/errors/error.h"

namespace sundrel::zdgrpc {

LazyClient::LazyClient(std::string target, DialOptions options)
    : target_(std::move(target)), options_(std::move(options)) {}

std::shared_ptr<::grpc::Channel> LazyClient::Conn() {
  std::lock_guard lock(mu_);
  if (conn_) return conn_;
  try {
    conn_ = vask::grpc::client::New(target_, options_.security_mode, options_.ca_cert_path);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get connection failed");
  }
  return conn_;
}

}  // namespace sundrel::zdgrpc
