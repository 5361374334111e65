#pragma once

// Maps over the directory's user list, keyed by user id or by account name.
// Each function reads the cached list unless WithNoCache asks for a direct
// fetch, which neither reads nor refreshes the cache. A failed read throws
// the read's error.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/file_resource.h"
#include "internal/model/user.h"
#include "internal/nlpgo/helper/errors.h"
#include "internal/nlpgo/users_cache.h"

namespace sundrel::nlpgo::helper {

struct GetUsersConfig {
  bool no_cache = false;
};
using GetUsersOption = std::function<void(GetUsersConfig&)>;

GetUsersOption WithNoCache();

std::map<model::Uuid, model::NosUser> GetUserMap(UserSource& source, const std::vector<GetUsersOption>& options = {});

// Every user under its account name (its user name, or its system account
// name when it has none) and under its shadow account name. A later user
// with the same name replaces an earlier one. Account names are derived from
// the id and cannot fail to be made, so no user is left out.
std::map<std::string, model::UserFullName> GetUserFullNameMap(UserSource& source,
                                                              const std::vector<GetUsersOption>& options = {});

std::map<model::Uuid, model::UserFullName> GetIDUserFullNameMap(UserSource& source,
                                                                const std::vector<GetUsersOption>& options = {});

// True when every error combined in `e` (or `e` itself) carries kErrGenSysUsername.
bool EnsureOnlyErrSysUsername(const std::exception& e);

}  // namespace sundrel::nlpgo::helper
