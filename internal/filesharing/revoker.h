#pragma once

// Withdraws the console shared tokens of deleted links in the background:
// deletions publish the tokens, 100 to a message, on the durable stream
// service "FILESHARING-TOKEN-REVOKER"; its handler revokes them with four
// workers. Tokens never reach a log: failures name a token by its
// fingerprint.

#include <memory>
#include <string>
#include <vector>

#include "internal/filesharing/manager.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::filesharing {

inline constexpr std::string_view kTokenRevokerService = "FILESHARING-TOKEN-REVOKER";
inline constexpr std::size_t kRevokeBatchSize = 100;
inline constexpr int kRevokeWorkers = 4;

class SharedTokenRevoker {
 public:
  // Registers the stream service; a stream that refuses it is logged and
  // the in-memory queue takes its place.
  SharedTokenRevoker(std::shared_ptr<SharedTokens> tokens, zdstream::Stream* stream, vask::logger::Logger logger);
  ~SharedTokenRevoker();

  // Publishes the tokens in batches; never waits for the withdrawal.
  void Revoke(const vask::ctx::Context& ctx, const std::vector<std::string>& tokens);
  // Revokes every token of one message with kRevokeWorkers workers.
  void Handle(const std::vector<std::string>& tokens);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sundrel::filesharing
