// Host groups: one kernel target each, kept as database records and as live
// target configuration that change together; the configuration is saved
// after every change.

#include <fmt/format.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/events.h"
#include "internal/iscsi/rollback.h"
#include "internal/iscsi/service_impl.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;
namespace db = vask::database;

namespace {

// Target attributes and iSCSI session parameters are set by separate calls, hence two maps. The
// values are text because they are passed on as written.
const AttributeMap kTargetAttributes = {{"default_cmdsn_depth", "128"}};
// InitialR2T set to No lets an initiator send the first data of a write without waiting for a
// request, and FirstBurstLength bounds that data at 262144 bytes, which is 256 KiB.
const AttributeMap kTargetParameters = {{"FirstBurstLength", "262144"},
                                        {"InitialR2T", "No"},
                                        {"MaxOutstandingR2T", "32"},
                                        {"MaxRecvDataSegmentLength", "262144"}};

}  // namespace

// Gives the rollback manager a callback that writes the restored target configuration out. A
// failed save is logged and not thrown, so it does not replace the error that caused the rollback.
// The callback holds this, so it must not outlive the service.
std::function<void(const Context&)> Service::SaveConfigAfterUndo() {
  return [this](const Context& c) {
    try {
      target_cli_->SaveConfig(c);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to save targetcli config: {}", e.what());
    }
  };
}

// Runs an event report in the background, apart from the request. An exception ends here as a
// warning, because the change it reports is already done and no caller is left to receive it.
void Service::StartTask(std::function<void()> fn) {
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger_.Warnf("iSCSI event task failed: {}", e.what());
    }
  });
}

// Completes the requested interfaces in place: the address comes from the present network state by
// interface name, and a missing port gets the default. It throws at the first bad entry, so
// callers run it before they change the kernel.
void Service::FillInterfaceIP(std::vector<NetworkInterface>& interfaces) {
  const auto by_name = GetNetIfaceIPMap(network_, hardware_.get());
  for (auto& nic : interfaces) {
    auto it = by_name.find(nic.interface_name);
    if (it == by_name.end()) {
      throw Around(Kind::kInvalid, kErrInvalidOptions,
                   fmt::format("{}: network interface {} not found", ErrInvalidOptions().what(), nic.interface_name),
                   ErrInvalidOptions());
    }
    // Overwrites any address the caller supplied; the interface name alone decides.
    nic.ip = it->second.address;
    if (nic.port < 0 || nic.port > 65535) {
      throw Around(Kind::kInvalid, kErrInvalidOptions,
                   fmt::format("{}: invalid port {}", ErrInvalidOptions().what(), nic.port), ErrInvalidOptions());
    }
    // Zero means that no port was given. So -1 and 65536 are rejected above, 0 becomes
    // kPortalPort, and 1 to 65535 are kept.
    if (nic.port == 0) nic.port = kPortalPort;
  }
}

// Sets the attributes first and the parameters second on a target that must already exist. Nothing
// is undone here if the second call fails; both callers have registered the deletion of the target
// before they call this.
void Service::SetTargetPerformanceParameters(const Context& ctx, const std::string& iqn) {
  logger_.Infof("setting target performance parameters for target: {}", iqn);
  try {
    target_cli_->SetTargetAttributes(ctx, iqn, kTargetAttributes);
  } catch (const std::exception& e) {
    throw Error("failed to set target attributes", e);
  }
  try {
    target_cli_->SetTargetParameters(ctx, iqn, kTargetParameters);
  } catch (const std::exception& e) {
    throw Error("failed to set target parameters", e);
  }
  logger_.Infof("target performance parameters set successfully for target: {}", iqn);
}

// Fills the three child lists of a target whose ID is already loaded. It takes the executor as an
// argument, so it reads inside a transaction or outside one, as the caller needs. The fixed sort
// orders keep results stable between reads, and LUNs come in the order of their logical index.
void Service::LoadTargetLists(db::Executor& ex, model::ISCSITarget& target) {
  const std::vector<db::Value> id = {target.id.String()};
  ex.Find(model::ISCSITargetACLsTable(), target.acls, {"target_id = $1 ORDER BY created_at, id", id});
  ex.Find(model::ISCSITargetPortalsTable(), target.portals, {"target_id = $1 ORDER BY created_at, ip_address", id});
  ex.Find(model::ISCSITargetLunsTable(), target.luns, {"target_id = $1 ORDER BY logical_index", id});
}

