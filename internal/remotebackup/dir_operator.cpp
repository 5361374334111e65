#include "internal/remotebackup/dir_operator.h"

#include <fmt/format.h>

#include "internal/remotebackup/errors.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

errs::Error Invalid(const std::string& detail) {
  return errs::Error(errs::Kind::kInvalid, fmt::format("{}: {}", ErrInvalidRemote().what(), detail),
                     std::string(kInvalidRemote));
}

// A kind this console has no destination manager for yet: the provider's
// "not supported" answer.
errs::Error NoManager(const std::string& kind) {
  return Invalid(fmt::format("remote type {}: {}", kind, ErrNotSupported().what()));
}

// A kind whose manager is missing here, or one nobody serves.
bool Served(const std::string& kind) {
  return IsS3Kind(kind) || IsOAuth2Kind(kind) || kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo;
}

}  // namespace

DirOperator::DirOperator(std::shared_ptr<RemoteTypeDetector> detector,
                         std::shared_ptr<LocalServerConfigs> local_configs,
                         std::shared_ptr<const LocalDestinations> local)
    : detector_(std::move(detector)), local_configs_(std::move(local_configs)), local_(std::move(local)) {}

model::LocalServerConfig DirOperator::LocalConfig(const Ctx& ctx, const std::string& name) const {
  return local_configs_->GetConfig(ctx, name);
}

std::vector<model::DirEntry> DirOperator::ListDir(const Ctx& ctx, const RemoteOption& opt, const std::string& path) {
  if (const auto* cfg = std::get_if<model::LocalServerConfig>(&opt.remote)) {
    return local_->List(path, cfg->user.String());
  }
  if (std::holds_alternative<model::SMBServerConfig>(opt.remote)) throw NoManager("smb");
  if (const auto* cfg = std::get_if<model::OAuth2ServerConfig>(&opt.remote)) {
    const std::string kind = cfg->ServerType();
    if (kind == "unknown") throw Invalid("unrecognized oauth2 server type: " + cfg->type);
    throw NoManager(kind);
  }
  if (const auto* cfg = std::get_if<model::S3CompatibleServerConfig>(&opt.remote)) {
    if (!IsS3Kind(cfg->type)) throw Invalid("unrecognized s3 compatible server type: " + cfg->type);
    throw NoManager(cfg->type);
  }
  const auto* name = std::get_if<std::string>(&opt.remote);
  if (name == nullptr) throw ErrInvalidRemote();
  // The detector bounds its own call; the caller's context does not.
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), *name);
  if (kind == model::kRemoteTypeLocal) {
    const auto cfg = LocalConfig(ctx, *name);
    if (cfg.user.IsNil()) throw errs::Error(errs::Kind::kInvalid, "invalid user in local server config");
    if (!opt.user.IsNil() && opt.user != cfg.user) {
      throw errs::Error(errs::Kind::kForbidden, fmt::format("{}: user not match", ErrInsufficientAccess().what()),
                        std::string(kInsufficientAccess));
    }
    return local_->List(path, cfg.user.String());
  }
  if (Served(kind)) throw NoManager(kind);
  throw Invalid("unrecognized remote server type: " + kind);
}

void DirOperator::Mkdir(const Ctx&, const std::string& name, const std::string&) {
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), name);
  if (IsS3Kind(kind)) throw NoManager(kind);
  throw Invalid("unrecognized remote server type: " + kind);
}

void DirOperator::MoveDir(const Ctx& ctx, const RemoteOption& opt, const std::string& src, const std::string& dst) {
  const auto* name = std::get_if<std::string>(&opt.remote);
  if (name == nullptr) throw ErrInvalidRemote();
  const std::string kind = detector_->GetRemoteType(vask::ctx::Background(), *name);
  if (kind == model::kRemoteTypeLocal) {
    local_->MoveDir(src, dst, LocalConfig(ctx, *name).user.String());
    return;
  }
  if (Served(kind)) throw NoManager(kind);
  throw Invalid("unrecognized remote server type: " + kind);
}

}  // namespace sundrel::remotebackup
