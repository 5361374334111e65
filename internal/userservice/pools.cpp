/*
 * Adapts the multi-pool manager to the pool lookup the user service asks for. Calls go straight to
 * the shared manager and nothing is cached, so an answer shows the manager's state at that moment
 * and its exceptions reach the caller.
 */
#include "internal/userservice/pools.h"

namespace sundrel::userservice {

namespace {

class MultiPool final : public StoragePools {
 public:
  explicit MultiPool(std::shared_ptr<storage::multipool::Manager> m) : m_(std::move(m)) {}
  int GetStoragePool(const std::string& pool_id) override { return m_->GetStoragePool(pool_id).provision_state; }
  int GetProvisionState(const std::string& pool_id) override { return m_->GetProvisionState(pool_id); }
  std::vector<std::string> GetAllStoragePoolIDs() override {
    std::vector<std::string> ids;
    for (const auto& p : m_->GetAllStoragePools()) ids.push_back(p.id);
    return ids;
  }

 private:
  std::shared_ptr<storage::multipool::Manager> m_;
};

// States cross this adapter as plain integers, so renumbering either of these constants on one
// side must stop the build.
static_assert(kPoolProvisioned == storage::multipool::kProvisioned);
static_assert(kPoolProvisioning == storage::multipool::kProvisionInProgress);

}  // namespace

std::shared_ptr<StoragePools> MultiPoolStoragePools(std::shared_ptr<storage::multipool::Manager> manager) {
  return std::make_shared<MultiPool>(std::move(manager));
}

}  // namespace sundrel::userservice
