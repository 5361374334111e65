#pragma once

// Withdraws the console shared tokens of deleted links in the background:
// deletions publish the tokens, 100 to a message, on the durable stream
// service "FILESHARING-TOKEN-REVOKER"; its handler revokes them with four
// workers. A message whose tokens were not all withdrawn fails, so the stream
// delivers it again (only the tokens still standing are tried); after the
// last delivery the stream logs the failure, which names the links. Tokens
// never reach a log: failures name a token by its fingerprint.

#include <memory>
#include <string>
#include <vector>

#include "internal/filesharing/manager.h"
#include "pkg/zdstream/stream.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::filesharing {

inline constexpr std::string_view kTokenRevokerService = "FILESHARING-TOKEN-REVOKER";
inline constexpr std::size_t kRevokeBatchSize = 100;
inline constexpr int kRevokeWorkers = 4;

// The console token of one link.
struct LinkToken {
  std::string link_id;  // "" when not known
  std::string token;
};

class SharedTokenRevoker {
 public:
  // Registers the stream service; a stream that refuses it is logged and
  // the in-memory queue takes its place.
  SharedTokenRevoker(std::shared_ptr<SharedTokens> tokens, zdstream::Stream* stream, vask::logger::Logger logger,
                     zdstream::Redelivery redelivery = {});
  ~SharedTokenRevoker();

  // Publishes the tokens in batches; never waits for the withdrawal.
  void Revoke(const vask::ctx::Context& ctx, const std::vector<LinkToken>& tokens);
  // Revokes every token of one message with kRevokeWorkers workers, leaving
  // out those a failed delivery of the same message already withdrew. Throws
  // (kind unavailable) naming the link of every token left standing.
  void Handle(const std::vector<LinkToken>& tokens);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sundrel::filesharing
