/*
 * Describes how the iSCSI records map to their database tables. Each accessor builds its
 * descriptor once, on first use, and returns the same object from then on. Two helpers supply the
 * parts the tables share: an id column that fills in missing ids, and the pair of time columns
 * added last.
 */
#include "internal/model/iscsi.h"

#include "internal/model/columns.h"

namespace sundrel::model {

namespace db = vask::database;

namespace {

// The nil id is written as a new random id.
template <class T>
typename db::Table<T>::Column IdCol(std::string name, Uuid T::*member, unsigned flags) {
  // The random id goes only into the value being written; the record is const here and keeps its
  // nil id until it is read back. Writing the same nil record twice therefore gives two different
  // ids.
  return db::Table<T>::Custom(
      std::move(name),
      [member](const T& r) { return db::Value((r.*member).IsNil() ? Uuid::NewRandom().String() : (r.*member).String()); },
      [member](T& r, const db::Row& row, std::size_t i) { r.*member = row.Get<Uuid>(i); }, flags);
}

// Works for record types that have both created_at and updated_at; the flags mark which column is
// the creation time and which the update time.
template <class T>
void AddTimes(std::vector<typename db::Table<T>::Column>& cols) {
  cols.push_back(db::Table<T>::Col("created_at", &T::created_at, db::kCreateTime));
  cols.push_back(db::Table<T>::Col("updated_at", &T::updated_at, db::kUpdateTime));
}

}  // namespace

const db::Table<ISCSITarget>& ISCSITargetsTable() {
  using T = ISCSITarget;
  using Tb = db::Table<T>;
  static const Tb table = [] {
    // The target's access list, portals and LUN mappings are not columns; they live in tables of
    // their own, keyed or linked by target_id.
    std::vector<Tb::Column> c{IdCol<T>("id", &T::id, db::kPrimaryKey), Tb::Col("name", &T::name),
                              Tb::Col("iqn", &T::iqn), Tb::Col("enabled", &T::enabled)};
    AddTimes<T>(c);
    return Tb("iscsi_targets", std::move(c));
  }();
  return table;
}

const db::Table<ISCSILun>& ISCSILunsTable() {
  using T = ISCSILun;
  using Tb = db::Table<T>;
  static const Tb table = [] {
    // usage_bytes has no column, so it keeps its value from the record and is not read from here.
    std::vector<Tb::Column> c{IdCol<T>("id", &T::id, db::kPrimaryKey),
                              Tb::Col("name", &T::name),
                              Tb::Col("drive_name", &T::drive_name),
                              Tb::Col("storage_pool_id", &T::storage_pool_id),
                              Tb::Col("quota_gb", &T::quota_gb),
                              Tb::Col("provision_type", &T::provision_type),
                              Tb::Col("data_sync", &T::data_sync),
                              Tb::Col("record_size", &T::record_size),
                              Tb::Col("compression_level", &T::compression_level)};
    AddTimes<T>(c);
    return Tb("iscsi_luns", std::move(c));
  }();
  return table;
}

const db::Table<ISCSITargetACL>& ISCSITargetACLsTable() {
  using T = ISCSITargetACL;
  using Tb = db::Table<T>;
  static const Tb table = [] {
    // target_id uses the plain id column on purpose: a random id in place of a nil one would point
    // at no existing target.
    std::vector<Tb::Column> c{IdCol<T>("id", &T::id, db::kPrimaryKey), cols::Id<T>("target_id", &T::target_id),
                              Tb::Col("iqn", &T::iqn), Tb::Col("os_type", &T::os_type)};
    AddTimes<T>(c);
    return Tb("iscsi_target_acls", std::move(c));
  }();
  return table;
}

const db::Table<ISCSITargetLun>& ISCSITargetLunsTable() {
  using T = ISCSITargetLun;
  using Tb = db::Table<T>;
  static const Tb table = [] {
    // The key is the target with the logical index, not with the LUN, so one target cannot use
    // index 0 twice.
    std::vector<Tb::Column> c{cols::Id<T>("target_id", &T::target_id, db::kPrimaryKey), cols::Id<T>("lun_id", &T::lun_id),
                              Tb::Col("logical_index", &T::logical_index, db::kPrimaryKey)};
    AddTimes<T>(c);
    return Tb("iscsi_target_luns", std::move(c));
  }();
  return table;
}

const db::Table<ISCSITargetPortal>& ISCSITargetPortalsTable() {
  using T = ISCSITargetPortal;
  using Tb = db::Table<T>;
  static const Tb table = [] {
    // The port is outside the key, so a target holds one port per address: a second row for the
    // same address with another port would conflict.
    std::vector<Tb::Column> c{cols::Id<T>("target_id", &T::target_id, db::kPrimaryKey),
                              Tb::Col("ip_address", &T::ip_address, db::kPrimaryKey), Tb::Col("port", &T::port)};
    AddTimes<T>(c);
    return Tb("iscsi_target_portals", std::move(c));
  }();
  return table;
}

}  // namespace sundrel::model
