#pragma once

// The share-link manager's collaborators over the program's clients.

#include <memory>

#include "internal/filesharing/manager.h"

namespace orvane::ncore {
class CoreClient;
}  // namespace orvane::ncore

namespace sundrel::nlpgo {
class Client;
}  // namespace sundrel::nlpgo

namespace sundrel::filesharing {

// Shared tokens through the console core client (which must outlive it).
std::shared_ptr<SharedTokens> CoreSharedTokens(orvane::ncore::CoreClient& core);
std::shared_ptr<Directory> NlpDirectory(std::shared_ptr<nlpgo::Client> client);

}  // namespace sundrel::filesharing
