/*
 * Keeps the encryption status of personal and shared drives in two database tables and compares it
 * with what the encryption engine finds on disk. One set of templates serves both tables, with a
 * Kind giving the SQL names and overloads giving the key of a row. User requests pass through
 * AcceptRequest, which locks the stored rows and checks each transition before writing. The final
 * write of a task and Sync skip that check, because they record what has already happened. Engine
 * results carry folder paths, so they are matched to drive ids through paths built from the
 * database.
 */
#include "internal/encryption/drive/status.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/encryption/system/encryptor.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::drive {

namespace db = vask::database;
namespace errs = vask::errors;
using model::EncryptionStatus;
using model::PersonalDriveEncryption;
using model::SharedDriveEncryption;
using model::Uuid;

// A drive alternates between rest (encrypted, unencrypted) and work (encrypting, decrypting), and
// the first test refuses any move within one group, including a status to itself. The two later
// tests refuse work whose result is already there. What remains is allowed, for example encrypting
// to unencrypted. A status in neither group, such as kUnknown, passes in both directions.
void CheckStatusTransition(EncryptionStatus from, EncryptionStatus to) {
  auto busy = [](EncryptionStatus s) { return s == EncryptionStatus::kEncrypting || s == EncryptionStatus::kDecrypting; };
  auto idle = [](EncryptionStatus s) { return s == EncryptionStatus::kEncrypted || s == EncryptionStatus::kUnencrypted; };
  if ((busy(from) && busy(to)) || (idle(from) && idle(to))) {
    throw errs::Error(errs::Kind::kConflict,
                      fmt::format("{}: {} to {}", kErrInvalidStatusTransition, model::EncryptionStatusText(from),
                                  model::EncryptionStatusText(to)),
                      std::string(kErrInvalidStatusTransition));
  }
  if (from == EncryptionStatus::kEncrypted && to == EncryptionStatus::kEncrypting) {
    throw errs::Conflict(std::string(kErrEncryptedAlready), std::string(kErrEncryptedAlready));
  }
  if (from == EncryptionStatus::kUnencrypted && to == EncryptionStatus::kDecrypting) {
    throw errs::Conflict(std::string(kErrDecryptedAlready), std::string(kErrDecryptedAlready));
  }
}

// Each option sets only its own field, so options combine in any order. Together with
// WithUnencrypted this one selects nothing, since both conditions must hold.
QueryOption WithProtected() {
  return [](QueryConfig& c) { c.with_protected = true; };
}
QueryOption WithUnencrypted() {
  return [](QueryConfig& c) { c.with_unencrypted = true; };
}
// The closure owns the id and copies it into the config on each call, so one option list can be
// applied more than once, as ProtectedIDs does.
QueryOption WithStoragePoolID(std::string pool_id) {
  return [id = std::move(pool_id)](QueryConfig& c) { c.storage_pool_id = id; };
}

namespace {

QueryConfig Apply(const std::vector<QueryOption>& opts) {
  QueryConfig c;
  for (const auto& o : opts) o(c);
  return c;
}

// Writes a Postgres array literal: two ids give "{id1,id2}" and an empty list gives "{}". The text
// form of a UUID has no commas or quotes, so nothing needs escaping.
std::string UuidArray(const std::vector<Uuid>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i].String();
  return out + "}";
}

// The two tables differ only in name and drive key.
struct Kind {
  // These strings are formatted straight into SQL rather than bound as values, so they must stay
  // constants of the program.
  const char* table;
  const char* key;
  const char* pool_select;  // the ids of the drives of pool $1
};
// The policy_id column holds what the row type calls storage_profile_id.
constexpr Kind kPersonal{"personal_drive_encryptions", "policy_id", "SELECT id FROM policies WHERE storage_pool_id = $1"};
constexpr Kind kShared{"shared_drive_encryptions", "shared_drive_id",
                       "SELECT id FROM shared_drives WHERE storage_pool_id = $1"};

// Has no general definition, so using it with a row type other than the two below fails at link
// time.
template <class T>
const db::Table<T>& TableOf();
template <>
const db::Table<PersonalDriveEncryption>& TableOf() { return model::PersonalDriveEncryptionsTable(); }
template <>
const db::Table<SharedDriveEncryption>& TableOf() { return model::SharedDriveEncryptionsTable(); }

