#include "internal/storage/repository.h"

#include <thread>

#include <fmt/format.h>

#include "internal/storage/errors.h"

namespace sundrel::storage {
namespace {

namespace db = vask::database;
using vask::errors::Error;

// Zero times become the server's now().
db::Value TimeOrNull(Time t) { return t == Time{} ? db::Value() : db::Value(t); }
db::Value TextOrNull(const std::string& s) { return s.empty() ? db::Value() : db::Value(s); }

constexpr const char* kPoolColumns = "id, number, prefer_raid_level, storage_type, id_for_migration, created_at, updated_at";
constexpr const char* kGroupColumns = "id, number, storage_pool_id, remnant_reason, group_type, created_at, updated_at";
constexpr const char* kSmartColumns =
    "id, slot_id, serial, is_cache_slots, type, status, result, error_code, aborted_by, created_at, finished_at";

StoragePoolDB PoolFromRow(const db::Row& r) {
  StoragePoolDB p;
  p.id = r.Get<std::string>("id");
  p.number = r.Get<int>("number");
  p.prefer_raid_level = r.Get<std::string>("prefer_raid_level");
  p.storage_type = r.Get<std::string>("storage_type");
  p.id_for_migration = r.Get<std::optional<std::string>>("id_for_migration").value_or("");
  p.created_at = r.Get<std::optional<Time>>("created_at").value_or(Time{});
  p.updated_at = r.Get<std::optional<Time>>("updated_at").value_or(Time{});
  return p;
}

RaidGroupDB GroupFromRow(const db::Row& r) {
  RaidGroupDB g;
  g.id = r.Get<std::string>("id");
  g.number = r.Get<int>("number");
  g.storage_pool_id = r.Get<std::string>("storage_pool_id");
  g.remnant_reason = r.Get<std::optional<std::string>>("remnant_reason").value_or("");
  g.group_type = r.Get<std::optional<std::string>>("group_type").value_or("");
  g.created_at = r.Get<std::optional<Time>>("created_at").value_or(Time{});
  g.updated_at = r.Get<std::optional<Time>>("updated_at").value_or(Time{});
  return g;
}

SmartTestDB SmartFromRow(const db::Row& r) {
  SmartTestDB t;
  t.id = r.Get<std::int64_t>("id");
  t.slot_id = r.Get<std::string>("slot_id");
  t.serial = r.Get<std::string>("serial");
  t.is_cache_slots = r.Get<bool>("is_cache_slots");
  t.type = r.Get<std::string>("type");
  t.status = r.Get<std::string>("status");
  t.result = r.Get<std::optional<std::string>>("result").value_or("");
  t.error_code = r.Get<std::optional<std::string>>("error_code").value_or("");
  t.aborted_by = r.Get<std::optional<std::string>>("aborted_by").value_or("");
  t.created_at = r.Get<Time>("created_at");
  t.finished_at = r.Get<std::optional<Time>>("finished_at");
  return t;
}

// Statements over an executor, so that the package writes can run them in
// a transaction.
void InsertPool(db::Executor& ex, StoragePoolDB& p) {
  db::Row r = ex.MustQueryRow(
      fmt::format("INSERT INTO storage_pools ({}) VALUES ($1, $2, $3, coalesce($4, 'lvm'), $5, coalesce($6, now()), "
                  "coalesce($6, now())) RETURNING {}",
                  kPoolColumns, kPoolColumns),
      {p.id, p.number, p.prefer_raid_level, TextOrNull(p.storage_type), TextOrNull(p.id_for_migration),
       TimeOrNull(p.created_at)});
  p = PoolFromRow(r);
}

void InsertGroups(db::Executor& ex, std::vector<RaidGroupDB>& groups) {
  if (groups.empty()) return;
  std::string sql = fmt::format("INSERT INTO raid_groups ({}) VALUES ", kGroupColumns);
  std::vector<db::Value> args;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const RaidGroupDB& g = groups[i];
    std::size_t b = args.size();
    sql += fmt::format("{}(${}, ${}, ${}, coalesce(${}, ''), coalesce(${}, 'data'), coalesce(${}, now()), coalesce(${}, now()))",
                       i == 0 ? "" : ", ", b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 6);
    args.insert(args.end(), {g.id, g.number, g.storage_pool_id, db::Value(std::string(g.remnant_reason)),
                             TextOrNull(g.group_type), TimeOrNull(g.created_at)});
  }
  sql += fmt::format(" RETURNING {}", kGroupColumns);
  db::Result res = ex.Query(sql, args);
  for (std::size_t i = 0; i < groups.size() && i < res.Size(); ++i) groups[i] = GroupFromRow(res[i]);
}

void SaveGroup(db::Executor& ex, RaidGroupDB& g) {
  // Save writes every column; a row that is not there yet is inserted.
  db::Row r = ex.MustQueryRow(
      fmt::format("INSERT INTO raid_groups ({}) VALUES ($1, $2, $3, coalesce($4, ''), coalesce($5, 'data'), "
                  "coalesce($6, now()), now()) ON CONFLICT (id) DO UPDATE SET number = EXCLUDED.number, "
                  "storage_pool_id = EXCLUDED.storage_pool_id, remnant_reason = EXCLUDED.remnant_reason, "
                  "group_type = EXCLUDED.group_type, updated_at = now() RETURNING {}",
                  kGroupColumns, kGroupColumns),
      {g.id, g.number, g.storage_pool_id, db::Value(std::string(g.remnant_reason)), TextOrNull(g.group_type),
       TimeOrNull(g.created_at)});
  g = GroupFromRow(r);
}

void SavePool(db::Executor& ex, StoragePoolDB& p) {
  db::Row r = ex.MustQueryRow(
      fmt::format("INSERT INTO storage_pools ({}) VALUES ($1, $2, $3, coalesce($4, 'lvm'), $5, coalesce($6, now()), "
                  "now()) ON CONFLICT (id) DO UPDATE SET number = EXCLUDED.number, "
                  "prefer_raid_level = EXCLUDED.prefer_raid_level, storage_type = EXCLUDED.storage_type, "
                  "id_for_migration = EXCLUDED.id_for_migration, updated_at = now() RETURNING {}",
                  kPoolColumns, kPoolColumns),
      {p.id, p.number, p.prefer_raid_level, TextOrNull(p.storage_type), TextOrNull(p.id_for_migration),
       TimeOrNull(p.created_at)});
  p = PoolFromRow(r);
}

class PoolRepo final : public StoragePoolRepository {
 public:
  explicit PoolRepo(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  std::vector<StoragePoolDB> GetAll() override {
    std::vector<StoragePoolDB> out;
    for (const db::Row& r : db_->Query(fmt::format("SELECT {} FROM storage_pools", kPoolColumns))) {
      out.push_back(PoolFromRow(r));
    }
    return out;
  }
  StoragePoolDB Get(const std::string& id) override {
    return PoolFromRow(
        db_->MustQueryRow(fmt::format("SELECT {} FROM storage_pools WHERE id = $1 LIMIT 1", kPoolColumns), {id}));
  }
  void Create(StoragePoolDB& row) override { InsertPool(*db_, row); }
  void Update(StoragePoolDB& row) override { SavePool(*db_, row); }
  void Delete(const std::string& id) override { db_->Exec("DELETE FROM storage_pools WHERE id = $1", {id}); }
  void UpdateID(const std::string& old_id, const std::string& new_id) override {
    db_->Exec("UPDATE storage_pools SET id = $1, updated_at = now() WHERE id = $2", {new_id, old_id});
  }

 private:
  std::shared_ptr<db::DB> db_;
};

class GroupRepo final : public RaidGroupRepository {
 public:
  explicit GroupRepo(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  std::vector<RaidGroupDB> GetAll() override {
    std::vector<RaidGroupDB> out;
    for (const db::Row& r : db_->Query(fmt::format("SELECT {} FROM raid_groups", kGroupColumns))) {
      out.push_back(GroupFromRow(r));
    }
    return out;
  }
  void Create(std::vector<RaidGroupDB>& rows) override { InsertGroups(*db_, rows); }
  void Update(std::vector<RaidGroupDB>& rows) override {
    if (rows.empty()) return;
    db_->Transaction([&](db::Executor& tx) {
      for (auto& g : rows) SaveGroup(tx, g);
    });
  }
  void Delete(const std::string& id) override { db_->Exec("DELETE FROM raid_groups WHERE id = $1", {id}); }
  void DeleteRemnantReason(const std::string& pool_id) override {
    db_->Exec("UPDATE raid_groups SET remnant_reason = '', updated_at = now() WHERE storage_pool_id = $1", {pool_id});
  }

 private:
  std::shared_ptr<db::DB> db_;
};

class SmartRepo final : public SmartTestDBRepository {
 public:
  explicit SmartRepo(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  void Create(const vask::ctx::Context& ctx, SmartTestDB& row) override {
    db::Row r = db_->WithContext(ctx).MustQueryRow(
        "INSERT INTO disk_smart_test_histories (slot_id, serial, is_cache_slots, type, status, result, error_code, "
        "aborted_by, created_at, finished_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, coalesce($9, now()), $10) "
        "RETURNING id, created_at",
        {row.slot_id, row.serial, row.is_cache_slots, row.type, row.status, TextOrNull(row.result),
         TextOrNull(row.error_code), TextOrNull(row.aborted_by), TimeOrNull(row.created_at), row.finished_at});
    row.id = r.Get<std::int64_t>("id");
    row.created_at = r.Get<Time>("created_at");
  }
  void Save(SmartTestDB& row) override {
    db_->Exec(
        "INSERT INTO disk_smart_test_histories (id, slot_id, serial, is_cache_slots, type, status, result, error_code, "
        "aborted_by, created_at, finished_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, coalesce($10, now()), $11) "
        "ON CONFLICT (id) DO UPDATE SET slot_id = EXCLUDED.slot_id, serial = EXCLUDED.serial, "
        "is_cache_slots = EXCLUDED.is_cache_slots, type = EXCLUDED.type, status = EXCLUDED.status, "
        "result = EXCLUDED.result, error_code = EXCLUDED.error_code, aborted_by = EXCLUDED.aborted_by, "
        "created_at = EXCLUDED.created_at, finished_at = EXCLUDED.finished_at",
        {row.id, row.slot_id, row.serial, row.is_cache_slots, row.type, row.status, TextOrNull(row.result),
         TextOrNull(row.error_code), TextOrNull(row.aborted_by), TimeOrNull(row.created_at), row.finished_at});
  }
  std::vector<SmartTestDB> GetBySlotID(const vask::ctx::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                                       const std::string& serial, int limit) override {
    std::string sql = fmt::format(
        "SELECT {} FROM disk_smart_test_histories WHERE slot_id = $1 AND is_cache_slots = $2 AND status <> $3",
        kSmartColumns);
    std::vector<db::Value> args{slot_id, is_cache_slots, std::string(kSmartTestStatusInProgress)};
    if (!serial.empty()) {
      args.push_back(serial);
      sql += fmt::format(" AND serial = ${}", args.size());
    }
    sql += " ORDER BY created_at DESC";
    if (limit > 0) {
      args.push_back(limit);
      sql += fmt::format(" LIMIT ${}", args.size());
    }
    std::vector<SmartTestDB> out;
    for (const db::Row& r : db_->WithContext(ctx).Query(sql, args)) out.push_back(SmartFromRow(r));
    return out;
  }
  std::vector<SmartTestDB> GetLatestPerSlot(const SmartTestStatus& status) override {
    std::string sql = fmt::format("SELECT DISTINCT ON (slot_id, is_cache_slots) {} FROM disk_smart_test_histories",
                                  kSmartColumns);
    std::vector<db::Value> args;
    if (!status.empty()) {
      sql += " WHERE status = $1";
      args.push_back(status);
    }
    sql += " ORDER BY slot_id, is_cache_slots, created_at DESC";
    std::vector<SmartTestDB> out;
    for (const db::Row& r : db_->Query(sql, args)) out.push_back(SmartFromRow(r));
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace

std::unique_ptr<StoragePoolRepository> NewStoragePoolRepository(std::shared_ptr<db::DB> db) {
  return std::make_unique<PoolRepo>(std::move(db));
}
std::unique_ptr<RaidGroupRepository> NewRaidGroupRepository(std::shared_ptr<db::DB> db) {
  return std::make_unique<GroupRepo>(std::move(db));
}
std::unique_ptr<SmartTestDBRepository> NewSmartTestDBRepository(std::shared_ptr<db::DB> db) {
  return std::make_unique<SmartRepo>(std::move(db));
}

void Retry(const std::function<void()>& attempt, const RetryPolicy& policy) {
  vask::retry::Backoff backoff(policy, {}, [] { return std::chrono::steady_clock::now(); });
  std::vector<std::string> errors;
  std::optional<Error> last;
  for (;;) {
    try {
      attempt();
      return;
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
      last = dynamic_cast<const Error*>(&e) ? *dynamic_cast<const Error*>(&e) : vask::errors::Internal(e.what());
    }
    auto delay = backoff.Next();
    if (!delay) break;
    std::this_thread::sleep_for(*delay);
  }
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) joined += (i == 0 ? "" : "; ") + errors[i];
  throw Error(fmt::format("{} attempts failed: {}", errors.size(), joined), *last);
}

void CreateDBPool(db::DB& db, const StoragePoolDB& pool, const std::vector<RaidGroupDB>& groups,
                  const RetryPolicy& policy) {
  Retry(
      [&] {
        StoragePoolDB p = pool;
        std::vector<RaidGroupDB> g = groups;
        db.Transaction([&](db::Executor& tx) {
          InsertPool(tx, p);
          InsertGroups(tx, g);
        });
      },
      policy);
}

void UpdateDBPool(db::DB& db, const StoragePoolDB& pool, const RetryPolicy& policy) {
  Retry(
      [&] {
        StoragePoolDB p = pool;
        SavePool(db, p);
      },
      policy);
}

void UpdateDBPoolID(db::DB& db, const std::string& old_id, const std::string& new_id, bool clear_remnant_reasons,
                    const RetryPolicy& policy) {
  if (old_id.empty() || new_id.empty()) {
    throw WrapDetail(ErrValidationFailed(), fmt::format("pool id switch with an empty id (old {:?}, new {:?})", old_id, new_id));
  }
  Retry(
      [&] {
        db.Transaction([&](db::Executor& tx) {
          tx.Exec("UPDATE storage_pools SET id = $1, updated_at = now() WHERE id = $2", {new_id, old_id});
          tx.Exec("UPDATE raid_groups SET storage_pool_id = $1, updated_at = now() WHERE storage_pool_id = $2",
                  {new_id, old_id});
          if (clear_remnant_reasons) {
            tx.Exec("UPDATE raid_groups SET remnant_reason = '', updated_at = now() WHERE storage_pool_id = $1",
                    {new_id});
          }
        });
      },
      policy);
}

void DeleteDBPool(db::DB& db, const std::string& pool_id, const RetryPolicy& policy) {
  Retry([&] { db.Exec("DELETE FROM storage_pools WHERE id = $1", {pool_id}); }, policy);
}

void CreateDBRaidGroup(db::DB& db, const RaidGroupDB& group, const RetryPolicy& policy) {
  Retry(
      [&] {
        std::vector<RaidGroupDB> g{group};
        InsertGroups(db, g);
      },
      policy);
}

void UpdateDBRaidGroups(db::DB& db, const std::vector<RaidGroupDB>& groups, const RetryPolicy& policy) {
  if (groups.empty()) return;
  Retry(
      [&] {
        std::vector<RaidGroupDB> g = groups;
        db.Transaction([&](db::Executor& tx) {
          for (auto& row : g) SaveGroup(tx, row);
        });
      },
      policy);
}

void DeleteDBRaidGroup(db::DB& db, const std::string& group_id, const RetryPolicy& policy) {
  Retry([&] { db.Exec("DELETE FROM raid_groups WHERE id = $1", {group_id}); }, policy);
}

void DeleteDBRaidGroupRemnantReasonByPoolID(db::DB& db, const std::string& pool_id, const RetryPolicy& policy) {
  Retry(
      [&] {
        db.Exec("UPDATE raid_groups SET remnant_reason = '', updated_at = now() WHERE storage_pool_id = $1", {pool_id});
      },
      policy);
}

StoredPools LoadStoredPools(std::shared_ptr<vask::database::DB> db, const vask::logger::Logger& logger) {
  StoredPools out;
  try {
    out.pools = NewStoragePoolRepository(db)->GetAll();
  } catch (const std::exception& e) {
    logger.Errorf("failed to get pools from db: {}", e.what());
  }
  try {
    out.groups = NewRaidGroupRepository(db)->GetAll();
  } catch (const std::exception& e) {
    logger.Errorf("failed to get raid groups from db: {}", e.what());
  }
  return out;
}

}  // namespace sundrel::storage
