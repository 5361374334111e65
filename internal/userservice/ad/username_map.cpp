/*
 * Builds Samba's username map from the users table and hands it to the configuration daemon as one
 * complete list. Update and both hooks go through the throttler to Rewrite, which asks for the
 * joined domain, reads the users, turns them into entries and sends them, in that order. Each step
 * needs the result of the one before, so a failed read or build is logged and ends the rewrite
 * with nothing sent.
 */
#include "internal/userservice/ad/username_map.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/userservice/ad/dn.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::ad {

// The explicit length 5 keeps the NUL and the two characters after it in the set; without it the
// literal would end at the NUL and only the line breaks would be refused.
bool SafeMapName(std::string_view name) { return name.find_first_of(std::string_view("\n\r\0\"\\", 5)) == std::string_view::npos; }

std::vector<client::SambaADUsernameMapEntry> UsernameMapEntries(std::string_view workgroup,
                                                                 const std::vector<LogonUser>& users,
                                                                 std::vector<model::Uuid>* left_out) {
  // The workgroup goes into each entry, the root entry included, so an unsafe one refuses the
  // whole map instead of a single user.
  if (!SafeMapName(workgroup)) throw vask::errors::Invalid("workgroup holds a character the username map cannot hold");
  std::vector<client::SambaADUsernameMapEntry> entries;
  entries.push_back({.unix_name = "!root", .client_name = GetDomainUsername(workgroup, "Administrator")});
  for (const auto& u : users) {
    if (!SafeMapName(u.username) || !SafeMapName(u.ad_logon_name)) {
      if (left_out) left_out->push_back(u.id);
      continue;
    }
    entries.push_back({.unix_name = u.username, .client_name = GetDomainUsername(workgroup, u.ad_logon_name)});
  }
  return entries;
}

std::vector<LogonUser> ReadLogonUsers(vask::database::Executor& db) {
  std::vector<LogonUser> out;
  // The id breaks ties between equal user names, so the same rows give the same order of entries.
  for (const auto& row : db.Query(
           "SELECT id, username, ad_logon_name FROM users WHERE ad_logon_name IS NOT NULL AND ad_logon_name <> '' "
           "ORDER BY username, id")) {
    out.push_back({row.Get<model::Uuid>(0), row.Get<std::string>(1), row.Get<std::string>(2)});
  }
  return out;
}

UsernameMap::UsernameMap(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                         client::Daemon& zdc, std::function<std::optional<JoinedDomain>()> joined,
                         std::chrono::milliseconds interval)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      zdc_(&zdc),
      joined_(std::move(joined)),
      throttle_(zdc::throttle::NewThrottler(vask::ctx::Background(), interval)) {}

void UsernameMap::Update() {
  throttle_->Run([this] { Rewrite(); });
}

model::PostUsernameChangeFn UsernameMap::PostUsernameChange() {
  // A hook that outlives the map finds the lock empty and does nothing, so the lists holding the
  // hooks do not keep the map alive.
  return [weak = weak_from_this()](const model::User&, const std::string&) {
    if (auto self = weak.lock()) self->Update();
  };
}

model::PostUserDeleteFn UsernameMap::PostUserDelete() {
  return [weak = weak_from_this()](const model::User&) {
    if (auto self = weak.lock()) self->Update();
  };
}

void UsernameMap::Rewrite() {
  // An unset callback counts as no join; calling an empty std::function would throw.
  const auto joined = joined_ ? joined_() : std::nullopt;
  if (!joined || joined->domain.empty()) {
    logger_.Error("failed to update username map: Samba AD integration not enabled");
    return;
  }
  std::vector<LogonUser> users;
  try {
    users = ReadLogonUsers(*db_);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get users from db: {}", e.what());
    return;
  }
  std::vector<client::SambaADUsernameMapEntry> entries;
  std::vector<model::Uuid> left_out;
  try {
    entries = UsernameMapEntries(joined->workgroup, users, &left_out);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update username map: {}", e.what());
    return;
  }
  if (!left_out.empty()) {
    std::vector<std::string> ids;
    for (const auto& id : left_out) ids.push_back(id.String());
    // The names themselves stay out of the log: they are what was refused.
    logger_.Warnf("username map: left out {} users whose user name or logon name holds a line break, NUL, double "
                  "quote or backslash: [{}]",
                  ids.size(), fmt::join(ids, " "));
  }
  try {
    zdc_->SambaADUpdateUsernameMap(entries);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update username map: {}", e.what());
    return;
  }
  logger_.Info("updated username map");
}

}  // namespace sundrel::userservice::ad
