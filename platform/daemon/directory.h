#pragma once

// The console's identity directory on 127.0.0.1:11012: the "api/v2" and
// "directory/api/v1" endpoints the directory client calls, over the users,
// groups, assignments and settings kept in the model at "/directory".
//
// Model layout (tests seed and read it through the model routes):
//   /directory/users/{id}            the users, in the directory's JSON form
//   /directory/password_hashes/{id}  login passwords, only as Argon2id hashes
//   /directory/groups/{id}           {"unique_id", "name", "system_name", "users": [ids]}
//   /directory/assignments/{id}      the assignment strings received per user
//   /directory/identity_settings     data of "identity/workspace/info"
//   /directory/service_status        data of "identity/service/status"
//   /directory/info                  data of "info"
//   /directory/ad                    {"registered", "config", "import_records", "users"}
//
// Local-credential passwords are held in memory only, never in the model.
//
// AddUser makes a user the way the console does when someone is invited: a
// new id, the role's directory roles and scopes (the owner role for the
// owner, the drive-manage scope for the owner and administrators), and with
// a password both the login and the local credential the program reads for
// SMB.
// A change made through the control API or the directory's own API changes
// the store first and then tells the console core ("userChanged") and the
// message box (kept in an outbox, GET /directory/box).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kDirectoryPort = 11012;

// How the directory answers one operation ("GetUser", "VerifyUserPassword",
// "GetADConfig", ...) instead of doing it, for the next `times` requests (-1: all).
struct DirectoryReply {
  int status = 200;
  std::optional<nlohmann::json> json;  // the body as JSON...
  std::string raw;                     // ...or as this text
  std::chrono::milliseconds delay{0};
  int times = -1;
};

// The console roles a new user can be given.
enum class ConsoleRole { kOwner, kAdministrator, kUser };
// "owner", "administrator" or "user"; anything else is kind invalid.
ConsoleRole ParseConsoleRole(const std::string& text);

class DirectoryService : public HttpService {
 public:
  DirectoryService(const ServiceEnv& env, Daemon& daemon);
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;

  // Creates or changes a user (a "password" member is stored hashed); gives the stored record.
  nlohmann::json PutUser(const std::string& id, const nlohmann::json& user);
  // Makes a user under a new id and tells the console core ("userChanged",
  // action "add"); gives the stored record. A name already taken, and a
  // second owner, are kind conflict; an empty name is kind invalid.
  nlohmann::json AddUser(const std::string& username, ConsoleRole role, const std::string& password);
  // Every user, ordered by user name.
  nlohmann::json ListUsers() const;
  // False when there was no such user.
  bool DeleteUser(const std::string& id);
  nlohmann::json PutGroup(const std::string& id, const nlohmann::json& group);
  bool DeleteGroup(const std::string& id);
  void SetLocalCredential(const std::string& id, const std::string& password);

  void SetReply(const std::string& operation, DirectoryReply reply);
  void ClearReplies();
  // {"operation", "method", "path", "query", "headers", "body"}, passwords redacted.
  nlohmann::json Requests() const;
  void ClearRequests();
  nlohmann::json Box() const;

 private:
  using Handler = std::function<void(vask::http::server::ResponseWriter&, vask::http::server::Request&)>;
  void Route(const std::string& operation, const std::string& method, const std::string& path, Handler fn);
  void AddRoutes();
  void Changed(const std::string& action, const nlohmann::json& user);
  void BoxMessage(const std::string& name, const nlohmann::json& data);
  nlohmann::json Users() const;
  nlohmann::json GroupJSON(const nlohmann::json& stored, bool with_users) const;
  nlohmann::json StoreUser(const std::string& id, nlohmann::json user, bool merge);

  Daemon& daemon_;
  mutable std::mutex mu_;  // one read-modify-write of the store at a time
  std::map<std::string, std::string> credentials_;
  std::map<std::string, DirectoryReply> replies_;
  std::vector<nlohmann::json> requests_;
  std::vector<nlohmann::json> box_;
};

// The control routes of the directory (see platform/README.md).
void AddDirectoryRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