// Turns a stored target with its lists loaded into the form returned to callers. The address map
// is passed in so that a listing can build it once for all groups.
HostGroup Service::ViewOf(const Context& ctx, const model::ISCSITarget& target,
                          const std::map<std::string, model::NetworkInterface>& by_address) {
  HostGroup g;
  g.id = target.id;
  g.name = target.name;
  g.target_iqn = target.iqn;
  g.enabled = target.enabled;
  for (const auto& p : target.portals) {
    NetworkInterface nic;
    nic.ip = p.ip_address;
    nic.port = p.port;
    if (auto it = by_address.find(p.ip_address); it != by_address.end()) nic.interface_name = it->second.interface_name;
    g.interfaces.push_back(nic);
  }
  for (const auto& a : target.acls) g.initiators.push_back({a.iqn, a.os_type});
  for (const auto& l : target.luns) g.lun_ids.push_back(l.lun_id);
  // Usage is an extra read from the live system. If it cannot be read, the group is still returned
  // and a warning is logged, so a listing does not fail over one group.
  try {
    FillNetworkInterfaceInUse(ctx, g.target_iqn, g.interfaces, g.initiators);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to fill network interface usage for host group {}: {}", g.id.String(), e.what());
  }
  return g;
}

HostGroup Service::GetHostGroup(const Context& ctx, const Uuid& id) {
  logger_.Debugf("getting host group: {}", id.String());
  model::ISCSITarget target;
  try {
    auto ex = db_->WithContext(ctx);
    ex.First(model::ISCSITargetsTable(), target, {"id = $1", {id.String()}});
    LoadTargetLists(ex, target);
  } catch (const std::exception& e) {
    // A missing row gets its own error, so callers can tell an unknown ID from a database failure.
    if (vask::errors::HasCode(e, db::kErrRecordNotFound)) throw ErrHostGroupNotFound();
    throw Error("db get iSCSI target failed", e);
  }
  return ViewOf(ctx, target, GetIPNetIfaceMap(network_, hardware_.get()));
}

// Loads the targets with one query and then three more for each of them, so 5 groups take 16
// queries. Errors pass through unwrapped; ListHostGroups adds its own text.
std::vector<model::ISCSITarget> Service::StoredTargets(const Context& ctx) {
  std::vector<model::ISCSITarget> targets;
  auto ex = db_->WithContext(ctx);
  ex.Find(model::ISCSITargetsTable(), targets, {"TRUE ORDER BY created_at, id", {}});
  for (auto& t : targets) LoadTargetLists(ex, t);
  return targets;
}

std::vector<HostGroup> Service::ListHostGroups(const Context& ctx) {
  logger_.Debugf("listing host groups");
  std::vector<model::ISCSITarget> targets;
  try {
    targets = StoredTargets(ctx);
  } catch (const std::exception& e) {
    throw Error("db list iSCSI targets failed", e);
  }
  const auto by_address = GetIPNetIfaceMap(network_, hardware_.get());
  std::vector<HostGroup> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back(ViewOf(ctx, t, by_address));
  logger_.Debugf("found {} host groups", out.size());
  return out;
}

