// The frame both encryption handler objects share: the caller, the pool of a
// request, the caller levels, the encryption token, the NFS pre-flight and
// the failure answers.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/encryptionapi/encryptionapi.h"
#include "internal/api/encryptionapi/internal.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"

namespace sundrel::api::encryptionapi {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// "{id,id}" for a uuid[] parameter; the ids are parsed UUIDs.
std::string UUIDArray(const std::vector<Uuid>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An empty list gives "{}", which matches no row under = ANY.
    if (i) out += ',';
    out += ids[i].String();
  }
  return out + "}";
}

// The whole id list travels as the single bound parameter $1, so the SQL text stays the same for
// one id or many. A result without a row counts as 0.
std::int64_t Count(vask::database::Executor& db, std::string_view sql, const std::vector<Uuid>& ids) {
  auto row = db.QueryRow(sql, {UUIDArray(ids)});
  return row ? row->Get<std::int64_t>(0) : 0;
}

}  // namespace

// Looks up auth.failedPasswordsPerMinute one level at a time, so a missing section, a non-object
// or a wrong type ends at the default instead of throwing.
int ReadFailedPasswordsPerMinute(const nlohmann::json& section) {
  if (section.is_object()) {
    auto auth = section.find("auth");
    if (auth != section.end() && auth->is_object()) {
      auto it = auth->find("failedPasswordsPerMinute");
      // Values outside 1 to 1000 are not clamped: 0 or 5000 gives the default, as does a string
      // such as "10". The upper bound also keeps the later cast to int lossless.
      if (it != auth->end() && it->is_number_integer() && it->get<std::int64_t>() >= 1 &&
          it->get<std::int64_t>() <= 1000) {
        return static_cast<int>(it->get<std::int64_t>());
      }
    }
  }
  return kDefaultFailedPasswordsPerMinute;
}

// The "Bearer " prefix is optional and matched with exact case: "Bearer abc" and "abc" both give
// "abc", while "bearer abc" comes back whole. An empty result is what TokenCheck treats as a
// missing token.
std::string ReadEncryptionToken(std::string_view authorization) {
  if (authorization.size() > 6 && authorization.starts_with(kBearer)) {
    return std::string(authorization.substr(kBearer.size()));
  }
  return std::string(authorization);
}

bool IsSafePoolID(std::string_view pool_id) {
  if (pool_id.empty() || pool_id.size() > kMaxPoolIDBytes) return false;
  // Any ".." is refused, even inside a longer name, so "a..b" fails while "a.b" passes.
  if (pool_id.find('/') != std::string_view::npos || pool_id.find("..") != std::string_view::npos) return false;
  // The cast to unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative and be refused as a control character.
  return std::none_of(pool_id.begin(), pool_id.end(),
                      [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
}

// Builds two forms of the name in one pass: a quoted one that is always sent, and a
// percent-encoded one added for names with bytes outside ASCII. The encoded form is labelled
// UTF-8, so the name must already be UTF-8.
std::string AttachmentDisposition(std::string_view name) {
  std::string quoted;
  std::string encoded;
  bool plain_ascii = true;
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    // Dropping control bytes, CR and LF included, keeps a name from ending the header line early.
    if (b < 0x20 || b == 0x7f) continue;
    if (b >= 0x80) plain_ascii = false;
    // A quote or backslash would otherwise end or alter the quoted string: a"b becomes a\"b.
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                            ch == '-' || ch == '.' || ch == '_' || ch == '~';
    // Encoding works byte by byte, so "é.txt" becomes %C3%A9.txt.
    encoded += unreserved ? std::string(1, ch) : fmt::format("%{:02X}", b);
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!plain_ascii) out += "; filename*=UTF-8''" + encoded;
  return out;
}

// Returns normally only when no given drive has an NFS rule or is NFS isolated. A failed query
// throws as well, so encryption does not go ahead on an unknown state.
void CheckNFSBlocksEncryption(vask::database::Executor& db, const std::vector<Uuid>& shared_drive_ids) {
  if (shared_drive_ids.empty()) return;
  std::int64_t exported = 0;
  try {
    exported = Count(db, "SELECT count(*) FROM nfs_shared_drive_rules WHERE shared_drive_id = ANY($1::uuid[])",
                     shared_drive_ids);
  } catch (const std::exception& e) {
    throw Error("check NFS export", e);
  }
  // Thrown outside the try block, so this answer keeps its own identity and is not wrapped as a
  // failed check. A drive both exported and isolated reports the export.
  if (exported > 0) throw frame::ErrDriveExportedOverNFS();
  std::int64_t isolated = 0;
  try {
    isolated = Count(db, "SELECT count(*) FROM shared_drives WHERE id = ANY($1::uuid[]) AND nfs_isolated = true",
                     shared_drive_ids);
  } catch (const std::exception& e) {
    throw Error("check NFS isolated", e);
  }
  if (isolated > 0) throw frame::ErrDriveNFSIsolated();
}

// --- failed password attempts ----------------------------------------------

FailedAttempts::FailedAttempts(int limit, Clock now) : limit_(limit), now_(std::move(now)) {
  // Without an injected clock, time comes from the steady clock, so changes to the system time
  // neither extend nor shorten the one-minute window.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void FailedAttempts::Prune(std::deque<std::chrono::steady_clock::time_point>& q,
                           std::chrono::steady_clock::time_point now) {
  while (!q.empty() && now - q.front() >= std::chrono::minutes(1)) q.pop_front();
}

// Only asks and records nothing; a wrong password counts once Failed is called. Prune can stop at
// the first recent entry because each queue runs from oldest to newest.
bool FailedAttempts::Allowed(const std::string& caller) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(caller);
  if (it == failures_.end()) return true;
  Prune(it->second, now_());
  // Erasing the emptied entry keeps the table from holding callers who no longer have recent
  // failures.
  if (it->second.empty()) {
    failures_.erase(it);
    return true;
  }
  // With a limit of 3, the third failure within a minute blocks the caller; once the oldest is 60
  // seconds old it is pruned, and 2 < 3 allows another try.
  return static_cast<int>(it->second.size()) < limit_;
}

