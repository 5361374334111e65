/*
 * Lets the users API work against its own small interfaces while the real work is done by the
 * directory client, the user service, the state manager and the notification manager. Each adapter
 * holds a shared pointer to its target, keeps no other state, and forwards calls on the caller's
 * thread, fixing options or reshaping results where the two sides differ. The adapter classes are
 * private to this file, so the four functions at the end are the way to get one. Those functions
 * also do the null check that the forwarding methods rely on.
 */
#include "internal/api/usersapi/adapters.h"

#include <utility>

#include "internal/usernotification/manager.h"
#include "internal/userservice/options.h"
#include "internal/userservice/service.h"
#include "internal/userstate/manager.h"
#include "internal/nlpgo/client.h"

namespace sundrel::api::usersapi {
namespace {

// Pure forwarding: errors thrown by the client pass through unchanged. Ordinary and admin updates
// stay separate calls, so the caller has to pick the right one.
class ClientDirectory final : public Directory {
 public:
  explicit ClientDirectory(std::shared_ptr<nlpgo::Client> c) : c_(std::move(c)) {}
  model::NosUser GetUser(const std::string& id) override { return c_->GetUser(id); }
  std::vector<model::NosUser> GetUsers(const std::string& condition) override { return c_->GetUsers(condition); }
  void UpdateUser(const model::NosUser& user) override { c_->UpdateUser(user); }
  void UpdateAdmin(const model::NosUser& user) override { c_->UpdateAdmin(user); }
  std::string UpdateAvatar(const std::string& id, const vask::http::server::Request& incoming) override {
    return c_->UpdateAvatar(id, incoming);
  }

 private:
  std::shared_ptr<nlpgo::Client> c_;
};

// Fixes the service's options in one place, so that creating, deleting or changing the status of a
// user here also asks for the matching change to the directory's user.
class ServiceAccounts final : public UserAccounts {
 public:
  explicit ServiceAccounts(std::shared_ptr<userservice::UserService> s) : s_(std::move(s)) {}
  void CreateUser(const std::string& acting_user_id, model::User& user) override {
    // The directory records who created the user.
    s_->CreateUser(user, {userservice::WithCreateNosUser(true), userservice::WithCreateManagerPerm(false),
                          userservice::WithActingUser(acting_user_id)});
  }
  // Performer and user have the same type, so swapped arguments would compile and act on the wrong
  // account. The performer comes first here and in the service.
  void DeleteUser(const model::User& performer, const model::User& user) override {
    s_->DeleteUser(performer, user, {userservice::WithDeleteNosUser(true)});
  }
  void UpdateUserStatus(const model::User& performer, const model::User& user, const std::string& status) override {
    s_->UpdateUserStatus(performer, user, status, {userservice::WithUpdateNosUser(true)});
  }
  void AddLocalCred(const model::User& user, const std::string& username, const std::string& password) override {
    s_->AddLocalCred(user, username, password);
  }
  // The service takes an optional first argument that this interface has no value for, so it is
  // passed empty.
  void CreateUserFromNosUser(const model::NosUser& user) override { s_->CreateUserFromNosUser(std::nullopt, user); }

 private:
  std::shared_ptr<userservice::UserService> s_;
};

class ManagerStates final : public StateStore {
 public:
  explicit ManagerStates(std::shared_ptr<userstate::Manager> m) : m_(std::move(m)) {}
  std::vector<Entry> GetAll(const vask::ctx::Context& ctx, const std::string& user_id) override {
    std::vector<Entry> out;
    // Key and value are moved out of the manager's result, which is dropped after the loop. The
    // entries keep the manager's order.
    for (auto& s : m_->GetAll(ctx, user_id)) out.push_back({std::move(s.key), std::move(s.value)});
    return out;
  }
  std::string Get(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key) override {
    // Callers get the bare value, without the record the manager returns around it.
    return m_->Get(ctx, user_id, key).value;
  }
  void Set(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key,
           const std::string& value) override {
    m_->Set(ctx, user_id, key, value);
  }
  void Delete(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key) override {
    m_->Delete(ctx, user_id, key);
  }
  void DeleteAll(const vask::ctx::Context& ctx, const std::string& user_id) override { m_->DeleteAll(ctx, user_id); }

 private:
  std::shared_ptr<userstate::Manager> m_;
};

class ManagerNotificationConfigs final : public NotificationConfigs {
 public:
  explicit ManagerNotificationConfigs(std::shared_ptr<usernotification::Manager> m) : m_(std::move(m)) {}
  model::UserNotificationConfig Get(const vask::ctx::Context& ctx, const Uuid& user_id) override {
    return m_->GetNotificationConfig(ctx, user_id);
  }
  // No separate user id is passed, so the config itself has to say whose it is. It is taken by
  // value and moved on, which spares a copy when the caller gives up its own.
  void Update(const vask::ctx::Context& ctx, model::UserNotificationConfig config) override {
    m_->UpdateNotificationConfig(ctx, std::move(config));
  }

 private:
  std::shared_ptr<usernotification::Manager> m_;
};

}  // namespace

// A null client gives a null Directory, so a caller can test the pointer itself. Wrapping it would
// hide the absence until the first call dereferenced null.
std::shared_ptr<Directory> DirectoryOf(std::shared_ptr<nlpgo::Client> client) {
  return client ? std::make_shared<ClientDirectory>(std::move(client)) : nullptr;
}
std::shared_ptr<UserAccounts> AccountsOf(std::shared_ptr<userservice::UserService> service) {
  return service ? std::make_shared<ServiceAccounts>(std::move(service)) : nullptr;
}
std::shared_ptr<StateStore> StatesOf(std::shared_ptr<userstate::Manager> manager) {
  return manager ? std::make_shared<ManagerStates>(std::move(manager)) : nullptr;
}
std::shared_ptr<NotificationConfigs> NotificationConfigsOf(std::shared_ptr<usernotification::Manager> manager) {
  // The pointer is tested before it is moved from, so the check sees the caller's value and the
  // adapter takes over that share.
  return manager ? std::make_shared<ManagerNotificationConfigs>(std::move(manager)) : nullptr;
}

}  // namespace sundrel::api::usersapi
