// The destination browsing routes: folder listings of a connected or a
// task's destination (rsync servers through the rsync client, the others
// through the directory operator), bucket creation, the peer consoles, the
// regions and the calendar of runs.
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rsync_backend.h"
#include "internal/rsyncclient/errors.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::remotebackupapi {

namespace rb = remotebackup;
namespace rsc = rsyncclient;
namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

namespace {

// Answers the browsing requests by turning a remote id and a path into a listing, a new bucket or
// an overview. The handlers check the caller first, then the input, and then call a function held
// in d_. If that function is not set, they throw inside the same try block, so its absence is
// reported like any other failure. The prefix of the remote id decides the way a listing takes: a
// task's rsync settings, stored temporary rsync credentials, or the directory operator, which also
// serves tasks that are not rsync.
constexpr std::string_view kTaskPrefix = "task-";
constexpr std::string_view kTempPrefix = "tmp-";

// A missing route variable reads as empty text. An empty remote id is then refused as a bad one,
// and an empty resource path means the root.
std::string Var(Context& c, const char* name) {
  auto it = c.Req().vars.find(name);
  return it == c.Req().vars.end() ? std::string() : it->second;
}

bool IsTaskRemote(const std::string& id) {
  // The prefix test has to come first: substr throws when the id is shorter than the prefix.
  // "task-" followed by anything but a UUID is not a task id.
  return id.starts_with(kTaskPrefix) && model::Uuid::Parse(id.substr(kTaskPrefix.size())).has_value();
}
bool IsRsyncTemp(const std::string& id) { return id.starts_with(rb::kRsyncTempPrefix); }
// Includes the rsync kind, so code that treats the two differently has to ask IsRsyncTemp first,
// as the listing does.
bool IsTempRemote(const std::string& id) { return id.starts_with(kTempPrefix) || IsRsyncTemp(id); }

Error BadRemoteID() { return Error(Kind::kInvalid, "bad remote id"); }

std::string DriveTypeOfComment(const std::string& comment) {
  for (std::string_view type : {"shared", "personal"}) {
    const std::string tag = fmt::format("norvi:{}", type);
    // The tag must end the comment or be followed by a colon: "norvi:shared" and "norvi:shared:x"
    // give "shared", while "norvi:sharedx" gives nothing.
    if (comment == tag || comment.starts_with(tag + ":")) return std::string(type);
  }
  return "";
}

// An absent or empty parameter gives no value, which differs from an explicit 0. "+7" gives 7,
// "1e3" or a lone "+" is a syntax error, and "-3" passes the digit check but fails the range
// check.
std::optional<int> DaysParam(const std::map<std::string, std::string>& query, const char* key, const char* what) {
  const auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  const std::string& v = it->second;
  std::size_t start = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  bool digits = start < v.size();
  for (std::size_t i = start; i < v.size(); ++i) digits = digits && v[i] >= '0' && v[i] <= '9';
  if (!digits) {
    throw Error(Kind::kInvalid, fmt::format("{}: parsing \"{}\": invalid syntax", what, v));
  }
  long long n = 0;
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  const char* first = v.data() + (v[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, v.data() + v.size(), n);
  // Numbers too long for long long are caught through ec. The upper limit is one below the largest
  // 32-bit int, so the cast below loses nothing and adding one still fits.
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0 || n > 2147483646) {
    throw Error(Kind::kInvalid, fmt::format("{}: value out of range", what));
  }
  return static_cast<int>(n);
}

}  // namespace

std::string CleanResourcePath(const std::string& path) {
  // Keeps a stack of segments: "/a//./b/../c/" gives "a/c" and "../../x" gives "x". The result has
  // no slash at either end, which ListRsync relies on when it adds its own.
  std::vector<std::string> kept;
  for (const auto& seg : vask::strings::Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Beneath "/": nothing climbs above the root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.emplace_back(seg);
  }
  std::string out;
  for (const auto& seg : kept) out += (out.empty() ? "" : "/") + seg;
  return out;
}