const Uuid& KeyOf(const PersonalDriveEncryption& r) { return r.storage_profile_id; }
const Uuid& KeyOf(const SharedDriveEncryption& r) { return r.shared_drive_id; }

// Joins the chosen conditions with AND and binds their values. With no option set the clause stays
// empty and nothing is filtered.
template <class T>
std::vector<T> Query(db::Executor& tx, const Kind& k, const QueryConfig& c) {
  std::vector<T> rows;
  std::string clause;
  std::vector<db::Value> args;
  auto add = [&](std::string cond) { clause += (clause.empty() ? "" : " AND ") + cond; };
  if (c.storage_pool_id) {
    // The pool id must be the first argument, because pool_select refers to it as $1.
    args.emplace_back(*c.storage_pool_id);
    add(fmt::format("{} IN ({})", k.key, k.pool_select));
  }
  if (c.with_protected) {
    // The value is added before the condition is written, so args.size() is its placeholder
    // number: $2 after a pool id, $1 without one.
    args.emplace_back(std::string(model::EncryptionStatusText(EncryptionStatus::kUnencrypted)));
    add(fmt::format("status <> ${}", args.size()));
  }
  if (c.with_unencrypted) {
    args.emplace_back(std::string(model::EncryptionStatusText(EncryptionStatus::kUnencrypted)));
    add(fmt::format("status = ${}", args.size()));
  }
  tx.Find(TableOf<T>(), rows, db::Where{clause, args});
  return rows;
}

// Full upsert: every column but id and created_at of a stored row is
// overwritten; status_only keeps a stored error.
template <class T>
void Upsert(db::Executor& tx, const Kind& k, const T& r, bool status_only) {
  // The choice affects only a row that already exists. A new row is inserted with the error held
  // in r in both cases.
  std::string set = status_only ? "status = EXCLUDED.status, updated_at = now()"
                                : "status = EXCLUDED.status, error_code = EXCLUDED.error_code, "
                                  "error_metadata = EXCLUDED.error_metadata, updated_at = now()";
  // The new random id is used only on insert; on conflict the stored row keeps its own. ON
  // CONFLICT needs a unique index on the key column, without which Postgres rejects the statement.
  tx.Exec(fmt::format("INSERT INTO {0} (id, created_at, updated_at, status, error_code, error_metadata, {1}) "
                      "VALUES ($1, now(), now(), $2, $3, $4::json, $5) ON CONFLICT ({1}) DO UPDATE SET {2}",
                      k.table, k.key, set),
          {Uuid::NewRandom().String(), std::string(model::EncryptionStatusText(r.encryption.status)),
           r.encryption.error.code, r.encryption.error.metadata.ToJSON(), KeyOf(r).String()});
}

// Checks each requested row against the locked stored one (or the previous
// copy of the same drive in this request) and writes it.
template <class T>
void Accept(db::Executor& tx, const Kind& k, const std::vector<T>& requested, bool check_missing) {
  if (requested.empty()) return;
  std::vector<Uuid> ids;
  for (const auto& r : requested) ids.push_back(KeyOf(r));
  std::vector<T> stored;
  // The locks last until the transaction ends, so the statuses checked below cannot change before
  // they are written. Ordering by id makes requests that name the same drives lock them in the
  // same order, which keeps them from deadlocking on each other.
  tx.Find(TableOf<T>(), stored,
          db::Where{fmt::format("{} = ANY($1::uuid[]) ORDER BY id FOR UPDATE", k.key), {UuidArray(ids)}});
  std::map<Uuid, EncryptionStatus> current;
  for (const auto& s : stored) current[KeyOf(s)] = s.encryption.status;
  for (const auto& r : requested) {
    auto it = current.find(KeyOf(r));
    if (it != current.end()) {
      CheckStatusTransition(it->second, r.encryption.status);
    } else if (check_missing) {
      // With check_missing a drive that has no row counts as unencrypted: encrypting is accepted,
      // and decrypting is refused as already decrypted.
      CheckStatusTransition(EncryptionStatus::kUnencrypted, r.encryption.status);
    }
    // Lets a later copy of the same drive meet this one. Two requests to encrypt drive B are
    // refused, because the second reads as encrypting to encrypting.
    current[KeyOf(r)] = r.encryption.status;
  }
  // Writing starts only after every row of this list has passed. The full upsert also replaces an
  // error left by an earlier run with the one in the request.
  for (const auto& r : requested) Upsert(tx, k, r, false);
}

