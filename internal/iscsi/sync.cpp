// Bringing the kernel target and the LUN datasets in line with the
// database, which is the authority: at start-up and whenever a pool becomes
// ready. Every repair and every failure is logged; one bad item never stops
// the walk.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;
namespace db = vask::database;
namespace multipool = storage::multipool;

namespace {

std::string PortalKey(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// Drops index `index` from the target's LUN map and, from every ACL, the
// first mapping that points at it.
void DropIndex(ConfigfsTarget& t, int index) {
  // Changes the in-memory view alone; the kernel command is issued by the caller.
  t.luns.erase(index);
  for (auto& [_, acl] : t.acls) {
    auto it = std::find_if(acl.lun_mappings.begin(), acl.lun_mappings.end(),
                           [&](const ConfigfsACLLUNMapping& m) { return m.target_lun == index; });
    if (it != acl.lun_mappings.end()) acl.lun_mappings.erase(it);
  }
}

// Tests the shape, not the value: digits and exactly three dots pass, and the range of the numbers
// isn't checked. An IPv6 address fails at its first colon or letter.
bool IsIPv4(const std::string& address) {
  int dots = 0;
  for (char c : address) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// The two emulation values are parameters because they aren't taken from the row; SyncLUN passes
// what StoredEmulation read, so rewriting the record keeps them.
LUNMetadata MetadataOf(const model::ISCSILun& row, std::string emulate_tpu, std::string emulate_tpws) {
  LUNMetadata meta;
  meta.id = row.id.String();
  meta.name = row.name;
  meta.drive_name = row.drive_name;
  meta.storage_pool_id = row.storage_pool_id;
  meta.quota_gb = row.quota_gb;
  meta.provision_type = row.provision_type;
  meta.data_sync = row.data_sync;
  meta.record_size = row.record_size;
  meta.compression_level = row.compression_level;
  meta.emulate_tpu = std::move(emulate_tpu);
  meta.emulate_tpws = std::move(emulate_tpws);
  return meta;
}

// Each value falls back on its own: a record with emulate_tpu "0" and an empty emulate_tpws gives
// {"0", "1"}.
std::pair<std::string, std::string> Service::StoredEmulation(const Context& ctx, const std::string& file) {
  std::pair<std::string, std::string> out{"1", "1"};
  try {
    LUNMetadata stored = configfs_->GetLUNMetadata(ctx, file);
    if (!stored.emulate_tpu.empty()) out.first = stored.emulate_tpu;
    if (!stored.emulate_tpws.empty()) out.second = stored.emulate_tpws;
  } catch (const std::exception&) {
    // No readable record: both defaults.
  }
  return out;
}

void Service::RestoreTargetCLIConfig(const Context& ctx, const std::string& pool_id) {
  ReleaseFn release;
  try {
    release = AcquireOpLockBlocking(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to acquire iscsi op lock for restore: {}", e.what());
    return;
  }
  try {
    target_cli_->Restore(ctx);
  } catch (const std::exception& e) {
    // The error is logged and not rethrown, so control reaches release() below and the operation
    // lock is given back after a failed restore too.
    logger_.Errorf("failed to restore TargetCLI configuration when storage pool {} is ready: {}", pool_id, e.what());
  }
  release();
}

// Holds the operation lock for the whole walk and reads targets, LUN rows and the kernel view
// before changing anything; if one of these reads fails, it returns with nothing touched. The walk
// follows database rows, so a kernel target or LUN without a row is not visited. The view is
// updated along with the kernel, because later steps decide from it and not from a fresh read.
void Service::SyncConfigFS(const Context& ctx) {
  ReleaseFn release;
  try {
    release = AcquireOpLockBlocking(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to acquire iscsi op lock for sync: {}", e.what());
    return;
  }
  LockHold lock(std::move(release));
  logger_.Infof("syncing db and configfs configurations");
  std::vector<model::ISCSITarget> targets;
  try {
    targets = StoredTargets(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get iSCSI targets from db: {}", e.what());
    return;
  }
  std::vector<model::ISCSILun> rows;
  try {
    db_->WithContext(ctx).Find(model::ISCSILunsTable(), rows, {"TRUE ORDER BY created_at, id", {}});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get iSCSI LUNs from db: {}", e.what());
    return;
  }
  ConfigfsView view;
  try {
    view = configfs_->GetAllTargets(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get iSCSI targets from configfs: {}", e.what());
    return;
  }
  logger_.Infof("syncing LUNs...");
  // LUNs come before targets, since a target can only map a backstore that exists. Only LUNs for
  // which SyncLUN returned true are offered for new mappings.
  std::map<std::string, model::ISCSILun> usable;
  for (const auto& row : rows) {
    if (SyncLUN(ctx, view, row)) usable.emplace(row.id.String(), row);
  }
  logger_.Infof("syncing targets...");
  for (auto& t : targets) SyncHostGroup(ctx, view.targets, usable, t);
  try {
    // Saves even if single items failed, so that the repairs that did succeed are kept in the
    // saved configuration.
    target_cli_->SaveConfig(ctx);
    logger_.Infof("db and configfs configurations synchronized successfully");
  } catch (const std::exception& e) {
    logger_.Errorf("failed to execute targetcli save config: {}", e.what());
  }
}

// Brings one LUN in line in three stages: the file and dataset, then the existing kernel
// backstore, then deletion and creation where the flags call for it. Returns true when the LUN may
// be mapped to targets. False does not by itself remove the LUN from the kernel.
bool Service::SyncLUN(const Context& ctx, ConfigfsView& view, const model::ISCSILun& row) {
  std::map<std::string, multipool::ProvisionState> states;
  if (pools_) states = pools_->GetAllProvisionStates();
  auto state = states.find(row.storage_pool_id);
  // A LUN whose pool isn't provisioned is left entirely alone, as its file can't be expected to be
  // there. Without pools_ the map is empty and this holds for each LUN.
  if (state == states.end() || state->second != multipool::kProvisioned) return false;
  ISCSILunDrivePath path{paths_, row.storage_pool_id, row.drive_name};
  LUNSyncFlags flags;
  SyncBackstoreFile(ctx, path, flags, row);
  const std::string name = row.id.String();
  auto backstore = view.luns.find(name);
  if (backstore != view.luns.end()) SyncConfigfsLUN(ctx, path, backstore->second, flags, row);
  // What follows depends on who asked for it. If the file is missing, usable is false, so the
  // backstore is deleted and not created again. If only the kernel side is wrong, for example a
  // different file path, usable is true and the block further down creates it anew.
  if (flags.recreate && backstore != view.luns.end()) {
    try {
      target_cli_->DeleteLUN(ctx, name);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to delete LUN: {}", e.what());
      return false;
    }
    // The mappings of the deleted LUN must leave the view as well; otherwise SetMissingConfig
    // would find them present and not map the new backstore.
    for (auto& [_, t] : view.targets) {
      // The indexes are collected first because DropIndex erases from the very map this loop
      // walks.
      std::vector<int> indexes;
      for (const auto& [index, lun] : t.luns) {
        if (lun == name) indexes.push_back(index);
      }
      for (int i : indexes) DropIndex(t, i);
    }
    view.luns.erase(backstore);
    backstore = view.luns.end();
  }
  std::string file;
  try {
    // An error here leaves `file` empty without a message, as SyncBackstoreFile has made the same
    // call and logs its failure.
    file = path.GetBackstoreFilePath();
  } catch (const std::exception&) {
  }
  // Has to run before SetLUNMetadata below, which overwrites the record these values come from.
  const auto [tpu, tpws] = StoredEmulation(ctx, file);
  if (flags.usable && backstore == view.luns.end()) {
    try {
      target_cli_->CreateLUN(ctx, name, file, name);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create LUN: {}", e.what());
      return false;
    }
    try {
      configfs_->SetProvisioningType(ctx, name, row.provision_type);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set LUN provisioning type: {}", e.what());
      return false;
    }
    try {
      target_cli_->SetLUNAttributes(ctx, name, {{"emulate_tpu", tpu}, {"emulate_tpws", tpws}});
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set LUN attributes: {}", e.what());
      return false;
    }
    ConfigfsLUN created;
    created.name = name;
    created.backstore_file_path = file;
    created.provision_type = row.provision_type;
    // The quota is widened before the multiplication, so the product is computed in 64 bits.
    created.size = static_cast<std::int64_t>(row.quota_gb) * kBytesPerGB;
    view.luns[name] = created;
    // A newly created backstore gets its metadata written even if no size or property changed.
    flags.save_metadata = true;
  }
  if (flags.save_metadata) {
    try {
      configfs_->SetLUNMetadata(ctx, file, MetadataOf(row, tpu, tpws));
    } catch (const std::exception& e) {
      // Losing the metadata write doesn't make the LUN unusable; the result depends on
      // flags.usable alone.
      logger_.Errorf("failed to save LUN metadata: {}", e.what());
    }
  }
  return flags.usable;
}

// Checks the backing file and its dataset against the row and reports through `flags`. `usable` is
// set on the last line only, so each early return leaves it false. `recreate` is set only when the
// file can't be found; a failed resize or property call leaves the kernel backstore and its
// present mappings in place, and the LUN merely gets no new mappings in this run.
void Service::SyncBackstoreFile(const Context& ctx, const ISCSILunDrivePath& path, LUNSyncFlags& flags,
                                const model::ISCSILun& row) {
  const std::string id = row.id.String();
  std::string file;
  std::string dataset;
  struct stat st {};
  try {
    file = path.GetBackstoreFilePath();
    dataset = path.String();
    if (::stat(file.c_str(), &st) != 0) throw Error(Kind::kNotFound, fmt::format("stat {}: {}", file, std::strerror(errno)));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get backstore file {} for LUN {}: {}", file, id, e.what());
    flags.recreate = true;
    return;
  }
  const std::int64_t q = static_cast<std::int64_t>(row.quota_gb) * kBytesPerGB;
  // A file is grown but never shrunk, as cutting it would destroy data. With a quota of 10, a file
  // of 8 GB is extended to 10 and one of 12 GB is logged and kept, and the checks go on.
  if (st.st_size > q) {
    logger_.Warnf("LUN {} backstore file size is larger than quota: expected {}, actual {}", id, q, st.st_size);
  } else if (st.st_size < q) {
    logger_.Infof("update LUN {} size from {} to {}", id, st.st_size, q);
    try {
      TruncateFile(ctx, file, row.quota_gb);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to expand file size: {}", e.what());
      return;
    }
    flags.save_metadata = true;
  }
  std::optional<client::Prop> props;
  try {
    props = drive_manager_->GetProperties(row.storage_pool_id, row.drive_name,
                                          {"sync", "recordsize", "compression", "reservation", "refquota"});
    if (!props) throw Error(Kind::kInternal, "no properties");
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get drive prop of {}: {}", dataset, e.what());
    return;
  }
  const model::DriveProp current = DrivePropOf(*props);
  // Collects just the differing values; fields that already match keep their defaults here.
  model::DriveProp wanted;
  bool change = false;
  if (current.data_sync != row.data_sync) {
    logger_.Infof("drive prop DataSync of {} does not match: expected {}, actual {}", dataset, row.data_sync,
                  current.data_sync);
    wanted.data_sync = row.data_sync;
    change = true;
  }
  if (current.compression_level != row.compression_level) {
    logger_.Infof("drive prop CompressionLevel of {} does not match: expected {}, actual {}", dataset,
                  row.compression_level, current.compression_level);
    wanted.compression_level = row.compression_level;
    change = true;
  }
  if (current.record_size != row.record_size) {
    logger_.Infof("drive prop RecordSize of {} does not match: expected {}, actual {}", dataset, row.record_size,
                  current.record_size);
    wanted.record_size = row.record_size;
    change = true;
  }
  client::Prop set = ClientPropOf(wanted);
  // Thick LUNs must have the full quota reserved in the dataset; a missing reservation counts as 0
  // and so is set. For other provisioning types the reservation is not looked at.
  if (row.provision_type == model::kProvisionThick) {
    const std::uint64_t reserved = props->reservation.value_or(0);
    if (reserved != static_cast<std::uint64_t>(q)) {
      logger_.Infof("drive prop reservation of {} does not match: expected {}, actual {}", dataset, q, reserved);
      set.reservation = static_cast<std::uint64_t>(q);
      change = true;
    }
  }
  // An absent refquota and one of 0 both mean no limit. Another value is reset to 0, whatever the
  // provisioning type.
  if (props->refquota.value_or(0) != 0) {
    logger_.Infof("LUN: {} need to clear legacy refquota {} bytes", id, *props->refquota);
    set.refquota = 0;
    change = true;
  }
  if (change) {
    logger_.Infof("update drive prop of {}", dataset);
    try {
      drive_manager_->UpdateProperties(row.storage_pool_id, row.drive_name, set);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set drive prop of {}: {}", dataset, e.what());
      return;
    }
    // SyncLUN writes the metadata once at its end, so the steps only mark that something changed.
    flags.save_metadata = true;
  }
  flags.usable = true;
}

// Repairs the existing kernel backstore in place where it can, and sets `recreate` where it can't.
// `backstore` refers into the view, so its fields are updated after the matching kernel call has
// succeeded. It relies on SyncBackstoreFile having run first, so that the file is normally grown
// before the kernel size is raised.
void Service::SyncConfigfsLUN(const Context& ctx, const ISCSILunDrivePath& path, ConfigfsLUN& backstore,
                              LUNSyncFlags& flags, const model::ISCSILun& row) {
  std::string file;
  std::string dataset;
  try {
    file = path.GetBackstoreFilePath();
    dataset = path.String();
  } catch (const std::exception&) {
  }
  if (backstore.backstore_file_path != file) {
    // The remaining checks would be wasted: SyncLUN deletes this backstore, and a new one takes
    // its type and size from the row.
    flags.recreate = true;
    return;
  }
  if (backstore.provision_type != row.provision_type) {
    logger_.Infof("LUN provisioning type of {} does not match: expected {}, actual {}", dataset, row.provision_type,
                  backstore.provision_type);
    try {
      configfs_->SetProvisioningType(ctx, row.id.String(), row.provision_type);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set provisioning type: {}", e.what());
      flags.recreate = true;
      return;
    }
    backstore.provision_type = row.provision_type;
    flags.save_metadata = true;
  }
  const std::int64_t q = static_cast<std::int64_t>(row.quota_gb) * kBytesPerGB;
  // As with the file, a larger size is reported and left as it is.
  if (q < backstore.size) {
    logger_.Warnf("configfs LUN size is larger than quota: expected {}, actual {}", q, backstore.size);
    return;
  }
  if (backstore.size == q) return;
  logger_.Infof("update configfs LUN size of {} from {} to {}", backstore.path, backstore.size, q);
  try {
    configfs_->UpdateLUNSize(ctx, row.id.String(), row.quota_gb);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update LUN size: {}", e.what());
    flags.recreate = true;
    return;
  }
  backstore.size = q;
  flags.save_metadata = true;
}

// Handles one target row: finds or creates the kernel target, removes what the database doesn't
// list, then adds what is missing. `row` is not const because SetDefaultHostGroup may fill in its
// IQN and portals, which the later steps use.
void Service::SyncHostGroup(const Context& ctx, std::map<std::string, ConfigfsTarget>& kernel,
                            const std::map<std::string, model::ISCSILun>& usable, model::ISCSITarget& row) {
  if (row.id.String() == kDefaultHostGroupID && row.iqn.empty()) SetDefaultHostGroup(ctx, row);
  // Also the way out when SetDefaultHostGroup failed, since that leaves the IQN empty.
  if (row.iqn.empty()) {
    logger_.Errorf("invalid host group {}: target IQN should not be empty", row.id.String());
    return;
  }
  // Stands for a target created in this call. It has no portals, LUNs or ACLs, so nothing is
  // removed and SetMissingConfig adds them all; it is not put into the view.
  ConfigfsTarget fresh;
  ConfigfsTarget* target = nullptr;
  if (auto it = kernel.find(row.iqn); it != kernel.end()) {
    target = &it->second;
  } else {
    try {
      target_cli_->CreateTarget(ctx, row.iqn);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create iSCSI target: {}", e.what());
      return;
    }
    try {
      SetTargetPerformanceParameters(ctx, row.iqn);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set target performance parameters: {}", e.what());
      return;
    }
    fresh.iqn = row.iqn;
    target = &fresh;
  }
  // Removal comes first so that moved entries find their place free. If a LUN moves from index 0
  // to 1, index 0 is unmapped before index 1 is mapped.
  RemoveInvalidConfigFromConfigfs(ctx, *target, row);
  SetMissingConfig(ctx, *target, usable, row);
}

// Gives the default host group a generated IQN and, where possible, one portal for each connected
// IPv4 address. The IQN is stored in the database before it is put into `row`, so the kernel never
// gets a name the database doesn't hold.
void Service::SetDefaultHostGroup(const Context& ctx, model::ISCSITarget& row) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i) {
    // A uniform draw below 36: bytes of 252 and above are drawn again.
    unsigned char b = 0;
    do {
      if (RAND_bytes(&b, 1) != 1) {
        logger_.Errorf("failed to generate IQN for default host group: {}", "random source failed");
        return;
      }
    } while (b >= 252);
    // 252 is 7 * 36, so each of the 36 characters is reached by exactly 7 byte values; with all
    // 256 bytes, the first four would come up more often. A byte of 100 gives 100 % 36 = 28, the
    // character '2'.
    suffix += kAlphabet[b % 36];
  }
  const std::string iqn = default_iqn_prefix_ + "host.group.1." + suffix;
  try {
    db_->WithContext(ctx).Exec("UPDATE iscsi_targets SET iqn = $1 WHERE id = $2", {iqn, row.id.String()});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update IQN for default host group: {}", e.what());
    row.iqn.clear();
    return;
  }
  row.iqn = iqn;
  std::vector<model::ISCSITargetPortal> portals;
  for (const auto& [address, _] : GetIPNetIfaceMap(network_, hardware_.get())) {
    if (IsIPv4(address)) portals.push_back({row.id, address, kPortalPort});
  }
  // The IQN is kept even without portals; the target is then created with the portals the row
  // already had.
  if (portals.empty()) return;
  try {
    // One transaction, so either all portals are stored or none. On failure row.portals stays as
    // it was, and the kernel gets no portal that the database lacks.
    db_->WithContext(ctx).Transaction([&](db::Executor& tx) {
      for (auto& p : portals) tx.Create(model::ISCSITargetPortalsTable(), p);
    });
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create portals for default host group: {}", e.what());
    return;
  }
  row.portals = portals;
}

// Deletes portals, LUN mappings and ACLs of the kernel target that the row doesn't list, in that
// order. A failed portal or ACL deletion keeps its entry in the view, so the view goes on showing
// what the kernel still has.
void Service::RemoveInvalidConfigFromConfigfs(const Context& ctx, ConfigfsTarget& kernel,
                                              const model::ISCSITarget& row) {
  for (auto it = kernel.portals.begin(); it != kernel.portals.end();) {
    const bool wanted = std::any_of(row.portals.begin(), row.portals.end(), [&](const auto& p) {
      return p.ip_address == it->second.ip && p.port == it->second.port;
    });
    if (wanted) {
      ++it;
      continue;
    }
    try {
      target_cli_->DeletePortal(ctx, row.iqn, it->second.ip, it->second.port);
      // erase returns the next element, which is why `it` is advanced by hand only where nothing
      // was erased.
      it = kernel.portals.erase(it);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to remove portal {}:{} from target {}: {}", it->second.ip, it->second.port, row.iqn,
                     e.what());
      ++it;
    }
  }
  // A mapping stays only if index and LUN both match: with LUN A at index 0 in the kernel and LUN
  // B there in the row, index 0 is stale. The stale ones are listed first because DropIndex
  // modifies kernel.luns.
  std::vector<std::pair<int, std::string>> stale;
  for (const auto& [index, name] : kernel.luns) {
    const bool wanted = std::any_of(row.luns.begin(), row.luns.end(), [&](const auto& m) {
      return m.logical_index == index && m.lun_id.String() == name;
    });
    if (!wanted) stale.emplace_back(index, name);
  }
  for (const auto& [index, name] : stale) {
    try {
      target_cli_->UnmapLUN(ctx, row.iqn, index);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to remove LUN lun_{} ({}) from target {}: {}", index, name, row.iqn, e.what());
    }
    // Also runs after a failed unmap, so SetMissingConfig sees the index as free and tries to map
    // it.
    DropIndex(kernel, index);
  }
  for (auto it = kernel.acls.begin(); it != kernel.acls.end();) {
    const bool known =
        std::any_of(row.acls.begin(), row.acls.end(), [&](const auto& a) { return a.iqn == it->first; });
    if (!known) {
      try {
        target_cli_->DeleteACL(ctx, row.iqn, it->first);
        it = kernel.acls.erase(it);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to remove ACL {} from target {}: {}", it->first, row.iqn, e.what());
        ++it;
      }
      continue;
    }
    auto& mappings = it->second.lun_mappings;
    for (auto m = mappings.begin(); m != mappings.end();) {
      // The initiator must see a LUN under the same index the target uses. A mapping of ACL index
      // 3 to target index 1 is removed here; if it stayed, SetMissingConfig would take target
      // index 1 as covered and not add 1 to 1.
      if (m->acl_mapped_lun == m->target_lun) {
        ++m;
        continue;
      }
      try {
        target_cli_->UnmapLUNFromACL(ctx, row.iqn, it->first, m->acl_mapped_lun);
        m = mappings.erase(m);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to remove ACL-LUN mapping with mapped LUN index {} from target {}: {}",
                       m->acl_mapped_lun, row.iqn, e.what());
        ++m;
      }
    }
    ++it;
  }
}

// Adds what the row lists and the kernel lacks. The order matters: ACLs and target LUNs must exist
// before a LUN can be mapped to an ACL, and the enable state comes last so that a target being
// switched on is already set up. A failed step is logged and the rest goes on.
void Service::SetMissingConfig(const Context& ctx, ConfigfsTarget& kernel,
                               const std::map<std::string, model::ISCSILun>& usable, const model::ISCSITarget& row) {
  for (const auto& p : row.portals) {
    const std::string key = PortalKey(p.ip_address, p.port);
    if (kernel.portals.count(key)) continue;
    try {
      target_cli_->CreatePortal(ctx, row.iqn, p.ip_address, p.port);
      kernel.portals[key] = {p.ip_address, p.port};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create portal: {}", e.what());
    }
  }
  for (const auto& a : row.acls) {
    if (kernel.acls.count(a.iqn)) continue;
    try {
      target_cli_->CreateACL(ctx, row.iqn, a.iqn);
      kernel.acls[a.iqn] = ConfigfsACL{a.iqn, {}};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create ACL: {}", e.what());
    }
  }
  for (const auto& m : row.luns) {
    const std::string name = m.lun_id.String();
    // A LUN that SyncLUN didn't report as usable gets no new mapping; one already in the kernel at
    // the right index stays.
    if (!usable.count(name)) continue;
    bool newly = false;
    const auto at = kernel.luns.find(m.logical_index);
    const bool missing = at == kernel.luns.end();
    const bool other = !missing && at->second != name;  // another LUN holds the index
    if (other) {
      try {
        target_cli_->UnmapLUN(ctx, row.iqn, m.logical_index);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to unmap LUN from target: {}", e.what());
        continue;
      }
      DropIndex(kernel, m.logical_index);
    }
    if (missing || other) {
      try {
        target_cli_->MapLUN(ctx, row.iqn, m.logical_index, name);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to map LUN to target: {}", e.what());
        continue;
      }
      newly = true;
    }
    kernel.luns[m.logical_index] = name;
    for (const auto& a : row.acls) {
      auto acl = kernel.acls.find(a.iqn);
      // After a new target mapping, the LUN is mapped to each ACL of the row without consulting
      // the view. Otherwise only ACLs that are in the view and have no mapping to this index get
      // one, so repeated runs add nothing.
      bool map = newly;
      if (!map && acl != kernel.acls.end()) {
        map = std::none_of(acl->second.lun_mappings.begin(), acl->second.lun_mappings.end(),
                           [&](const auto& x) { return x.target_lun == m.logical_index; });
      }
      if (!map) continue;
      try {
        target_cli_->MapLUNToACL(ctx, row.iqn, a.iqn, m.logical_index, name);
        // An ACL whose creation failed isn't in the view, so there is no entry to extend.
        if (acl != kernel.acls.end()) acl->second.lun_mappings.push_back({m.logical_index, m.logical_index});
      } catch (const std::exception& e) {
        logger_.Errorf("failed to map LUN to ACL: {}", e.what());
      }
    }
  }
  // The command is sent only on a difference, and the view changes only after it succeeded.
  if (kernel.enable != row.enabled) {
    logger_.Infof("update target {} enable state from {} to {}", row.iqn, kernel.enable, row.enabled);
    if (row.enabled) {
      try {
        target_cli_->EnableTarget(ctx, row.iqn);
        kernel.enable = true;
      } catch (const std::exception& e) {
        logger_.Errorf("failed to enable target: {}", e.what());
      }
    } else {
      try {
        target_cli_->DisableTarget(ctx, row.iqn);
        kernel.enable = false;
      } catch (const std::exception& e) {
        logger_.Errorf("failed to disable target: {}", e.what());
      }
    }
  }
}

}  // namespace sundrel::iscsi
