#pragma once

// The option records of the user operations and the undo frame they share.
//
//   auto opts = ApplyOptions<CreateOptions>({WithCreateNosUser(true), WithCreateManagerPerm(true)});
//   auto undo = NewOperationUndo(OperationKind::kCreateUser, user, log);
//   undo->Append(step());   // each step that changed something
//   ... on failure: undo->Rollback();  announcements only after success

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/user.h"
#include "pkg/rollback/rollback.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice {

struct CreateOptions {
  bool create_nos_user = false;
  bool create_manager_perm = false;
  bool add_usb_drive_assignment = false;
  // The manager who creates the user, named to the directory with the
  // directory user it makes; empty: none is named.
  std::string acting_user_id;
};
struct DeleteOptions {
  bool delete_nos_user = false;
  bool delete_manager_perm = false;
};
struct StatusOptions {
  bool update_nos_user = false;
};
struct PermissionOptions {
  bool with_manager_perm = false;
};

template <typename R>
using OptionFn = std::function<void(R&)>;

OptionFn<CreateOptions> WithCreateNosUser(bool v);
OptionFn<CreateOptions> WithCreateManagerPerm(bool v);
OptionFn<CreateOptions> WithAddUsbDriveAssignment(bool v);
OptionFn<CreateOptions> WithActingUser(std::string user_id);
OptionFn<DeleteOptions> WithDeleteNosUser(bool v);
OptionFn<DeleteOptions> WithDeleteManagerPerm(bool v);
OptionFn<StatusOptions> WithUpdateNosUser(bool v);
OptionFn<PermissionOptions> WithManagerPerm(bool v);

// A fresh record with the options applied in the order given.
template <typename R>
R ApplyOptions(const std::vector<OptionFn<R>>& options) {
  R r;
  for (const auto& o : options) {
    if (o) o(r);
  }
  return r;
}

enum class OperationKind { kCreateUser, kDeleteUser, kAddLocalCred, kUpdateUserStatus };

// The name of a user operation's undo list: "create user (<name>)",
// "delete user (<id>)", "add user (<id>) local credential",
// "update user (<id>) status".
std::string OperationName(OperationKind kind, const model::User& user);
std::unique_ptr<rollback::Collection> NewOperationUndo(OperationKind kind, const model::User& user,
                                                       const vask::logger::Logger& logger);

}  // namespace sundrel::userservice