// Checks the options, then builds the kernel target and its rows side by side in one transaction.
// If anything fails, the transaction takes the rows back and the undo step removes the kernel
// target; events start after the commit.
HostGroup Service::CreateHostGroup(const Context& ctx, CreateHostGroupOptions opts) {
  logger_.Infof("creating host group: {}", opts.name);
  LockHold lock(AcquireOpLockTry(ctx));

  // The same LUN listed twice would be mapped at two indexes, so that an
  // initiator saw one disk twice; the first occurrence is kept.
  opts.lun_ids = UniqueLUNIDs(opts.lun_ids);
  ValidateOptions(opts);
  // Logical indexes are handed out as 1, 2, 3 and so on, one per LUN, so the list may not be
  // longer than the highest index. Duplicates are gone by now and do not count.
  if (opts.lun_ids.size() > static_cast<std::size_t>(kMaxLogicalIndex)) {
    throw Around(Kind::kInvalid, kErrInvalidOptions,
                 fmt::format("{}: at most {} LUNs per host group", ErrInvalidOptions().what(), kMaxLogicalIndex),
                 ErrInvalidOptions());
  }
  opts.Normalize();
  // Done before the transaction starts, so an unknown interface or a bad port ends the call with
  // nothing to undo.
  FillInterfaceIP(opts.interfaces);

  RollbackManager undo(logger_, {SaveConfigAfterUndo()});
  RunningChange running(wg_);

  model::ISCSITarget target;
  bool steps_done = false;
  try {
    db_->Transaction(ctx, [&](db::Executor& tx) {
      // Both counts, by name and by IQN, run before the first kernel call, so a conflict is found
      // while there is still nothing to take back.
      std::int64_t n = 0;
      try {
        n = tx.MustQueryRow("SELECT count(*) FROM iscsi_targets WHERE name = $1", {opts.name}).Get<std::int64_t>(0);
      } catch (const std::exception& e) {
        throw Error("failed to check host group name uniqueness", e);
      }
      if (n > 0) {
        throw Around(Kind::kConflict, kErrNameAlreadyExists,
                     fmt::format("host group {}: {}", ErrNameAlreadyExists().what(), opts.name), ErrNameAlreadyExists());
      }
      try {
        n = tx.MustQueryRow("SELECT count(*) FROM iscsi_targets WHERE iqn = $1", {opts.target_iqn})
                .Get<std::int64_t>(0);
      } catch (const std::exception& e) {
        throw Error("failed to check target IQN uniqueness", e);
      }
      if (n > 0) {
        throw Around(Kind::kConflict, kErrNameAlreadyExists,
                     fmt::format("target IQN {}: {}", ErrNameAlreadyExists().what(), opts.target_iqn),
                     ErrNameAlreadyExists());
      }
      try {
        target_cli_->CreateTarget(ctx, opts.target_iqn);
      } catch (const std::exception& e) {
        throw Error("targetcli create iSCSI target failed", e);
      }
      // The one undo step of this method. Portals, ACLs and LUN mappings are created inside this
      // target and go with it, so the steps below register none.
      undo.AddStep("rollback create iSCSI target",
                   [this, iqn = opts.target_iqn](const Context& c) { target_cli_->DeleteTarget(c, iqn); });
      try {
        SetTargetPerformanceParameters(ctx, opts.target_iqn);
      } catch (const std::exception& e) {
        throw Error("failed to set target performance parameters", e);
      }
      target.name = opts.name;
      target.iqn = opts.target_iqn;
      // The row starts as disabled and gets its real state at the end, once the kernel target has
      // been switched to it.
      target.enabled = false;
      try {
        // The row must exist before its children: the portal, ACL and mapping rows below take
        // target.id as their parent.
        tx.Create(model::ISCSITargetsTable(), target);
      } catch (const std::exception& e) {
        throw Error("db create iSCSI target failed", e);
      }
      for (const auto& nic : opts.interfaces) {
        try {
          target_cli_->CreatePortal(ctx, opts.target_iqn, nic.ip, nic.port);
        } catch (const std::exception& e) {
          throw Error("targetcli create iSCSI portal failed", e);
        }
        model::ISCSITargetPortal portal{target.id, nic.ip, nic.port};
        try {
          tx.Create(model::ISCSITargetPortalsTable(), portal);
        } catch (const std::exception& e) {
          throw Error("db create iSCSI target portal failed", e);
        }
      }
      for (const auto& ini : opts.initiators) {
        try {
          target_cli_->CreateACL(ctx, opts.target_iqn, ini.iqn);
        } catch (const std::exception& e) {
          throw Error("targetcli create iSCSI ACL failed", e);
        }
        model::ISCSITargetACL acl;
        acl.target_id = target.id;
        acl.iqn = ini.iqn;
        acl.os_type = ini.os_type;
        try {
          tx.Create(model::ISCSITargetACLsTable(), acl);
        } catch (const std::exception& e) {
          throw Error("db create iSCSI target ACL failed", e);
        }
      }
      // The place in the list becomes the logical index, counted from 1, so the LUNs A and B get 1
      // and 2. The kernel and the mapping row receive the same number.
      int position = 0;
      for (const auto& lun_id : opts.lun_ids) {
        ++position;
        const std::string name = lun_id.String();
        try {
          target_cli_->MapLUN(ctx, opts.target_iqn, position, name);
        } catch (const std::exception& e) {
          throw Error("targetcli map LUN to target failed", e);
        }
        model::ISCSITargetLun mapping;
        mapping.target_id = target.id;
        mapping.lun_id = lun_id;
        mapping.logical_index = position;
        try {
          tx.Create(model::ISCSITargetLunsTable(), mapping);
        } catch (const std::exception& e) {
          throw Error("db create iSCSI target LUN failed", e);
        }
        // The initiators all see the LUN under the same index. Two LUNs and three initiators make
        // two target mappings and six ACL mappings, each LUN being mapped to the target before its
        // ACLs.
        for (const auto& ini : opts.initiators) {
          try {
            target_cli_->MapLUNToACL(ctx, opts.target_iqn, ini.iqn, position, name);
          } catch (const std::exception& e) {
            throw Error("targetcli map LUN to ACL failed", e);
          }
        }
      }
      // The state is set after portals, ACLs and mappings exist, so no initiator connects to an
      // incomplete target. The disabled case is set explicitly too, without relying on the state a
      // new target starts in.
      if (opts.enabled) {
        try {
          target_cli_->EnableTarget(ctx, opts.target_iqn);
        } catch (const std::exception& e) {
          throw Error("targetcli enable iSCSI target failed", e);
        }
      } else {
        try {
          target_cli_->DisableTarget(ctx, opts.target_iqn);
        } catch (const std::exception& e) {
          throw Error("targetcli disable iSCSI target failed", e);
        }
      }
      try {
        tx.Exec("UPDATE iscsi_targets SET enabled = $1, updated_at = now() WHERE id = $2",
                {opts.enabled, target.id.String()});
        target.enabled = opts.enabled;
      } catch (const std::exception& e) {
        throw Error("db save iSCSI target failed", e);
      }
      SaveTargetConfig(ctx);
      // Reached when the whole body has succeeded, so an exception seen outside with this flag set
      // comes from the commit.
      steps_done = true;
    });
  } catch (const std::exception& e) {
    // The transaction is rolled back by now; the target changes are undone
    // here, then the configuration saved.
    if (!steps_done) {
      logger_.Errorf("create host group: {} failed: {}", opts.name, e.what());
      undo.RollbackForFailure();
      // Rethrows the original exception, which keeps the conflict and invalid-option kinds for the
      // caller; only a commit failure is wrapped in a new error.
      throw;
    }
    Error failure("db commit failed", e);
    logger_.Errorf("create host group: {} failed: {}", opts.name, failure.what());
    undo.RollbackForFailure();
    throw failure;
  }
  logger_.Infof("create host group: {} success with ID {}", opts.name, target.id.String());

  HostGroup result;
  result.id = target.id;
  result.name = target.name;
  result.target_iqn = target.iqn;
  result.enabled = target.enabled;
  // Taken from the options, not read back from the database. FillInterfaceIP has completed the
  // addresses and ports in them, and the LUN list is already free of duplicates.
  result.interfaces = opts.interfaces;
  result.initiators = opts.initiators;
  result.lun_ids = opts.lun_ids;
  // Reported only now that the group is committed: a rolled-back group is
  // never announced.
  const PerformedBy user = opts.performed_by_user;
  StartTask([this, user, result] { EventReporter(events_).HostGroupCreated(user, result); });
  if (!result.lun_ids.empty()) {
    // Runs after the call may have returned, so it works on copies and uses a background context.
    // A LUN that cannot be read is skipped with a warning and the next one is still reported.
    StartTask([this, user, result] {
      for (const auto& id : result.lun_ids) {
        LUN lun;
        try {
          lun = GetLUN(vask::ctx::Background(), id);
        } catch (const std::exception& e) {
          logger_.Warnf("failed to get LUN {} for mapped event: {}", id.String(), e.what());
          continue;
        }
        EventReporter(events_).LunMappedToHostGroup(user, lun, result);
      }
    });
  }
  return result;
}