// A null pointer and an empty list mean opposite things: null clears the errors of the whole
// table, an empty list clears none. Callers must not swap one for the other.
template <class T>
void ClearErrors(db::Executor& tx, const Kind& k, const std::vector<Uuid>* ids) {
  std::string sql = fmt::format("UPDATE {} SET error_code = '', error_metadata = 'null'::json, updated_at = now()", k.table);
  if (!ids) {
    tx.Exec(sql);
    return;
  }
  if (ids->empty()) return;
  tx.Exec(sql + fmt::format(" WHERE {} = ANY($1::uuid[])", k.key), {UuidArray(*ids)});
}

// Either part alone counts as an error. A row cleared by ClearErrors has an empty code and JSON
// null, so it has none.
bool HasError(const model::EncryptionBasic& e) { return !e.error.code.empty() || !e.error.metadata.IsNull(); }

}  // namespace

// The status is not looked at, so a row is removed even while its drive is being encrypted.
void DeletePersonalDriveEncryption(db::Executor& tx, const Uuid& storage_profile_id) {
  tx.Exec("DELETE FROM personal_drive_encryptions WHERE policy_id = $1", {storage_profile_id.String()});
}

// The engine may be null. Work on the rows alone goes on without it, but
// GetDriveEncryptionsFromEncryptor then throws, and with it Sync and HasProtectedDrives.
StatusStore::StatusStore(std::shared_ptr<db::DB> db, std::shared_ptr<system::Encryptor> engine,
                         const zdpath::ServicePaths& paths, vask::logger::Logger logger)
    : db_(std::move(db)), engine_(std::move(engine)), paths_(paths), logger_(std::move(logger)) {}

DriveEncryptions StatusStore::GetDriveEncryptions(const std::vector<QueryOption>& opts) {
  QueryConfig c = Apply(opts);
  DriveEncryptions out;
  db_->Transaction([&](db::Executor& tx) {
    out.personal = Query<PersonalDriveEncryption>(tx, kPersonal, c);
    out.shared = Query<SharedDriveEncryption>(tx, kShared, c);
  });
  return out;
}

// Looks at the stored rows of every pool and does not ask the engine.
bool StatusStore::HasDriveEncryptionInProgress() {
  DriveEncryptions all = GetDriveEncryptions();
  auto busy = [](const model::EncryptionBasic& e) {
    return e.status == EncryptionStatus::kEncrypting || e.status == EncryptionStatus::kDecrypting;
  };
  for (const auto& r : all.personal) {
    if (busy(r.encryption)) return true;
  }
  for (const auto& r : all.shared) {
    if (busy(r.encryption)) return true;
  }
  return false;
}

std::vector<PersonalDriveEncryption> StatusStore::GetPersonalDriveEncryptions() {
  return Query<PersonalDriveEncryption>(*db_, kPersonal, {});
}

std::vector<SharedDriveEncryption> StatusStore::GetSharedDriveEncryptions() {
  return Query<SharedDriveEncryption>(*db_, kShared, {});
}

SharedDriveEncryption StatusStore::GetSharedDriveEncryption(const Uuid& shared_drive_id) {
  SharedDriveEncryption out;
  db_->First(model::SharedDriveEncryptionsTable(), out, db::Where{"shared_drive_id = $1", {shared_drive_id.String()}});
  return out;
}

void StatusStore::UpdateDrives(const std::vector<Uuid>& storage_profile_ids, const std::vector<Uuid>& shared_drive_ids,
                               std::string_view op) {
  // Tested before the transaction opens, so an unknown operation throws even when both lists are
  // empty.
  if (op != kUpdateOpClearErr) throw errs::Invalid(std::string(kErrInvalidUpdateOperation), std::string(kErrInvalidUpdateOperation));
  db_->Transaction([&](db::Executor& tx) {
    ClearErrors<PersonalDriveEncryption>(tx, kPersonal, &storage_profile_ids);
    ClearErrors<SharedDriveEncryption>(tx, kShared, &shared_drive_ids);
  });
}

void StatusStore::UpdateAllDrives(std::string_view op) {
  if (op != kUpdateOpClearErr) throw errs::Invalid(std::string(kErrInvalidUpdateOperation), std::string(kErrInvalidUpdateOperation));
  db_->Transaction([&](db::Executor& tx) {
    ClearErrors<PersonalDriveEncryption>(tx, kPersonal, nullptr);
    ClearErrors<SharedDriveEncryption>(tx, kShared, nullptr);
  });
}

