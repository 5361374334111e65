/*
 * Answers the console's statistics routes: online users, sign-ins, storage, disk and network
 * figures, and snapshot overviews. The data comes from functions and handles in Deps; Need turns
 * an absent function into an error that ends as 503. A v1 handler first settles the caller through
 * Caller, then does its work in a try block whose errors go to SendV1Error; v2 handlers use
 * SendV2Error in the same way. History routes of both versions share ParseHistoryWindow, and both
 * forms of the pool history share PoolIO, which differ only in how times are written.
 */
#include "internal/api/systemstats/systemstats.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/model/account_secret.h"
#include "internal/syseventlog/query.h"
#include "internal/systemlog/log_center.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::systemstats {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using vask::http::router::GroupContext;

namespace {

// A tree built here, in the v1 envelope.
struct JsonData {
  nlohmann::json value;
  // Both levels of detail give the same tree, so the level asked for in the response makes no
  // difference.
  nlohmann::json ToBrief() const { return value; }
  nlohmann::json ToDetail() const { return value; }
};

using frame::Need;

std::string Rfc3339(Clock::time_point t) {
  return vask::timeutil::FormatRFC3339Nano(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(t), /*zero_as_year_one=*/true);
}

// v1 times are RFC 3339 texts; v2 times follow the request's time format.
nlohmann::json TimeValue(Clock::time_point t, bool v2) {
  if (v2) return frame::JsonTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t)};
  return Rfc3339(t);
}

// Takes Unix seconds or an RFC 3339 text: "1704067200" and "2024-01-01T00:00:00Z" are the same
// moment. Only a text made of digits alone is read as seconds, so a sign or a decimal point sends
// it to the RFC 3339 parser. The key is used just to name the parameter in the error.
Clock::time_point ParseTime(const std::string& key, const std::string& v) {
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    long long secs = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // Past the year 9999 is no time anyone means.
    if (ec != std::errc() || ptr != v.data() + v.size() || secs > 253402300799LL) {
      throw Error(Kind::kInvalid, fmt::format("invalid {}: value out of range", key));
    }
    return Clock::time_point(std::chrono::seconds(secs));
  }
  // Whatever the parser throws is replaced by an invalid-input error that names the parameter, so
  // that the caller gets a 400 with a usable reason and not a 500.
  try {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(vask::timeutil::ParseRFC3339(v).time_since_epoch()));
  } catch (const std::exception&) {
    throw Error(Kind::kInvalid,
                fmt::format("invalid {}: \"{}\" is neither an RFC 3339 time nor Unix seconds", key, v));
  }
}

