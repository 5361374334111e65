#include "internal/filesharing/revoker.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/auth/fingerprint.h"
#include "pkg/zdstream/stream.h"
#include "proto/zdstream/revoke_tokens.pb.h"

namespace sundrel::filesharing {

namespace {

// What the stream's handler needs; shared with the stream, which may hold
// the handler longer than the revoker lives.
struct Revocation {
  std::shared_ptr<SharedTokens> tokens;
  vask::logger::Logger logger;

  void Handle(const std::vector<std::string>& list) const {
    logger.Infof("revoking {} shared token(s)", list.size());
    std::mutex mu;
    std::size_t next = 0;
    std::vector<std::jthread> workers;
    for (int w = 0; w < kRevokeWorkers; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          std::size_t i;
          {
            std::lock_guard lock(mu);
            if (next >= list.size()) return;
            i = next++;
          }
          try {
            tokens->Revoke(list[i]);
          } catch (const std::exception& e) {
            logger.Errorf("revoke shared token '{}' failed: {}", auth::TokenFingerprint(list[i]), e.what());
          }
        }
      });
    }
  }
};

}  // namespace

struct SharedTokenRevoker::Impl {
  std::shared_ptr<Revocation> revocation;
  vask::logger::Logger logger;
  std::optional<zdstream::Client<::zdstream::RevokeTokensRequest>> client;
};

SharedTokenRevoker::SharedTokenRevoker(std::shared_ptr<SharedTokens> tokens, zdstream::Stream* stream,
                                       vask::logger::Logger logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->revocation = std::make_shared<Revocation>(Revocation{std::move(tokens), logger});
  impl_->logger = logger;
  auto handler = [revocation = impl_->revocation](const vask::ctx::Context&,
                                                  const ::zdstream::RevokeTokensRequest& request) {
    revocation->Handle({request.tokens().begin(), request.tokens().end()});
  };
  try {
    impl_->client.emplace(zdstream::RegisterService<::zdstream::RevokeTokensRequest>(
        stream, logger, std::string(kTokenRevokerService), handler));
  } catch (const std::exception& e) {
    logger.Errorf("register stream service {} failed: {}; revocations stay in memory", kTokenRevokerService, e.what());
    impl_->client.emplace(zdstream::RegisterService<::zdstream::RevokeTokensRequest>(
        nullptr, logger, std::string(kTokenRevokerService), handler));
  }
}

SharedTokenRevoker::~SharedTokenRevoker() = default;

void SharedTokenRevoker::Revoke(const vask::ctx::Context& ctx, const std::vector<std::string>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); i += kRevokeBatchSize) {
    ::zdstream::RevokeTokensRequest request;
    const std::size_t end = std::min(tokens.size(), i + kRevokeBatchSize);
    for (std::size_t j = i; j < end; ++j) request.add_tokens(tokens[j]);
    try {
      impl_->client->Publish(ctx, request);
    } catch (const std::exception& e) {
      // The tokens are secrets: the log names how many were lost.
      impl_->logger.Errorf("publish event into stream failed: {}: {} token(s)", e.what(), request.tokens_size());
    }
  }
}

void SharedTokenRevoker::Handle(const std::vector<std::string>& tokens) { impl_->revocation->Handle(tokens); }

}  // namespace sundrel::filesharing
