// Creating, deleting and unmounting LUNs. A LUN is a dataset holding one
// sparse backstore file, a fileio backstore of the kernel target named by
// the LUN id, a metadata record on the file, a row, and its mappings.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/events.h"
#include "internal/iscsi/rollback.h"
#include "internal/iscsi/service_impl.h"
#include "internal/model/driveprop/drive_prop.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;
namespace db = vask::database;

namespace {

// CreateLUN puts both on the new backstore whatever its provisioning type. They let an initiator
// hand back unused blocks through UNMAP and WRITE SAME, so the sparse file can shrink on disk.
const AttributeMap kLUNAttributes = {{"emulate_tpu", "1"}, {"emulate_tpws", "1"}};

// The dataset properties of the options; a thick LUN reserves its size.
std::optional<client::Prop> DatasetProps(const CreateLunOptions& o) {
  // Stays empty for a thin LUN with no chosen properties, so that Create can tell "nothing asked
  // for" from a set of default values.
  std::optional<client::Prop> out;
  if (!model::IsZero(&o.drive_prop)) out = ClientPropOf(o.drive_prop);
  if (o.provision_type == model::kProvisionThick) {
    if (!out) out = client::Prop{};
    // Sizes are decimal gigabytes: a thick LUN of 20 reserves 20,000,000,000 bytes. The Prop is
    // made just above when no other property was chosen, because the reservation needs one to
    // travel in.
    out->reservation = static_cast<std::uint64_t>(o.quota_gb) * kBytesPerGB;
  }
  return out;
}

// Keeps the kind of the inner error, so a caller that sorts by kind sees the same answer as for
// the plain error, while the text can name the LUN or group concerned.
Error Wrapped(std::string_view code, std::string text, const Error& inner) {
  return Around(inner.kind(), code, std::move(text), inner);
}

}  // namespace

// The casts carry numbers across, so the client enums and the zdc enums must keep equal values.
// When ToPB gives nothing, the result is a default Prop.
client::Prop ClientPropOf(const model::DriveProp& prop) {
  client::Prop p;
  if (auto pb = model::ToPB(&prop)) {
    p.sync = static_cast<client::PropSync>(pb->sync());
    p.recordsize = static_cast<client::PropRecordsize>(pb->recordsize());
    p.compression = static_cast<client::PropCompression>(pb->compression());
    p.dedup = static_cast<client::PropDedup>(pb->dedup());
  }
  return p;
}

// The way back from ClientPropOf, with the same need for equal enum values. The reservation is not
// carried over, and a Prop that cannot be expressed becomes an empty DriveProp.
model::DriveProp DrivePropOf(const client::Prop& prop) {
  zdc::Prop pb;
  pb.set_sync(static_cast<zdc::PropSync>(prop.sync));
  pb.set_recordsize(static_cast<zdc::PropRecordsize>(prop.recordsize));
  pb.set_compression(static_cast<zdc::PropCompression>(prop.compression));
  pb.set_dedup(static_cast<zdc::PropDedup>(prop.dedup));
  return model::NewDrivePropFromPB(&pb).value_or(model::DriveProp{});
}

// Asks the kernel target's configuration, not the database, so a LUN can have a row and still not
// exist here. It works because CreateLUN names the backstore by the text of the row's id.
bool Service::IsLunExists(const Context& ctx, const Uuid& id) {
  std::vector<std::string> names;
  try {
    names = configfs_->GetAllLUNNames(ctx);
  } catch (const std::exception& e) {
    throw Error("failed to get all LUN names", e);
  }
  const std::string text = id.String();
  return std::find(names.begin(), names.end(), text) != names.end();
}

namespace {
// The pointer leads into the caller's vector and holds only while that vector lives unchanged;
// nullptr means no pool has the id.
const storage::multipool::StoragePool* FindPool(const std::vector<storage::multipool::StoragePool>& pools, const std::string& id) {
  for (const auto& p : pools) {
    if (p.id == id) return &p;
  }
  return nullptr;
}
}  // namespace

