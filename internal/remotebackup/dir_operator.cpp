/*
 * Routes folder listings, bucket creation and moves to the manager that serves the remote. A
 * configuration passed in the option picks its manager by its C++ type, without asking the
 * detector; a stored name is first turned into a kind by the detector, and that kind selects local
 * storage, the SMB manager or an entry in the S3 or OAuth2 map. Managers arrive through
 * SetManagers after construction, and a kind whose manager is absent ends in an "invalid remote"
 * error.
 */
#include "internal/remotebackup/dir_operator.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>  // the OAuth2 manager's configurations hold JSON values

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/remotebackup/s3_manager.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

// A kind this console has no destination manager for yet: the provider's
// "not supported" answer.
errs::Error NoManager(const std::string& kind) {
  // Only the text of ErrNotSupported is used; the code stays that of an invalid remote. Kind "s3"
  // gives "invalid remote: remote type s3: not supported".
  return InvalidRemoteError(fmt::format("remote type {}: {}", kind, ErrNotSupported().what()));
}

// A kind whose manager is missing here, or one nobody serves.
bool Served(const std::string& kind) {
  return IsS3Kind(kind) || IsOAuth2Kind(kind) || kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo;
}

// The OAuth2 remote type of a configuration's server type; "" for none.
std::string OAuth2RemoteType(const std::string& server_type) {
  // Server types are spelled in lower case here, while the manager map is keyed by remote types
  // such as "oneDrive". A server type of "oneDrive" therefore matches nothing.
  if (server_type == "onedrive") return std::string(model::kRemoteTypeOneDrive);
  if (server_type == "googledrive") return std::string(model::kRemoteTypeGoogleDrive);
  if (server_type == "dropbox") return std::string(model::kRemoteTypeDropbox);
  return "";
}

// A missing key and a null pointer under a key count alike, so the caller gets a usable reference
// or an exception. The map keeps ownership of the manager.
template <class M>
M& Find(const std::map<std::string, std::shared_ptr<M>>& by_type, const std::string& kind) {
  const auto it = by_type.find(kind);
  if (it == by_type.end() || !it->second) throw NoManager(kind);
  return *it->second;
}

}  // namespace

RemoteOption WithSMBRemote(model::SMBServerConfig cfg) { return RemoteOption{std::move(cfg), {}}; }

// Replaces the whole set without a lock, while the other methods read m_ unguarded; that is why it
// has to be done before calls start.
void DirOperator::SetManagers(DirManagers managers) { m_ = std::move(managers); }

// One manager serves two kinds, so `kind` matters only for naming the refused type in the error.
SMBFolders& DirOperator::SMB(const std::string& kind) const {
  if (!m_.smb) throw NoManager(kind);
  return *m_.smb;
}

// All three are later dereferenced without a null check, so each must be set.
DirOperator::DirOperator(std::shared_ptr<RemoteTypeDetector> detector,
                         std::shared_ptr<LocalServerConfigs> local_configs,
                         std::shared_ptr<const LocalDestinations> local)
    : detector_(std::move(detector)), local_configs_(std::move(local_configs)), local_(std::move(local)) {}

model::LocalServerConfig DirOperator::LocalConfig(const Ctx& ctx, const std::string& name) const {
  return local_configs_->GetConfig(ctx, name);
}

std::vector<model::DirEntry> DirOperator::ListDir(const Ctx& ctx, const RemoteOption& opt, const std::string& path) {
  // The listing runs as the user in the configuration; opt.user is compared only for a stored
  // name.
  if (const auto* cfg = std::get_if<model::LocalServerConfig>(&opt.remote)) {
    return local_->List(path, cfg->user.String());
  }
  if (const auto* cfg = std::get_if<model::SMBServerConfig>(&opt.remote)) {
    return SMB(std::string(model::kRemoteTypeSMB)).ListDirWithOverwriteRemote(ctx, *cfg, path);
  }
  if (const auto* cfg = std::get_if<model::OAuth2ServerConfig>(&opt.remote)) {
    const std::string kind = OAuth2RemoteType(cfg->type);
    // Refused here so that the message names the server type; Find would only report an empty
    // kind.
    if (kind.empty()) throw InvalidRemoteError("unrecognized oauth2 server type: " + cfg->type);
    return Find(m_.oauth2, kind).ListDirWithOverwriteRemote(ctx, *cfg, path);
  }
  if (const auto* cfg = std::get_if<model::S3CompatibleServerConfig>(&opt.remote)) {
    if (!IsS3Kind(cfg->type)) throw InvalidRemoteError("unrecognized s3 compatible server type: " + cfg->type);
    return Find(m_.s3, cfg->type).ListDirWithOverwriteRemote(ctx, *cfg, path);
  }
  const auto* name = std::get_if<std::string>(&opt.remote);
  // Only an option with no remote at all gets here, since the four configuration types have
  // returned or thrown above.
  if (name == nullptr) throw ErrInvalidRemote();
  // The detector bounds its own call; the caller's context does not.
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), *name);
  if (kind == model::kRemoteTypeLocal) {
    const auto cfg = LocalConfig(ctx, *name);
    // Tested before the comparison below, which is skipped when opt.user is nil; the listing would
    // then run for a nil user.
    if (cfg.user.IsNil()) throw errs::Error(errs::Kind::kInvalid, "invalid user in local server config");
    // A nil opt.user lists as the stored user, a given one must equal it. The code is passed on by
    // hand so that the longer text can still be matched as insufficient access.
    if (!opt.user.IsNil() && opt.user != cfg.user) {
      throw errs::Error(errs::Kind::kForbidden, fmt::format("{}: user not match", ErrInsufficientAccess().what()),
                        std::string(kInsufficientAccess));
    }
    return local_->List(path, cfg.user.String());
  }
  if (kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo) return SMB(kind).ListDir(ctx, *name, path);
  if (IsS3Kind(kind)) return Find(m_.s3, kind).ListDir(ctx, *name, path);
  if (IsOAuth2Kind(kind)) return Find(m_.oauth2, kind).ListDir(ctx, *name, path);
  if (Served(kind)) throw NoManager(kind);
  throw InvalidRemoteError("unrecognized remote server type: " + kind);
}

void DirOperator::Mkdir(const Ctx& ctx, const std::string& name, const std::string& path,
                        const std::vector<std::string>& regions) {
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), name);
  // Local and SMB remotes fall through to the error too: a remote of kind "smb" is reported as
  // "unrecognized remote server type: smb".
  if (IsS3Kind(kind)) return Find(m_.s3, kind).Mkdir(ctx, name, path, regions);
  throw InvalidRemoteError("unrecognized remote server type: " + kind);
}

void DirOperator::MoveDir(const Ctx& ctx, const RemoteOption& opt, const std::string& src, const std::string& dst) {
  const auto* name = std::get_if<std::string>(&opt.remote);
  // Refuses a configuration as well as an empty option, before the detector is asked.
  if (name == nullptr) throw ErrInvalidRemote();
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), *name);
  if (kind == model::kRemoteTypeLocal) {
    local_->MoveDir(src, dst, LocalConfig(ctx, *name).user.String());
    return;
  }
  if (kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo) return SMB(kind).MoveDir(ctx, *name, src, dst);
  if (IsS3Kind(kind)) return Find(m_.s3, kind).MoveDir(ctx, *name, src, dst);
  if (IsOAuth2Kind(kind)) return Find(m_.oauth2, kind).MoveDir(ctx, *name, src, dst);
  if (Served(kind)) throw NoManager(kind);
  throw InvalidRemoteError("unrecognized remote server type: " + kind);
}

}  // namespace sundrel::remotebackup
