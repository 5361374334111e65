#pragma once

// The client of the console's identity directory on the local host: users,
// groups, passwords, local credentials, drive assignments, identity settings
// and the Active Directory import. One client is built at start-up and shared
// by every task; it keeps no state of its own beyond the cached user list.
//
//   nlpgo::Client directory({.port = 11012, .user_agent = "sundrel/1.2.0",
//                            .cache_expiration = std::chrono::seconds(30)});
//   model::NosUser user = directory.GetUser(id);
//
// Error contract: every failure throws vask::errors::Error. A transport
// failure keeps the HTTP client's kind (unavailable, timeout, canceled); an
// answer that is not the expected JSON is kind invalid; a directory envelope
// whose `code` is not 1 (a missing code included) is kind internal with the
// directory's own texts ("msg: %s, error: %s"), unless the operation names a
// coded error below. An id that would not stay one path segment is refused
// (kind invalid) before any request. Nothing is logged here: the bind
// password and local-credential passwords pass through untouched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/user.h"
#include "internal/nlpgo/errors.h"
#include "internal/nlpgo/permission.h"
#include "internal/nlpgo/users_cache.h"
#include "vask/ctx/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace orvane::service::http::client {
class HttpClient;
}  // namespace orvane::service::http::client

namespace sundrel::nlpgo {

// The context key carrying the acting user's id (a std::string) into CreateUser.
inline constexpr std::string_view kUserIDKey = "userID";

inline constexpr std::string_view kSettingAutoSendEmail = "auto_send_email";
inline constexpr std::string_view kServiceDrive = "drive";

inline constexpr std::string_view kADStatusActivated = "ACTIVATED";
inline constexpr std::string_view kADStatusDeactivated = "DEACTIVATED";

struct ADConfig {
  std::string bind_dn;
  std::string host;
  std::int64_t port = 0;
  bool ssl = false;
  std::string root_dn;
  std::string bind_password;
  std::string status;  // kADStatusActivated, kADStatusDeactivated or ""
};

struct ADImportRecord {
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t status = 0;      // passed through as the directory sends it
};

struct DirectoryUser {
  std::string dn;
  std::string email;
  std::string match_user_id;  // the console user matched to the entry, or ""
};

struct Pagination {
  std::int64_t num = 0;
  std::int64_t page = 0;
  std::int64_t total = 0;
};

struct ADUsersPage {
  std::vector<DirectoryUser> users;
  Pagination pagination;
};

struct NidEnterpriseInfo {
  bool adopted = false;
  std::string admin_portal;
  bool ncs_adopted = false;  // never set here: the caller fills it
};

struct NLPFeatures {
  bool user_consolidation_via_global_func = false;
  bool drive_ui_component_for_user_consolidation = false;
};

struct Options {
  int port = 0;
  std::string user_agent;  // sent as "User-Agent" with every request
  std::chrono::milliseconds cache_expiration{0};
  // Each request's limit; a request with a context ends earlier when its
  // context does.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string host = "localhost";
  vask::logger::Logger logger;
};

class Client : public UserSource {
 public:
  explicit Client(Options options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The acting user's id goes along as "X-UserId" when the context holds a
  // non-empty one under kUserIDKey.
  model::NosUser CreateUser(const vask::ctx::Context& ctx, const model::NosUser& user);
  void DeleteUser(const model::Uuid& id);
  // "deactivated" deactivates; any other status activates.
  void UpdateUserStatus(const std::string& id, std::string_view status);
  model::NosUser GetUser(const std::string& id);
  // The same, ending when the context does (a request's, so that a caller
  // who leaves stops the look-up).
  model::NosUser GetUser(const vask::ctx::Context& ctx, const std::string& id);
  // The empty condition lists everybody (and is still sent).
  std::vector<model::NosUser> GetUsers(const std::string& condition) override;
  void UpdateUser(const model::NosUser& user);
  void UpdateAdmin(const model::NosUser& user);
  // Forwards the incoming request's body and Content-Type; gives the new
  // avatar's URL. Ends when the incoming request's context does.
  std::string UpdateAvatar(const std::string& id, const vask::http::server::Request& incoming);
  // The user's local-credential password.
  std::string GetLocalCred(const std::string& id);
  // Returns when the password is right; throws the coded errors
  // kErrTooManyRequests or kErrInvalidUsernameOrPassword otherwise.
  void VerifyUserPassword(const std::string& username, const std::string& password);

  void ReplaceAllUsersAssignments(const std::vector<UserPermission>& permissions);
  void AddUserAssignments(const UserPermission& permission);
  // Does nothing when no flag is set.
  void RemoveUserAssignments(const UserPermission& permission);

  // Throws "setting [%s] does not exist" when the member is absent or not a boolean.
  bool GetIdentitySettings(std::string_view setting);
  bool GetIdentityServiceEnableStatus(std::string_view service);
  NidEnterpriseInfo GetNidEnterpriseInfo();
  NLPFeatures GetSupportedFeatures();

  // An answer of status 400 or higher throws "HTTP <status line>, body: <body>";
  // the absence of a configuration is one of the coded errors
  // kErrDirectoryNotRegistered, kErrInvalidLDAPConfig, kErrNotADConfig.
  ADConfig GetADConfig(const vask::ctx::Context& ctx, const std::string& user_id);
  ADImportRecord GetLastADImportRecord(const vask::ctx::Context& ctx, const std::string& user_id);
  ADUsersPage GetADUsers(const vask::ctx::Context& ctx, const std::string& user_id, int page_num, int page_size);

  std::vector<model::NosGroup> GetAllUserGroups(const vask::ctx::Context& ctx, const std::vector<std::string>& expand);
  std::vector<std::string> GetGroupUserIDs(const vask::ctx::Context& ctx, const model::Uuid& group_id);

  // The full user list, cached for Options::cache_expiration.
  UserList GetAllUsersWithCache() override;

 private:
  struct Call;
  struct Answer;
  Answer Send(const vask::ctx::Context& ctx, Call call);

  Options options_;
  std::unique_ptr<orvane::service::http::client::HttpClient> http_;
  UsersCache cache_;
};

// Refuses (kind invalid) an id that would not form exactly one URL path
// segment: empty, ".", "..", or holding "/", "?", "#" or "%".
void CheckPathID(std::string_view id);

}  // namespace sundrel::nlpgo