void StatusStore::AcceptRequest(const std::vector<PersonalDriveEncryption>& personal,
                                const std::vector<SharedDriveEncryption>& shared) {
  // The personal rows are written before the shared ones are checked. It is the rollback of this
  // one transaction that undoes them when a shared drive is refused.
  db_->Transaction([&](db::Executor& tx) {
    Accept(tx, kPersonal, personal, true);
    // A shared drive without a row is taken without a check.
    Accept(tx, kShared, shared, false);
  });
}

// Writes without a transition check and replaces the stored error too, so an empty code clears an
// earlier one. A failed write does not reach the caller: the row then keeps its old status, for
// example encrypting.
void StatusStore::UpdatePersonalDriveEncryption(EncryptionStatus status, const std::string& code,
                                                const model::JSONMap& metadata, const Uuid& storage_profile_id) {
  PersonalDriveEncryption r;
  r.encryption.status = status;
  r.encryption.error = {code, metadata};
  r.storage_profile_id = storage_profile_id;
  try {
    Upsert(*db_, kPersonal, r, false);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update personal drive encryption {}, err: {}", storage_profile_id.String(), e.what());
  }
}

void StatusStore::UpdateSharedDriveEncryption(EncryptionStatus status, const std::string& code,
                                              const model::JSONMap& metadata, const Uuid& shared_drive_id) {
  SharedDriveEncryption r;
  r.encryption.status = status;
  r.encryption.error = {code, metadata};
  r.shared_drive_id = shared_drive_id;
  try {
    Upsert(*db_, kShared, r, false);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update shared drive encryption {}, err: {}", shared_drive_id.String(), e.what());
  }
}

// Maps each known drive folder to its id, asks the engine for the drives on disk, then filters
// them by status and looks up their paths. A database or engine failure is rethrown with the
// failed step in front.
DriveEncryptions StatusStore::GetDriveEncryptionsFromEncryptor(const std::vector<QueryOption>& opts) {
  QueryConfig c = Apply(opts);
  // Drive folder to id, from the rows of the candidate drives.
  std::map<std::string, Uuid> personal, shared;
  // The same args serve both queries below, so each condition refers to the pool as $1.
  std::string pool_cond = c.storage_pool_id ? " AND p.storage_pool_id = $1" : "";
  std::vector<db::Value> args;
  if (c.storage_pool_id) args.emplace_back(*c.storage_pool_id);
  try {
    // The folder comes from the user's name, so a policy applied to no user gives no entry, and
    // one applied to two users gives two folders with the same id.
    for (const db::Row& row : db_->Query("SELECT p.id::text, p.storage_pool_id, u.username FROM policies p JOIN users u "
                                         "ON u.applied_policy_id = p.id WHERE p.storage_pool_id IS NOT NULL" + pool_cond,
                                         args)) {
      // This string has to equal the engine's drive_path exactly, because the match below is a
      // plain map lookup.
      auto dp = zdpath::NewPersonalDrivePath(paths_, row.Get<std::string>(1), row.Get<std::string>(2));
      personal[dp->String()] = Uuid::MustParse(row.Get<std::string>(0));
    }
  } catch (const std::exception& e) {
    throw errs::Error(c.storage_pool_id ? "get personal drive ids for storage pool failed" : "get all personal drive ids failed", e);
  }
  std::string shared_cond = c.storage_pool_id ? " AND storage_pool_id = $1" : "";
  try {
    for (const db::Row& row : db_->Query("SELECT id::text, storage_pool_id, name FROM shared_drives WHERE type = 'shared' "
                                         "AND storage_pool_id IS NOT NULL" + shared_cond,
                                         args)) {
      auto dp = zdpath::NewSharedDrivePath(paths_, row.Get<std::string>(1), row.Get<std::string>(2));
      shared[dp->String()] = Uuid::MustParse(row.Get<std::string>(0));
    }
  } catch (const std::exception& e) {
    throw errs::Error(c.storage_pool_id ? "get shared drive ids for storage pool failed" : "get all shared drive ids failed", e);
  }
  std::vector<system::Encryption> found;
  try {
    // Thrown inside the try so that a missing engine gets the same outer message as a failing one.
    if (!engine_) throw errs::Unavailable("no encryption engine for this storage type");
    found = c.storage_pool_id ? engine_->GetStoragePoolEncryptions(*c.storage_pool_id) : engine_->GetEncryptions();
  } catch (const std::exception& e) {
    throw errs::Error("get encryptions from encryptor failed", e);
  }
  DriveEncryptions out;
  for (const auto& f : found) {
    // A kUnknown status fits neither filter, so such a drive is returned only when no status
    // filter is set.
    bool protected_status = f.status == EncryptionStatus::kEncrypted || f.status == EncryptionStatus::kEncrypting ||
                            f.status == EncryptionStatus::kDecrypting;
    if (c.with_protected && !protected_status) continue;
    if (c.with_unencrypted && f.status != EncryptionStatus::kUnencrypted) continue;
    if (auto it = personal.find(f.drive_path); it != personal.end()) {
      PersonalDriveEncryption r;
      r.storage_profile_id = it->second;
      r.encryption.status = f.status;
      out.personal.push_back(std::move(r));
    } else if (auto sit = shared.find(f.drive_path); sit != shared.end()) {
      SharedDriveEncryption r;
      r.shared_drive_id = sit->second;
      r.encryption.status = f.status;
      out.shared.push_back(std::move(r));
    } else {
      // A folder without a record is logged and left out, and the rest still go through. The
      // status filters come first, so an unencrypted stray is not logged when only protected
      // drives are asked for.
      logger_.Errorf("there is a drive {} in storage but not record in db", f.drive_path);
    }
  }
  return out;
}