// Refusals come first, then dataset, file, row, backstore, attributes, metadata, mappings and the
// saved configuration, all inside one transaction. The database takes back its own rows; changes
// outside it are taken back by the steps collected in undo. The lock is declared first, so it is
// released last, after any undo has run.
LUN Service::CreateLUN(const Context& ctx, const CreateLunOptions& opts) {
  logger_.Infof("creating LUN: {}", opts.name);
  LockHold lock(AcquireOpLockTry(ctx));
  ValidateOptions(opts);
  RollbackManager undo(logger_, {SaveConfigAfterUndo()});
  RunningChange running(wg_);

  LUN result;
  int pool_number = 0;
  std::vector<HostGroup> groups;
  // Tells a failure inside the transaction body from one of the commit itself: both arrive in the
  // same catch block, but only the latter finds this true.
  bool steps_done = false;
  try {
    db_->Transaction(ctx, [&](db::Executor& tx) {
      const std::string drive_name = Uuid::NewRandom().String();
      try {
        auto row = tx.QueryRow("SELECT number FROM storage_pools WHERE id = $1", {opts.storage_pool_id});
        if (!row) throw ErrStoragePoolNotFound();
        pool_number = row->Get<int>(0);
      } catch (const Error& e) {
        // The not-found error passes unwrapped, so it reaches the caller as it was thrown; other
        // database errors get the context text.
        if (vask::errors::HasCode(e, kErrStoragePoolNotFound)) throw;
        throw Error("db get storage pool failed", e);
      } catch (const std::exception& e) {
        throw Error("db get storage pool failed", e);
      }
      std::vector<storage::multipool::StoragePool> pools;
      try {
        // Without a pool source the list stays empty, and the request ends as "storage pool not
        // found" just below. A pool must therefore be known both to the table and to this source.
        if (pools_) pools = pools_->GetAllStoragePools();
      } catch (const std::exception& e) {
        throw Error("get storage pool failed", e);
      }
      const storage::multipool::StoragePool* pool = FindPool(pools, opts.storage_pool_id);
      if (pool == nullptr) throw ErrStoragePoolNotFound();
      if (pool->status == "failed" || pool->status == "suspended" || pool->status == "storageNotFound") {
        throw ErrLUNStatusConflict();
      }
      std::int64_t same = 0;
      try {
        same = tx.MustQueryRow("SELECT count(*) FROM iscsi_luns WHERE name = $1", {opts.name}).Get<std::int64_t>(0);
      } catch (const std::exception& e) {
        throw Error("failed to check LUN name uniqueness", e);
      }
      if (same > 0) {
        throw Wrapped(kErrNameAlreadyExists, fmt::format("LUN {}: {}", ErrNameAlreadyExists().what(), opts.name),
                      ErrNameAlreadyExists());
      }
      std::vector<model::ISCSITarget> targets;
      if (!opts.host_group_ids.empty()) {
        std::string list = "{";
        for (std::size_t i = 0; i < opts.host_group_ids.size(); ++i) {
          // Builds a PostgreSQL array literal such as {id1,id2}, so that a list of any length fits
          // in one parameter. UUID text needs no quoting inside it.
          list += (i ? "," : "") + opts.host_group_ids[i].String();
        }
        list += "}";
        try {
          // ANY returns a group once even if the request repeats it, so the mapping loop below
          // handles it once. The ACLs are loaded too, because MapLUNsToTarget maps the LUN for
          // them as well.
          tx.Find(model::ISCSITargetsTable(), targets, {"id = ANY($1::uuid[]) ORDER BY created_at, id", {list}});
          for (auto& t : targets) {
            tx.Find(model::ISCSITargetACLsTable(), t.acls,
                    {"target_id = $1 ORDER BY created_at, id", {t.id.String()}});
          }
        } catch (const std::exception& e) {
          throw Error("failed to get host groups", e);
        }
        // Looks up each requested id rather than comparing counts: a request of {a, b, a} has
        // three ids but finds two rows, and is still valid.
        for (const auto& id : opts.host_group_ids) {
          auto it = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.id == id; });
          if (it == targets.end()) {
            throw Wrapped(kErrHostGroupNotFound, fmt::format("{}: {}", ErrHostGroupNotFound().what(), id.String()),
                          ErrHostGroupNotFound());
          }
        }
      }
      try {
        // The first change outside the database. Checks that can refuse the request belong above
        // this line, where there is nothing to undo yet.
        drive_manager_->Create(opts.storage_pool_id, drive_name, opts.quota_gb, DatasetProps(opts));
      } catch (const std::exception& e) {
        throw Error("drive manager create failed", e);
      }
      // The pool and drive name are captured by copy, because the step can run after this lambda
      // and its locals are gone. The backstore file needs no step of its own: it goes with the
      // dataset.
      undo.AddStep("rollback create drive", [this, pool = opts.storage_pool_id, drive_name](const Context&) {
        drive_manager_->Delete(pool, drive_name);
      });
      const std::string file = ISCSILunDrivePath{paths_, opts.storage_pool_id, drive_name}.GetBackstoreFilePath();
      try {
        TruncateFile(ctx, file, opts.quota_gb);
      } catch (const std::exception& e) {
        throw Error("truncate file failed", e);
      }
      model::ISCSILun row;
      row.name = opts.name;
      row.drive_name = drive_name;
      row.storage_pool_id = opts.storage_pool_id;
      row.quota_gb = static_cast<int>(opts.quota_gb);
      row.provision_type = opts.provision_type;
      row.data_sync = opts.drive_prop.data_sync;
      row.record_size = opts.drive_prop.record_size;
      row.compression_level = opts.drive_prop.compression_level;
      try {
        tx.Create(model::ISCSILunsTable(), row);
      } catch (const std::exception& e) {
        throw Error("db create LUN failed", e);
      }
      // The id is read only after the insert. From here on it names the backstore, which is how
      // IsLunExists and DeleteBackstoreIfAny find it again.
      const std::string name = row.id.String();
      try {
        target_cli_->CreateLUN(ctx, name, file, name);
      } catch (const std::exception& e) {
        throw Error("targetcli create lun with backstore failed", e);
      }
      // Added only once the backstore exists. Steps run last made first, so the backstore goes
      // before the dataset that holds its file.
      undo.AddStep("rollback create iSCSI LUN", [this, name](const Context& c) { target_cli_->DeleteLUN(c, name); });
      try {
        configfs_->SetProvisioningType(ctx, name, opts.provision_type);
      } catch (const std::exception& e) {
        throw Error("configfs set provisioning type failed", e);
      }
      try {
        target_cli_->SetLUNAttributes(ctx, name, kLUNAttributes);
      } catch (const std::exception& e) {
        throw Error("targetcli set LUN attributes failed", e);
      }
      try {
        configfs_->SetLUNMetadata(ctx, file, MetadataOf(row, "1", "1"));
      } catch (const std::exception& e) {
        throw Error("configfs set LUN metadata failed", e);
      }
      for (const auto& t : targets) {
        try {
          // Gets undo so that mappings already made are taken back, ahead of the backstore, when a
          // later step fails.
          MapLUNsToTarget(ctx, tx, t, &undo, {row.id});
        } catch (const std::exception& e) {
          throw Error(fmt::format("failed to map LUN: {} to target: {}", name, t.id.String()), e);
        }
        HostGroup g;
        g.id = t.id;
        g.name = t.name;
        groups.push_back(g);
      }
      // Saved before the commit, so a failed save still cancels the whole creation. If the commit
      // fails instead, the save after the undo replaces what was written here.
      SaveTargetConfig(ctx);
      result = StoredLUN(row);
      result.host_group_ids = opts.host_group_ids;
      // Must stay the last statement of the body, or a failing step would be reported as a failed
      // commit.
      steps_done = true;
    });
  } catch (const std::exception& e) {
    if (!steps_done) {
      logger_.Errorf("create LUN: {} failed: {}", opts.name, e.what());
      undo.RollbackForFailure();
      throw;
    }
    Error failure("db commit failed", e);
    logger_.Errorf("create LUN: {} failed: {}", opts.name, failure.what());
    undo.RollbackForFailure();
    throw failure;
  }
  logger_.Infof("create LUN: {} success with ID {}", opts.name, result.id.String());
  // Reported only after the commit, so a LUN that was rolled back is never
  // announced.
  StartTask([this, user = opts.performed_by_user, result, pool_number, groups] {
    EventReporter(events_).LunCreated(user, result, pool_number, groups);
  });
  return result;
}