// Plain digits are seconds, anything else must be a duration text. The result is whole seconds and
// not below kMinInterval, which ParseHistoryWindow relies on when it divides by it.
std::chrono::seconds ParseInterval(const std::string& v) {
  std::chrono::nanoseconds d{};
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    long long secs = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // The cap is 100 years of 365 days, 3,153,600,000 seconds. In nanoseconds that is about
    // 3.15e18, which still fits a signed 64-bit count, so the assignment below cannot overflow.
    if (ec != std::errc() || ptr != v.data() + v.size() || secs > 100LL * 365 * 24 * 3600) {
      throw Error(Kind::kInvalid, "invalid interval: value out of range");
    }
    d = std::chrono::seconds(secs);
  } else {
    try {
      d = vask::timeutil::ParseDuration(v);
    } catch (const std::exception&) {
      throw Error(Kind::kInvalid, fmt::format("invalid interval: \"{}\" is neither seconds nor a duration", v));
    }
  }
  // Compared before the fraction is cut off. As the minimum is itself in whole seconds, cutting
  // afterwards cannot bring an accepted value below it.
  if (d < kMinInterval) {
    throw Error(Kind::kInvalid, fmt::format("invalid interval: must be at least {} seconds", kMinInterval.count()));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// A missing poolId and an empty one both come back empty, which PoolIO takes to mean all pools.
std::string PoolParam(const std::map<std::string, std::string>& query) {
  const auto it = query.find("poolId");
  return it == query.end() ? std::string() : it->second;
}

nlohmann::json IOStatJSON(const storage::iostat::IOStat& s, bool v2, bool with_pool) {
  nlohmann::json j = {{"timestamp", TimeValue(s.timestamp, v2)}, {"readKBPS", s.read_kbps}, {"writeKBPS", s.write_kbps}};
  if (with_pool) j["storagePoolID"] = s.storage_pool_id;
  return j;
}

// Keeps "no reading" apart from a reading of zero. Both branches are made into JSON values because
// the conditional operator needs one common type.
template <class T>
nlohmann::json Nullable(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The keys are present in each row even where a disk reports no value; those come out as null.
nlohmann::json DiskStatJSON(const storage::diskstat::DiskStat& s) {
  return {{"timestamp", TimeValue(s.timestamp, true)},
          {"temperature", s.temperature},
          {"readKBPS", Nullable(s.read_kbps)},
          {"writeKBPS", Nullable(s.write_kbps)},
          {"badSectorCount", s.bad_sector_count},
          {"lifeSpan", Nullable(s.life_span)},
          {"storagePoolIDs", s.storage_pool_ids},
          {"slotID", s.slot_id},
          {"serial", s.serial},
          {"type", s.type},
          {"isCacheSlots", s.is_cache_slots}};
}

// Echoes the window as it was resolved, so a caller who left out parameters can see which start,
// end and interval were used. The interval is a plain number of seconds.
nlohmann::json WindowJSON(const HistoryWindow& w, bool v2) {
  return {{"start", TimeValue(w.start, v2)}, {"end", TimeValue(w.end, v2)}, {"interval", w.interval.count()}};
}

// The history of one pool or of every pool that reported since the
// collector started, with each pool's latest sample.
nlohmann::json PoolIO(const Deps& d, const std::string& pool_id, const HistoryWindow& w, bool v2) {
  // Both functions are looked up before any pool is handled, so a missing one fails the whole
  // request and not half an answer.
  std::vector<storage::iostat::IOStat> latest = Need(d.latest_io, "storage IO statistics")();
  const auto& query = Need(d.query_io, "storage IO statistics");
  std::vector<std::string> pools;
  if (!pool_id.empty()) {
    // A pool named in the query gets an entry even if it has not reported: its latest sample stays
    // null.
    pools.push_back(pool_id);
  } else {
    for (const auto& s : latest) pools.push_back(s.storage_pool_id);
    // unique only drops neighbours that are equal, so the names must be sorted first: b, a, b
    // becomes a, b, b and then a, b. Sorting also gives the answer a stable order.
    std::sort(pools.begin(), pools.end());
    pools.erase(std::unique(pools.begin(), pools.end()), pools.end());
  }
  nlohmann::json out = WindowJSON(w, v2);
  out["pools"] = nlohmann::json::array();
  for (const auto& pool : pools) {
    nlohmann::json entry = {{"storagePoolID", pool}, {"latest", nullptr}, {"stats", nlohmann::json::array()}};
    // If a pool occurs more than once among the latest samples, the last one in the list is kept.
    for (const auto& s : latest) {
      if (s.storage_pool_id == pool) entry["latest"] = IOStatJSON(s, v2, false);
    }
    for (const auto& s : query(pool, w.interval, w.start, w.end)) entry["stats"].push_back(IOStatJSON(s, v2, false));
    out["pools"].push_back(std::move(entry));
  }
  return out;
}

// The answer of a v1 failure: invalid input 400, a missing collaborator
// 503, anything else 500 (its text stays in the log).
void SendV1Error(Context& c, const vask::logger::Logger& log, std::string_view what, const std::exception& e) {
  const Kind kind = vask::errors::KindOf(e);
  if (kind == Kind::kInvalid) return c.BadRequest(e);
  if (kind == Kind::kUnavailable) return c.ThrownError(e);
  // The real error is written only to the log; the caller gets a general text, since the message
  // may hold internal detail.
  log.Errorf("{}: {}", what, e.what());
  c.InternalError(frame::ErrInternal());
}

void SendV2Error(const frame::ApiBase& base, GroupContext& c, std::string_view what, const std::exception& e) {
  const Kind kind = vask::errors::KindOf(e);
  if (kind == Kind::kInvalid) return base.AbortWithError(c, 400, e.what(), &e);
  // A timeout counts as a passing condition here and answers 503, while the v1 counterpart lets it
  // fall through to 500.
  if (kind == Kind::kUnavailable || kind == Kind::kTimeout) return base.AbortWithError(c, 503, e.what(), &e);
  // Unlike the two cases above, the text given here is the fixed description and not the error's
  // own message.
  base.AbortWithInternalError(c, 500, what, &e);
}

std::map<std::string, std::string> QueryOf(GroupContext& c) {
  return vask::http::requests::ParseParams(c.Req());
}

// The schedule window of the query; none after answering 400.
std::optional<Deps::ScheduleOptions> ScheduleOptions(Context& c) {
  Deps::ScheduleOptions options;
  try {
    const auto params = remotebackupapi::GetScheduleOverviewParams(vask::http::requests::ParseParams(c.Req()));
    // Only a limit given in the query becomes an option; otherwise none is passed and the choice
    // is left to the snapshot manager.
    if (params.past_days) options.push_back(snapshot::interfaces::WithPastDays(*params.past_days));
    if (params.future_days) options.push_back(snapshot::interfaces::WithFutureDays(*params.future_days));
  } catch (const std::exception& e) {
    // Nothing but the reading of the query happens in this try block, so a failure of any kind is
    // answered as bad input.
    c.BadRequest(e);
    return std::nullopt;
  }
  return options;
}

}  // namespace

// Turns the interval, end and start parameters into a checked window, with the current time passed
// in so that defaults do not depend on the clock. On return the start lies before the end, and the
// number of whole intervals between them is at most kMaxBins. Anything else throws an
// invalid-input error.
HistoryWindow ParseHistoryWindow(const std::map<std::string, std::string>& query, Clock::time_point now) {
  HistoryWindow w;
  const auto get = [&](const char* key) -> std::optional<std::string> {
    const auto it = query.find(key);
    // An empty value, as in "?start=", is treated like a missing one and gets the default.
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto v = get("interval")) w.interval = ParseInterval(*v);
  w.end = now;
  if (auto v = get("end")) w.end = ParseTime("end", *v);
  // Has to come after the end is known: with only an end given, the default window reaches back
  // from that end and not from the present.
  w.start = w.end - kDefaultWindow;
  if (auto v = get("start")) w.start = ParseTime("start", *v);
  // Checked before the bins are counted, because a reversed window would give a negative number
  // and pass the limit.
  if (w.start >= w.end) throw Error(Kind::kInvalid, "invalid time range: start must be before end");
  // The division drops the remainder: 150 seconds by 60 counts as 2. A last partial interval
  // therefore does not count towards the limit.
  if ((w.end - w.start) / w.interval > kMaxBins) {
    throw Error(Kind::kInvalid,
                fmt::format("invalid time range: more than {} bins of {} seconds", kMaxBins, w.interval.count()));
  }
  return w;
}

SystemStatsAPI::SystemStatsAPI(std::shared_ptr<const frame::ApiBase> base, Deps deps)
    : base_(base ? std::move(base) : std::make_shared<const frame::ApiBase>()), deps_(std::move(deps)) {
  // After this the function is set in any case, which is why the summary handler calls it without
  // Need. The default copies the directory and the paths, so it does not depend on this object's
  // address.
  if (!deps_.my_drive_path) {
    deps_.my_drive_path = [root_dir = deps_.root_dir, paths = deps_.service_paths](const std::string& username) {
      // Thrown when a path is asked for and not at construction, so an API without service paths
      // can still serve its other routes.
      if (!paths) throw vask::errors::Internal("no service paths");
      return model::drivepath::NewPathHelper(*paths, root_dir, username, "/snapshot/mydrive");
    };
  }
}

// A clock given in Deps takes precedence, which lets the time windows be tested at a fixed moment.
Clock::time_point SystemStatsAPI::Now() const { return deps_.now ? deps_.now() : Clock::now(); }

// Gives the id of the signed-in user, and with managers_only also requires that user to be a
// manager. An empty result means the response has already been written, so a handler must return
// at once and send nothing more.
std::optional<model::Uuid> SystemStatsAPI::Caller(Context& c, bool managers_only, std::string_view what) const {
  model::Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
  if (!managers_only) return caller;
  try {
    // A check that says no gives 403. A check that is missing or fails throws, and goes through
    // SendV1Error below, so a fault is not shown to a manager as a refusal.
    if (!Need(deps_.check_manager, "manager check")(caller)) {
      deps_.log.Warnf("{}: user {} is not a manager", what, caller.String());
      c.Forbidden();
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, fmt::format("{}: check manager {}", what, caller.String()), e);
    return std::nullopt;
  }
  return caller;
}

// Shows the pattern of the manager routes below: the caller is settled before any work or parsing,
// so someone who is not a manager learns nothing from the kind of error.
void SystemStatsAPI::GetOnlineUsers(Context& c) const {
  if (!Caller(c, true, "get online users")) return;
  try {
    model::OnlineUsers out{Need(deps_.online_users, "online users")()};
    c.JSON(200, resp::NewSingleResponse(out, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get online users", e);
  }
}

namespace {

// The sign-in events of the console's own sign-in page (local) and of the
// two portals (remote).
constexpr std::string_view kLocalSignInEvent = "SundrelAccessedDirectV1";
// Names with their version, so just these events are read. Failed sign-ins have events of their
// own, which are not in the list and are not counted.
const std::vector<std::string> kSignInEvents = {"SundrelAccessedV1", "SundrelAccessedIdentityV1",
                                                std::string(kLocalSignInEvent)};

// Starts at zero because SignInEvents creates entries by indexing the map and increments them
// straight away.
struct SignInCount {
  std::int64_t remote = 0, local = 0;
};

// The sign-in events since `after`, by platform, read page by page.
std::map<std::string, SignInCount> SignInEvents(const std::shared_ptr<vask::database::DB>& db,
                                                const vask::logger::Logger& log, const vask::ctx::Context& ctx,
                                                Clock::time_point after, Clock::time_point before) {
  std::map<std::string, SignInCount> out;
  std::optional<syseventlog::Cursor> cursor;
  for (;;) {
    // A new query for each page, since the first is bounded by a time and the later ones by a
    // cursor.
    syseventlog::LogQuery q(db, log);
    q.WithContext(ctx).WithLimit(syseventlog::LogQuery::kMaxLimit).WithAfterTime(after).WithGeneralEventNames(
        kSignInEvents);
    if (cursor) {
      // Continues behind the last row of the previous page. The time alone would not do, as
      // several sign-ins may share it.
      q.WithBeforeCursor(*cursor);
    } else {
      q.WithBeforeTime(before);
    }
    const auto page = q.Execute();
    for (const auto& e : page) {
      const auto it = e.data.find("platform");
      // An event without a platform cannot be placed in the statistics, so it is left out of the
      // count.
      if (it == e.data.end()) continue;
      auto& n = out[syseventlog::FieldValueText(it->second)];
      ++(e.name == kLocalSignInEvent ? n.local : n.remote);
    }
    // A page that is not full is the last one. If the events fill their pages exactly, one more
    // read returns nothing and ends here, so back() below is not called on an empty page.
    if (page.size() < static_cast<std::size_t>(syseventlog::LogQuery::kMaxLimit)) return out;
    cursor = page.back().PageCursor();
  }
}

}  // namespace

void SystemStatsAPI::GetRecentSignIns(Context& c) const {
  if (!Caller(c, true, "get recent sign-ins")) return;
  try {
    // Either source is enough to answer with; only when both are missing is the route unavailable.
    if (!deps_.sys_log && !deps_.events_db) throw vask::errors::Unavailable("system log not available");
    // Read once, so that both ends of the window belong to the same moment and new sign-ins during
    // the paging do not shift it.
    const Clock::time_point now = Now();
    const Clock::time_point after = now - kSignInWindow;
    std::map<std::string, SignInCount> events;
    if (deps_.events_db) events = SignInEvents(deps_.events_db, deps_.log, c.Req().context, after, now);
    // Consoles that kept their legacy log still have sign-ins there.
    std::unique_ptr<systemlog::SysLogCountsResult> legacy;
    if (deps_.sys_log) {
      // Asks for counts grouped by platform and preposition. The lookups further down must name
      // these same two fields.
      legacy = deps_.sys_log->QuerySysLogCountsByEventDataFields(
          c.Req().context, {"platform", "preposition"},
          {systemlog::WithEventTypes({"webAccessSucceeded"}), systemlog::WithCreatedAfter(after)});
    }
    model::SignInStats out;
    // Goes by the fixed list and not by what was found: each listed platform appears, if need be
    // with zeros, and others are left out of the list and of the total count.
    for (std::string_view platform : kSignInPlatforms) {
      model::PlatformSignInStats p;
      p.type = std::string(platform);
      if (const auto it = events.find(p.type); it != events.end()) {
        p.remote = it->second.remote;
        p.local = it->second.local;
      }
      // Portal sign-ins read "via" the portal (remote access), the others
      // "from" the client's address on the local network.
      if (legacy) {
        p.remote += legacy->Get({{"platform", p.type}, {"preposition", "via"}}).first;
        p.local += legacy->Get({{"platform", p.type}, {"preposition", "from"}}).first;
      }
      // Summed only after both sources are in: one local event with legacy counts of two "from"
      // and one "via" gives local 3, remote 1, total 4.
      p.total = p.remote + p.local;
      out.count += p.total;
      // The entry is moved away here, so its total has to be added to the count before.
      out.statistics.push_back(std::move(p));
    }
    c.JSON(200, resp::NewSingleResponse(out, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get recent sign-ins", e);
  }
}

void SystemStatsAPI::GetStorageIOStats(Context& c) const {
  if (!Caller(c, true, "get storage io stats")) return;
  try {
    // Parsing stays inside the try block, so a bad window or parameter is answered as 400 like any
    // other invalid input.
    const auto query = vask::http::requests::ParseParams(c.Req());
    const HistoryWindow w = ParseHistoryWindow(query, Now());
    c.JSON(200, resp::NewSingleResponse(JsonData{PoolIO(deps_, PoolParam(query), w, false)}, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get storage io stats", e);
  }
}

void SystemStatsAPI::GetSnapshotOverview(Context& c) const {
  if (!Caller(c, true, "get snapshot overview")) return;
  try {
    const auto overview = Need(deps_.snapshot_overview, "snapshot manager")(c.Req().context);
    c.JSON(200, resp::NewSingleResponse(overview, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get snapshot overview", e);
  }
}

void SystemStatsAPI::GetPersonalDriveSnapshotSummary(Context& c) const {
  // Open to any signed-in user, since the summary covers only the caller's own drive.
  const auto caller = Caller(c, false, "get personal drive snapshot summary");
  if (!caller) return;
  std::string username;
  try {
    username = Need(deps_.username, "user lookup")(*caller);
  } catch (const std::exception& e) {
    // A signed-in id without a user record is refused with 403; other lookup failures go the
    // ordinary way, to 503 or 500.
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.log.Warnf("get personal drive snapshot summary: user {} not found", caller->String());
      return c.Forbidden();
    }
    return SendV1Error(c, deps_.log, "get personal drive snapshot summary: get user", e);
  }
  // Declared outside the try block, as the summary below needs it, and optional because it has no
  // value until the path is found.
  std::optional<model::drivepath::PathHelper> helper;
  try {
    // Thrown only to reach the handler just below, so it ends as 403 like any failure to find the
    // path, and not as the 400 its kind would otherwise give.
    if (username.empty()) throw Error(Kind::kInvalid, "no user name");
    helper = deps_.my_drive_path(username);
  } catch (const std::exception& e) {
    deps_.log.Warnf("user ({}) has no personal drive path: {}", caller->String(), e.what());
    return c.Forbidden();
  }
  try {
    const auto summary = Need(deps_.drive_summary, "snapshot manager")(c.Req().context, *helper);
    c.JSON(200, resp::NewSingleResponse(summary, resp::kDetail));
  } catch (const std::exception& e) {
    // From here on "not found" concerns the drive's snapshots and not the user, so it is a 404
    // with its text.
    if (vask::errors::KindOf(e) == Kind::kNotFound) return c.NotFound(e.what());
    SendV1Error(c, deps_.log, "get personal drive snapshot summary", e);
  }
}

void SystemStatsAPI::GetSnapshotScheduleOverview(Context& c) const {
  if (!Caller(c, true, "get snapshot schedule overview")) return;
  const auto options = ScheduleOptions(c);
  // The 400 has been sent by then; going on would write a second response.
  if (!options) return;
  try {
    const auto overview = Need(deps_.schedule_overview, "snapshot manager")(c.Req().context, *options);
    c.JSON(200, resp::NewSingleResponse(overview, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get snapshot schedule overview", e);
  }
}

void SystemStatsAPI::GetSnapshotScheduleBusyDays(Context& c) const {
  if (!Caller(c, true, "get snapshot schedule busy days")) return;
  const auto options = ScheduleOptions(c);
  if (!options) return;
  try {
    // Held in a variable that may be changed, because the days are sorted in place before they are
    // sent.
    auto days = Need(deps_.busy_days, "snapshot manager")(c.Req().context, *options);
    // The manager gives them in no order; a calendar reads them by date.
    std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
    c.JSON(200, resp::NewCollectionResponse(days, resp::kDetail));
  } catch (const std::exception& e) {
    SendV1Error(c, deps_.log, "get snapshot schedule busy days", e);
  }
}

void SystemStatsAPI::GetActiveConnections(GroupContext& c) const {
  try {
    // If the function is absent this throws, and the handler below answers 503; nothing has been
    // written to the response by then.
    const auto n = Need(deps_.active_connections, "active connections")();
    base_->RespondJSON(c, 200, {{"web", n.web}, {"identity", n.identity}, {"fileServices", n.file_services}});
  } catch (const std::exception& e) {
    SendV2Error(*base_, c, "get active connections failed", e);
  }
}

void SystemStatsAPI::GetDiskStats(GroupContext& c) const {
  try {
    const auto query = QueryOf(c);
    const HistoryWindow w = ParseHistoryWindow(query, Now());
    // An empty pool id is passed on as it is, so its meaning is up to the query function.
    const auto rows = Need(deps_.query_disks, "disk statistics")(PoolParam(query), w.interval, w.start, w.end);
    nlohmann::json out = WindowJSON(w, true);
    // Set before the loop, so that a window without samples gives an empty list and not a missing
    // key.
    out["stats"] = nlohmann::json::array();
    for (const auto& r : rows) out["stats"].push_back(DiskStatJSON(r));
    base_->RespondJSON(c, 200, out);
  } catch (const std::exception& e) {
    SendV2Error(*base_, c, "get disk stats failed", e);
  }
}

void SystemStatsAPI::GetNetworkIO(GroupContext& c) const {
  try {
    // Only the current figure is given, so unlike its neighbours this route reads no window from
    // the query.
    const network::NetworkIOStat stat = Need(deps_.network_io, "network statistics")();
    base_->RespondJSON(c, 200, {{"receiveKBPS", stat.receive_kbps},
                            {"transmitKBPS", stat.transmit_kbps},
                            {"timestamp", TimeValue(stat.timestamp, true)}});
  } catch (const std::exception& e) {
    SendV2Error(*base_, c, "get network io failed", e);
  }
}

void SystemStatsAPI::GetStoragePoolIO(GroupContext& c) const {
  try {
    const auto query = QueryOf(c);
    const HistoryWindow w = ParseHistoryWindow(query, Now());
    // The same tree as in v1, but sent without the envelope and with times in the format the
    // request asks for.
    base_->RespondJSON(c, 200, PoolIO(deps_, PoolParam(query), w, true));
  } catch (const std::exception& e) {
    SendV2Error(*base_, c, "get storage pool io failed", e);
  }
}

// Gives an API whose routes can be registered before anything stands behind them. Its Deps are
// empty, so for a signed-in caller the v1 manager routes end with 503 at the manager check, and
// the v2 routes do so once they look for their data.
std::shared_ptr<const SystemStatsAPI> NewUnwired() {
  return std::make_shared<const SystemStatsAPI>(nullptr, Deps{});
}

}  // namespace sundrel::api::systemstats
