#pragma once

// Samba's username map of the domain's users: "!root" for the domain's
// Administrator, then each console user with an AD logon name. The
// configuration daemon writes the map as a text file for Samba, so a name
// that could add or break a line of it is never written.
//
//   auto map = std::make_shared<UsernameMap>(logger, db, zdc, [&] { return joined; });
//   map->Update();   // throttled: at most one rewrite every 2 s, with the latest rows

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "client/types.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdc/throttle/throttle.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

// A console user with an AD logon name.
struct LogonUser {
  model::Uuid id;
  std::string username;
  std::string ad_logon_name;
};

// Whether the text can stand in one entry of the map: no line break, NUL,
// double quote or backslash.
bool SafeMapName(std::string_view name);

// The map's entries: {"!root", <workgroup>\Administrator} first, then one
// entry per user in the given order. Users whose user name or logon name is
// not safe are left out and their ids added to `left_out`. Throws
// vask::errors::Error (kind invalid) for a workgroup that is not safe.
std::vector<client::SambaADUsernameMapEntry> UsernameMapEntries(std::string_view workgroup,
                                                                 const std::vector<LogonUser>& users,
                                                                 std::vector<model::Uuid>* left_out = nullptr);

// The users with a non-empty logon name, by user name.
std::vector<LogonUser> ReadLogonUsers(vask::database::Executor& db);

// The joined domain as the daemon's Samba AD test reported it.
struct JoinedDomain {
  std::string workgroup;
  std::string domain;
};

// Made with std::make_shared: its hooks hold it weakly.
class UsernameMap : public std::enable_shared_from_this<UsernameMap> {
 public:
  // `joined` gives the last test result of the join, or nothing before one.
  UsernameMap(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, client::Daemon& zdc,
              std::function<std::optional<JoinedDomain>()> joined,
              std::chrono::milliseconds interval = std::chrono::seconds(2));

  // Rewrites the whole map with the rows as they are when the rewrite runs,
  // and waits until it ran or a later request took its place. Failures are
  // logged, never thrown.
  void Update();
  // The hooks of the user service's username-change and user-delete lists.
  model::PostUsernameChangeFn PostUsernameChange();
  model::PostUserDeleteFn PostUserDelete();

  // One rewrite, unthrottled (the throttler's job).
  void Rewrite();

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  client::Daemon* zdc_;
  std::function<std::optional<JoinedDomain>()> joined_;
  std::shared_ptr<zdc::throttle::Throttler> throttle_;
};

}  // namespace sundrel::userservice::ad
