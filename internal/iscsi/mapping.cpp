// Mappings of LUNs into host-group targets: a LUN is mapped into the target
// and, under the same logical index, into every ACL of the target. These run
// inside a caller that holds the operation lock and an open transaction.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/rollback.h"
#include "internal/iscsi/service_impl.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;
namespace db = vask::database;

namespace {

std::vector<std::string> Texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

// "{a b c}" as the logs show id lists.
std::string ListText(const std::vector<Uuid>& ids) { return fmt::format("[{}]", fmt::join(Texts(ids), " ")); }

// Shows each mapping as lun@index, for example [a@1 b@2], for the log line that records the state
// before a change.
std::string MappingsText(const std::vector<model::ISCSITargetLun>& m) {
  std::vector<std::string> parts;
  for (const auto& r : m) parts.push_back(fmt::format("{}@{}", r.lun_id.String(), r.logical_index));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string ArrayLiteral(const std::vector<std::string>& ids) { return "{" + fmt::format("{}", fmt::join(ids, ",")) + "}"; }

}  // namespace

// Keeps the first occurrence of each id and the input order, so B, A, B becomes B, A.
std::vector<Uuid> UniqueLUNIDs(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id.String()).second) out.push_back(id);
  }
  return out;
}

// Returns the lowest free index from 1 to kMaxLogicalIndex; with 1, 2 and 4 in use it gives 3.
// Nothing is reserved: the index counts as taken only once the caller has inserted the mapping row
// through the same transaction.
int Service::GetNextLogicalIndex(db::Executor& tx, const Uuid& target_id) {
  std::set<int> used;
  try {
    for (const auto& row : tx.Query("SELECT logical_index FROM iscsi_target_luns WHERE target_id = $1 "
                                    "ORDER BY logical_index",
                                    {target_id.String()})) {
      used.insert(row.Get<int>(0));
    }
  } catch (const std::exception& e) {
    throw Error("db get used logical indexes failed", e);
  }
  for (int i = 1; i <= kMaxLogicalIndex; ++i) {
    if (!used.count(i)) return i;
  }
  // Reached only when every index in the range is taken, and reported as a conflict with the
  // target's current state.
  throw Error(Kind::kConflict,
              fmt::format("all logical indexes (1-{}) are in use for target {}", kMaxLogicalIndex, target_id.String()));
}

std::vector<model::ISCSITargetACL> Service::TargetACLs(db::Executor& tx, const model::ISCSITarget& target,
                                                       const RollbackManager* undo) {
  // Preloaded ACLs are used only when the caller takes part in rollback and the list is not empty.
  // Otherwise they are read from the table, which also covers a target whose ACLs were not loaded.
  if (undo != nullptr && !target.acls.empty()) return target.acls;
  std::vector<model::ISCSITargetACL> acls;
  try {
    tx.Find(model::ISCSITargetACLsTable(), acls, {"target_id = $1 ORDER BY created_at, id", {target.id.String()}});
  } catch (const std::exception& e) {
    throw Error("db get target ACLs", e);
  }
  return acls;
}

