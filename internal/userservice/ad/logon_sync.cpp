/*
 * Runs one sync of the logon names: it asks for the integration state, then repeats fetch and
 * SyncADAndDBUser as one attempt until both succeed or the retries end. Changes are acted on even
 * when the last attempt failed, since the names written by then are already in the table. The
 * username map is updated first, then the hooks run, then the mail callback.
 */
#include "internal/userservice/ad/logon_sync.h"

#include <fmt/format.h>

namespace sundrel::userservice::ad {

LogonNameSync::LogonNameSync(vask::logger::Logger logger, LogonSyncDeps deps)
    : logger_(std::move(logger)), deps_(std::move(deps)) {}

void LogonNameSync::UpdateAllADLogonNames(const vask::ctx::Context& ctx, bool force_map) {
  const IntegrationState state = deps_.state();
  if (state.status == "disabled") return;
  if (state.status == "error") {
    logger_.Error("failed to update all AD logon names: Samba AD integration not enabled");
    return;
  }
  if (state.status != "enabled") {
    logger_.Error("failed to update all AD logon names: unknown Samba AD integration status");
    return;
  }
  if (!state.fetch) {
    logger_.Error("failed to update all AD logon names: empty AD config from norvi-directory");
    return;
  }

  std::map<model::Uuid, std::string> updated;
  std::set<model::Uuid> removed;
  std::string last_error;
  const bool ok = RetryWithBackoff(ctx, deps_.attempts, [&] {
    std::map<model::Uuid, std::string> names;
    try {
      names = state.fetch(ctx);
    } catch (const std::exception& e) {
      last_error = fmt::format("get from AD: {}", e.what());
      return false;
    }
    auto r = SyncADAndDBUser(ctx, logger_, *deps_.db, names, deps_.writes);
    // Gathered over the attempts: a name written in a failed attempt already matches the table in
    // the next one, whose result no longer lists it.
    for (auto& [id, name] : r.updated) updated[id] = name;
    removed.insert(r.removed.begin(), r.removed.end());
    if (r.error) {
      last_error = fmt::format("sync with db: {}", r.error->what());
      return false;
    }
    return true;
  });
  if (!ok) logger_.Errorf("failed to update all AD logon names: {}", last_error);

  if (!updated.empty() || !removed.empty()) {
    if (deps_.username_map) deps_.username_map->Update();
    std::vector<PostSyncFn> fns;
    {
      // The hooks run on a copy, outside the lock, so one may register another without deadlocking
      // on mu_.
      std::lock_guard lock(mu_);
      fns = post_sync_;
    }
    for (const auto& fn : fns) {
      const auto u = updated;
      const auto r = removed;
      fn(u, r);
    }
    if (deps_.mail) deps_.mail(updated);
  } else if (force_map && deps_.username_map) {
    deps_.username_map->Update();
  }
}

}  // namespace sundrel::userservice::ad
