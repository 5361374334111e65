#include "internal/userservice/options.h"

#include <utility>

#include <fmt/format.h>

namespace sundrel::userservice {

OptionFn<CreateOptions> WithCreateNosUser(bool v) {
  return [v](CreateOptions& o) { o.create_nos_user = v; };
}
OptionFn<CreateOptions> WithCreateManagerPerm(bool v) {
  return [v](CreateOptions& o) { o.create_manager_perm = v; };
}
OptionFn<CreateOptions> WithAddUsbDriveAssignment(bool v) {
  return [v](CreateOptions& o) { o.add_usb_drive_assignment = v; };
}
OptionFn<CreateOptions> WithActingUser(std::string user_id) {
  return [id = std::move(user_id)](CreateOptions& o) { o.acting_user_id = id; };
}
OptionFn<DeleteOptions> WithDeleteNosUser(bool v) {
  return [v](DeleteOptions& o) { o.delete_nos_user = v; };
}
OptionFn<DeleteOptions> WithDeleteManagerPerm(bool v) {
  return [v](DeleteOptions& o) { o.delete_manager_perm = v; };
}
OptionFn<StatusOptions> WithUpdateNosUser(bool v) {
  return [v](StatusOptions& o) { o.update_nos_user = v; };
}
OptionFn<PermissionOptions> WithManagerPerm(bool v) {
  return [v](PermissionOptions& o) { o.with_manager_perm = v; };
}

std::string OperationName(OperationKind kind, const model::User& user) {
  std::string id = user.basic.id.String();
  switch (kind) {
    case OperationKind::kCreateUser:
      return fmt::format("create user ({})", user.username);
    case OperationKind::kDeleteUser:
      return fmt::format("delete user ({})", id);
    case OperationKind::kAddLocalCred:
      return fmt::format("add user ({}) local credential", id);
    case OperationKind::kUpdateUserStatus:
      return fmt::format("update user ({}) status", id);
  }
  return {};
}

std::unique_ptr<rollback::Collection> NewOperationUndo(OperationKind kind, const model::User& user,
                                                       const vask::logger::Logger& logger) {
  return std::make_unique<rollback::Collection>(std::vector<rollback::Collection::Option>{
      rollback::WithName(OperationName(kind, user)), rollback::WithLogger(logger)});
}

}  // namespace sundrel::userservice
