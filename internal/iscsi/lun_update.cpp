// Changing a LUN in place: growing it, changing its dataset's data sync and
// compression, replacing its host groups, renaming it. The kernel target,
// the dataset, the metadata record and the row change together; completed
// steps are undone when a later one fails.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

// Builds the text form of a PostgreSQL array for the ANY($1::uuid[]) filters: ids a and b become
// {a,b}, and an empty list becomes {}. Elements are not quoted, so pass only strings without
// commas or braces, such as UUIDs.
std::string ArrayLiteral(const std::vector<std::string>& ids) { return "{" + fmt::format("{}", fmt::join(ids, ",")) + "}"; }

// 23505 is PostgreSQL's SQLSTATE for a unique violation. The message is searched too, so an error
// that carries the code or the server's wording only in its text is still recognised.
bool IsUniqueViolation(const std::exception& e) {
  const std::string_view text = e.what();
  return vask::errors::HasCode(e, "23505") || text.find("23505") != std::string_view::npos ||
         text.find("duplicate key") != std::string_view::npos;
}

// Reads through the caller's executor, so within UpdateLUN it also sees mappings inserted or
// deleted earlier in the same transaction.
std::vector<Uuid> MappedGroups(db::Executor& tx, const Uuid& lun_id) {
  std::vector<Uuid> out;
  for (const auto& r : tx.Query("SELECT target_id FROM iscsi_target_luns WHERE lun_id = $1 ORDER BY target_id",
                                {lun_id.String()})) {
    out.push_back(r.Get<Uuid>(0));
  }
  return out;
}

}  // namespace

