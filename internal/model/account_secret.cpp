#include "internal/model/account_secret.h"

#include "internal/model/columns.h"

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
  static const db::Table<R> t(
      "shadow_user_secrets",
      Concat<R>({Id<R>("user_id", &R::user_id, db::kPrimaryKey), Id<R>("secret_id", &R::secret_id)}, TimeCols<R>()));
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