void FailedAttempts::Failed(const std::string& caller) {
  std::lock_guard lock(mu_);
  // The time is read under the lock, so times are appended in order, which Prune relies on.
  const auto now = now_();
  // Callers whose failures have all aged out leave the table.
  for (auto it = failures_.begin(); it != failures_.end();) {
    Prune(it->second, now);
    // The caller's own entry stays even when empty, since a new time is about to be added to it.
    // Taking the iterator from erase keeps the loop valid after a removal.
    it = it->second.empty() && it->first != caller ? failures_.erase(it) : std::next(it);
  }
  failures_[caller].push_back(now);
}

// --- the frame ---------------------------------------------------------------

Frame::Frame(Deps deps, std::string prefix) : deps_(std::move(deps)), prefix_(std::move(prefix)) {}

// False means the response has been sent, so the route must return without writing another. The
// other bool checks here follow the same convention, except AnswerNoRow.
bool Frame::AuthUser(Context& c, Uuid& user) const {
  try {
    user = frame::ToModelUuid(frame::ParseAuthUser(c).second);
    return true;
  } catch (const std::exception&) {
    return false;  // answered
  }
}

// Takes the pool from the poolId parameter, or from GetMinPoolID when it is absent or empty. The
// output is set only on success.
bool Frame::ResolvePool(Context& c, const char* handler, std::string& pool) const {
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("poolId");
  if (it != params.end() && !it->second.empty()) {
    // A pool id that could name another place never goes further.
    if (!IsSafePoolID(it->second)) {
      // Logs just the length, which keeps the refused bytes out of the log.
      deps_.log.Warnf("{}: refused storage pool id of {} bytes", Prefix(handler), it->second.size());
      c.BadRequest(frame::WrapSuffix(frame::ErrInvalidValue(), "poolId"));
      return false;
    }
    // An id that names no pool of the storage is the caller's mistake on
    // every pool route; a pool that is there but not provisioned goes on to
    // the manager, which answers for it.
    try {
      (void)Mgr().GetStoragePoolNumber(it->second);
    } catch (const std::exception& e) {
      if (vask::errors::KindOf(e) == Kind::kNotFound) {
        deps_.log.Warnf("{}: {}", Prefix(handler), e.what());
        c.NotFound(fmt::format("storage pool {} not found", it->second));
        return false;
      }
      // Any other lookup failure, including a missing manager, is only logged; the id is still
      // handed on.
      deps_.log.Warnf("{}: look up storage pool {}: {}", Prefix(handler), it->second, e.what());
    }
    pool = it->second;
    return true;
  }
  try {
    pool = Mgr().GetMinPoolID();
    return true;
  } catch (const std::exception& e) {
    // Mgr() is called inside the try, so a missing manager is also answered here rather than
    // escaping.
    Fail(c, handler, "resolve storage pool", Error("get min pool ID", e));
    return false;
  }
}

