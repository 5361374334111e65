/*
 * Maps cloud storage failures to HTTP answers and serves the status, adoption and migration
 * routes. Adoption is stored in the database, while the migration status lives in memory in
 * MigrationStore, and GetStatus merges the two. The routes that change state first pass
 * CheckLocalCaller, which answers refusals itself. Expiry dates travel inside an error's cause
 * chain: SubscriptionExpiredError writes them as code prefixes, and NCSAccessStateRender reads
 * them back through DatedExpiry.
 */
#include "internal/api/ncsapi/ncsapi.h"

#include <mutex>

#include "internal/api/frame/base.h"
#include "internal/api/ncsapi/errors.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/ncs/ncs.h"
#include "orvane/auth/console_caller.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"

namespace sundrel::api::ncsapi {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// The links of the dated failure's chain: the outermost names the failure,
// the two inner ones carry the dates in their codes.
constexpr std::string_view kDatedExpiry = "ncs.subscription_expired_with_dates";
constexpr std::string_view kExpiredAtPrefix = "ncs.expired_at=";
constexpr std::string_view kDeletedAtPrefix = "ncs.data_will_be_deleted_at=";

// The dates of the dated failure in e's chain, if there is one.
std::optional<std::map<std::string, std::string>> DatedExpiry(const std::exception& e) {
  // An exception of another type gives a null pointer, so the loop does not run and the result is
  // nullopt.
  const auto* err = dynamic_cast<const Error*>(&e);
  bool found = false;
  std::map<std::string, std::string> out;
  // Walks from the outermost link inwards. Date codes count only after the kDatedExpiry marker has
  // been seen, which is why the marker has to wrap them.
  for (const Error* at = err; at != nullptr; at = at->cause().get()) {
    const std::string& code = at->code();
    if (code == kDatedExpiry) {
      found = true;
    } else if (found && code.starts_with(kExpiredAtPrefix)) {
      out["expiredAt"] = code.substr(kExpiredAtPrefix.size());
    } else if (found && code.starts_with(kDeletedAtPrefix)) {
      out["dataWillBeDeletedAt"] = code.substr(kDeletedAtPrefix.size());
    }
  }
  // A marker without dates gives an empty map, which differs from nullopt: the failure is still
  // the dated one.
  if (!found) return std::nullopt;
  return out;
}

struct MigrationRequest {
  std::string status;
  static constexpr auto Fields() {
    using vask::meta::F;
    // Binding accepts only these three values; the "none" state is set by unadopting, not by this
    // request.
    return vask::meta::Record("ncsMigrationRequest",
                              F("Status", "status", &MigrationRequest::status, "required,oneof=started migrated failed"));
  }
};

void AnswerDBError(Context& c, const std::exception& e) {
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = vask::http::responses::Error{.message = e.what()};
  c.JSON(500, out);
}

}  // namespace

// Builds the chain from the inside out. With both dates, reading from the outside gives the
// marker, the expiry date, the deletion date and then the plain failure; a missing date just drops
// its link.
Error SubscriptionExpiredError(std::optional<std::string> expired_at,
                               std::optional<std::string> data_will_be_deleted_at) {
  Error chain = ncs::ErrSubscriptionExpired();
  // An empty context keeps the text of the cause, so every link reads as the
  // subscription-expired failure.
  if (data_will_be_deleted_at) {
    chain = Error(chain.kind(), "", chain, std::string(kDeletedAtPrefix) + *data_will_be_deleted_at);
  }
  if (expired_at) chain = Error(chain.kind(), "", chain, std::string(kExpiredAtPrefix) + *expired_at);
  return Error(chain.kind(), "", chain, std::string(kDatedExpiry));
}

std::optional<AccessState> NCSAccessStateRender(const std::exception& e) {
  using vask::errors::HasCode;
  // Must come first: a dated chain also contains the plain expired failure, whose answer further
  // down has no dates.
  if (auto dates = DatedExpiry(e)) return AccessState{402, std::string(kErrNCSSubscriptionExpired), std::move(*dates)};
  if (HasCode(e, ncs::kQuotaExceeded)) return AccessState{507, std::string(kErrNCSQuotaExceeded), {}};
  if (HasCode(e, ncs::kNoSubscription)) return AccessState{402, std::string(kErrNCSNoSubscription), {}};
  if (HasCode(e, ncs::kSubscriptionExpired)) return AccessState{402, std::string(kErrNCSSubscriptionExpired), {}};
  if (HasCode(e, ncs::kDeviceSuspended)) return AccessState{403, std::string(kErrNCSSuspended), {}};
  // Failures of other kinds are left to the caller to answer.
  return std::nullopt;
}

std::string MigrationStore::Effective(Clock::time_point now) const {
  std::shared_lock lock(mu_);
  // Until the hold ends, readers see "started" whatever status is stored. At the exact end time
  // the stored status shows.
  if (hold_until_ && now < *hold_until_) return std::string(model::kNCSMigrationStarted);
  return status_;
}

