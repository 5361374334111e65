#pragma once

// The users routes' collaborators over the program's managers: the
// directory client, the user service, the user state store and the
// notification configuration manager. A null manager gives null.
//
//   deps.directory = usersapi::DirectoryOf(api.Deps().nlpgo);
//   deps.accounts = usersapi::AccountsOf(api.Deps().user_service);

#include <memory>

#include "internal/api/usersapi/usersapi.h"

namespace sundrel::nlpgo {
class Client;
}  // namespace sundrel::nlpgo
namespace sundrel::userservice {
class UserService;
}  // namespace sundrel::userservice
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
namespace sundrel::usernotification {
class Manager;
}  // namespace sundrel::usernotification

namespace sundrel::api::usersapi {

std::shared_ptr<Directory> DirectoryOf(std::shared_ptr<nlpgo::Client> client);
std::shared_ptr<UserAccounts> AccountsOf(std::shared_ptr<userservice::UserService> service);
std::shared_ptr<StateStore> StatesOf(std::shared_ptr<userstate::Manager> manager);
std::shared_ptr<NotificationConfigs> NotificationConfigsOf(std::shared_ptr<usernotification::Manager> manager);

}  // namespace sundrel::api::usersapi
