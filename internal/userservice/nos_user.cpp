#include "internal/userservice/nos_user.h"

#include <algorithm>

namespace sundrel::userservice {

bool IsNosUserManager(const model::NosUser& nos_user) {
  return std::find(nos_user.scopes.begin(), nos_user.scopes.end(), kDriveManageScope) != nos_user.scopes.end();
}

model::Policy NosUserStoragePolicy(const model::NosUser& nos_user) {
  auto policy = model::GenUserPolicy(nos_user.Name(), 0);
  policy.enable = false;
  return policy;
}

model::User GenDBUserFromNosUser(const model::NosUser& nos_user) {
  model::User user;
  user.basic.id = nos_user.id;
  user.username = nos_user.username;
  user.first_name = nos_user.first_name;
  user.last_name = nos_user.last_name;
  user.status = nos_user.DisplayStatus();
  user.applied_policy = std::make_shared<model::Policy>(NosUserStoragePolicy(nos_user));
  user.applied_policy_id = user.applied_policy->basic.id;
  if (IsNosUserManager(nos_user)) user.group_ids = {model::ManagerGroupID};
  return user;
}

}  // namespace sundrel::userservice