// helpers-check: allow the routes' name for the rsync module split, which their tests use
std::pair<std::string, std::string> SplitRsyncPath(const std::string& path) { return rb::SplitAtFirstSlash(path); }

ScheduleOverviewParams GetScheduleOverviewParams(const std::map<std::string, std::string>& query) {
  ScheduleOverviewParams out;
  // The last argument is the name used in error texts, so a bad value is reported as "past days:
  // ..." and not by its query key.
  out.past_days = DaysParam(query, "pastDays", "past days");
  out.future_days = DaysParam(query, "futureDays", "future days");
  return out;
}

// --- listings ---

rsc::RemoteConfig DestinationAPI::RsyncConfigOfTask(const vask::ctx::Context& ctx, const std::string& remote_id) const {
  // The id must be at least as long as the prefix, which the listing ensures by calling
  // IsTaskRemote first.
  const std::string rest = remote_id.substr(kTaskPrefix.size());
  const auto id = model::Uuid::Parse(rest);
  if (!id) {
    throw Error(Kind::kInvalid, fmt::format("parse task id from \"{}\": invalid UUID", remote_id));
  }
  if (!d_.get_task) throw vask::errors::Unavailable("task manager is not available");
  model::RemoteBackupTask task;
  try {
    task = d_.get_task(ctx, *id);
  } catch (const std::exception& e) {
    throw Error(fmt::format("get task {}", id->String()), e);
  }
  // This error has a code of its own because the listing catches it and goes on to the directory
  // operator. The other failures here end the request.
  if (task.remote.type != model::kRemoteTypeRsync) {
    throw Error(fmt::format("task {} remote type is {}", id->String(), task.remote.type), frame::ErrTaskNotRsync());
  }
  // An absent secret and an empty one are refused alike, before the cryptor is asked.
  if (!task.remote.encrypted_secret || task.remote.encrypted_secret->empty()) {
    throw Error(Kind::kInvalid, fmt::format("task {} has no encrypted secret", id->String()));
  }
  rsc::RemoteConfig cfg;
  try {
    // Being inside the try, a missing cryptor ends the same way as a failed decryption: the cause
    // goes to the log and the caller is told to authenticate again.
    if (!d_.decrypt) throw vask::errors::Unavailable("credential cryptor is not available");
    cfg.password = d_.decrypt(*task.remote.encrypted_secret);
  } catch (const std::exception& e) {
    d_.log.Warnf("decrypt rsync password for task {}: {}", id->String(), e.what());
    throw Error(fmt::format("decrypt rsync password for task {}", id->String()), rb::ErrReauthRequired());
  }
  cfg.host = task.remote.ip;
  cfg.port = static_cast<int>(task.remote.port);
  cfg.user = task.remote.username;
  cfg.transport = task.remote.transport;
  return cfg;
}

// Handles three cases: paths over SSH, the module list at the root, and folders within a module.
// Files are left out, and each returned path can be sent back as the next resource path.
std::vector<model::DirEntry> DestinationAPI::ListRsync(const vask::ctx::Context& ctx, const rsc::RemoteConfig& cfg,
                                                       const std::string& path) const {
  if (!d_.rsync) throw vask::errors::Unavailable("rsync servers are not available");
  std::vector<model::DirEntry> out;
  if (cfg.transport == rsc::kTransportSSHPath) {
    const std::string base = "/" + path;
    for (const auto& e : d_.rsync->ListDirPath(ctx, cfg, base)) {
      if (!e.is_dir) continue;
      // For path "srv/data" and folder "x" this builds "/srv/data/x" and then drops the first
      // slash. At the root the base is left out, so the result is "x" and not "/x" with a doubled
      // slash inside.
      std::string p = (base == "/" ? "" : base) + "/" + e.name;
      p.erase(0, 1);
      out.push_back({p, e.name, ""});
    }
    return out;
  }
  // A daemon has no folders above its modules, so the root lists the modules themselves, with the
  // drive type read from each comment.
  if (path.empty()) {
    for (const auto& m : d_.rsync->ListModules(ctx, cfg)) out.push_back({m.name, m.name, DriveTypeOfComment(m.comment)});
    return out;
  }
  const auto [module, sub] = SplitRsyncPath(path);
  // "media/photos" with folder "jan" gives "media/photos/jan". For "media" alone the empty rest is
  // left out, which avoids "media//jan".
  const std::string prefix = sub.empty() ? module : module + "/" + sub;
  for (const auto& e : d_.rsync->ListDir(ctx, cfg, module, sub)) {
    if (e.is_dir) out.push_back({prefix + "/" + e.name, e.name, ""});
  }
  return out;
}

