#include "internal/api/usersapi/usersapi.h"

#include <sys/random.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/api/frame/errors.h"
#include "internal/model/basic.h"
#include "internal/model/store.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::usersapi {

using vask::errors::Error;
using vask::errors::Kind;

std::string RoleText(std::string_view role) {
  std::string out(role);
  if (!out.empty()) out[0] = vask::strings::UpperAscii(out[0]);
  return out;
}

std::string PasswordFromBytes(const unsigned char (&bytes)[48]) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!.";
  std::string out;
  out.reserve(63);
  // 45 bytes are 15 groups of three, each four characters of six bits.
  for (int i = 0; i < 45; i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3f];
  }
  out += static_cast<char>('A' + bytes[45] % 26);
  out += static_cast<char>('a' + bytes[46] % 26);
  out += static_cast<char>('0' + bytes[47] % 10);
  return out;
}

std::optional<std::string> GenRandomPassword() {
  unsigned char bytes[48];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return PasswordFromBytes(bytes);
}

UsersAPI::UsersAPI(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.base) deps_.base = std::make_shared<frame::ApiBase>();
}

std::shared_ptr<vask::database::DB> UsersAPI::DB() const {
  auto db = deps_.db ? deps_.db() : nullptr;
  if (!db) throw Error(Kind::kUnavailable, "no database handle");
  return db;
}

bool UsersAPI::IsManager(const std::string& id) const {
  auto row = DB()->QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2::uuid",
                            {model::ManagerGroupID.String(), id});
  return row.has_value();
}

bool UsersAPI::IsManager(const Uuid& id) const { return IsManager(id.String()); }

model::User UsersAPI::GetUserRow(const Uuid& id) const {
  model::User u;
  try {
    model::FirstUser(*DB(), u, {"id = $1", {id.String()}});
  } catch (const Error& e) {
    if (e.Has(vask::database::kErrRecordNotFound)) throw frame::ErrAccess();
    throw;
  }
  return u;
}

model::User UsersAPI::GetUserDetails(const Uuid& id) const {
  model::User u = GetUserRow(id);
  if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
  u.MergeNosUser(deps_.directory->GetUser(id.String()));
  return u;
}

std::int64_t UsersAPI::GetPersonalDriveUsage(const std::string& username) const {
  zdpath::DrivePathPtr path;
  try {
    if (!deps_.service_paths) throw Error(Kind::kInternal, "no service paths");
    path = zdpath::NewPersonalDrivePathByName(*deps_.service_paths, username);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user ({}) drive path failed: {}", username, e.what());
    return 0;
  }
  try {
    if (!deps_.zdc) throw Error(Kind::kUnavailable, "no daemon client");
    auto q = deps_.zdc->DriveQuotaGet(path->String(), false);
    return q ? q->usage : 0;
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user {} usage err: {}", username, e.what());
    return 0;
  }
}

void UsersAPI::CheckStr(std::string_view kind, std::string_view value) const {
  if (!deps_.str_checkers) throw Error(Kind::kUnavailable, "no string checker");
  if (!deps_.str_checkers->Get(kind)->Check(value)) throw frame::ErrInvalidString();
}

void UsersAPI::CheckUsernamePassword(const model::User& user, const std::string& username,
                                     const std::string& password) const {
  if (!model::IsSysGenUsername(user.username) && !username.empty() && username != user.username) {
    throw frame::ErrUsernameUpdate();
  }
  if (!username.empty()) {
    try {
      CheckStr("USER_NAME", username);
    } catch (const Error& e) {
      if (e.Has(frame::kErrInvalidString)) throw frame::ErrInvalidName();
      throw;
    }
  }
  if (!password.empty()) {
    try {
      CheckStr("USER_PASSWORD", password);
    } catch (const Error& e) {
      if (e.Has(frame::kErrInvalidString)) throw frame::ErrInvalidPassword();
      throw;
    }
  }
}

void UsersAPI::Spawn(std::function<void()> work) const {
  auto guarded = [work = std::move(work), log = deps_.log] {
    try {
      work();
    } catch (const std::exception& e) {
      log.Errorf("users api background work err: {}", e.what());
    }
  };
  if (deps_.spawn) return deps_.spawn(std::move(guarded));
  background_.Start([guarded = std::move(guarded)](std::stop_token) { guarded(); });
}

}  // namespace sundrel::api::usersapi
