/*
 * Manages S3, Wasabi and B2 remotes through an rclone client, with the manager's kind choosing the
 * config format and the region table. Most calls address the stored remote by name; creating or
 * checking a bucket on S3 instead sends an inline remote with a region for that one call. Regions
 * are checked before they enter a config, and when an S3 folder check has none, a signed HTTP
 * request looks it up first. Before a sync, a hook adds the secret to the sync's parameters.
 */
#include "internal/remotebackup/s3_manager.h"

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/oauth2/transport.h"
#include "internal/remotebackup/errors.h"
#include "internal/ncs/sigv4.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

// The text of the answer's LocationConstraint element, which carries a
// namespace attribute (empty, or self-closed, for "us-east-1").
std::string LocationConstraint(const std::string& xml) {
  // The tag is searched without its closing bracket because an attribute may follow the name.
  const auto open = xml.find("<LocationConstraint");
  if (open == std::string::npos) return "";
  const auto gt = xml.find('>', open);
  // A slash right before the bracket means a self-closed element, which has no text. The result is
  // empty, as it is when the element is missing, and StatDirInline reads both as "us-east-1".
  if (gt == std::string::npos || xml[gt - 1] == '/') return "";
  const auto close = xml.find("</LocationConstraint>", gt);
  if (close == std::string::npos) return "";
  return xml.substr(gt + 1, close - gt - 1);
}

// The second form needs both parts: a failed bucket creation counts as a name error only together
// with a 400 answer, so that other failures, such as a refused login, keep their own meaning.
bool IsBucketNameError(const std::exception& e) {
  const std::string m = e.what();
  return m.find("InvalidBucketName") != std::string::npos ||
         (m.find("failed to create bucket") != std::string::npos && m.find("400 bad_request") != std::string::npos);
}

}  // namespace

// An invalid name always gets the invalid kind and its own error text, whatever the raw error's
// kind was; other codes take over that kind. The base is built before code_, so code is still
// intact when it is compared, and is moved only afterwards.
S3CompatibleServerError::S3CompatibleServerError(std::string msg, std::string code, const std::exception& raw)
    : errs::Error(code == kBucketCodeInvalidName ? errs::Kind::kInvalid : errs::KindOf(raw), std::move(msg),
                  code == kBucketCodeInvalidName ? std::string(kInvalidBucketName) : std::string()),
      code_(std::move(code)) {}

// Cuts the message down to the part after a marker, to show the user the server's reason without
// rclone's prefix. Text with neither marker is kept whole under the internal code.
S3CompatibleServerError ParseInvalidBucketNameError(const std::exception& rclone_error) {
  const std::string m = rclone_error.what();
  // The order matters when both markers occur: "failed to create bucket: InvalidBucketName: too
  // short" gives "too short", while the other order would leave "InvalidBucketName: too short".
  for (const std::string marker : {"InvalidBucketName: ", "failed to create bucket: "}) {
    if (const auto pos = m.find(marker); pos != std::string::npos) {
      return S3CompatibleServerError(m.substr(pos + marker.size()), std::string(kBucketCodeInvalidName), rclone_error);
    }
  }
  return S3CompatibleServerError(m, std::string(kBucketCodeInternal), rclone_error);
}

// A region passes when it is in the table or has the shape of a region id, so regions newer than
// the table still work.
bool RegionAllowed(const std::string& region, const std::vector<model::RemoteBackupRegion>& table) {
  for (const auto& r : table) {
    if (r.id == region) return true;
  }
  // Lower-case letters, digits and hyphens, 1 to 32 of them: "eu-west-9" passes, while "eu.west"
  // and the empty string do not. A dot or slash must not pass, because the region becomes part of
  // a host name. The pattern is compiled once, on first use.
  static const std::regex re("^[a-z0-9-]{1,32}$");
  return std::regex_match(region, re);
}