// Removes the kernel target first and the row second. If the kernel refuses, the row stays, so the
// group remains listed and the deletion can be tried again.
void Service::DeleteHostGroup(const Context& ctx, const DeleteHostGroupOptions& opts) {
  const std::string id = opts.host_group_id.String();
  logger_.Infof("deleting host group: {}", id);
  LockHold lock(AcquireOpLockTry(ctx));
  model::ISCSITarget target;
  try {
    try {
      db_->WithContext(ctx).First(model::ISCSITargetsTable(), target, {"id = $1", {id}});
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, db::kErrRecordNotFound)) throw ErrHostGroupNotFound();
      throw Error("db get iSCSI target failed", e);
    }
    // A group without an IQN (the default one before its first walk) has no
    // kernel target to delete.
    if (!target.iqn.empty()) {
      try {
        target_cli_->DeleteTarget(ctx, target.iqn);
      } catch (const std::exception& e) {
        throw Error("targetcli delete target failed", e);
      }
    }
    try {
      // The portal, ACL and mapping rows go with it by the schema's cascade.
      db_->WithContext(ctx).Exec("DELETE FROM iscsi_targets WHERE id = $1", {id});
    } catch (const std::exception& e) {
      throw Error("db delete iSCSI target failed", e);
    }
    SaveTargetConfig(ctx);
  } catch (const std::exception& e) {
    // Logs the failure in one place for all steps above and passes the same exception on, so an
    // unknown group still reaches the caller as not found.
    logger_.Errorf("delete host group: {} failed: {}", id, e.what());
    throw;
  }
  logger_.Infof("delete host group: {} success", id);
  // The row is gone by now, so the event gets a small copy with the ID and name read before the
  // deletion.
  HostGroup gone;
  gone.id = target.id;
  gone.name = target.name;
  StartTask([this, user = opts.performed_by_user, gone] { EventReporter(events_).HostGroupDeleted(user, gone); });
}

}  // namespace sundrel::iscsi