// Has no undo. It relies on order instead: backstore, dataset, then row. If removing the backstore
// or dataset fails, the row is still there, and a repeated call skips what is already gone.
void Service::DeleteLUN(const Context& ctx, const DeleteLunOptions& opts) {
  const std::string id = opts.lun_id.String();
  logger_.Infof("deleting LUN: {}", id);
  LockHold lock(AcquireOpLockTry(ctx));
  model::ISCSILun row;
  try {
    try {
      db_->WithContext(ctx).First(model::ISCSILunsTable(), row, {"id = $1", {id}});
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, db::kErrRecordNotFound)) throw ErrLUNNotFound();
      throw Error("db get LUN failed", e);
    }
    // Only the three pool states are refused, before anything is removed. A LUN that merely lost
    // its backstore can still be deleted.
    const LUNStatus status = StoredLUNStatus(ctx, row);
    if (status == kLUNStatusPoolFailed || status == kLUNStatusPoolSuspended || status == kLUNStatusPoolStorageNotFound) {
      throw ErrLUNStatusConflict();
    }
    DeleteBackstoreIfAny(ctx, row);
    bool dataset = false;
    try {
      const std::string path = ISCSILunDrivePath{paths_, row.storage_pool_id, row.drive_name}.String();
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        // Only ENOENT counts as already gone. Any other stat error stops the deletion, since
        // dropping the row then could leave a dataset that no row names.
        dataset = true;
      } else if (errno != ENOENT) {
        throw Error(Kind::kInternal, fmt::format("stat {}: {}", path, std::strerror(errno)));
      }
    } catch (const std::exception& e) {
      throw Error("failed to stat LUN drive path", e);
    }
    if (dataset) {
      try {
        drive_manager_->Delete(row.storage_pool_id, row.drive_name);
      } catch (const std::exception& e) {
        throw Error("drive deletion failed", e);
      }
    }
    try {
      // Its mappings go with it by the schema's cascade.
      db_->WithContext(ctx).Exec("DELETE FROM iscsi_luns WHERE id = $1", {id});
    } catch (const std::exception& e) {
      throw Error("db delete LUN failed", e);
    }
    SaveTargetConfig(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("delete LUN: {} failed: {}", id, e.what());
    throw;
  }
  logger_.Infof("delete LUN: {} success", id);
  // The row no longer exists, so the event gets its own copy of the id and name.
  LUN gone;
  gone.id = row.id;
  gone.name = row.name;
  StartTask([this, user = opts.performed_by_user, gone] { EventReporter(events_).LunRemoved(user, gone); });
}