// Pairs of region id and display name. A region missing here is still accepted by RegionAllowed
// but is not offered in the list.
std::vector<model::RemoteBackupRegion> AWSRegions() {
  return {{"us-east-1", "N. Virginia"},
          {"us-east-2", "Ohio"},
          {"us-west-1", "N. California"},
          {"us-west-2", "Oregon"},
          {"af-south-1", "Cape Town"},
          {"ap-south-1", "Mumbai"},
          {"ap-south-2", "Hyderabad"},
          {"ap-east-1", "Hong Kong"},
          {"ap-east-2", "Taipei"},
          {"ap-southeast-1", "Singapore"},
          {"ap-southeast-2", "Sydney"},
          {"ap-southeast-3", "Jakarta"},
          {"ap-southeast-4", "Melbourne"},
          {"ap-southeast-5", "Malaysia"},
          {"ap-southeast-7", "Thailand"},
          {"ap-northeast-1", "Tokyo"},
          {"ap-northeast-2", "Seoul"},
          {"ap-northeast-3", "Osaka"},
          {"ca-central-1", "Canada - Central"},
          {"ca-west-1", "Canada - Calgary"},
          {"eu-central-1", "Frankfurt"},
          {"eu-west-1", "Ireland"},
          {"eu-west-2", "London"},
          {"eu-south-1", "Milan"},
          {"eu-south-2", "Spain"},
          {"eu-west-3", "Paris"},
          {"eu-north-1", "Stockholm"},
          {"eu-central-2", "Zurich"},
          {"il-central-1", "Tel Aviv"},
          {"mx-central-1", "Mexico"},
          {"me-south-1", "Bahrain"},
          {"me-central-1", "UAE"},
          {"sa-east-1", "São Paulo"},
          {"us-gov-east-1", "AWS GovCloud - US-East"},
          {"us-gov-west-1", "AWS GovCloud - US-West"}};
}

// Two ids can share a display name, such as "us-east-1" and "us-east-2" for N. Virginia, so the id
// has to serve as the key.
std::vector<model::RemoteBackupRegion> WasabiRegions() {
  return {{"ap-northeast-1", "Tokyo"},       {"ap-northeast-2", "Osaka"},    {"ap-southeast-1", "Singapore"},
          {"ap-southeast-2", "Sydney"},      {"ca-central-1", "Toronto"},    {"eu-central-1", "Amsterdam"},
          {"eu-central-2", "Frankfurt"},     {"eu-south-1", "Milan"},        {"eu-west-1", "United Kingdom"},
          {"eu-west-2", "Paris"},            {"eu-west-3", "United Kingdom"}, {"us-central-1", "Texas"},
          {"us-east-1", "N. Virginia"},      {"us-east-2", "N. Virginia"},   {"us-west-1", "Oregon"}};
}

