/*
 * Cuts lists of link tokens into stream messages and, on the receiving side, revokes the tokens of
 * one message in parallel. Revoke publishes the batches; the handler registered in the constructor
 * unpacks a message with FromRequest and passes it to Revocation::Handle, which the public Handle
 * also calls directly. A failed round throws and leaves what it withdrew in `done`, where the next
 * delivery looks first. Both ways in share one Revocation, so a direct call also changes what a
 * retry skips.
 */
#include "internal/filesharing/revoker.h"

#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/auth/fingerprint.h"
#include "pkg/zdstream/stream.h"
#include "proto/zdstream/revoke_tokens.pb.h"

namespace sundrel::filesharing {

namespace {

std::string LinkText(const std::string& link_id) { return link_id.empty() ? "<unknown>" : link_id; }

// What the stream's handler needs; shared with the stream, which may hold
// the handler longer than the revoker lives.
struct Revocation {
  std::shared_ptr<SharedTokens> tokens;
  vask::logger::Logger logger;

  // Tokens of the message being retried that an earlier delivery withdrew:
  // the console need not be asked twice. The stream hands this service one
  // message at a time, so only that message's tokens are kept.
  std::mutex done_mu;
  std::unordered_set<std::string> done;

  void Handle(const std::vector<LinkToken>& list) {
    // Pointers into `list`, valid throughout because the workers are joined before this function
    // returns.
    std::vector<const LinkToken*> todo;
    {
      std::lock_guard lock(done_mu);
      for (const auto& t : list) {
        if (!done.contains(t.token)) todo.push_back(&t);
      }
    }
    logger.Infof("revoking {} shared token(s)", todo.size());
    // Guards next, revoked and failures. Elements of a vector<bool> share storage, so even writes
    // to different indexes need the lock.
    std::mutex mu;
    std::size_t next = 0;
    std::vector<bool> revoked(todo.size(), false);
    std::vector<std::string> failures;
    {
      // The threads join when this vector leaves its block, so the code after the block reads
      // revoked and failures without mu.
      std::vector<std::jthread> workers;
      for (int w = 0; w < kRevokeWorkers; ++w) {
        workers.emplace_back([&] {
          for (;;) {
            std::size_t i;
            {
              // An index is claimed under the lock, but the revoke call runs outside it, so the
              // workers' calls can overlap.
              std::lock_guard lock(mu);
              if (next >= todo.size()) return;
              i = next++;
            }
            try {
              tokens->Revoke(todo[i]->token);
              std::lock_guard lock(mu);
              revoked[i] = true;
            } catch (const std::exception& e) {
              const std::string fp = auth::TokenFingerprint(todo[i]->token);
              logger.Warnf("revoke shared token '{}' of link {} failed: {}", fp, LinkText(todo[i]->link_id),
                           e.what());
              std::lock_guard lock(mu);
              failures.push_back(fmt::format("link {} (token '{}'): {}", LinkText(todo[i]->link_id), fp, e.what()));
            }
          }
        });
      }
    }
    std::lock_guard lock(done_mu);
    if (failures.empty()) {
      done.clear();
      return;
    }
    // Keep what this message has withdrawn so far, and nothing of others.
    std::unordered_set<std::string> kept;
    // With done {a, b} and a list a, b, c, d of which only c succeeds now, kept becomes {a, b, c}
    // and the next delivery tries d alone.
    for (const auto& t : list) {
      if (done.contains(t.token)) kept.insert(t.token);
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (revoked[i]) kept.insert(todo[i]->token);
    }
    done = std::move(kept);
    throw vask::errors::Newf(vask::errors::Kind::kUnavailable, "revoke {} of {} shared token(s) failed: {}",
                             failures.size(), list.size(), fmt::join(failures, "; "));
  }
};

std::vector<LinkToken> FromRequest(const ::zdstream::RevokeTokensRequest& request) {
  std::vector<LinkToken> out;
  out.reserve(request.tokens_size());
  for (int i = 0; i < request.tokens_size(); ++i) {
    // Messages stored before links were named carry tokens only.
    out.push_back(LinkToken{i < request.link_ids_size() ? request.link_ids(i) : "", request.tokens(i)});
  }
  return out;
}

}  // namespace

struct SharedTokenRevoker::Impl {
  std::shared_ptr<Revocation> revocation;
  vask::logger::Logger logger;
  // Optional because the constructor fills it after the other members are set. Declared last, it
  // is destroyed first.
  std::optional<zdstream::Client<::zdstream::RevokeTokensRequest>> client;
};

SharedTokenRevoker::SharedTokenRevoker(std::shared_ptr<SharedTokens> tokens, zdstream::Stream* stream,
                                       vask::logger::Logger logger, zdstream::Redelivery redelivery)
    : impl_(std::make_unique<Impl>()) {
  impl_->revocation = std::make_shared<Revocation>();
  impl_->revocation->tokens = std::move(tokens);
  impl_->revocation->logger = logger;
  impl_->logger = logger;
  auto handler = [revocation = impl_->revocation](const vask::ctx::Context&,
                                                  const ::zdstream::RevokeTokensRequest& request) {
    revocation->Handle(FromRequest(request));
  };
  try {
    impl_->client.emplace(zdstream::RegisterService<::zdstream::RevokeTokensRequest>(
        stream, logger, std::string(kTokenRevokerService), handler, redelivery));
  } catch (const std::exception& e) {
    logger.Errorf("register stream service {} failed: {}; revocations stay in memory", kTokenRevokerService, e.what());
    // The handler was not moved into the first attempt, so it can be registered again here. If
    // this call throws too, the exception leaves the constructor.
    impl_->client.emplace(zdstream::RegisterService<::zdstream::RevokeTokensRequest>(
        nullptr, logger, std::string(kTokenRevokerService), handler, redelivery));
  }
}

SharedTokenRevoker::~SharedTokenRevoker() = default;

void SharedTokenRevoker::Revoke(const vask::ctx::Context& ctx, const std::vector<LinkToken>& tokens) {
  // 250 tokens give messages of 100, 100 and 50; an empty list publishes nothing.
  for (std::size_t i = 0; i < tokens.size(); i += kRevokeBatchSize) {
    ::zdstream::RevokeTokensRequest request;
    const std::size_t end = std::min(tokens.size(), i + kRevokeBatchSize);
    for (std::size_t j = i; j < end; ++j) {
      // Both fields grow together, an unknown link adding "", because FromRequest pairs them by
      // index.
      request.add_tokens(tokens[j].token);
      request.add_link_ids(tokens[j].link_id);
    }
    // Caught per batch: after a failed publish the later batches still go out, and the caller sees
    // no error.
    try {
      impl_->client->Publish(ctx, request);
    } catch (const std::exception& e) {
      // The tokens are secrets: the log names how many were lost.
      impl_->logger.Errorf("publish event into stream failed: {}: {} token(s)", e.what(), request.tokens_size());
    }
  }
}

void SharedTokenRevoker::Handle(const std::vector<LinkToken>& tokens) { impl_->revocation->Handle(tokens); }

}  // namespace sundrel::filesharing