void DestinationAPI::ListRemoteBackupServerDir(Context& c) {
  auto caller = Guard(c, false);
  if (!caller) return;
  const std::string remote_id = Var(c, "remoteId");
  // The path is cleaned before the source is chosen, so every source gets the same form and cannot
  // be led above its root by "..".
  const std::string path = CleanResourcePath(Var(c, "resourcePath"));
  const vask::ctx::Context& ctx = c.Req().context;
  const std::string what = fmt::format("list remote backup server dir {} {:?} for user {}", remote_id, path,
                                       caller->id.String());
  std::vector<model::DirEntry> entries;
  try {
    if (IsTaskRemote(remote_id)) {
      std::optional<rsc::RemoteConfig> cfg;
      try {
        cfg = RsyncConfigOfTask(ctx, remote_id);
      } catch (const Error& e) {
        // Only the not-rsync error is swallowed, which leaves cfg empty so that control reaches
        // the directory operator below. Anything else goes on to the outer catch.
        if (!e.Has(frame::kErrTaskNotRsync)) throw;
      }
      if (cfg) {
        entries = ListRsync(ctx, *cfg, path);
        return c.JSON(200, resp::NewCollectionResponse(entries, resp::kBrief));
      }
    } else if (IsRsyncTemp(remote_id)) {
      // A missing credential store is treated like an expired entry, so the caller gets a 400 in
      // both cases.
      const auto cfg = d_.rsync_credentials ? d_.rsync_credentials->Get(remote_id) : std::nullopt;
      if (!cfg) {
        d_.log.Warnf("{}: rsync credential expired or not found", what);
        return c.BadRequest(Error(Kind::kInvalid, "rsync credential expired or not found"));
      }
      entries = ListRsync(ctx, *cfg, path);
      return c.JSON(200, resp::NewCollectionResponse(entries, resp::kBrief));
    } else if (!IsTempRemote(remote_id)) {
      d_.log.Warnf("{}: bad remote id", what);
      return c.BadRequest(BadRemoteID());
    }
    if (!d_.list_dir) throw vask::errors::Unavailable("destination folders are not available");
    rb::RemoteOption opt;
    // The id itself is passed as the remote instead of a server config. Temporary ids and tasks
    // that are not rsync arrive here.
    opt.remote = remote_id;
    opt.user = caller->id;
    entries = d_.list_dir(ctx, opt, path);
  } catch (const std::exception& e) {
    return Fail(c, what, e);
  }
  c.JSON(200, resp::NewCollectionResponse(entries, resp::kBrief));
}

namespace {
struct BucketReq {
  std::string name;
  std::string region_id;
  static constexpr auto Fields() {
    using vask::meta::F;
    // Maps the JSON keys to the fields. Only the name is checked for being blank below; the region
    // is passed on as it came.
    return vask::meta::Record("createRemoteBackupBucketReq", F("Name", "name", &BucketReq::name),
                              F("RegionID", "regionId", &BucketReq::region_id));
  }
};
}  // namespace

