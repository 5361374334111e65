#include "internal/model/encryption.h"

#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

EncryptionStatus EncryptionStatusFromPhase(std::string_view phase) {
  if (phase == "preparing" || phase == "encrypting") return EncryptionStatus::kEncrypting;
  if (phase == "decrypt-preparing" || phase == "decrypting") return EncryptionStatus::kDecrypting;
  if (phase == "decrypted") return EncryptionStatus::kUnencrypted;
  if (phase == "encrypted") return EncryptionStatus::kEncrypted;
  return EncryptionStatus::kUnknown;
}

std::optional<std::string> JSONMap::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void JSONMap::Set(const std::string& key, const std::string& value_json) {
  auto v = nlohmann::json::parse(value_json, nullptr, false);
  if (v.is_discarded()) throw Error(Kind::kInvalid, "json map value: malformed JSON");
  present_ = true;
  values_[key] = v.dump();
}

std::string JSONMap::ToJSON() const {
  if (!present_) return "null";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : values_) j[k] = nlohmann::json::parse(v);
  return j.dump();
}

JSONMap JSONMap::FromJSON(std::string_view text) {
  JSONMap m;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, e.what());
  }
  if (j.is_null()) return m;
  if (!j.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal " + std::string(j.type_name()) + " into map");
  m.present_ = true;
  for (auto it = j.begin(); it != j.end(); ++it) m.values_[it.key()] = it.value().dump();
  return m;
}

JSONMap JSONMap::FromColumn(const db::Row& row, std::size_t i) {
  // A NULL cell carries no bytes.
  if (row.IsNull(i)) throw Error(Kind::kInvalid, "type assertion to []byte failed");
  return FromJSON(*row.Raw(i));
}

vask::meta::Any JSONMap::ToAny() const {
  if (!present_) return nullptr;
  return nlohmann::json::parse(ToJSON());
}

View EncryptionError::ToView() const {
  return View{{"code", code}, {"metadata", metadata.ToAny()}};
}

namespace {

View StatusAndError(const EncryptionBasic& e) {
  return View{{"status", std::string(EncryptionStatusText(e.status))}, {"error", e.error.ToView()}};
}

template <class T>
std::vector<typename db::Table<T>::Column> EncryptionCols() {
  using Tab = db::Table<T>;
  return {Tab::Custom(
              "status", [](const T& r) { return db::Value(std::string(EncryptionStatusText(r.encryption.status))); },
              [](T& r, const db::Row& row, std::size_t i) {
                r.encryption.status = ParseEncryptionStatus(row.Get<std::string>(i)).value_or(EncryptionStatus::kUnknown);
              }),
          Tab::Custom(
              "error_code", [](const T& r) { return db::Value(r.encryption.error.code); },
              [](T& r, const db::Row& row, std::size_t i) {
                r.encryption.error.code = row.Get<std::optional<std::string>>(i).value_or("");
              }),
          Tab::Custom(
              "error_metadata",
              [](const T& r) {
                // The column is NOT NULL: an absent map is stored as an empty object.
                return db::Value(r.encryption.error.metadata.IsNull() ? std::string("{}") : r.encryption.error.metadata.ToJSON());
              },
              [](T& r, const db::Row& row, std::size_t i) { r.encryption.error.metadata = JSONMap::FromColumn(row, i); })};
}

}  // namespace

View PersonalDriveStorageEncryption::ToBrief() const {
  View v = StatusAndError(encryption);
  v["storageProfile"] = View{{"id", IdOrNull(storage_profile.basic.id)},
                             {"name", storage_profile.name},
                             {"storagePoolId", storage_profile.storage_pool_id},
                             {"enable", storage_profile.enable}};
  v["storageUsage"] = storage_usage;
  if (user.basic.id.IsNil()) {
    v["user"] = View{{"id", ""}, {"status", ""}, {"firstName", ""}, {"lastName", ""}};
  } else {
    v["user"] = View{{"id", user.basic.id.String()},
                     {"status", user.status},
                     {"firstName", user.first_name},
                     {"lastName", user.last_name}};
  }
  v["snapshot"] = snapshot;
  return v;
}

View SharedDriveStorageEncryption::ToBrief() const {
  View v = StatusAndError(encryption);
  v["sharedDrive"] = View{{"id", IdOrNull(shared_drive.basic.id)},
                          {"name", shared_drive.name},
                          {"status", shared_drive.status},
                          {"storagePoolId", shared_drive.settings.storage_pool_id}};
  v["storageUsage"] = storage_usage;
  v["snapshot"] = snapshot;
  return v;
}