// Database work runs in one transaction, while size, dataset property and mapping changes outside
// the database register undo steps as they succeed. An option that is unset or an empty string
// leaves its setting alone. The order is size, properties, host groups, name, metadata, row; the
// later steps read the values that the earlier ones stored in row.
LUN Service::UpdateLUN(const Context& ctx, const Uuid& id, const UpdateLUNOptions& opts) {
  logger_.Infof("updating LUN: {}", id.String());
  // Held until the function returns, so the undo steps started from the catch block below still
  // run under the operation lock.
  LockHold lock(AcquireOpLockTry(ctx));
  ValidateOptions(opts);
  RollbackManager undo(logger_, {SaveConfigAfterUndo()});
  RunningChange running(wg_);

  model::ISCSILun row;
  LUN before;
  LUN result;
  // Set by the last statement of the transaction body. It lets the catch block tell a failed step
  // from a failure that came after the body had finished.
  bool steps_done = false;
  try {
    db_->Transaction(ctx, [&](db::Executor& tx) {
      try {
        tx.First(model::ISCSILunsTable(), row, {"id = $1", {id.String()}});
      } catch (const std::exception& e) {
        if (vask::errors::HasCode(e, db::kErrRecordNotFound)) throw ErrLUNNotFound();
        throw Error("db get LUN failed", e);
      }
      // Any status other than optimal refuses the update before something is changed.
      // StoredLUNStatus also gives a non-optimal status when the pools or the kernel LUN names
      // cannot be listed, so that refuses the update as well.
      if (StoredLUNStatus(ctx, row) != kLUNStatusOptimal) throw ErrLUNStatusConflict();

      // The target and configfs calls identify the LUN by its id, not by its display name, so a
      // rename needs no remapping.
      const std::string name = row.id.String();
      // The old values are copied here because row is overwritten as the steps proceed; the undo
      // steps and the event comparison need them.
      const int old_quota = row.quota_gb;
      const std::string old_name = row.name;
      const model::DriveProp old_prop{row.data_sync, "", row.compression_level, ""};
      const bool thick = row.provision_type == model::kProvisionThick;
      client::Prop change;
      bool reservation_changed = false;
      bool rewrite_metadata = false;
      const ISCSILunDrivePath path{paths_, row.storage_pool_id, row.drive_name};

      // An equal quota skips the whole block and a smaller one is rejected before the file is
      // touched. Growing a thick LUN from 100 to 200 resizes the file to 200, sets the LUN size to
      // 200 and leaves a reservation of 200 * kBytesPerGB for the property update below.
      if (opts.quota_gb && *opts.quota_gb != row.quota_gb) {
        logger_.Infof("updating quota from {} to {} GB", row.quota_gb, *opts.quota_gb);
        if (*opts.quota_gb < row.quota_gb) {
          throw Around(Kind::kInvalid, kErrShrinkLUNQuota,
                       fmt::format("{}: {} < {}", ErrShrinkLUNQuota().what(), *opts.quota_gb, row.quota_gb),
                       ErrShrinkLUNQuota());
        }
        std::string file;
        try {
          file = path.GetBackstoreFilePath();
          struct stat st {};
          // Checked before the resize, so a missing file is reported with the system's reason
          // while nothing has changed yet.
          if (::stat(file.c_str(), &st) != 0) throw Error(Kind::kNotFound, fmt::format("stat {}: {}", file, std::strerror(errno)));
        } catch (const std::exception& e) {
          throw Error("failed to stat LUN backstore file", e);
        }
        try {
          TruncateFile(ctx, file, *opts.quota_gb);
        } catch (const std::exception& e) {
          throw Error("truncate LUN file failed", e);
        }
        // Registered only once the resize has succeeded, so a failed resize is not itself undone.
        // The path and the old quota are captured by value because the step may run after the
        // transaction body has ended.
        undo.AddStep("rollback truncate iSCSI LUN file",
                     [file, old_quota](const Context& c) { TruncateFile(c, file, old_quota); });
        try {
          // The file already has its new length here, so the kernel is not told of a size the file
          // does not yet have.
          configfs_->UpdateLUNSize(ctx, name, *opts.quota_gb);
        } catch (const std::exception& e) {
          throw Error("configfs update LUN size failed", e);
        }
        undo.AddStep("rollback set iSCSI LUN size",
                     [this, name, old_quota](const Context& c) { configfs_->UpdateLUNSize(c, name, old_quota); });
        if (thick) {
          // The cast comes before the multiplication so that the byte count is computed in 64
          // bits. The value is only recorded here; it is sent together with any sync or
          // compression change in a single call.
          change.reservation = static_cast<std::uint64_t>(*opts.quota_gb) * kBytesPerGB;
          reservation_changed = true;
        }
        row.quota_gb = static_cast<int>(*opts.quota_gb);
        rewrite_metadata = true;
      }

      const bool props_given = !opts.data_sync.empty() || !opts.compression_level.empty();
      // A thick LUN that grows enters this block even with no property options given, since its
      // reservation has to follow the quota.
      if (props_given || reservation_changed) {
        if (props_given) {
          // Converts both options at once, but only fields that differ from the row are copied
          // into change. With the sync setting changed and the compression level repeated, only
          // change.sync is filled.
          const client::Prop given = ClientPropOf(model::DriveProp{opts.data_sync, "", opts.compression_level, ""});
          if (!opts.data_sync.empty() && opts.data_sync != row.data_sync) {
            logger_.Infof("updating dataSync from {} to {}", row.data_sync, opts.data_sync);
            row.data_sync = opts.data_sync;
            change.sync = given.sync;
          }
          if (!opts.compression_level.empty() && opts.compression_level != row.compression_level) {
            logger_.Infof("updating compressionLevel from {} to {}", row.compression_level, opts.compression_level);
            row.compression_level = opts.compression_level;
            change.compression = given.compression;
          }
        }
        try {
          drive_manager_->UpdateProperties(row.storage_pool_id, row.drive_name, change);
        } catch (const std::exception& e) {
          throw Error("drive manager update properties failed", e);
        }
        // The undo carries both old properties even if only one was changed. A thick LUN also gets
        // its old reservation back, computed from old_quota because row.quota_gb may already hold
        // the new size.
        client::Prop back = ClientPropOf(old_prop);
        if (thick) back.reservation = static_cast<std::uint64_t>(old_quota) * kBytesPerGB;
        undo.AddStep("rollback set drive properties",
                     [this, pool = row.storage_pool_id, drive = row.drive_name, back](const Context&) {
                       drive_manager_->UpdateProperties(pool, drive, back);
                     });
        rewrite_metadata = true;
      }

      std::vector<Uuid> groups_before;
      // An unset list keeps the mappings as they are, whereas a list that is present but empty
      // unmaps the LUN from every group.
      if (opts.host_group_ids) {
        try {
          groups_before = MappedGroups(tx, row.id);
        } catch (const std::exception& e) {
          throw Error("failed to get current LUN mappings", e);
        }
        // Only the difference is applied. With groups A and B mapped and B and C requested, A goes
        // to to_unmap and C to to_map, while B is left alone and keeps its logical index.
        std::vector<std::string> to_unmap, to_map;
        for (const auto& g : groups_before) {
          if (std::find(opts.host_group_ids->begin(), opts.host_group_ids->end(), g) == opts.host_group_ids->end()) {
            to_unmap.push_back(g.String());
          }
        }
        for (const auto& g : *opts.host_group_ids) {
          if (std::find(groups_before.begin(), groups_before.end(), g) == groups_before.end()) to_map.push_back(g.String());
        }
        if (!to_map.empty()) {
          std::vector<model::ISCSITarget> targets;
          try {
            tx.Find(model::ISCSITargetsTable(), targets,
                    {"id = ANY($1::uuid[]) ORDER BY created_at, id", {ArrayLiteral(to_map)}});
            for (auto& t : targets) {
              // MapLUNsToTarget uses these preloaded ACLs because it is given an undo manager; an
              // empty list makes it query them again.
              tx.Find(model::ISCSITargetACLsTable(), t.acls, {"target_id = $1 ORDER BY created_at, id", {t.id.String()}});
            }
          } catch (const std::exception& e) {
            throw Error("failed to get targets for mapping", e);
          }
          for (const auto& t : targets) {
            try {
              // Passing the undo manager lets the mapping register its own reversal, so a failure
              // at a later target also takes the LUN out of the targets handled before it.
              MapLUNsToTarget(ctx, tx, t, &undo, {row.id});
            } catch (const std::exception& e) {
              throw Error("failed to map LUNs to targets", e);
            }
          }
        }
        if (!to_unmap.empty()) {
          std::vector<model::ISCSITarget> targets;
          try {
            tx.Find(model::ISCSITargetsTable(), targets,
                    {"id = ANY($1::uuid[]) ORDER BY created_at, id", {ArrayLiteral(to_unmap)}});
            for (auto& t : targets) LoadTargetLists(tx, t);
          } catch (const std::exception& e) {
            throw Error("failed to get targets for unmapping", e);
          }
          for (const auto& t : targets) {
            try {
              UnmapLUNsFromTarget(ctx, tx, t, &undo, {row.id});
            } catch (const std::exception& e) {
              throw Error("failed to unmap LUNs from targets", e);
            }
          }
        }
      }

      if (opts.name && *opts.name != row.name) {
        logger_.Infof("updating LUN name from {} to {}", row.name, *opts.name);
        try {
          // The name is written on its own, ahead of the full row update, so that a duplicate can
          // be reported as a name conflict instead of a general update failure.
          tx.Exec("UPDATE iscsi_luns SET name = $1, updated_at = now() WHERE id = $2", {*opts.name, name});
        } catch (const std::exception& e) {
          if (IsUniqueViolation(e)) {
            throw Around(Kind::kConflict, kErrNameAlreadyExists,
                         fmt::format("LUN {}: {}", ErrNameAlreadyExists().what(), *opts.name), ErrNameAlreadyExists());
          }
          throw Error("failed to update LUN name", e);
        }
        row.name = *opts.name;
        rewrite_metadata = true;
      }

      // Runs after all changes to row, so the metadata is written once with the final name, quota
      // and properties. Host group changes alone do not need it.
      if (rewrite_metadata) {
        std::string file;
        try {
          file = path.GetBackstoreFilePath();
        } catch (const std::exception& e) {
          throw Error("configfs update LUN metadata failed", e);
        }
        // These two values are not changed by an update, so they are looked up for the file and
        // passed on into the rewritten metadata.
        const auto [tpu, tpws] = StoredEmulation(ctx, file);
        try {
          configfs_->SetLUNMetadata(ctx, file, MetadataOf(row, tpu, tpws));
        } catch (const std::exception& e) {
          throw Error("configfs update LUN metadata failed", e);
        }
      }

      try {
        // Executed even when no option changed a value, so updated_at moves on every successful
        // update.
        tx.Exec("UPDATE iscsi_luns SET name = $1, quota_gb = $2, data_sync = $3, compression_level = $4, "
                "updated_at = now() WHERE id = $5",
                {row.name, row.quota_gb, row.data_sync, row.compression_level, name});
      } catch (const std::exception& e) {
        throw Error("db update LUN failed", e);
      }
      std::vector<Uuid> groups_after;
      try {
        // Read back after the mapping steps, so the result lists what the table now holds, not
        // what was requested.
        groups_after = MappedGroups(tx, row.id);
      } catch (const std::exception& e) {
        throw Error(fmt::format("failed to get host group IDs for LUN {}", name), e);
      }
      result = StoredLUN(row);
      result.host_group_ids = groups_after;
      result.status = std::string(kLUNStatusOptimal);
      before.id = row.id;
      before.name = old_name;
      before.quota_gb = old_quota;
      // With no host group option, before and after are made equal, so the event task finds no
      // group that was added or removed.
      before.host_group_ids = opts.host_group_ids ? groups_before : groups_after;
      steps_done = true;
    });
  } catch (const std::exception& e) {
    if (!steps_done) {
      logger_.Errorf("update LUN failed: {}", e.what());
      undo.RollbackForFailure();
      // Rethrows the original exception, so the caller still receives the specific error, such as
      // not found, status conflict or name conflict.
      throw;
    }
    // Every step had succeeded but the transaction still threw, so the outside changes have to be
    // undone although no step failed.
    Error failure("db commit failed", e);
    logger_.Errorf("update LUN failed: {}", failure.what());
    undo.RollbackForFailure();
    throw failure;
  }
  logger_.Infof("update LUN: {} success", id.String());
  // Reported only after the commit: size first, then new groups, then the
  // groups the LUN left.
  StartTask([this, user = opts.performed_by_user, before, result] {
    EventReporter reporter(events_);
    if (before.quota_gb != result.quota_gb) reporter.LunSizeChanged(user, result);
    auto group = [&](const Uuid& g) -> std::optional<HostGroup> {
      try {
        // Uses a background context because the request's own context may have ended by the time
        // the task runs. A failed lookup only drops the event for that one group.
        return GetHostGroup(vask::ctx::Background(), g);
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get host group {} for event: {}", g.String(), e.what());
        return std::nullopt;
      }
    };
    auto in = [](const std::vector<Uuid>& list, const Uuid& g) {
      return std::find(list.begin(), list.end(), g) != list.end();
    };
    for (const auto& g : result.host_group_ids) {
      if (in(before.host_group_ids, g)) continue;
      if (auto hg = group(g)) reporter.LunMappedToHostGroup(user, result, *hg);
    }
    for (const auto& g : before.host_group_ids) {
      if (in(result.host_group_ids, g)) continue;
      if (auto hg = group(g)) reporter.LunUnmappedFromHostGroup(user, result, *hg);
    }
  });
  logger_.Infof("LUN {} updated successfully", id.String());
  return result;
}

}  // namespace sundrel::iscsi
