// Encryption: the Microsoft 365 backup as the storage pool encryption
// manager's handler of Microsoft 365 data. Before a pool password is
// deleted the manager has the backup decrypt the pool's tasks and waits for
// them; it asks whether encrypted backup data remains before it deletes a
// password or mints a master key; after an unlock it has the backup resume
// the pool's migrations.
#include <future>
#include <memory>
#include <string>

#include "cmd/sundrel/m365_family.h"
#include "internal/encryption/storage/manager.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {
namespace {

namespace m365 = sundrel::protect::m365backup;

class M365Encryption : public sundrel::encryption::storage::M365EncryptionHandler {
 public:
  explicit M365Encryption(m365::service::Service& svc) : svc_(svc) {}

  Disabling DisableEncryptionForPool(const vask::ctx::Context& ctx, const std::string& pool_id) override {
    m365::service::Service::PoolDecryption d = svc_.DisableEncryptionForPool(ctx, pool_id);
    // Nothing left to wait for: the manager goes on at once.
    if (!d.triggered || !d.waiter) return {};
    Disabling out;
    out.in_progress = true;
    out.done = std::async(std::launch::deferred, [waiter = d.waiter] {
                 m365::service::MigrationOutcome outcome = waiter->Wait();
                 return outcome ? std::string(outcome->what()) : std::string();
               }).share();
    return out;
  }

  bool HasPendingEncryptedData(const vask::ctx::Context& ctx, const std::string& pool_id) override {
    return svc_.HasPendingEncryptedData(ctx, pool_id);
  }

  void ResumePendingMigrationsForPool(const std::string& pool_id) override {
    svc_.ResumePendingMigrationsForPool(pool_id);
  }

 private:
  m365::service::Service& svc_;
};

}  // namespace

// The manager outlives the family, whose destructor takes the handler back.
void M365Family::WireEncryption() {
  if (pool_encryption_) pool_encryption_->SetM365EncryptionHandler(std::make_shared<M365Encryption>(*backup_));
}

}  // namespace sundrel::cmd