// Asks S3 for the bucket's location and returns its region, or an empty string when the answer
// names none. A failed request throws instead, so empty never stands for an error.
std::string GetRegionByS3Api(const Ctx& ctx, const std::string& service_url, const std::string& key_id,
                             const std::string& secret, const std::string& bucket) {
  // The bucket is one path element of the request.
  const std::string path = "/" + ncs::UriEncode(bucket, false);
  // The same path and query are signed and sent. A change to one without the other would make the
  // signature fail.
  const ncs::Pairs query = {{"location", ""}};
  // The signature covers the bare host, so the scheme and anything from the first slash on are
  // cut; a port stays.
  std::string host = service_url;
  if (const auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  if (const auto p = host.find('/'); p != std::string::npos) host = host.substr(0, p);
  ncs::Pairs headers = {{"host", host}};
  // The bucket's region is not known yet, so the request is signed for the fixed "us-east-1". The
  // payload hash is that of an empty body, as a GET sends none.
  ncs::SignV4({key_id, secret, "us-east-1"}, "GET", path, query, headers, ncs::Sha256Hex(""),
              std::chrono::system_clock::now());
  oauth2::HttpCall call;
  call.url = service_url + path + "?" + ncs::EncodeQuery(query);
  for (const auto& h : headers) {
    // The host takes part in the signature but is not added again here, as the URL already names
    // it.
    if (h.first != "host") call.headers.push_back(h);
  }
  call.timeout = std::chrono::seconds(30);
  const auto reply = oauth2::Send(ctx, call);
  if (reply.status != 200) {
    const std::string code = ncs::XmlText(reply.body, "Code");
    // A missing bucket is told apart from other failures by its kind. The message prefers the
    // short S3 error code and falls back to the clipped body.
    throw errs::Newf(reply.status == 404 ? errs::Kind::kNotFound : errs::Kind::kUnavailable,
                     "get bucket location {}: {} {}", bucket, reply.status, code.empty() ? oauth2::ClipBody(reply.body) : code);
  }
  return LocationConstraint(reply.body);
}

S3Manager::S3Manager(S3Kind kind, vask::logger::Logger log, std::shared_ptr<RcloneClientAdapter> rc,
                     S3ManagerSettings settings)
    : kind_(kind), log_(std::move(log)), rc_(std::move(rc)), settings_(std::move(settings)) {}

// These strings are also the keys of the test endpoints, so a changed name breaks that lookup.
std::string S3Manager::RemoteType() const {
  switch (kind_) {
    case S3Kind::kS3: return "s3";
    case S3Kind::kWasabi: return "wasabi";
    case S3Kind::kB2: return "b2";
  }
  return "unknown";
}

std::vector<model::RemoteBackupRegion> S3Manager::GetAllRegions() const {
  switch (kind_) {
    case S3Kind::kS3: return AWSRegions();
    case S3Kind::kWasabi: return WasabiRegions();
    // B2 has no regions to choose from here, and CheckRegion skips it accordingly.
    case S3Kind::kB2: return {};
  }
  return {};
}

// Limits work on rclone's stored configs; calls that reach the storage server use ConnBounded. A
// timeout of zero or less leaves the caller's context as it is.
Ctx S3Manager::OpBounded(const Ctx& ctx) const {
  return settings_.rclone_operation_timeout.count() > 0 ? ctx.WithTimeout(settings_.rclone_operation_timeout) : ctx;
}
Ctx S3Manager::ConnBounded(const Ctx& ctx) const {
  return settings_.connection_timeout.count() > 0 ? ctx.WithTimeout(settings_.connection_timeout) : ctx;
}

// An empty region passes: it means not known yet, and the callers that need one settle it
// themselves.
void S3Manager::CheckRegion(const std::string& region) const {
  if (region.empty() || kind_ == S3Kind::kB2) return;
  if (!RegionAllowed(region, GetAllRegions())) throw errs::Invalid(fmt::format("invalid region: {:?}", region));
}

// A test endpoint under "s3" replaces the configured address only if it is not empty.
std::string S3Manager::ServiceURL() const {
  const auto it = settings_.test_endpoints.find("s3");
  return it != settings_.test_endpoints.end() && !it->second.empty() ? it->second : settings_.s3_service_url;
}

// Builds the raw rclone config for this kind. The region is checked first, so both stored and
// inline remotes made here hold an accepted one.
rclone::RawConfig S3Manager::RawOf(const model::S3CompatibleServerConfig& cfg) const {
  CheckRegion(cfg.region);
  const std::string id = cfg.account_id.String();
  rclone::RawConfig raw;
  switch (kind_) {
    case S3Kind::kS3: raw = rclone::NewS3Config(cfg.name, id, cfg.access_key, cfg.secret_key, cfg.region).ToRawConfig().second; break;
    case S3Kind::kWasabi:
      raw = rclone::NewWasabiConfig(cfg.name, id, cfg.access_key, cfg.secret_key, cfg.region, settings_.wasabi)
                .ToRawConfig()
                .second;
      break;
    case S3Kind::kB2: raw = rclone::NewB2Config(cfg.name, id, cfg.access_key, cfg.secret_key).ToRawConfig().second; break;
  }
  // Wasabi is left out because its config is built from settings_.wasabi; for the other kinds a
  // test endpoint overrides the one in the config.
  if (kind_ != S3Kind::kWasabi) {
    const auto it = settings_.test_endpoints.find(RemoteType());
    if (it != settings_.test_endpoints.end() && !it->second.empty()) raw["endpoint"] = it->second;
  }
  return raw;
}

// Reads a stored remote back into the common form. B2 names its key pair differently and has no
// region, so region stays empty for it.
model::S3CompatibleServerConfig S3Manager::GetConfig(const Ctx& ctx, const std::string& name) {
  rclone::RawConfig raw;
  try {
    raw = rc_->GetConfig(OpBounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  model::S3CompatibleServerConfig c;
  std::string account_id;
  switch (kind_) {
    case S3Kind::kS3: {
      auto p = rclone::ParseS3Config(name, raw);
      c.access_key = p.access_key_id, c.secret_key = p.secret_access_key, c.region = p.region, account_id = p.account_id;
      break;
    }
    case S3Kind::kWasabi: {
      auto p = rclone::ParseWasabiConfig(name, raw, settings_.wasabi);
      c.access_key = p.access_key_id, c.secret_key = p.secret_access_key, c.region = p.region, account_id = p.account_id;
      break;
    }
    case S3Kind::kB2: {
      auto p = rclone::ParseB2Config(name, raw);
      c.access_key = p.account, c.secret_key = p.key, account_id = p.account_id;
      break;
    }
  }
  c.name = name;
  c.type = RemoteType();
  // An account id that does not parse is no error; the field keeps its default.
  if (auto id = model::Uuid::Parse(account_id)) c.account_id = *id;
  if (auto it = raw.find(std::string(rclone::kKeyRootPath)); it != raw.end() && it->second.is_string()) {
    c.root_path = it->second.get<std::string>();
  }
  log_.Debugf("get config {}", name);
  return c;
}

void S3Manager::CreateConfig(const Ctx& ctx, const model::S3CompatibleServerConfig& cfg) {
  // Built outside the try, so an invalid region reaches the caller as it is and does not go
  // through ParseRcloneError.
  const auto raw = RawOf(cfg);
  std::vector<rclone::CreateConfigOption> opts = {rclone::WithCreateConfigNonInteractive()};
  // The root path is not part of the config RawOf builds, so it travels as an extra parameter;
  // GetConfig reads it back under the same key.
  if (!cfg.root_path.empty()) opts.push_back(rclone::WithCreateConfigParameter(std::string(rclone::kKeyRootPath), cfg.root_path));
  try {
    rc_->CreateConfig(OpBounded(ctx), cfg.name, raw, opts);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  log_.Debugf("create config {}", cfg.name);
}

void S3Manager::DeleteConfig(const Ctx& ctx, const std::string& name) {
  try {
    rc_->DeleteConfig(OpBounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  log_.Debugf("delete config {}", name);
}

// Rebuilds a task's remote from the records of the task and its account. Secret and region stay
// empty, and the empty region passes CheckRegion.
void S3Manager::RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task,
                               const model::RemoteBackupAccount* account) {
  model::S3CompatibleServerConfig cfg;
  cfg.name = TaskRemoteName(task.basic.id);
  cfg.type = task.remote.type;
  if (account) {
    cfg.access_key = account->remote_account;
    cfg.account_id = account->basic.id;
  }
  // The task's own account id wins over the account's, while the task's access key is used only
  // when the account gave none.
  if (!task.remote.account_id.IsNil()) cfg.account_id = task.remote.account_id;
  if (cfg.access_key.empty() && task.remote.access_key) cfg.access_key = *task.remote.access_key;
  if (task.remote.root_path) cfg.root_path = *task.remote.root_path;
  try {
    // An old remote of the same name is removed first. If this fails for a reason that matters,
    // CreateConfig meets it as well and throws.
    rc_->DeleteConfig(OpBounded(ctx), cfg.name);
  } catch (const std::exception&) {
    // Usually nothing to delete after a restore.
  }
  CreateConfig(ctx, cfg);
  log_.Infof("recreated secretless remote {} for task {} (type={})", cfg.name, task.basic.id.String(), cfg.type);
}

// Creates a folder, or a bucket on S3. Wasabi and B2 use the stored remote and ignore regions; S3
// needs the region for this one call, so it sends an inline copy of the remote and leaves the
// stored one unchanged.
void S3Manager::Mkdir(const Ctx& ctx, const std::string& name, const std::string& path,
                      const std::vector<std::string>& regions) {
  auto fail = [](const std::exception& e) -> errs::Error {
    // Bucket name errors are picked out first, so the user gets the server's reason instead of a
    // general rclone error.
    if (IsBucketNameError(e)) return ParseInvalidBucketNameError(e);
    return ParseRcloneError(e);
  };
  if (kind_ != S3Kind::kS3) {
    try {
      rc_->Mkdir(ConnBounded(ctx), name + ":" + path, "", {});
    } catch (const std::exception& e) {
      throw fail(e);
    }
    log_.Debugf("make dir {}:{}", name, path);
    return;
  }
  std::string region;
  // The last non-empty entry wins: {"eu-west-1", "", "us-west-2"} gives "us-west-2".
  for (const auto& r : regions) {
    if (!r.empty()) region = r;
  }
  CheckRegion(region);
  const auto stored = rclone::ParseS3Config(name, rc_->GetConfig(ctx, name));
  auto made = rclone::NewS3Config(name, stored.account_id, stored.access_key_id, stored.secret_access_key, region);
  // The stored remote's other settings (its endpoint) stay.
  for (const auto& [k, v] : stored.parameters) {
    // emplace does not replace existing keys, so the new region holds against the stored one. The
    // stored location constraint is left out, as it could name a region other than the chosen one.
    if (k != "location_constraint") made.parameters.emplace(k, v);
  }
  const InlineRemote o(made.OverwriteRemoteParameters());
  try {
    rc_->Mkdir(ConnBounded(ctx), "", path, {rclone::WithMkdirOverwriteRemote(o)});
  } catch (const std::exception& e) {
    throw fail(e);
  }
  log_.Debugf("make dir {}:{}", name, path);
}

// Returns quietly when the path exists and throws when it does not. S3 goes through the inline
// check, which can find a region the stored remote lacks.
void S3Manager::StatDir(const Ctx& ctx, const std::string& name, const std::string& path) {
  if (kind_ != S3Kind::kS3) {
    std::optional<rclone::DirEntry> st;
    try {
      st = rc_->Stat(ConnBounded(ctx), name + ":", path, {});
    } catch (const std::exception& e) {
      throw ParseRcloneError(e);
    }
    // Thrown after the try block, so ParseRcloneError does not handle it.
    if (!st) throw ErrDirectoryNotFound();
    return;
  }
  auto stored = rclone::ParseS3Config(name, rc_->GetConfig(ctx, name));
  model::S3CompatibleServerConfig cfg{.name = name, .type = "s3", .access_key = stored.access_key_id,
                                      .secret_key = stored.secret_access_key, .region = stored.region};
  if (auto id = model::Uuid::Parse(stored.account_id)) cfg.account_id = *id;
  StatDirInline(ctx, std::move(cfg), path);
}

// cfg is taken by value because a missing region is filled in below without changing the caller's
// copy.
void S3Manager::StatDirInline(const Ctx& ctx, model::S3CompatibleServerConfig cfg, const std::string& path) {
  if (kind_ == S3Kind::kS3 && cfg.region.empty()) {
    // The bucket is the path up to the first slash: "photos/2024" gives "photos". Without a slash,
    // find returns npos and the whole path is taken.
    const std::string bucket = path.substr(0, path.find('/'));
    const std::string region = GetRegionByS3Api(ctx, ServiceURL(), cfg.access_key, cfg.secret_key, bucket);
    // The answer names a host part too: it is held to the same rule.
    if (!region.empty() && !RegionAllowed(region, GetAllRegions())) {
      throw errs::Invalid(fmt::format("invalid region in bucket location: {:?}", region));
    }
    // S3 names no location for buckets in "us-east-1", so an empty answer means that region.
    cfg.region = region.empty() ? "us-east-1" : region;
  }
  const InlineRemote o(RawOf(cfg));
  std::optional<rclone::DirEntry> st;
  try {
    st = rc_->Stat(ConnBounded(ctx), "", path, {rclone::WithListOverwriteRemote(o)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  if (!st) throw ErrDirectoryNotFound();
}

std::vector<model::DirEntry> S3Manager::ListDir(const Ctx& ctx, const std::string& name, const std::string& path) {
  std::vector<rclone::DirEntry> listed;
  try {
    // Only folders are asked for, so a folder that holds nothing but files also lists as empty;
    // the check below then tells it from a missing one.
    listed = rc_->List(ConnBounded(ctx), name + ":", path, {rclone::ListDirsOnly(true)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  // An empty listing of a missing bucket or folder fails here.
  if (listed.empty()) StatDir(ctx, name, path);
  auto out = DirEntriesOf(listed);
  log_.Debugf("list dir {}:{}: {} entries", name, path, out.size());
  return out;
}

// Lists with settings that are not stored, so an account can be browsed before a remote exists for
// it.
std::vector<model::DirEntry> S3Manager::ListDirWithOverwriteRemote(const Ctx& ctx,
                                                                   const model::S3CompatibleServerConfig& cfg,
                                                                   const std::string& path) {
  const InlineRemote o(RawOf(cfg));
  std::vector<rclone::DirEntry> listed;
  try {
    listed = rc_->List(ConnBounded(ctx), "", path, {rclone::ListDirsOnly(true), rclone::WithListOverwriteRemote(o)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  // Looking up a missing region happens only in this check, on its own copy of cfg; the listing
  // above used the region as given.
  if (listed.empty()) StatDirInline(ctx, cfg, path);
  auto out = DirEntriesOf(listed);
  log_.Debugf("list dir with overwrite remote, account {} path {}: {} entries", cfg.access_key, path, out.size());
  return out;
}

void S3Manager::MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to) {
  try {
    // Both paths lie on the same remote. The two options make empty folders at the target and
    // remove the emptied ones at the source; without them a move could lose or leave behind empty
    // folders.
    rc_->Move(ConnBounded(ctx), name + ":" + from, name + ":" + to,
              {rclone::MoveOptionCreateEmptySrcDirs(true), rclone::MoveOptionDeleteEmptySrcDirs(true)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  log_.Debugf("move dir {}:{} to {}:{}", name, from, name, to);
}

// Replaces the overwrite remote in the sync's parameters with one that holds just the secret; the
// other settings come from the stored remote.
void S3Manager::PreSync(const Ctx& ctx, SyncParameters& p) {
  const auto raw = rc_->GetOverwriteRemoteRaw(ctx, p.remote_name);
  OverwriteRemoteParams o;
  // Wasabi is sent as "s3" too, since rclone reaches it through its S3 backend.
  o.typ = kind_ == S3Kind::kB2 ? "b2" : "s3";
  const std::string key = kind_ == S3Kind::kB2 ? "key" : "secret_access_key";
  // A remote without a secret is no error at this point; the overwrite then carries the type
  // alone.
  if (const auto it = raw.find(key); it != raw.end()) {
    try {
      o.params[key] = rclone::CastRawConfigValueToString(key, it->second);
    } catch (const std::exception& e) {
      // The error names the parameter but not its value, which keeps the secret out of the
      // message.
      throw errs::Wrapf(e, "parameter {}", key);
    }
  }
  p.overwrite_remote = std::move(o);
  // Lists with fewer requests, at the price of more memory in rclone.
  if (kind_ == S3Kind::kB2) p.extra_args.push_back("--fast-list");
}

ExecuteHook S3Manager::Hook() {
  ExecuteHook h;
  // The hook holds a plain pointer to this manager, so the manager must outlive each use of the
  // hook.
  h.pre_sync = [this](const Ctx& ctx, SyncParameters& p) { PreSync(ctx, p); };
  return h;
}

}  // namespace sundrel::remotebackup