void DestinationAPI::CreateRemoteBackupBucket(Context& c) {
  auto caller = Guard(c, true);
  if (!caller) return;
  BucketReq req;
  try {
    c.BindBody(req);
    // Thrown inside the try so that a blank name gets the same 400 as a body that cannot be read.
    if (Blank(req.name)) throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), "name is required");
  } catch (const std::exception& e) {
    d_.log.Warnf("create remote backup bucket: bind body: {}", e.what());
    return c.BadRequest(e);
  }
  const std::string remote_id = Var(c, "remoteId");
  // Checked after the body, so a request with both a bad body and a bad id is answered for the
  // body.
  if (!IsTaskRemote(remote_id) && !IsTempRemote(remote_id)) {
    d_.log.Warnf("create remote backup bucket on {}: bad remote id", remote_id);
    return c.BadRequest(BadRemoteID());
  }
  try {
    if (!d_.mkdir) throw vask::errors::Unavailable("destination folders are not available");
    d_.mkdir(c.Req().context, remote_id, req.name, req.region_id);
  } catch (const std::exception& e) {
    return Fail(c, fmt::format("create bucket {:?} on {} for user {}", req.name, remote_id, caller->id.String()), e);
  }
  // A default json value is null, so a successful creation answers 200 with the body "null".
  frame::WriteJSON(c.Writer(), 200, nlohmann::json());
}

void DestinationAPI::GetRemoteBackupKelvoList(Context& c) {
  auto caller = Guard(c, true);
  if (!caller) return;
  model::RemoteBackupKELVOList list;
  try {
    if (!d_.kelvo_list) throw vask::errors::Unavailable("peer consoles are not available");
    // The peers are looked up by the caller's sso_id, not by the user id that appears in the log
    // line.
    list.items = d_.kelvo_list(c.Req().context, caller->user.sso_id);
  } catch (const std::exception& e) {
    d_.log.Errorf("get remote backup console list for user {}: {}", caller->id.String(), e.what());
    return c.InternalError(e);
  }
  c.JSON(200, resp::NewSingleResponse(list, resp::kDetail));
}

void DestinationAPI::GetRemoteBackupRegionList(Context& c) {
  // Needs just a signed-in user, without the Guard step of the other handlers, since the lists do
  // not depend on the caller.
  if (!frame::AuthUserID(c)) return;
  model::RemoteBackupRegionList list;
  try {
    if (!d_.regions) throw vask::errors::Unavailable("region lists are not available");
    list = d_.regions();
  } catch (const std::exception& e) {
    d_.log.Errorf("get remote backup region list: {}", e.what());
    // The detail stays in the log, and the caller gets a general internal error.
    return c.InternalError(frame::ErrInternal());
  }
  c.JSON(200, resp::NewSingleResponse(list, resp::kDetail));
}

void DestinationAPI::GetRemoteBackupScheduleOverview(Context& c) {
  auto caller = Guard(c, false, true);
  if (!caller) return;
  ScheduleOverviewParams params;
  try {
    // Parsed in a try block of its own, so a bad day count answers 400 while a failure of the
    // overview itself answers 500.
    params = GetScheduleOverviewParams(vask::http::requests::ParseParams(c.Req()));
  } catch (const std::exception& e) {
    d_.log.Warnf("get remote backup schedule overview: {}", e.what());
    return c.BadRequest(e);
  }
  std::vector<rb::ScheduleOverviewOption> options;
  // An option is added only for a parameter that was sent, so pastDays=0 is passed on as 0, while
  // an absent one leaves the choice to schedule_overview.
  if (params.past_days) options.push_back(rb::WithPastDays(*params.past_days));
  if (params.future_days) options.push_back(rb::WithFutureDays(*params.future_days));
  model::RemoteBackupScheduleOverview overview;
  try {
    if (!d_.schedule_overview) throw vask::errors::Unavailable("task manager is not available");
    overview = d_.schedule_overview(c.Req().context, options);
  } catch (const std::exception& e) {
    d_.log.Errorf("get remote backup schedule overview for user {}: {}", caller->id.String(), e.what());
    return c.InternalError(frame::ErrInternal());
  }
  c.JSON(200, resp::NewSingleResponse(overview, resp::kDetail));
}

}  // namespace sundrel::api::remotebackupapi
