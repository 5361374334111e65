/*
 * Connects the share-link manager's two interfaces to concrete clients: each call is passed on
 * with its arguments unchanged, and what the client throws reaches the manager as it is.
 */
#include "internal/filesharing/adapters.h"

#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"

namespace sundrel::filesharing {
namespace {

class CoreTokens final : public SharedTokens {
 public:
  explicit CoreTokens(orvane::ncore::CoreClient& core) : core_(core) {}
  std::string Create(const orvane::sharedtoken::Config& config) override { return core_.CreateSharedToken(config); }
  void Revoke(const std::string& token) override { core_.RevokeSharedToken(token); }

 private:
  orvane::ncore::CoreClient& core_;
};

class NlpUsers final : public Directory {
 public:
  explicit NlpUsers(std::shared_ptr<nlpgo::Client> client) : client_(std::move(client)) {}
  model::NosUser GetUser(const std::string& id) override { return client_->GetUser(id); }
  // Returns nothing: coming back without an exception means the password was accepted.
  void VerifyUserPassword(const std::string& username, const std::string& password) override {
    client_->VerifyUserPassword(username, password);
  }

 private:
  // Shared ownership keeps the client alive as long as the adapter, whereas CoreTokens has just a
  // reference.
  std::shared_ptr<nlpgo::Client> client_;
};

}  // namespace

std::shared_ptr<SharedTokens> CoreSharedTokens(orvane::ncore::CoreClient& core) {
  return std::make_shared<CoreTokens>(core);
}
std::shared_ptr<Directory> NlpDirectory(std::shared_ptr<nlpgo::Client> client) {
  return std::make_shared<NlpUsers>(std::move(client));
}

}  // namespace sundrel::filesharing
