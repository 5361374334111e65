#include "internal/userservice/ad/service.h"

#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/service.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::ad {

namespace {

constexpr std::string_view kDependency = "smb";

class IntegrationService final : public service::Service {
 public:
  IntegrationService(std::shared_ptr<vask::database::Executor> db, vask::logger::Logger logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}

  void Activate(const model::NosUser&) override { Save(true); }
  void ActivateWithoutStorage() override { Save(true); }
  void Deactivate(const model::NosUser&) override { Save(false); }
  std::vector<std::string> Dependencies() const override { return {std::string(kDependency)}; }
  // The join follows the row on the AD manager's next pass.
  void EnsureState() override { logger_.Infof("{} state ensured: enabled={}", Name(), Settings().enable); }
  bool IsActivated() override { return Settings().enable; }
  std::string Name() const override { return std::string(model::kServiceNameADIntegration); }

  model::Service Settings() override {
    try {
      return model::GetService(*db_, model::ServiceADIntegrationID);
    } catch (const vask::errors::Error& e) {
      if (!e.Has(vask::database::kErrRecordNotFound)) throw;
    }
    return {model::ServiceADIntegrationID, Name(), false};
  }

 private:
  void Save(bool on) {
    model::Service row{model::ServiceADIntegrationID, Name(), on};
    model::SaveService(*db_, row);
    logger_.Infof("{} is {}", Name(), on ? "activated" : "deactivated");
  }

  std::shared_ptr<vask::database::Executor> db_;
  vask::logger::Logger logger_;
};

}  // namespace

std::shared_ptr<service::Service> NewIntegrationService(std::shared_ptr<vask::database::Executor> db,
                                                        vask::logger::Logger logger) {
  if (!db) throw vask::errors::Invalid("the ad-integration service needs a database");
  return std::make_shared<IntegrationService>(std::move(db), std::move(logger));
}

}  // namespace sundrel::userservice::ad