// For each LUN the order is target mapping, undo step, database row, then one mapping per ACL
// under the same index. A failure throws at once and leaves the cleanup to the caller's undo
// manager and transaction.
void Service::MapLUNsToTarget(const Context& ctx, db::Executor& tx, const model::ISCSITarget& target,
                              RollbackManager* undo, const std::vector<Uuid>& lun_ids) {
  logger_.Infof("mapping LUNs to all ACLs, target: {}, LUNs: {}", target.iqn, ListText(lun_ids));
  if (lun_ids.empty()) return;
  const auto acls = TargetACLs(tx, target, undo);
  for (const auto& lun_id : lun_ids) {
    int index = 0;
    try {
      // Looked up anew for every LUN, relying on the row inserted in the previous round. With 1
      // and 3 in use, two LUNs get 2 and 4; without that insert both would be given 2.
      index = GetNextLogicalIndex(tx, target.id);
    } catch (const std::exception& e) {
      throw Error(fmt::format("failed to get next logical index for target {}", target.id.String()), e);
    }
    const std::string name = lun_id.String();
    try {
      target_cli_->MapLUN(ctx, target.iqn, index, name);
    } catch (const std::exception& e) {
      throw Error("targetcli map LUN to target failed", e);
    }
    if (undo != nullptr) {
      // Registered before the row and the ACL mappings are made, so a failure in either of them
      // still unmaps the LUN from the target. The IQN and index are copied because the step can
      // run after this call has returned.
      undo->AddStep("rollback map iSCSI LUN to target", [this, iqn = target.iqn, index](const Context& c) {
        target_cli_->UnmapLUN(c, iqn, index);
      });
    }
    model::ISCSITargetLun row;
    row.target_id = target.id;
    row.lun_id = lun_id;
    row.logical_index = index;
    try {
      tx.Create(model::ISCSITargetLunsTable(), row);
    } catch (const std::exception& e) {
      throw Error("failed to create target-LUN mapping", e);
    }
    for (const auto& acl : acls) {
      try {
        target_cli_->MapLUNToACL(ctx, target.iqn, acl.iqn, index, name);
      } catch (const std::exception& e) {
        throw Error(fmt::format("targetcli map LUN: {} to ACL: {} with logical index: {} failed", name,
                                acl.id.String(), index),
                    e);
      }
    }
  }
}

// Takes the logical indexes from target.luns where possible and asks the table for the rest. An id
// that has no mapping in either place is skipped without an error.
void Service::UnmapLUNsFromTarget(const Context& ctx, db::Executor& tx, const model::ISCSITarget& target,
                                  RollbackManager* undo, const std::vector<Uuid>& lun_ids) {
  logger_.Infof("unmapping LUNs from all ACLs, target: {}, LUNs: {}", target.iqn, ListText(lun_ids));
  if (lun_ids.empty()) return;
  std::vector<model::ISCSITargetLun> found;
  std::vector<std::string> missing;
  for (const auto& id : lun_ids) {
    // The loaded list already holds the index needed for the unmap call, so a match here saves a
    // query.
    auto it = std::find_if(target.luns.begin(), target.luns.end(),
                           [&](const model::ISCSITargetLun& m) { return m.lun_id == id; });
    if (it != target.luns.end()) {
      found.push_back(*it);
    } else {
      missing.push_back(id.String());
    }
  }
  if (!missing.empty()) {
    std::vector<model::ISCSITargetLun> more;
    try {
      // One query covers all ids that target.luns did not contain.
      tx.Find(model::ISCSITargetLunsTable(), more,
              {"target_id = $1 AND lun_id = ANY($2::uuid[])", {target.id.String(), ArrayLiteral(missing)}});
    } catch (const std::exception& e) {
      throw Error("db get target-LUN mapping", e);
    }
    found.insert(found.end(), more.begin(), more.end());
  }
  // Loaded before the first unmap because the undo steps need the ACL list to rebuild the
  // mappings.
  const auto acls = TargetACLs(tx, target, undo);
  for (const auto& m : found) {
    const std::string name = m.lun_id.String();
    try {
      target_cli_->UnmapLUN(ctx, target.iqn, m.logical_index);
    } catch (const std::exception& e) {
      throw Error(fmt::format("targetcli unmap LUN: {} from target: {} failed", name, target.id.String()), e);
    }
    if (undo != nullptr) {
      // Puts the LUN back under its old index, so initiators find it at the same number. If
      // mapping it to the target fails, the ACLs are not tried; after that every ACL is attempted,
      // and the failures are joined into one error at the end.
      undo->AddStep("rollback unmap iSCSI LUN from target",
                    [this, iqn = target.iqn, index = m.logical_index, name, acls](const Context& c) {
                      target_cli_->MapLUN(c, iqn, index, name);
                      std::vector<std::string> failures;
                      for (const auto& acl : acls) {
                        try {
                          target_cli_->MapLUNToACL(c, iqn, acl.iqn, index, name);
                        } catch (const std::exception& e) {
                          failures.push_back(e.what());
                        }
                      }
                      if (!failures.empty()) throw Error(Kind::kInternal, fmt::format("{}", fmt::join(failures, "\n")));
                    });
    }
    try {
      // Target and index together pick out one mapping, since GetNextLogicalIndex does not hand
      // out an index already used in that target.
      tx.Exec("DELETE FROM iscsi_target_luns WHERE target_id = $1 AND logical_index = $2",
              {target.id.String(), m.logical_index});
    } catch (const std::exception& e) {
      throw Error("failed to delete target-LUN mapping", e);
    }
  }
}