// All given profiles and shared drives must resolve to exactly one pool: none is an invalid drive,
// two or more are refused as spanning pools. Throws inside the callback become the answer through
// Run, and pool is assigned last.
bool Frame::PoolFromDrives(Context& c, const char* handler, const std::vector<Uuid>& profiles,
                           const std::vector<Uuid>& shared, std::string& pool) const {
  return Run(c, handler, "failed to get storage pool ID", [&] {
    auto pools = Require(deps_.storage_pool_ids, "drive lookups")(profiles, shared);
    if (pools.empty()) throw frame::ErrInvalidDrive();
    if (pools.size() > 1) throw frame::ErrAcrossStoragePool();
    pool = pools.front();
  });
}

bool Frame::OwnerCheck(Context& c, const char* handler, const Uuid& user, model::User* details) const {
  model::User u;
  if (!Run(c, handler, "get user details", [&] {
        u = Require(deps_.user_details, "user details")(user);
      })) {
    return false;
  }
  if (!u.is_owner) {
    deps_.log.Warnf("{} is restricted to owner only", Prefix(handler));
    shareddrivemgmt::SendEncryptionError(c, frame::ErrOwnerOnly());
    return false;
  }
  // Filled in only for an owner; callers that need just the check may pass null.
  if (details) *details = std::move(u);
  return true;
}

bool Frame::ManagerCheck(Context& c, const char* handler, const Uuid& user) const {
  bool manager = false;
  if (!Run(c, handler, "check manager", [&] {
        manager = Require(deps_.check_manager, "manager check")(user);
      })) {
    return false;
  }
  if (!manager) {
    deps_.log.Warnf("{} is restricted to system managers only", Prefix(handler));
    shareddrivemgmt::SendEncryptionError(c, frame::ErrManagerOnly());
    return false;
  }
  return true;
}

// The token is verified against one pool, so the pool has to be resolved first. The user serves
// only the log line. No failed attempt is counted here.
bool Frame::TokenCheck(Context& c, const char* handler, const Uuid& user, const std::string& pool) const {
  const std::string token = ReadEncryptionToken(c.Req().headers.Get("Authorization"));
  if (token.empty()) {
    deps_.log.Warnf("{}: missing encryption token", Prefix(handler));
    shareddrivemgmt::SendEncryptionError(c, frame::ErrInvalidEncryptionToken());
    return false;
  }
  try {
    Mgr().VerifyAuth(pool, token);
    return true;
  } catch (const std::exception& e) {
    // The error text only: never the token.
    deps_.log.Warnf("{}: user {} using invalid token err: {}", Prefix(handler), user.String(), e.what());
    shareddrivemgmt::SendEncryptionError(c, e);
    return false;
  }
}

// Throws when no manager is set, so calls belong inside a try or Run that turns the error into an
// answer.
Port& Frame::Mgr() const {
  if (!deps_.port) throw Error(Kind::kUnavailable, "encryption manager is not available");
  return *deps_.port;
}

// False means nothing was sent, and the caller still has to answer the error, for instance through
// Fail or Hidden.
bool Frame::AnswerNoRow(Context& c, const char* handler, std::string_view not_found, const std::exception& e) const {
  if (!vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) return false;
  deps_.log.Warnf("{}: {}: {}", Prefix(handler), not_found, e.what());
  c.NotFound(not_found);
  return true;
}

// The detail goes to the log alone and the client gets the general internal error. Fail, by
// contrast, passes the error itself to the answer.
void Frame::Hidden(Context& c, const char* handler, std::string_view what, const std::exception& e) const {
  deps_.log.Errorf("{}: {}: {}", Prefix(handler), what, e.what());
  c.InternalError(frame::ErrInternal());
}

void Frame::Fail(Context& c, const char* handler, std::string_view what, const std::exception& e) const {
  const auto kind = vask::errors::KindOf(e);
  // These three kinds stem from the request or the caller's rights, so they log as warnings; every
  // other kind logs as an error. The level does not affect the answer.
  if (kind == Kind::kInvalid || kind == Kind::kForbidden || kind == Kind::kUnauthorized) {
    deps_.log.Warnf("{}: {}: {}", Prefix(handler), what, e.what());
  } else {
    deps_.log.Errorf("{}: {}: {}", Prefix(handler), what, e.what());
  }
  shareddrivemgmt::SendEncryptionError(c, e);
}

// A null detail gives the bare error. Otherwise its text is appended and reaches the client as
// well as the log.
void Frame::BadBody(Context& c, const char* handler, const std::exception* detail) const {
  Error err =
      detail ? frame::WrapSuffix(frame::ErrInvalidRequestBody(), detail->what()) : frame::ErrInvalidRequestBody();
  deps_.log.Warnf("{}: {}", Prefix(handler), err.what());
  shareddrivemgmt::SendEncryptionError(c, err);
}

}  // namespace sundrel::api::encryptionapi