std::vector<vask::meta::Any> ToBrief(const PersonalDriveStorageEncryptions& list) {
  std::vector<vask::meta::Any> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(e ? vask::meta::Any(e->ToBrief()) : vask::meta::Any());
  return out;
}

std::vector<vask::meta::Any> ToBrief(const SharedDriveStorageEncryptions& list) {
  std::vector<vask::meta::Any> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(e ? vask::meta::Any(e->ToBrief()) : vask::meta::Any());
  return out;
}

View StorageEncryption::ToBrief() const {
  return View{{"personal", model::ToBrief(personal)}, {"shared", model::ToBrief(shared)}};
}

View StorageEncryptionQueryResult::ToBrief() const {
  View p, s;
  for (const auto& [k, e] : personal) p[k] = e ? vask::meta::Any(e->ToBrief()) : vask::meta::Any();
  for (const auto& [k, e] : shared) s[k] = e ? vask::meta::Any(e->ToBrief()) : vask::meta::Any();
  return View{{"personal", p}, {"shared", s}};
}

View EncryptionMigrationReport::ToView() const {
  return View{{"drive_count", drive_count},
              {"snapshot_count", snapshot_count},
              {"status", status},
              {"personal_drive_failed_error_codes", personal_drive_failed_error_codes},
              {"shared_drive_failed_error_codes", shared_drive_failed_error_codes}};
}

View DriveMigrationSummary::ToBrief() const {
  View v{{"needMigration", need_migration}, {"storagePoolIds", storage_pool_ids}, {"migrating", migrating}};
  if (!last_migration) {
    v["lastMigration"] = nullptr;
    return v;
  }
  std::vector<View> personal, shared;
  for (const auto& f : last_migration->failed_personal_drive_migration) {
    personal.push_back(View{{"storageProfileId", IdOrNull(f.storage_profile_id)},
                            {"errorCode", f.error_code},
                            {"requiredSpace", f.required_space}});
  }
  for (const auto& f : last_migration->failed_shared_drive_migration) {
    shared.push_back(View{{"sharedDriveId", IdOrNull(f.shared_drive_id)},
                          {"errorCode", f.error_code},
                          {"requiredSpace", f.required_space}});
  }
  v["lastMigration"] = View{{"success", last_migration->success},
                            {"failedPersonalDrives", personal},
                            {"failedSharedDrives", shared}};
  return v;
}

const db::Table<PersonalDriveEncryption>& PersonalDriveEncryptionsTable() {
  using R = PersonalDriveEncryption;
  static const db::Table<R> table(
      "personal_drive_encryptions",
      cols::Concat<R>(cols::BasicCols<R>(), EncryptionCols<R>(),
                      {cols::Id<R>("policy_id", &R::storage_profile_id)}));
  return table;
}

const db::Table<SharedDriveEncryption>& SharedDriveEncryptionsTable() {
  using R = SharedDriveEncryption;
  static const db::Table<R> table(
      "shared_drive_encryptions",
      cols::Concat<R>(cols::BasicCols<R>(), EncryptionCols<R>(),
                      {cols::Id<R>("shared_drive_id", &R::shared_drive_id)}));
  return table;
}

const db::Table<EncryptedPersonalDriveFailedMigration>& EncryptedPersonalDriveFailedMigrationsTable() {
  using R = EncryptedPersonalDriveFailedMigration;
  static const db::Table<R> table(
      "encrypted_personal_drive_failed_migrations",
      cols::Concat<R>(cols::BasicCols<R>(), {cols::Id<R>("policy_id", &R::storage_profile_id),
                                                cols::Text<R>("error_code", &R::error_code)}));
  return table;
}

const db::Table<EncryptedSharedDriveFailedMigration>& EncryptedSharedDriveFailedMigrationsTable() {
  using R = EncryptedSharedDriveFailedMigration;
  static const db::Table<R> table(
      "encrypted_shared_drive_failed_migrations",
      cols::Concat<R>(cols::BasicCols<R>(), {cols::Id<R>("shared_drive_id", &R::shared_drive_id),
                                                cols::Text<R>("error_code", &R::error_code)}));
  return table;
}

}  // namespace sundrel::model
