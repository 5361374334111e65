/*
 * Keeps failed migrations in one table, keyed by drive id and drive type together, and turns its
 * rows into Failure values. The reads share one column list and one row reader, which must stay in
 * step. Nothing is cached, so each call sees the table as it is.
 */
#include "internal/recycle/failures.h"

#include "vask/errors/error.h"

namespace sundrel::recycle {
namespace {

// FromRow reads these by position, 0 to 3, so a change of order here must be made there too. The
// id is cast to text because it is read as a string and then parsed.
constexpr std::string_view kColumns = "drive_id::text, drive_type, created_at, updated_at";

Failure FromRow(const vask::database::Row& row) {
  return Failure{model::Uuid::MustParse(row.Get<std::string>(0)), row.Get<std::string>(1), row.Get<TimePoint>(2),
                 row.Get<TimePoint>(3)};
}

std::vector<Failure> FromResult(const vask::database::Result& result) {
  std::vector<Failure> out;
  for (const auto& row : result) out.push_back(FromRow(row));
  return out;
}

}  // namespace

void Failures::Record(const model::Uuid& drive_id, std::string_view drive_type, TimePoint now) {
  // On a conflict only updated_at is assigned: failures at 10:00 and 10:10 leave created_at at
  // 10:00 and updated_at at 10:10.
  db_->Exec(
      "INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) "
      "VALUES ($1, $2, $3, $3) ON CONFLICT (drive_id, drive_type) DO UPDATE SET updated_at = EXCLUDED.updated_at",
      {drive_id.String(), drive_type, now});
}

bool Failures::Clear(const model::Uuid& drive_id, std::string_view drive_type) {
  return db_->Exec("DELETE FROM samba_recycle_migration_failures WHERE drive_id = $1 AND drive_type = $2",
                   {drive_id.String(), drive_type}) > 0;
}

std::vector<Failure> Failures::List() {
  return FromResult(db_->Query("SELECT " + std::string(kColumns) +
                               " FROM samba_recycle_migration_failures ORDER BY created_at, drive_id, drive_type"));
}

std::vector<Failure> Failures::ListOfType(std::string_view drive_type) {
  return FromResult(db_->Query("SELECT " + std::string(kColumns) +
                                   " FROM samba_recycle_migration_failures WHERE drive_type = $1 "
                                   "ORDER BY created_at, drive_id",
                               {drive_type}));
}

std::optional<Failure> Failures::Get(const model::Uuid& drive_id, std::string_view drive_type) {
  auto row = db_->QueryRow("SELECT " + std::string(kColumns) +
                               " FROM samba_recycle_migration_failures WHERE drive_id = $1 AND drive_type = $2",
                           {drive_id.String(), drive_type});
  if (!row) return std::nullopt;
  return FromRow(*row);
}

void Failures::CleanupOrphans() {
  try {
    db_->Exec(
        "DELETE FROM samba_recycle_migration_failures WHERE drive_type = 'shared' "
        "AND drive_id NOT IN (SELECT id FROM shared_drives)");
  } catch (const std::exception& e) {
    throw vask::errors::Error("cleanup orphan shared drive failures", e);
  }
  try {
    // The NULL filter matters: NOT IN over a list holding a NULL is never true, so one user
    // without a policy would keep every orphan row. A personal row's drive_id is a policy id,
    // hence the comparison with applied_policy_id.
    db_->Exec(
        "DELETE FROM samba_recycle_migration_failures WHERE drive_type = 'personal' "
        "AND drive_id NOT IN (SELECT applied_policy_id FROM users WHERE applied_policy_id IS NOT NULL)");
  } catch (const std::exception& e) {
    throw vask::errors::Error("cleanup orphan personal drive failures", e);
  }
}

}  // namespace sundrel::recycle