// Makes the target's LUNs match wanted. It expects target.luns to hold the current mappings, and
// after a change it reloads them so the caller sees the new indexes.
void Service::UpdateHostGroupLUNsOnly(const Context& ctx, db::Executor& tx, model::ISCSITarget& target,
                                      const std::vector<Uuid>& wanted, RollbackManager* undo) {
  logger_.Infof("updating host group LUNs from {} to {}", MappingsText(target.luns), ListText(wanted));
  std::map<std::string, Uuid> current;
  for (const auto& m : target.luns) current.emplace(m.lun_id.String(), m.lun_id);
  std::vector<Uuid> add;
  // Each wanted id is struck from current, and what remains there is to be removed. With A and B
  // mapped and B, C, C wanted, C is added, A is removed and B stays. Without the removal of
  // duplicates, a repeated B would no longer be found the second time and would be mapped again.
  for (const auto& id : UniqueLUNIDs(wanted)) {
    if (current.erase(id.String()) == 0) add.push_back(id);
  }
  // Checked before any mapping is made, so an unknown id is rejected with nothing to undo.
  if (!add.empty()) {
    std::set<std::string> existing;
    try {
      for (const auto& row : tx.Query("SELECT id::text FROM iscsi_luns WHERE id = ANY($1::uuid[])",
                                      {ArrayLiteral(Texts(add))})) {
        existing.insert(row.Get<std::string>(0));
      }
    } catch (const std::exception& e) {
      throw Error("db failed to get LUNs", e);
    }
    // Comparing sizes is enough because add holds no duplicates and the query returns only ids
    // taken from it. The unknown ids are worked out only for the error message.
    if (existing.size() < add.size()) {
      std::vector<std::string> unknown;
      for (const auto& id : add) {
        if (!existing.count(id.String())) unknown.push_back(id.String());
      }
      throw Around(Kind::kInvalid, kErrUnknownLUNIDs,
                   fmt::format("{}: [{}]", ErrUnknownLUNIDs().what(), fmt::join(unknown, " ")), ErrUnknownLUNIDs());
    }
  }
  if (add.empty() && current.empty()) return;
  try {
    // Adding comes before removing, so the rows of departing LUNs still occupy their indexes. If A
    // leaves index 1 while C arrives, C gets 2 or higher, not the index A just had.
    MapLUNsToTarget(ctx, tx, target, undo, add);
  } catch (const std::exception& e) {
    throw Error("failed to map LUNs to target", e);
  }
  std::vector<Uuid> remove;
  // The ids left in current are those not wanted any more. Either list may be empty, in which case
  // the called function returns early.
  for (const auto& [_, id] : current) remove.push_back(id);
  try {
    UnmapLUNsFromTarget(ctx, tx, target, undo, remove);
  } catch (const std::exception& e) {
    throw Error("failed to unmap LUNs from target", e);
  }
  try {
    // Cleared only now because UnmapLUNsFromTarget reads the old indexes from this list.
    target.luns.clear();
    tx.Find(model::ISCSITargetLunsTable(), target.luns,
            {"target_id = $1 ORDER BY logical_index", {target.id.String()}});
  } catch (const std::exception& e) {
    throw Error("db get iSCSI target LUNs failed", e);
  }
}

}  // namespace sundrel::iscsi