// A missing backstore is no error, which lets deletion and unmounting finish after the kernel
// target has lost it.
void Service::DeleteBackstoreIfAny(const Context& ctx, const model::ISCSILun& row) {
  bool exists = false;
  try {
    exists = IsLunExists(ctx, row.id);
  } catch (const std::exception& e) {
    throw Error("failed to check if LUN exists", e);
  }
  if (!exists) return;
  try {
    target_cli_->DeleteLUN(ctx, row.id.String());
  } catch (const std::exception& e) {
    throw Error("targetcli delete configFSLunName failed", e);
  }
}

void Service::SaveTargetConfig(const Context& ctx) {
  try {
    target_cli_->SaveConfig(ctx);
  } catch (const std::exception& e) {
    throw Error("targetcli save config failed", e);
  }
}

// Leaves the dataset, the file and its metadata in place; only the backstore, the row and its
// mappings go. It takes no lock itself: UnmountLUNsByPoolID holds it around the calls.
void Service::UnmountLUN(const Context& ctx, const model::ISCSILun& row) {
  const std::string id = row.id.String();
  logger_.Infof("unmounting LUN: {}", id);
  DeleteBackstoreIfAny(ctx, row);
  try {
    db_->WithContext(ctx).Exec("DELETE FROM iscsi_luns WHERE id = $1", {id});
  } catch (const std::exception& e) {
    throw Error("db unmount LUN failed", e);
  }
  SaveTargetConfig(ctx);
}

// Waits for the lock where create and delete only try for it. It stops at the first LUN that
// fails, and those before it stay unmounted, as each is finished and saved on its own. A pool
// without LUNs is no error.
void Service::UnmountLUNsByPoolID(const Context& ctx, const std::string& pool_id) {
  logger_.Infof("unmounting LUNs for pool: {}", pool_id);
  LockHold lock(AcquireOpLockBlocking(ctx));
  try {
    std::vector<model::ISCSILun> rows;
    try {
      db_->WithContext(ctx).Find(model::ISCSILunsTable(), rows,
                                 {"storage_pool_id = $1 ORDER BY created_at, id", {pool_id}});
    } catch (const std::exception& e) {
      throw Error("db get LUNs failed", e);
    }
    for (const auto& row : rows) {
      try {
        UnmountLUN(ctx, row);
      } catch (const std::exception& e) {
        throw Error("failed to unmount LUN", e);
      }
    }
    logger_.Infof("unmounted {} LUNs from pool: {}", rows.size(), pool_id);
  } catch (const std::exception& e) {
    logger_.Errorf("unmount LUNs for pool: {} failed: {}", pool_id, e.what());
    throw;
  }
}

}  // namespace sundrel::iscsi
