/*
 * Adapts the shared drive manager to the interface the user service expects, forwarding each call
 * and sharing ownership of the manager.
 */
#include "internal/shareddrive/user_samba.h"

#include <utility>

namespace sundrel::shareddrive {

namespace {

class UserServiceAdapter final : public userservice::SharedDriveSamba {
 public:
  explicit UserServiceAdapter(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>& user_id, std::string_view status) override {
    std::vector<GetOption> opts;
    // Each filter is added only when given: no user id and an empty status produce an empty option
    // list.
    if (user_id) opts.push_back(WithUserID(*user_id));
    if (!status.empty()) opts.push_back(WithStatus(std::string(status)));
    return m_->GetSharedDrives(opts);
  }

  // The null first argument means the update is not tied to a caller's transaction.
  void UpdateSambaConfig(const model::SharedDrive& drive) override { m_->UpdateSharedDriveSambaConfig(nullptr, drive); }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

std::shared_ptr<userservice::SharedDriveSamba> UserServiceSharedDrives(std::shared_ptr<Manager> manager) {
  return std::make_shared<UserServiceAdapter>(std::move(manager));
}

}  // namespace sundrel::shareddrive