void StatusStore::Sync(const std::string& pool_id) {
  // The engine is asked before the transaction opens, so no row locks are held while it works.
  // Drives it does not report keep their rows as they are.
  DriveEncryptions found = GetDriveEncryptionsFromEncryptor({WithStoragePoolID(pool_id)});
  db_->Transaction([&](db::Executor& tx) {
    for (const auto& r : found.personal) Upsert(tx, kPersonal, r, true);
    for (const auto& r : found.shared) Upsert(tx, kShared, r, true);
  });
}

// Joins two views of the pool, so a drive counts as protected if either the database or the engine
// says so. If either source fails the call throws, so a failure cannot pass for a pool without
// protected drives.
std::pair<std::vector<Uuid>, std::vector<Uuid>> StatusStore::ProtectedIDs(const std::string& pool_id) {
  std::vector<QueryOption> opts = {WithStoragePoolID(pool_id), WithProtected()};
  DriveEncryptions from_db, from_engine;
  try {
    from_db = GetDriveEncryptions(opts);
  } catch (const std::exception& e) {
    throw errs::Error("get protected drive IDs from db", e);
  }
  try {
    from_engine = GetDriveEncryptionsFromEncryptor(opts);
  } catch (const std::exception& e) {
    throw errs::Error("get protected drive IDs from encryptor", e);
  }
  std::pair<std::vector<Uuid>, std::vector<Uuid>> out;
  std::set<Uuid> seen_p, seen_s;
  // insert reports true only for an id not seen before. With A from the database and A, B from the
  // engine, the list becomes A, B.
  auto add = [](std::vector<Uuid>& list, std::set<Uuid>& seen, const Uuid& id) {
    if (seen.insert(id).second) list.push_back(id);
  };
  for (const auto& r : from_db.personal) add(out.first, seen_p, r.storage_profile_id);
  for (const auto& r : from_engine.personal) add(out.first, seen_p, r.storage_profile_id);
  for (const auto& r : from_db.shared) add(out.second, seen_s, r.shared_drive_id);
  for (const auto& r : from_engine.shared) add(out.second, seen_s, r.shared_drive_id);
  return out;
}

bool StatusStore::HasProtectedDrives(const std::string& pool_id) {
  auto [p, s] = ProtectedIDs(pool_id);
  return !p.empty() || !s.empty();
}

// Reads only the stored rows, since engine results carry no errors.
bool StatusStore::HasUnencryptedWithErrDrives(const std::string& pool_id) {
  DriveEncryptions rows = GetDriveEncryptions({WithStoragePoolID(pool_id), WithUnencrypted()});
  for (const auto& r : rows.personal) {
    if (HasError(r.encryption)) return true;
  }
  for (const auto& r : rows.shared) {
    if (HasError(r.encryption)) return true;
  }
  return false;
}

}  // namespace sundrel::encryption::drive
