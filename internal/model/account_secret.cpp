#include "internal/model/account_secret.h"

#include "internal/model/task_run_columns.h"

namespace sundrel::model {

namespace db = vask::database;
using namespace cols;  // NOLINT

const db::Table<DriveSecret>& DriveSecretsTable() {
  using R = DriveSecret;
  static const db::Table<R> t("drive_secrets", Concat<R>(BasicCols<R>(), {db::Table<R>::Col("message", &R::message)}));
  return t;
}

const db::Table<ShadowUserSecret>& ShadowUserSecretsTable() {
  using R = ShadowUserSecret;
  using Tb = db::Table<R>;
  static const Tb t(
      "shadow_user_secrets",
      {Tb::Custom("user_id", [](const R& r) { return UuidValue(r.user_id); },
                  [](R& r, const db::Row& row, std::size_t i) { r.user_id = row.Get<Uuid>(i); }, db::kPrimaryKey),
       Tb::Custom("secret_id", [](const R& r) { return UuidValue(r.secret_id); },
                  [](R& r, const db::Row& row, std::size_t i) { r.secret_id = row.Get<Uuid>(i); }),
       Tb::Custom("created_at", [](const R& r) { return db::Value(r.times.created_at); },
                  [](R& r, const db::Row& row, std::size_t i) { r.times.created_at = row.Get<Time>(i); }, db::kCreateTime),
       Tb::Custom("updated_at", [](const R& r) { return db::Value(r.times.updated_at); },
                  [](R& r, const db::Row& row, std::size_t i) { r.times.updated_at = row.Get<Time>(i); },
                  db::kUpdateTime)});
  return t;
}

void CreateDriveSecret(db::Executor& e, DriveSecret& secret) {
  secret.basic.BeforeCreate();
  secret.basic.BeforeSave();
  e.Create(DriveSecretsTable(), secret);
}

void CreateShadowUserSecret(db::Executor& e, ShadowUserSecret& row) {
  row.times.BeforeSave();
  e.Create(ShadowUserSecretsTable(), row);
}

}  // namespace sundrel::model
