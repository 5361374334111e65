// Changing a host group: its interfaces, its initiators, its enabled state,
// or its name, IQN and LUN list. Every kernel change registers its undo, so
// a failure leaves the group as it was.

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Compared with the database error code in IsUniqueViolation, which turns a clash on the name
// column into a conflict error instead of a general failure.
constexpr std::string_view kUniqueViolation = "23505";

// Renders the stored portals for the log line of an interface change. The doubled braces in the
// format string print as single ones, so two portals become [{IPAddress:a Port:1} {IPAddress:b
// Port:2}] and an empty list becomes [].
std::string PortalsText(const std::vector<model::ISCSITargetPortal>& portals) {
  std::vector<std::string> parts;
  for (const auto& p : portals) parts.push_back(fmt::format("{{IPAddress:{} Port:{}}}", p.ip_address, p.port));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string InterfacesText(const std::vector<NetworkInterface>& nics) {
  std::vector<std::string> parts;
  for (const auto& n : nics) {
    parts.push_back(fmt::format("{{InterfaceName:{} IP:{} Port:{}}}", n.interface_name, n.ip, n.port));
  }
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string ACLsText(const std::vector<model::ISCSITargetACL>& acls) {
  std::vector<std::string> parts;
  for (const auto& a : acls) parts.push_back(fmt::format("{{IQN:{} OSType:{}}}", a.iqn, a.os_type));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string InitiatorsText(const std::vector<HostInitiator>& inis) {
  std::vector<std::string> parts;
  for (const auto& i : inis) parts.push_back(fmt::format("{{IQN:{} OSType:{}}}", i.iqn, i.os_type));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// Builds the text form of a PostgreSQL array, which the queries cast with ::uuid[] or ::int[]. The
// IDs 3 and 5 give {3,5}, and an empty list gives {}. Nothing is quoted or escaped, so it suits
// UUID and integer text but not free text holding commas, quotes or braces.
std::string ArrayLiteral(const std::vector<std::string>& ids) { return "{" + fmt::format("{}", fmt::join(ids, ",")) + "}"; }

// Looks at the error code first and then at the message text, so a violation is still recognised
// when a wrapping error carries the database message but not its code.
bool IsUniqueViolation(const std::exception& e) {
  return vask::errors::HasCode(e, kUniqueViolation) || std::string_view(e.what()).find("23505") != std::string_view::npos ||
         std::string_view(e.what()).find("duplicate key") != std::string_view::npos;
}

}  // namespace

// Works out the difference between the stored and the requested portals, then deletes the surplus
// ones and creates the new ones, each in the kernel first and in the database second. The rows are
// covered by the caller's transaction, so undo steps are registered for the kernel side alone.
void Service::UpdateHostGroupInterfaces(const Context& ctx, db::Executor& tx, model::ISCSITarget& target,
                                        std::vector<NetworkInterface> interfaces, RollbackManager& undo) {
  // The requested interfaces are matched to stored portals by address, so their IPs and default
  // ports must be filled in before the keys are built. An unknown interface or a bad port throws
  // here, before this method has changed anything.
  FillInterfaceIP(interfaces);
  logger_.Infof("updating host group interfaces from {} to {}", PortalsText(target.portals), InterfacesText(interfaces));
  std::map<std::string, model::ISCSITargetPortal> current;
  // The key joins address and port, so the same address on another port counts as a different
  // portal: a change of port is carried out as one delete and one create.
  for (const auto& p : target.portals) current[fmt::format("{}:{}", p.ip_address, p.port)] = p;
  std::map<std::string, NetworkInterface> add;
  for (const auto& n : interfaces) {
    const std::string key = fmt::format("{}:{}", n.ip, n.port);
    // A successful erase means the portal exists already and stays untouched. With A and B stored
    // and B and C requested, B is erased from current, C goes into add, and A is left in current
    // to be deleted.
    if (current.erase(key) == 0) add[key] = n;
  }
  for (const auto& [_, p] : current) {
    try {
      target_cli_->DeletePortal(ctx, target.iqn, p.ip_address, p.port);
    } catch (const std::exception& e) {
      throw Error("targetcli delete iSCSI portal failed", e);
    }
    // Registered directly after the kernel call and before the row is deleted, so that a failing
    // statement still brings the portal back. The IQN, address and port are copied because
    // target.iqn may be replaced later in the same request, while this step must address the
    // target it was taken from.
    undo.AddStep("rollback delete iSCSI portal", [this, iqn = target.iqn, ip = p.ip_address, port = p.port](
                                                     const Context& c) { target_cli_->CreatePortal(c, iqn, ip, port); });
    try {
      tx.Exec("DELETE FROM iscsi_target_portals WHERE target_id = $1 AND ip_address = $2",
              {target.id.String(), p.ip_address});
    } catch (const std::exception& e) {
      throw Error("db delete iSCSI target portal failed", e);
    }
  }
  for (const auto& [_, n] : add) {
    try {
      target_cli_->CreatePortal(ctx, target.iqn, n.ip, n.port);
    } catch (const std::exception& e) {
      throw Error("targetcli create iSCSI portal failed", e);
    }
    undo.AddStep("rollback create iSCSI portal", [this, iqn = target.iqn, ip = n.ip, port = n.port](
                                                     const Context& c) { target_cli_->DeletePortal(c, iqn, ip, port); });
    model::ISCSITargetPortal row{target.id, n.ip, n.port};
    try {
      tx.Create(model::ISCSITargetPortalsTable(), row);
    } catch (const std::exception& e) {
      throw Error("db create iSCSI target portal failed", e);
    }
  }
  // The list is read again inside the transaction, so target holds the new portals in stored
  // order. A following IQN change recreates the portals from this list, and the caller builds its
  // result from it.
  try {
    target.portals.clear();
    tx.Find(model::ISCSITargetPortalsTable(), target.portals,
            {"target_id = $1 ORDER BY created_at, ip_address", {target.id.String()}});
  } catch (const std::exception& e) {
    throw Error("db get iSCSI target portals failed", e);
  }
}

// Sorts the requested initiators into unchanged, new, and known with another OS type; whatever
// stays in current is removed. Removed and new initiators touch both the kernel ACLs and the rows,
// while a changed OS type touches the row alone.
void Service::UpdateHostGroupInitiators(const Context& ctx, db::Executor& tx, model::ISCSITarget& target,
                                        const std::vector<HostInitiator>& initiators, RollbackManager& undo) {
  logger_.Infof("updating host group initiators from {} to {}", ACLsText(target.acls), InitiatorsText(initiators));
  std::map<std::string, model::ISCSITargetACL> current;
  for (const auto& a : target.acls) current[a.iqn] = a;
  std::map<std::string, HostInitiator> add;
  std::vector<HostInitiator> os_updates;
  for (const auto& ini : initiators) {
    auto it = current.find(ini.iqn);
    if (it != current.end()) {
      // The IQN identifies the initiator. If it is known but its OS type differs, the ACL itself
      // is kept, so the initiator does not lose its access for a mere change of label.
      if (it->second.os_type != ini.os_type) os_updates.push_back(ini);
      current.erase(it);
    } else {
      add[ini.iqn] = ini;
    }
  }
  // The undo of a removed ACL maps back the LUNs the group holds when the
  // undo runs.
  const model::ISCSITarget* live = &target;
  for (const auto& [iqn, acl] : current) {
    try {
      target_cli_->DeleteACL(ctx, target.iqn, iqn);
    } catch (const std::exception& e) {
      throw Error("targetcli delete iSCSI ACL failed", e);
    }
    // Creating the ACL again is not enough, since it starts without LUN mappings, so each LUN is
    // mapped back at its logical index. A failed mapping does not stop the others; the messages
    // are gathered and thrown as one error at the end.
    undo.AddStep("rollback delete iSCSI ACL", [this, tiqn = target.iqn, iqn = iqn, live](const Context& c) {
      target_cli_->CreateACL(c, tiqn, iqn);
      std::vector<std::string> failures;
      for (const auto& m : live->luns) {
        try {
          target_cli_->MapLUNToACL(c, tiqn, iqn, m.logical_index, m.lun_id.String());
        } catch (const std::exception& e) {
          failures.push_back(e.what());
        }
      }
      if (!failures.empty()) throw Error(Kind::kInternal, fmt::format("{}", fmt::join(failures, "\n")));
    });
    try {
      tx.Exec("DELETE FROM iscsi_target_acls WHERE id = $1", {acl.id.String()});
    } catch (const std::exception& e) {
      throw Error("db delete iSCSI target ACL failed", e);
    }
  }
  for (const auto& [iqn, ini] : add) {
    try {
      target_cli_->CreateACL(ctx, target.iqn, iqn);
    } catch (const std::exception& e) {
      throw Error("targetcli create iSCSI ACL failed", e);
    }
    undo.AddStep("rollback create iSCSI ACL",
                 [this, tiqn = target.iqn, iqn = iqn](const Context& c) { target_cli_->DeleteACL(c, tiqn, iqn); });
    // A new ACL sees no LUN until it is mapped, so the new initiator receives each LUN the group
    // holds at this point under the same logical index as the other initiators. These mappings
    // have no undo of their own: the step above deletes the whole ACL.
    for (const auto& m : target.luns) {
      try {
        target_cli_->MapLUNToACL(ctx, target.iqn, iqn, m.logical_index, m.lun_id.String());
      } catch (const std::exception& e) {
        throw Error("targetcli map LUN to ACL failed", e);
      }
    }
    model::ISCSITargetACL row;
    row.target_id = target.id;
    row.iqn = iqn;
    row.os_type = ini.os_type;
    try {
      tx.Create(model::ISCSITargetACLsTable(), row);
    } catch (const std::exception& e) {
      throw Error("db create iSCSI target ACL failed", e);
    }
  }
  // The OS type is kept in the database and is not passed to the kernel, so there is neither a
  // targetcli call nor an undo step; the transaction's rollback restores the old value.
  for (const auto& u : os_updates) {
    try {
      tx.Exec("UPDATE iscsi_target_acls SET os_type = $1, updated_at = now() WHERE target_id = $2 AND iqn = $3",
              {u.os_type, target.id.String(), u.iqn});
    } catch (const std::exception& e) {
      throw Error("db update iSCSI target ACL failed", e);
    }
  }
  try {
    target.acls.clear();
    tx.Find(model::ISCSITargetACLsTable(), target.acls, {"target_id = $1 ORDER BY created_at, id", {target.id.String()}});
  } catch (const std::exception& e) {
    throw Error("db get iSCSI target ACLs failed", e);
  }
}

// Changes the IQN by building a second kernel target under the new name, copying portals, ACLs and
// LUN mappings to it, and deleting the old target last. A changed LUN list is worked in on the
// way, so the new target is built once with its final mappings. The caller must have applied
// interface and initiator changes already, since target.portals and target.acls are the source of
// the copy.
void Service::UpdateHostGroupTargetIQN(const Context& ctx, db::Executor& tx, model::ISCSITarget& target,
                                       const std::string& iqn, const std::optional<std::vector<Uuid>>& lun_ids,
                                       RollbackManager& undo, bool& old_target_deleted) {
  // Needed for the count in the log line alone. An absent list means the mappings stay as they
  // are, whereas a list that is present but empty removes each of them, so the two cases must not
  // be merged further down.
  std::vector<Uuid> wanted_log = lun_ids.value_or(std::vector<Uuid>{});
  logger_.Infof("updating host group target IQN from {} to {}, current LUNs: {}, requested LUNs: {}", target.iqn, iqn,
                target.luns.size(), lun_ids ? std::to_string(wanted_log.size()) : std::string("unchanged"));
  std::int64_t n = 0;
  try {
    n = tx.MustQueryRow("SELECT count(*) FROM iscsi_targets WHERE iqn = $1", {iqn}).Get<std::int64_t>(0);
  } catch (const std::exception& e) {
    throw Error("failed to check target IQN uniqueness", e);
  }
  // The caller comes here only if the requested IQN differs from the group's own, so a match
  // belongs to another group. The check precedes the first kernel change of this method.
  if (n > 0) {
    throw Around(Kind::kConflict, kErrNameAlreadyExists,
                 fmt::format("target IQN {}: {}", ErrNameAlreadyExists().what(), iqn), ErrNameAlreadyExists());
  }
  // Copied because target.iqn is overwritten below, while the undo step and the final delete still
  // need the old name.
  const std::string old_iqn = target.iqn;
  // The old target stops serving before its replacement is built. For a group that is disabled the
  // step is skipped, and with it the undo, so a rollback does not switch on a target that was off.
  if (target.enabled) {
    try {
      target_cli_->DisableTarget(ctx, old_iqn);
    } catch (const std::exception& e) {
      throw Error(fmt::format("targetcli disable old iSCSI target {} failed", old_iqn), e);
    }
    undo.AddStep("rollback disable iSCSI target for old target",
                 [this, old_iqn](const Context& c) { target_cli_->EnableTarget(c, old_iqn); });
  }
  try {
    target_cli_->CreateTarget(ctx, iqn);
  } catch (const std::exception& e) {
    throw Error("targetcli create iSCSI target failed", e);
  }
  // This one step covers the rest of the build: the portals, ACLs and LUN mappings created below
  // register no undo, because they belong to the new target and go when it is deleted.
  undo.AddStep("rollback create iSCSI target", [this, iqn](const Context& c) { target_cli_->DeleteTarget(c, iqn); });
  try {
    SetTargetPerformanceParameters(ctx, iqn);
  } catch (const std::exception& e) {
    throw Error("failed to set target performance parameters", e);
  }
  try {
    tx.Exec("UPDATE iscsi_targets SET iqn = $1, updated_at = now() WHERE id = $2", {iqn, target.id.String()});
  } catch (const std::exception& e) {
    throw Error("db failed to update target IQN", e);
  }
  target.iqn = iqn;

  // Without a requested LUN list the present mappings are rebuilt unchanged, each at its old
  // logical index.
  std::vector<model::ISCSITargetLun> mappings = target.luns;
  if (lun_ids) {
    std::vector<model::ISCSITargetLun> kept;
    std::vector<Uuid> planned;
    std::set<int> used;
    // Splits the request into LUNs that are mapped already, which keep their logical index, and
    // LUNs that still need one. Indexes of kept LUNs are collected first, so a new LUN cannot be
    // given a number that a later entry of the list still holds.
    for (const auto& id : UniqueLUNIDs(*lun_ids)) {
      auto it = std::find_if(target.luns.begin(), target.luns.end(), [&](const auto& m) { return m.lun_id == id; });
      if (it != target.luns.end()) {
        kept.push_back(*it);
        used.insert(it->logical_index);
      } else {
        planned.push_back(id);
      }
    }
    std::vector<model::ISCSITargetLun> added;
    if (!planned.empty()) {
      std::vector<std::string> ids;
      for (const auto& id : planned) ids.push_back(id.String());
      std::set<std::string> existing;
      try {
        // Checks the new LUN IDs in one query. Those that do not come back are listed together in
        // the error, so the caller learns of each unknown ID at once and no mapping row has been
        // written yet.
        for (const auto& r : tx.Query("SELECT id::text FROM iscsi_luns WHERE id = ANY($1::uuid[])", {ArrayLiteral(ids)})) {
          existing.insert(r.Get<std::string>(0));
        }
      } catch (const std::exception& e) {
        throw Error("db failed to get LUNs", e);
      }
      std::vector<std::string> missing;
      for (const auto& id : ids) {
        if (!existing.count(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        throw Around(Kind::kInvalid, kErrUnknownLUNIDs,
                     fmt::format("{}: [{}]", ErrUnknownLUNIDs().what(), fmt::join(missing, " ")), ErrUnknownLUNIDs());
      }
      // Each new LUN takes the lowest free index, counted from 1. With A, B and C at 1, 2 and 3
      // and a request for C, D and E, C keeps 3, D takes 1 and E takes 2, as the indexes of
      // dropped LUNs count as free.
      int next = 1;
      for (const auto& id : planned) {
        while (used.count(next)) ++next;
        if (next > kMaxLogicalIndex) {
          throw Error(Kind::kConflict, fmt::format("all logical indexes (1-{}) are in use for target {}",
                                                   kMaxLogicalIndex, target.id.String()));
        }
        used.insert(next);
        model::ISCSITargetLun m;
        m.target_id = target.id;
        m.lun_id = id;
        m.logical_index = next;
        added.push_back(m);
      }
    }
    // Stored mappings whose LUN is not in the kept list are removed by logical index. In the
    // example above these are 1 and 2.
    std::vector<std::string> dropped;
    for (const auto& m : target.luns) {
      if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.lun_id == m.lun_id; })) {
        dropped.push_back(std::to_string(m.logical_index));
      }
    }
    // The delete has to run before the inserts: a new mapping may reuse a dropped index, and
    // deleting by index afterwards would take the new row with it.
    if (!dropped.empty()) {
      try {
        tx.Exec("DELETE FROM iscsi_target_luns WHERE target_id = $1 AND logical_index = ANY($2::int[])",
                {target.id.String(), ArrayLiteral(dropped)});
      } catch (const std::exception& e) {
        throw Error("db failed to delete target-LUN mappings", e);
      }
    }
    if (!added.empty()) {
      try {
        for (auto& m : added) tx.Create(model::ISCSITargetLunsTable(), m);
      } catch (const std::exception& e) {
        throw Error("db failed to create target-LUN mappings", e);
      }
    }
    mappings = kept;
    mappings.insert(mappings.end(), added.begin(), added.end());
  }
  for (const auto& p : target.portals) {
    try {
      target_cli_->CreatePortal(ctx, iqn, p.ip_address, p.port);
    } catch (const std::exception& e) {
      throw Error("targetcli create iSCSI portal failed", e);
    }
  }
  for (const auto& a : target.acls) {
    try {
      target_cli_->CreateACL(ctx, iqn, a.iqn);
    } catch (const std::exception& e) {
      throw Error("targetcli create iSCSI ACL failed", e);
    }
  }
  // Each LUN is mapped to the target first and then to each ACL, because an ACL mapping refers to
  // a LUN the target already has.
  for (const auto& m : mappings) {
    const std::string name = m.lun_id.String();
    try {
      target_cli_->MapLUN(ctx, iqn, m.logical_index, name);
    } catch (const std::exception& e) {
      throw Error("targetcli map LUN to target failed", e);
    }
    for (const auto& a : target.acls) {
      try {
        target_cli_->MapLUNToACL(ctx, iqn, a.iqn, m.logical_index, name);
      } catch (const std::exception& e) {
        throw Error(fmt::format("targetcli map LUN to ACL {} failed", a.id.String()), e);
      }
    }
  }
  target.luns = mappings;
  // The state is set once portals, ACLs and mappings are in place, so an initiator does not meet a
  // half-built target. target.enabled already includes a change of state made earlier in the same
  // request.
  if (target.enabled) {
    try {
      target_cli_->EnableTarget(ctx, iqn);
    } catch (const std::exception& e) {
      throw Error("targetcli enable iSCSI target failed", e);
    }
  } else {
    try {
      target_cli_->DisableTarget(ctx, iqn);
    } catch (const std::exception& e) {
      throw Error("targetcli disable iSCSI target failed", e);
    }
  }
  // Deleting the old target is the last kernel change here because it has no undo step. A failure
  // in any earlier step of this method therefore still finds the old target in place.
  try {
    target_cli_->DeleteTarget(ctx, old_iqn);
  } catch (const std::exception& e) {
    throw Error("targetcli delete iSCSI target failed", e);
  }
  // Set after the delete has succeeded, it tells UpdateHostGroup that a later failure, such as a
  // failed commit, needs the old target rebuilt from its row.
  old_target_deleted = true;
}

// Restores a kernel target from the database after a failed IQN change. It must run after the
// transaction has been rolled back, when the row holds the old IQN again. Errors are logged and
// not thrown, so the caller can still report the failure that led here.
void Service::RebuildTargetFromRow(const Context& ctx, const Uuid& id) {
  try {
    model::ISCSITarget row;
    auto ex = db_->WithContext(ctx);
    ex.First(model::ISCSITargetsTable(), row, {"id = $1", {id.String()}});
    LoadTargetLists(ex, row);
    ConfigfsView view = configfs_->GetAllTargets(ctx);
    std::vector<model::ISCSILun> luns;
    ex.Find(model::ISCSILunsTable(), luns, {"TRUE", {}});
    // The LUNs whose backstores the kernel still has can be mapped again.
    std::map<std::string, model::ISCSILun> usable;
    for (const auto& l : luns) {
      if (view.luns.count(l.id.String())) usable.emplace(l.id.String(), l);
    }
    SyncHostGroup(ctx, view.targets, usable, row);
    logger_.Infof("rebuilt the kernel target {} of host group {} from its stored row", row.iqn, id.String());
    // Saving has its own handler: the rebuilt target is live at this point, so a failed save is
    // logged separately and does not count as a failed rebuild.
    try {
      target_cli_->SaveConfig(ctx);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to save targetcli config: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to rebuild the kernel target of host group {}: {}", id.String(), e.what());
  }
}

// Applies the requested parts of the change inside one database transaction, with kernel changes
// paired to undo steps. Errors are caught outside the transaction, so the rows are rolled back
// first and the kernel second. Options that are not set leave their part of the group alone.
HostGroup Service::UpdateHostGroup(const Context& ctx, const Uuid& id, UpdateHostGroupOptions opts) {
  logger_.Infof("updating host group: {}", id.String());
  LockHold lock(AcquireOpLockTry(ctx));
  // A LUN listed twice would be mapped at two indexes; the first is kept.
  if (opts.lun_ids) opts.lun_ids = UniqueLUNIDs(*opts.lun_ids);
  ValidateOptions(opts);
  opts.Normalize();

  RollbackManager undo(logger_, {SaveConfigAfterUndo()});
  RunningChange running(wg_);

  // Declared outside the transaction because the undo steps point to it, and because the result
  // and the events are built from it after the commit.
  model::ISCSITarget target;
  bool was_enabled = false;
  std::vector<Uuid> luns_before;
  bool steps_done = false;
  bool old_target_deleted = false;
  std::optional<Error> failure;
  try {
    db_->Transaction(ctx, [&](db::Executor& tx) {
      try {
        tx.First(model::ISCSITargetsTable(), target, {"id = $1", {id.String()}});
        LoadTargetLists(tx, target);
      } catch (const std::exception& e) {
        if (vask::errors::HasCode(e, db::kErrRecordNotFound)) throw ErrHostGroupNotFound();
        throw Error("db get host group failed", e);
      }
      // The state and LUN list before the change are kept for the events, since the steps below
      // overwrite both in target.
      was_enabled = target.enabled;
      for (const auto& m : target.luns) luns_before.push_back(m.lun_id);
      // Interfaces and initiators come first, still under the old IQN. Both calls refresh their
      // lists in target, and an IQN change further down copies those lists to the new target.
      if (opts.interfaces) UpdateHostGroupInterfaces(ctx, tx, target, *opts.interfaces, undo);
      if (opts.initiators) UpdateHostGroupInitiators(ctx, tx, target, *opts.initiators, undo);
      if (opts.enabled && *opts.enabled != target.enabled) {
        logger_.Infof("updating host group enable from {} to {}", target.enabled, *opts.enabled);
        if (*opts.enabled) {
          try {
            target_cli_->EnableTarget(ctx, target.iqn);
          } catch (const std::exception& e) {
            throw Error("enable target failed", e);
          }
          undo.AddStep("rollback enable iSCSI target", [this, iqn = target.iqn](const Context& c) {
            try {
              target_cli_->DisableTarget(c, iqn);
            } catch (const std::exception& e) {
              throw Error("disable target failed", e);
            }
          });
        } else {
          try {
            target_cli_->DisableTarget(ctx, target.iqn);
          } catch (const std::exception& e) {
            throw Error("disable target failed", e);
          }
          undo.AddStep("rollback disable iSCSI target", [this, iqn = target.iqn](const Context& c) {
            try {
              target_cli_->EnableTarget(c, iqn);
            } catch (const std::exception& e) {
              throw Error("enable target failed", e);
            }
          });
        }
        try {
          tx.Exec("UPDATE iscsi_targets SET enabled = $1, updated_at = now() WHERE id = $2",
                  {*opts.enabled, target.id.String()});
        } catch (const std::exception& e) {
          throw Error("db update iSCSI target enable failed", e);
        }
        target.enabled = *opts.enabled;
      }
      if (opts.name && *opts.name != target.name) {
        logger_.Infof("updating host group name from {} to {}", target.name, *opts.name);
        try {
          tx.Exec("UPDATE iscsi_targets SET name = $1, updated_at = now() WHERE id = $2", {*opts.name, target.id.String()});
        } catch (const std::exception& e) {
          // The name has no check beforehand; the database's unique constraint decides, and its
          // violation is reported as a name conflict.
          if (IsUniqueViolation(e)) {
            throw Around(Kind::kConflict, kErrNameAlreadyExists,
                         fmt::format("host group {}: {}", ErrNameAlreadyExists().what(), *opts.name),
                         ErrNameAlreadyExists());
          }
          throw Error("failed to update host group name", e);
        }
        target.name = *opts.name;
      }
      // An IQN change takes the LUN list along and handles both at once. If the IQN is absent or
      // equal to the present one, the LUN list is applied to the existing target instead.
      if (opts.target_iqn && *opts.target_iqn != target.iqn) {
        UpdateHostGroupTargetIQN(ctx, tx, target, *opts.target_iqn, opts.lun_ids, undo, old_target_deleted);
      } else if (opts.lun_ids) {
        UpdateHostGroupLUNsOnly(ctx, tx, target, *opts.lun_ids, &undo);
      }
      SaveTargetConfig(ctx);
      // Last statement of the transaction body, so an exception that arrives with this flag set
      // can only come from the commit. The handlers below use it to word the failure.
      steps_done = true;
    });
  } catch (const Error& e) {
    failure = steps_done ? Error("db commit failed", e) : e;
  } catch (const std::exception& e) {
    failure = steps_done ? Error("db commit failed", e) : Error(Kind::kInternal, fmt::format("panic: {}", e.what()));
  }
  if (failure) {
    logger_.Errorf("update host group failed: {}", failure->what());
    undo.RollbackForFailure();
    // The old target was deleted last, without undo: the group would stay
    // without a kernel target until the next walk. Its stored row (the
    // rollback kept the old IQN) gives it back, still under the lock.
    if (old_target_deleted) RebuildTargetFromRow(vask::ctx::Background().WithTimeout(std::chrono::seconds(60)), id);
    throw *failure;
  }
  logger_.Infof("update host group: {} success", id.String());

  HostGroup result;
  result.id = target.id;
  result.name = target.name;
  result.target_iqn = target.iqn;
  result.enabled = target.enabled;
  // Portals are stored by address, so the interface name is looked up from the present network
  // state. An address that no interface holds now leaves the name empty.
  const auto by_address = GetIPNetIfaceMap(network_, hardware_.get());
  for (const auto& p : target.portals) {
    NetworkInterface nic;
    nic.ip = p.ip_address;
    nic.port = p.port;
    if (auto it = by_address.find(p.ip_address); it != by_address.end()) nic.interface_name = it->second.interface_name;
    result.interfaces.push_back(nic);
  }
  for (const auto& a : target.acls) result.initiators.push_back({a.iqn, a.os_type});
  for (const auto& m : target.luns) result.lun_ids.push_back(m.lun_id);

  // Reported only now that the change is committed.
  const PerformedBy user = opts.performed_by_user;
  if (result.enabled != was_enabled) {
    StartTask([this, user, result] {
      if (result.enabled) {
        EventReporter(events_).HostGroupEnabled(user, result);
      } else {
        EventReporter(events_).HostGroupDisabled(user, result);
      }
    });
  }
  if (opts.lun_ids) {
    // The task may outlive this call, so it copies the result and the old LUN list, and it reads
    // the LUNs with a background context rather than the request's. With A and B before and B and
    // C after, C is reported as mapped and A as unmapped.
    StartTask([this, user, result, luns_before] {
      auto mapped_before = [&](const Uuid& id) {
        return std::find(luns_before.begin(), luns_before.end(), id) != luns_before.end();
      };
      for (const auto& id : result.lun_ids) {
        if (mapped_before(id)) continue;
        // Caught per LUN, so one that cannot be read costs its own event and not those of the LUNs
        // after it.
        try {
          EventReporter(events_).LunMappedToHostGroup(user, GetLUN(vask::ctx::Background(), id), result);
        } catch (const std::exception& e) {
          logger_.Warnf("failed to get LUN {} for mapped event: {}", id.String(), e.what());
        }
      }
      for (const auto& id : luns_before) {
        if (std::find(result.lun_ids.begin(), result.lun_ids.end(), id) != result.lun_ids.end()) continue;
        try {
          EventReporter(events_).LunUnmappedFromHostGroup(user, GetLUN(vask::ctx::Background(), id), result);
        } catch (const std::exception& e) {
          logger_.Warnf("failed to get LUN {} for unmapped event: {}", id.String(), e.what());
        }
      }
    });
  }
  logger_.Infof("host group {} updated successfully", id.String());
  return result;
}

}  // namespace sundrel::iscsi
