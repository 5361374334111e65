#include "internal/remotebackup/kelvo_comm.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "vask/jsonx/jsonx.h"
#include "vask/encoding/base64.h"

namespace sundrel::remotebackup {

namespace {

using nlohmann::json;
namespace db = vask::database;
namespace errs = vask::errors;

constexpr std::string_view kInternal = kPeerCodeInternal;
constexpr std::string_view kForbidden = kPeerCodeForbidden;
constexpr std::string_view kSMBDisabled = kPeerCodeSMBDisabled;

// A step of an answering handler that failed: answered as an error record.
struct Refusal {
  std::string msg;
  std::string_view code;
};

json ErrorRecord(const Refusal& r) { return json{{"Msg", r.msg}, {"Code", std::string(r.code)}}; }

// A member that is present and not null, keys matched without regard to case.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json* m = vask::jsonx::FindFold(object, key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}

std::string TextOf(const json& object, std::string_view key) {
  const json* m = Member(object, key);
  if (m == nullptr) return {};
  if (!m->is_string()) throw std::runtime_error(fmt::format("json: {} is not a string", key));
  return m->get<std::string>();
}

int IntOf(const json& object, std::string_view key) {
  const json* m = Member(object, key);
  if (m == nullptr) return 0;
  if (!m->is_number_integer()) throw std::runtime_error(fmt::format("json: {} is not an integer", key));
  return m->get<int>();
}

std::vector<KelvoNetworkInterface> InterfacesOf(const json& cred, std::string_view key, bool with_link_speed) {
  std::vector<KelvoNetworkInterface> out;
  const json* list = Member(cred, key);
  if (list == nullptr) return out;
  if (!list->is_array()) throw std::runtime_error(fmt::format("json: {} is not a list", key));
  for (const json& i : *list) {
    KelvoNetworkInterface n;
    n.max_speed = TextOf(i, "maxSpeed");
    if (with_link_speed) n.link_speed = TextOf(i, "linkSpeed");
    n.address = TextOf(i, "address");
    out.push_back(std::move(n));
  }
  return out;
}

// Both credential forms; their keys differ only in case, but for the
// interface list, the link speeds (shadow only) and the remote user
// (legacy only).
KelvoSMBCredential CredentialOf(const json& c, bool shadow) {
  KelvoSMBCredential out;
  out.interfaces = InterfacesOf(c, shadow ? "networkInterfaces" : "Networks", shadow);
  out.port = IntOf(c, "port");
  out.user = TextOf(c, "user");
  out.password = TextOf(c, "password");
  out.is_shadow_user = shadow;
  if (!shadow) {
    const std::string id = TextOf(c, "RemoteUserID");
    if (!id.empty()) out.remote_user_id = model::Uuid::MustParse(id);
    out.remote_username = TextOf(c, "RemoteUsername");
  }
  return out;
}

SMBCredentialError FromErrorRecord(const json& e) {
  std::string msg, code;
  if (const json* m = Member(e, "Msg"); m != nullptr && m->is_string()) msg = m->get<std::string>();
  if (const json* c = Member(e, "Code"); c != nullptr && c->is_string()) code = c->get<std::string>();
  if (code != kForbidden && code != kSMBDisabled) code = std::string(kInternal);
  return SMBCredentialError(msg, code);
}

json ShadowCredentialJSON(const std::vector<KelvoNetworkInterface>& nics, const std::string& user,
                          const std::string& password) {
  json list = json::array();
  for (const auto& n : nics) list.push_back({{"maxSpeed", n.max_speed}, {"linkSpeed", n.link_speed}, {"address", n.address}});
  return json{{"networkInterfaces", list}, {"port", kPeerSMBPort}, {"user", user}, {"password", password}};
}

json LegacyCredentialJSON(const std::vector<KelvoNetworkInterface>& nics, const std::string& password,
                          const model::User& user) {
  json list = json::array();
  for (const auto& n : nics) list.push_back({{"MaxSpeed", n.max_speed}, {"Address", n.address}});
  return json{{"Networks", list},
              {"User", std::string(kLegacyBackupAccount)},
              {"Password", password},
              {"Port", kPeerSMBPort},
              {"RemoteUserID", user.basic.id.String()},
              {"RemoteUsername", user.username}};
}

db::Bytes ToBytes(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

void SaveSealed(db::Executor& tx, const std::string& sealed) {
  tx.Exec(
      "INSERT INTO drive_secrets (id, message) VALUES ($1, $2) "
      "ON CONFLICT (id) DO UPDATE SET message = EXCLUDED.message, updated_at = now()",
      {std::string(kLegacySecretID), ToBytes(sealed)});
}

std::string SealedOf(const db::Row& row) {
  if (row.IsNull("message")) return {};
  const auto bytes = row.Get<db::Bytes>("message");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

SMBCredentialError::SMBCredentialError(std::string msg, std::string code, std::exception_ptr raw)
    : vask::errors::Error(code == kInternal ? errs::Kind::kInternal : errs::Kind::kForbidden, std::move(msg),
                          std::move(code)),
      raw_(std::move(raw)) {}

struct KelvoComm::Checked {
  model::User user;
  std::vector<KelvoNetworkInterface> interfaces;
};

KelvoComm::KelvoComm(KelvoCommDeps deps) : d_(std::move(deps)), min_drive_(vask::semver::Parse(d_.min_drive_version)) {}

// One credential request to a peer. Keys of the answer match without
// regard to case, so both answer forms read alike; the legacy member
// counts only in the answer to the legacy request.
KelvoSMBCredential KelvoComm::AskPeer(const Ctx& ctx, const std::string& device_id, const std::string& sso_id,
                                      std::string_view type, std::string_view what,
                                      std::shared_ptr<const nlohmann::json> data, bool legacy_member) {
  std::string answer;
  try {
    if (!d_.dm) throw errs::Unavailable("no device-message client");
    answer = d_.dm->Send(ctx, clouddm::CloudDMRequest{device_id, sso_id, std::string(type), std::move(data)});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get {}: {}", what, e.what());
    throw SMBCredentialError(e.what(), std::string(kInternal), std::current_exception());
  }
  try {
    const json r = json::parse(answer);
    if (!r.is_object()) throw std::runtime_error("json: cannot unmarshal non-object");
    if (const json* e = Member(r, "Error")) throw FromErrorRecord(*e);
    if (const json* c = Member(r, "ShadowUserSMBCredential")) return CredentialOf(*c, true);
    if (const json* c = legacy_member ? Member(r, "SMBCredential") : nullptr) return CredentialOf(*c, false);
  } catch (const SMBCredentialError&) {
    throw;
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to parse {} response: {}", what, e.what());
    throw SMBCredentialError(e.what(), std::string(kInternal), std::current_exception());
  }
  d_.log.Errorf("invalid {} response: empty payload", what);
  throw ErrInternalError();
}

KelvoSMBCredential KelvoComm::GetSMBCredential(const Ctx& ctx, const std::string& device_id,
                                               const std::string& sso_id) {
  return AskPeer(ctx, device_id, sso_id, kDMSMBCredential, "smb credential",
                 std::make_shared<const json>(json{{"ShadowUser", true}}), true);
}

KelvoSMBCredential KelvoComm::GetShadowUserSMBCredential(const Ctx& ctx, const std::string& device_id,
                                                         const std::string& sso_id) {
  return AskPeer(ctx, device_id, sso_id, kDMShadowUserSMBCredential, "shadow user credential", nullptr, false);
}

bool KelvoComm::HasCompatibleDrive(const PeerConsole& c) const {
  for (const auto& app : c.applications) {
    if (app.name != "drive") continue;
    const auto v = vask::semver::TryParse(app.version);
    if (!v) {
      d_.log.Warnf("failed to parse app ({}) version: invalid semantic version {:?}", app.name, app.version);
      continue;
    }
    return *v >= min_drive_;
  }
  return false;
}

std::vector<RemoteBackupKELVO> KelvoComm::GetKelvoList(const Ctx& ctx, const std::string& sso_id) {
  const std::string self = d_.self_device_id ? d_.self_device_id() : std::string();
  if (self.empty()) {
    d_.log.Error("failed to get self device id");
    throw errs::Internal("failed to get self device id");
  }
  std::vector<PeerConsole> consoles;
  try {
    if (!d_.console_list) throw errs::Unavailable("no cloud api");
    consoles = d_.console_list(ctx, sso_id);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get console list: {}", e.what());
    throw;
  }
  std::vector<RemoteBackupKELVO> out;
  for (const auto& c : consoles) {
    if (c.device_id == self || !HasCompatibleDrive(c)) continue;
    const auto perm = c.user_permissions.find("drive.management");
    if (perm == c.user_permissions.end() ||
        std::find(perm->second.begin(), perm->second.end(), "admin") == perm->second.end()) {
      continue;
    }
    out.push_back({c.console_name, c.console_type, c.device_id, c.console_state});
  }
  return out;
}

void KelvoComm::RegisterDM(clouddm::Registrator& dispatcher) {
  dispatcher.RegisterHandler(std::string(kDMSMBCredential), [this](const Ctx& ctx, const clouddm::CloudDMEventPayload& p) {
    return OnGetLegacySMBCredential(ctx, p);
  });
  dispatcher.RegisterHandler(std::string(kDMShadowUserSMBCredential),
                             [this](const Ctx& ctx, const clouddm::CloudDMEventPayload& p) {
                               return OnGetShadowUserSMBCredential(ctx, p);
                             });
  dispatcher.RegisterHandler(std::string(kDMUsername), [this](const Ctx& ctx, const clouddm::CloudDMEventPayload& p) {
    return OnGetUsername(ctx, p);
  });
}

// The checks every credential answer makes: the SMB service on, a directory
// user of that SSO id with its drive user, the drive scope, the interfaces.
KelvoComm::Checked KelvoComm::CheckRequest(const std::string& sso_id) {
  try {
    if (!d_.smb_enabled) throw errs::NotFound("smb service not registered");
    if (!d_.smb_enabled()) throw Refusal{"smb service disabled", kSMBDisabled};
  } catch (const Refusal&) {
    throw;
  } catch (const std::exception& e) {
    if (errs::KindOf(e) == errs::Kind::kNotFound) {
      d_.log.Warn("smb service not registered");
      throw Refusal{"smb service not registered", kInternal};
    }
    d_.log.Errorf("failed to get smb service setting: {}", e.what());
    throw Refusal{e.what(), kInternal};
  }
  std::vector<model::NosUser> users;
  try {
    if (!d_.directory_users) throw errs::Unavailable("no identity directory");
    users = d_.directory_users();
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get nlp users: {}", e.what());
    throw Refusal{fmt::format("failed to get nlp users: {}", e.what()), kInternal};
  }
  // An empty SSO id never names a user.
  const auto nos = std::find_if(users.begin(), users.end(),
                                [&](const model::NosUser& u) { return !sso_id.empty() && u.sso_id == sso_id; });
  if (nos == users.end()) {
    d_.log.Warnf("user with sso id {} not found", sso_id);
    throw Refusal{"user not found", kForbidden};
  }
  Checked out;
  try {
    if (!d_.drive_user) throw errs::Unavailable("no user records");
    out.user = d_.drive_user(nos->id);
  } catch (const std::exception& e) {
    if (errs::KindOf(e) == errs::Kind::kNotFound) {
      d_.log.Warnf("user with id {} not found", nos->id.String());
      throw Refusal{"user not found", kForbidden};
    }
    d_.log.Errorf("failed to get user by id ({}): {}", nos->id.String(), e.what());
    throw Refusal{fmt::format("failed to get user: {}", e.what()), kInternal};
  }
  out.user.MergeNosUser(*nos);
  if (std::find(nos->scopes.begin(), nos->scopes.end(), kDriveManageScope) == nos->scopes.end()) {
    throw Refusal{"permission denied", kForbidden};
  }
  std::optional<std::vector<KelvoNetworkInterface>> nics;
  try {
    if (d_.interfaces) nics = d_.interfaces();
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to list network interfaces: {}", e.what());
    throw Refusal{fmt::format("failed to list network interfaces: {}", e.what()), kInternal};
  }
  if (!nics) {
    d_.log.Error("failed to get hardware info");
    throw Refusal{"failed to get hareware info", kInternal};  // spelled so on the wire
  }
  out.interfaces = std::move(*nics);
  return out;
}

namespace {

clouddm::Reply Encode(const vask::logger::Logger& log, const json& answer) {
  try {
    return {200, answer.dump(-1, ' ', false, json::error_handler_t::strict), std::nullopt};
  } catch (const std::exception& e) {
    log.Errorf("failed to encode result: {}", e.what());
    return {500, "", errs::Internal(e.what())};
  }
}

// The answer a handler's steps build, or the error record of the step that
// failed, encoded.
clouddm::Reply Answer(const vask::logger::Logger& log, const std::function<json()>& steps) {
  json answer;
  try {
    answer = steps();
  } catch (const Refusal& r) {
    answer = json{{"Error", ErrorRecord(r)}};
  }
  return Encode(log, answer);
}

}  // namespace

// The user's own shadow account on this console, as a credential answer.
nlohmann::json KelvoComm::ShadowCredential(const Checked& c) {
  std::pair<std::string, std::string> cred;
  try {
    if (!d_.shadow_cred) throw errs::Unavailable("no shadow accounts");
    cred = d_.shadow_cred(c.user);
  } catch (const std::exception& e) {
    throw Refusal{fmt::format("failed to get shadow user credentials: {}", e.what()), kInternal};
  }
  return ShadowCredentialJSON(c.interfaces, cred.first, cred.second);
}

clouddm::Reply KelvoComm::OnGetLegacySMBCredential(const Ctx&, const clouddm::CloudDMEventPayload& p) {
  return Answer(d_.log, [&] {
    bool shadow = false;
    if (p.data != "null" && !p.data.empty()) {
      try {
        const json data = json::parse(p.data);
        if (!data.is_object()) throw std::runtime_error("json: cannot unmarshal non-object into cloudDMSMBCredData");
        if (const json* s = Member(data, "ShadowUser")) {
          if (!s->is_boolean()) throw std::runtime_error("json: cannot unmarshal non-bool into ShadowUser");
          shadow = s->get<bool>();
        }
      } catch (const std::exception& e) {
        d_.log.Errorf("failed to parse smb credential request data: {}", e.what());
        throw Refusal{fmt::format("failed to parse request data: {}", e.what()), kInternal};
      }
    }
    Checked c = CheckRequest(p.user_sso_id);
    if (shadow) return json{{"ShadowUserSMBCredential", ShadowCredential(c)}};
    std::string password;
    try {
      password = GetLegacyPassword();
    } catch (const std::exception& e) {
      throw Refusal{fmt::format("failed to get smb credentials: {}", e.what()), kInternal};
    }
    return json{{"SMBCredential", LegacyCredentialJSON(c.interfaces, password, c.user)}};
  });
}

// Errors are answered in the other answer's form (key "Error"); requesters
// match keys without regard to case.
clouddm::Reply KelvoComm::OnGetShadowUserSMBCredential(const Ctx&, const clouddm::CloudDMEventPayload& p) {
  return Answer(d_.log, [&] { return json{{"shadowUserSMBCredential", ShadowCredential(CheckRequest(p.user_sso_id))}}; });
}

// No service or permission check: the name of a user id only.
clouddm::Reply KelvoComm::OnGetUsername(const Ctx&, const clouddm::CloudDMEventPayload& p) {
  return Answer(d_.log, [&] {
    model::Uuid id;
    try {
      const json data = json::parse(p.data);
      if (!data.is_object()) throw std::runtime_error("json: cannot unmarshal non-object into cloudDMUsernameData");
      id = model::Uuid::MustParse(TextOf(data, "UserID"));
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to parse data: {}", e.what());
      throw Refusal{fmt::format("failed to parse data: {}", e.what()), kInternal};
    }
    try {
      const auto row = d_.db->QueryRow("SELECT username FROM users WHERE id = $1", {id.String()});
      if (!row) throw errs::NotFound("record not found");
      return json{{"Username", row->Get<std::string>("username")}};
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to get user by id {}: {}", id.String(), e.what());
      throw Refusal{fmt::format("failed to get user: {}", e.what()), kInternal};
    }
  });
}

// ---- the legacy account

// The sealed row; `lock` holds it until the transaction ends.
std::string KelvoComm::ReadSealed(db::Executor& e, bool lock) {
  try {
    const auto row = e.QueryRow(lock ? "SELECT message FROM drive_secrets WHERE id = $1 FOR UPDATE"
                                     : "SELECT message FROM drive_secrets WHERE id = $1",
                                {std::string(kLegacySecretID)});
    if (!row) throw errs::NotFound("record not found");
    return SealedOf(*row);
  } catch (const std::exception& ex) {
    d_.log.Errorf("failed to get raziv oduva secret: {}", ex.what());
    throw;
  }
}

std::string KelvoComm::GetLegacyPassword() {
  const std::string sealed = ReadSealed(*d_.db, false);
  try {
    return d_.sealer->Decrypt(sealed);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to decrypt raziv oduva secret: {}", e.what());
    throw;
  }
}

std::string KelvoComm::CreatePassword(db::Executor& tx) {
  sealedbox::SecretPassword::Generated g;
  try {
    g = d_.sealer->Generate();
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to generate raziv oduva password: {}", e.what());
    throw;
  }
  try {
    SaveSealed(tx, g.sealed);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to save raziv oduva password: {}", e.what());
    throw;
  }
  return g.password;
}

std::string KelvoComm::MigratePlainTextPassword(db::Executor& tx) {
  std::optional<db::Row> row;
  try {
    row = tx.QueryRow("SELECT message FROM drive_secrets WHERE id = $1 FOR UPDATE", {std::string(kLegacyPlainSecretID)});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get legacy raziv oduva password: {}", e.what());
    throw;
  }
  if (!row) return CreatePassword(tx);
  try {
    tx.Exec("DELETE FROM drive_secrets WHERE id = $1", {std::string(kLegacyPlainSecretID)});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to delete legacy raziv oduva password: {}", e.what());
    throw;
  }
  d_.log.Info("legacy raziv oduva password found, migrating");
  const std::string plain = SealedOf(*row);
  if (plain.size() != 32) {
    d_.log.Warn("invalid legacy raziv oduva password, length not match, re-creating");
    return CreatePassword(tx);
  }
  if (!vask::encoding::Base64Decode(plain)) {
    d_.log.Warn("invalid legacy raziv oduva password, invalid sequence, re-creating");
    return CreatePassword(tx);
  }
  std::string sealed;
  try {
    sealed = d_.sealer->Encrypt(plain);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to encrypt raziv oduva password: {}", e.what());
    throw;
  }
  try {
    SaveSealed(tx, sealed);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to save raziv oduva password: {}", e.what());
    throw;
  }
  return plain;
}

std::string KelvoComm::InitPassword(db::Executor& tx) {
  const std::string sealed = ReadSealed(tx, true);
  try {
    return d_.sealer->Decrypt(sealed);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what == "empty secret") {
      d_.log.Info("no remote backup raziv oduva password, creating");
      return MigratePlainTextPassword(tx);
    }
    if (what == "invalid secret") {
      d_.log.Info("invalid remote backup raziv oduva password found, re-creating");
      return CreatePassword(tx);
    }
    if (what == "decrypt secret failed") {
      d_.log.Info("failed to decrypt remote backup raziv oduva password, re-creating");
      return CreatePassword(tx);
    }
    d_.log.Errorf("failed to decrypt raziv oduva secret: {}", what);
    throw;
  }
}

void KelvoComm::InitRazivOduvaUsers() {
  d_.log.Info("init remote backup raziv oduva account");
  // Every failure below rolls the transaction back: no half-written
  // migration remains and the account keeps its password.
  bool step_failed = true;
  try {
    d_.db->Transaction([&](db::Executor& tx) {
      step_failed = true;
      const std::string password = InitPassword(tx);
      d_.log.Debug("retrieved remote backup raziv oduva password");
      try {
        d_.set_account_password(std::string(kLegacyBackupAccount), password);
      } catch (const std::exception& e) {
        d_.log.Errorf("failed to set remote backup raziv oduva account password: {}", e.what());
        throw;
      }
      d_.log.Debug("set remote backup raziv oduva password");
      step_failed = false;
    });
  } catch (const std::exception& e) {
    // A failed step was logged where it failed.
    if (!step_failed) d_.log.Errorf("failed to commit transaction: {}", e.what());
  }
}

}  // namespace sundrel::remotebackup
