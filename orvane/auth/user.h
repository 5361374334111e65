#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::auth {

// The console user resolved by the framework's authentication middleware from
// the request's "X-UserId", kept in the request context under kUserKey.
struct User {
  bool is_owner = false;
  bool is_super_admin = false;
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<std::string> scopes;
  std::string sso_uuid;
  std::string unique_id;
};

// Context key of the authenticated user (a value of type User).
inline constexpr std::string_view kUserKey = "user";

}  // namespace orvane::auth