std::pair<std::string, bool> MigrationStore::Set(const std::string& status,
                                                 std::optional<Clock::time_point> hold_until) {
  std::unique_lock lock(mu_);
  // Repeating the current status returns before the hold is touched, so sending "migrated" again
  // does not prolong it.
  if (status == status_) return {status_, false};
  std::string previous = std::exchange(status_, status);
  // A real change replaces the hold too. Going from "migrated" to "failed" passes none, so the new
  // status shows at once.
  hold_until_ = hold_until;
  return {previous, true};
}

// Unlike Set, this replaces the hold even if the status is unchanged.
void MigrationStore::Reset(const std::string& status, std::optional<Clock::time_point> hold_until) {
  std::unique_lock lock(mu_);
  status_ = status;
  hold_until_ = hold_until;
}

bool IsNCSAdopted(vask::database::Executor& db, const vask::logger::Logger& log) {
  try {
    return model::GetNCSState(db).is_ncs_adopted;
  } catch (const std::exception& e) {
    log.Warnf("read ncs state: {}", e.what());
    // A failed read counts as not adopted, so callers get no exception and see the cause only in
    // the log.
    return false;
  }
}

NCSAPIHandler::NCSAPIHandler(Deps deps) : d_(std::move(deps)) {}

Clock::time_point NCSAPIHandler::Now() const { return d_.now ? d_.now() : Clock::now(); }

// Lets a call through only if RefusedConsoleCaller gives no reason against it and the context
// carries no console user. On false the answer has already been sent, so the handler must return
// without writing.
bool NCSAPIHandler::CheckLocalCaller(Context& c) const {
  const auto& req = c.Req();
  if (auto why = orvane::auth::RefusedConsoleCaller(req); !why.empty()) {
    d_.log.Warnf("ncs: refused {}", why);
  } else if (auto id = frame::GetUserID(req.context); !id.empty()) {
    d_.log.Warnf("ncs: refused a call with console user {}", id);
  } else {
    return true;
  }
  c.Forbidden();
  return false;
}

void NCSAPIHandler::GetStatus(Context& c) {
  model::NCSState state;
  try {
    if (!d_.db) throw vask::errors::Unavailable("database is not available");
    state = model::GetNCSState(*d_.db);
  } catch (const std::exception& e) {
    d_.log.Errorf("get ncs state: {}", e.what());
    return AnswerDBError(c, e);
  }
  // The status in memory, with its hold applied, overwrites whatever the database read put in this
  // field.
  state.migration_status = migration_.Effective(Now());
  c.JSON(200, vask::http::responses::NewSingleResponse(state, vask::http::responses::kBrief));
}

void NCSAPIHandler::SetAdopted(Context& c, bool adopted) {
  if (!CheckLocalCaller(c)) return;
  try {
    if (!d_.db) throw vask::errors::Unavailable("database is not available");
    // The row is written whether or not the schema seeded it, so that an
    // adoption is never answered without being stored.
    model::SetNCSState(*d_.db, adopted);
  } catch (const std::exception& e) {
    d_.log.Errorf("set ncs adopted {}: {}", adopted, e.what());
    return AnswerDBError(c, e);
  }
  // Runs only after the row is stored, so a failed write leaves the migration status alone. The
  // hold makes GetStatus report "started" until it ends, and "none" after that.
  if (!adopted) migration_.Reset(std::string(model::kNCSMigrationNone), Now() + kMigrationHold);
  d_.log.Infof("ncs: console {}", adopted ? "adopted" : "unadopted");
  c.Ok();
}

void NCSAPIHandler::Adopt(Context& c) { SetAdopted(c, true); }
void NCSAPIHandler::Unadopt(Context& c) { SetAdopted(c, false); }

void NCSAPIHandler::SetMigration(Context& c) {
  if (!CheckLocalCaller(c)) return;
  MigrationRequest req;
  try {
    c.BindBody(req);
  } catch (const std::exception& e) {
    d_.log.Warnf("ncs migration: bad body: {}", e.what());
    return c.BadRequest(e);
  }
  std::optional<Clock::time_point> hold;
  // Only "migrated" is held back: GetStatus goes on answering "started" for kMigrationHold before
  // it shows the new status.
  if (req.status == model::kNCSMigrationMigrated) hold = Now() + kMigrationHold;
  auto [previous, changed] = migration_.Set(req.status, hold);
  if (changed) {
    d_.log.Infof("ncs migration status {} -> {}", previous, req.status);
  } else {
    d_.log.Debugf("ncs migration status stays {}", previous);
  }
  // An unchanged status is answered like a change, so a client can repeat the request without an
  // error.
  c.Ok();
}

}  // namespace sundrel::api::ncsapi
