#include "internal/nlpgo/helper/maps.h"

#include "internal/model/combined_error.h"
#include "vask/errors/error.h"

namespace sundrel::nlpgo::helper {

namespace {

UserList Read(UserSource& source, const std::vector<GetUsersOption>& options) {
  GetUsersConfig config;
  for (const auto& o : options) o(config);
  if (config.no_cache) return std::make_shared<const std::vector<model::NosUser>>(source.GetUsers(""));
  return source.GetAllUsersWithCache();
}

model::UserFullName FullName(const model::NosUser& u) { return {u.id, u.first_name, u.last_name, u.full_name}; }

}  // namespace

GetUsersOption WithNoCache() {
  return [](GetUsersConfig& c) { c.no_cache = true; };
}

std::map<model::Uuid, model::NosUser> GetUserMap(UserSource& source, const std::vector<GetUsersOption>& options) {
  std::map<model::Uuid, model::NosUser> out;
  UserList users = Read(source, options);  // owns the list while the loop reads it
  for (const auto& u : *users) out.insert_or_assign(u.id, u);
  return out;
}

std::map<std::string, model::UserFullName> GetUserFullNameMap(UserSource& source,
                                                              const std::vector<GetUsersOption>& options) {
  std::map<std::string, model::UserFullName> out;
  UserList users = Read(source, options);
  for (const auto& u : *users) {
    std::string name = u.username.empty() ? model::GenSystemUsername(u.id) : u.username;
    out.insert_or_assign(std::move(name), FullName(u));
    out.insert_or_assign(model::GenShadowUsername(u.id), FullName(u));
  }
  return out;
}

std::map<model::Uuid, model::UserFullName> GetIDUserFullNameMap(UserSource& source,
                                                                const std::vector<GetUsersOption>& options) {
  std::map<model::Uuid, model::UserFullName> out;
  UserList users = Read(source, options);
  for (const auto& u : *users) out.insert_or_assign(u.id, FullName(u));
  return out;
}

bool EnsureOnlyErrSysUsername(const std::exception& e) {
  if (const auto* combined = dynamic_cast<const model::CombinedError*>(&e)) {
    if (combined->Errors().empty()) return false;
    for (const auto& part : combined->Errors()) {
      if (!part.Has(kErrGenSysUsername)) return false;
    }
    return true;
  }
  return vask::errors::HasCode(e, kErrGenSysUsername);
}

}  // namespace sundrel::nlpgo::helper
