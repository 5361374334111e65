/*
 * Maps the remote backup records to their tables and offers the calls that create, change and load
 * them through an executor given by the caller. Creating or updating a mapped record runs its
 * basic hooks first and then writes through the mapping; the task calls end with Join, which fills
 * what the table does not hold. Mappings are built once and shared, except the one for accounts,
 * which depends on the cryptor passed in. The adoption state and the peer devices are written with
 * upsert statements instead, so saving them twice leaves one row.
 */
#include "internal/model/schedule/remote_backup_store.h"

#include "internal/model/columns.h"

namespace sundrel::model {

namespace db = vask::database;
using namespace cols;  // NOLINT

namespace {

// Column for a member that holds JSON as text. Writing passes the text on unchanged, so it must
// already be valid JSON. Reading turns SQL NULL into "{}", so later code can parse the member
// without a special case; other text arrives as stored.
template <class T>
Col<T> JsonText(std::string name, std::string& (*access)(T&)) {
  // The accessor takes a mutable reference because reading a row assigns through it. The write
  // direction has only a const record, hence the cast; it just reads, so an accessor must do
  // nothing but return its member.
  return db::Table<T>::Custom(
      std::move(name), [access](const T& r) { return db::Value(access(const_cast<T&>(r))); },
      [access](T& r, const db::Row& row, std::size_t i) { access(r) = row.Get<std::optional<std::string>>(i).value_or("{}"); });
}

}  // namespace

// Flattens the nested destination and schedule into one row. Members of remote need accessor
// functions, because C++ has no pointer to a member of a member; the unary plus turns a lambda
// into a plain function pointer. A new stored member must be listed here, or it is neither written
// nor loaded.
const db::Table<RemoteBackupTask>& RemoteBackupTasksTable() {
  using R = RemoteBackupTask;
  using Tb = db::Table<R>;
  // A function-local static is built on the first call, once even with several threads, and the
  // reference returned stays valid afterwards.
  static const Tb t(
      "remote_backup_tasks",
      Concat<R>(BasicCols<R>(),
                {Tb::Col("name", &R::name),
                 NullableId<R>("user_id", &R::user_id),
                 At<R, std::string>("remote_type", +[](R& r) -> std::string& { return r.remote.type; }),
                 At<R, std::string>("remote_ip", +[](R& r) -> std::string& { return r.remote.ip; }),
                 At<R, std::int64_t>("remote_port", +[](R& r) -> std::int64_t& { return r.remote.port; }),
                 At<R, std::string>("remote_username", +[](R& r) -> std::string& { return r.remote.username; }),
                 At<R, std::string>("remote_transport", +[](R& r) -> std::string& { return r.remote.transport; }),
                 At<R>("remote_norvi_device_id", [](R& r) -> std::optional<std::string>& { return r.remote.norvi_device_id; }),
                 At<R>("remote_oauth2_account", [](R& r) -> std::optional<std::string>& { return r.remote.oauth2_account; }),
                 At<R>("remote_access_key", [](R& r) -> std::optional<std::string>& { return r.remote.access_key; }),
                 At<R>("remote_root_path", [](R& r) -> std::optional<std::string>& { return r.remote.root_path; }),
                 NullableId<R>("remote_account_id", [](R& r) -> Uuid& { return r.remote.account_id; }),
                 At<R>("remote_encrypted_secret", [](R& r) -> std::optional<std::string>& { return r.remote.encrypted_secret; })},
                Concat<R>(ScheduleCols<R>(&R::schedule),
                          {Tb::Col("keep_destination_data", &R::keep_destination_data),
                           Tb::Custom(
                               "source_dirs", [](const R& r) { return db::Value(EncodeTextList(r.source_dirs)); },
                               [](R& r, const db::Row& row, std::size_t i) { r.source_dirs = DecodeTextList(TextCell(row, i)); }),
                           Tb::Col("destination_dir", &R::destination_dir),
                           Tb::Col("destination_dir_conflicted", &R::destination_dir_conflicted),
                           Tb::Col("destination_dir_rename_required", &R::destination_dir_rename_required),
                           Tb::Col("destination_dir_rename_skipped", &R::destination_dir_rename_skipped),
                           Tb::Col("bw_limit", &R::bw_limit),
                           Tb::Col("verify_checksum", &R::verify_checksum),
                           At<R>("deleted_at", &R::deleted_at),
                           Tb::Col("gid_orphan_repaired", &R::gid_orphan_repaired),
                           Tb::Col("ncs_inheritance_pending", &R::ncs_inheritance_pending)})));
  return t;
}

const db::Table<RemoteBackupTaskRun>& RemoteBackupTaskRunsTable() {
  using R = RemoteBackupTaskRun;
  using Tb = db::Table<R>;
  static const Tb t("remote_backup_task_runs",
                    Concat<R>(TaskRunCols<R>(),
                              {Id<R>("task_id", &R::task_id),
                               Tb::Custom(
                                   "report", [](const R& r) { return db::Value(vask::meta::Marshal(r.report)); },
                                   [](R& r, const db::Row& row, std::size_t i) {
                                     // Clears the report first: without this, a record loaded a
                                     // second time would keep its old jobs when the new cell is
                                     // NULL.
                                     r.report = {};
                                     auto text = row.Get<std::optional<std::string>>(i);
                                     // SQL NULL, empty text and the JSON word null all leave the
                                     // report empty; only other text is decoded. A cell of
                                     // {"jobs":{}} is decoded and also ends with no jobs.
                                     if (text && !text->empty() && *text != "null") vask::meta::Unmarshal(*text, r.report);
                                   })}));
  return t;
}

// Returned by value and not kept in a static, because the conversions capture the cryptor; a
// static would hold on to the first one for good. The captured shared_ptr keeps the cryptor alive
// as long as the table.
db::Table<RemoteBackupAccount> RemoteBackupAccountsTable(std::shared_ptr<const AccountCredentialCryptor> cryptor) {
  using R = RemoteBackupAccount;
  using Tb = db::Table<R>;
  return Tb("remote_backup_accounts",
                    Concat<R>(BasicCols<R>(),
                              {Tb::Col("account", &R::account),
                               Id<R>("user_id", &R::user_id),
                               Tb::Col("remote_type", &R::remote_type),
                               Tb::Col("remote_account", &R::remote_account),
                               Tb::Custom(
                                   "credential",
                                   [cryptor](const R& r) {
                                     // The pointer may be null; the table can still be built, and
                                     // the missing cryptor is reported only when a credential is
                                     // converted.
                                     return EncryptedCredentialValue(cryptor.get(), r.credential);
                                   },
                                   [cryptor](R& r, const db::Row& row, std::size_t i) {
                                     // Uses the raw cell so that NULL reaches the conversion as an
                                     // absent value and not as text.
                                     r.credential = ScanEncryptedCredential(cryptor.get(), row.Raw(i));
                                   }),
                               Tb::Col("status", &R::status),
                               JsonText<R>("metadata", +[](R& r) -> std::string& { return r.metadata; })}));
}

const db::Table<RemoteBackupRestoration>& RemoteBackupRestorationsTable() {
  using R = RemoteBackupRestoration;
  using Tb = db::Table<R>;
  static const Tb t(
      std::string(R::TableName()),
      Concat<R>(BasicCols<R>(),
                {Id<R>("task_id", &R::task_id),
                 Tb::Custom(
                     "source_version_id",
                     [](const R& r) { return db::Value(static_cast<std::int64_t>(r.source_version_id)); },
                     [](R& r, const db::Row& row, std::size_t i) {
                       // Undoes the cast made on writing. A version id above the signed maximum is
                       // negative in the table: 18446744073709551615 is stored as -1 and becomes
                       // the same number again here. SQL that orders or compares this column sees
                       // the signed value.
                       r.source_version_id = static_cast<std::uint64_t>(row.Get<std::int64_t>(i));
                     }),
                 Id<R>("source_snapshot_id", &R::source_snapshot_id),
                 Tb::Col("scope_type", &R::scope_type),
                 JsonText<R>("scope_json", +[](R& r) -> std::string& { return r.scope_json; }),
                 Tb::Col("conflict_resolution", &R::conflict_resolution),
                 At<R>("restore_path", &R::restore_path),
                 Tb::Col("status", &R::status),
                 Tb::Col("progress_total", &R::progress_total),
                 Tb::Col("progress_processed", &R::progress_processed),
                 Tb::Col("progress_failed", &R::progress_failed),
                 At<R>("error_csv_path", &R::error_csv_path),
                 At<R>("error_log_path", &R::error_log_path),
                 NullableId<R>("triggered_by_user_id", &R::triggered_by_user_id),
                 At<R>("started_at", &R::started_at),
                 At<R>("finished_at", &R::finished_at)}));
  return t;
}

const db::Table<RemoteBackupNorviDevice>& RemoteBackupNorviDevicesTable() {
  using R = RemoteBackupNorviDevice;
  using Tb = db::Table<R>;
  // The record has no basic part, so its id column is marked as the primary key by hand.
  static const Tb t("remote_backup_norvi_devices",
                    {Tb::Col("id", &R::id, db::kPrimaryKey), Tb::Col("name", &R::name), Tb::Col("model", &R::model)});
  return t;
}

// Both hooks run before the insert so that what they set in the record is part of the new row.
// Join comes last, and the caller gets back a task with its owner and peer console filled in, as
// after a load.
void CreateRemoteBackupTask(db::Executor& e, RemoteBackupTask& task) {
  task.basic.BeforeCreate();
  task.basic.BeforeSave();
  e.Create(RemoteBackupTasksTable(), task);
  task.Join(e);
}

void UpdateRemoteBackupTask(db::Executor& e, RemoteBackupTask& task, const db::Assignments& values) {
  task.basic.BeforeSave();
  e.Update(RemoteBackupTasksTable(), task, values);
  // Loads the joined members again, since a change of the destination device, for instance, would
  // leave the old console name in the record.
  task.Join(e);
}

void FirstRemoteBackupTask(db::Executor& e, RemoteBackupTask& task, const db::Where& cond) {
  e.First(RemoteBackupTasksTable(), task, cond);
  task.Join(e);
}

// The condition is passed on as given; no test for deleted_at is added here, so a caller who wants
// live tasks only should ask for that.
void FindRemoteBackupTasks(db::Executor& e, RemoteBackupTasks& tasks, const db::Where& cond) {
  e.Find(RemoteBackupTasksTable(), tasks, cond);
  // Join runs once per task and queries the database, so a list of 50 tasks costs 50 such calls on
  // top of the first query.
  for (auto& t : tasks) t.Join(e);
}

void CreateRemoteBackupTaskRun(db::Executor& e, RemoteBackupTaskRun& run) {
  // The hooks belong to the shared run data inside the record, hence run.run. No Join follows, as
  // a run has no members to load from other tables.
  run.run.basic.BeforeCreate();
  run.run.basic.BeforeSave();
  e.Create(RemoteBackupTaskRunsTable(), run);
}

void UpdateRemoteBackupTaskRun(db::Executor& e, RemoteBackupTaskRun& run, const db::Assignments& values) {
  run.run.basic.BeforeSave();
  e.Update(RemoteBackupTaskRunsTable(), run, values);
}

void CreateRemoteBackupAccount(db::Executor& e, const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                               RemoteBackupAccount& account) {
  account.basic.BeforeCreate();
  account.basic.BeforeSave();
  // The mapping is a temporary built for this call; it lives until the whole statement ends, which
  // covers the insert. The account holds its credential as plain text and the mapping enciphers
  // it.
  e.Create(RemoteBackupAccountsTable(cryptor), account);
}

void UpdateRemoteBackupAccount(db::Executor& e, const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                               RemoteBackupAccount& account, const db::Assignments& values) {
  // A credential given here is plain text like the record's own: it is
  // enciphered the same way, so no caller can store it in the clear.
  db::Assignments sealed = values;
  for (auto& [column, value] : sealed) {
    // Other columns pass through untouched. A credential of NULL is first read as empty text,
    // which the conversion turns back into NULL, so this clears it. Callers must give plain text:
    // a value already enciphered would be enciphered again.
    if (column == "credential") value = EncryptedCredentialValue(cryptor.get(), value.Text().value_or(""));
  }
  account.basic.BeforeSave();
  // Must be given the sealed copy; the caller's own assignments still hold the plain credential.
  e.Update(RemoteBackupAccountsTable(cryptor), account, sealed);
}

void UpdateRemoteBackupAccountCredential(db::Executor& e,
                                         const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                                         RemoteBackupAccount& account, const std::string& credential) {
  // Goes through the general update so that the sealing there applies. An empty credential
  // therefore clears the column.
  UpdateRemoteBackupAccount(e, cryptor, account, {{"credential", credential}});
}

void CreateRemoteBackupRestoration(db::Executor& e, RemoteBackupRestoration& r) {
  r.basic.BeforeCreate();
  r.basic.BeforeSave();
  e.Create(RemoteBackupRestorationsTable(), r);
}

void UpdateRemoteBackupRestoration(db::Executor& e, RemoteBackupRestoration& r, const db::Assignments& values) {
  r.basic.BeforeSave();
  e.Update(RemoteBackupRestorationsTable(), r, values);
}

NCSState GetNCSState(db::Executor& e) {
  NCSState s;
  // With no row yet the default stays, so a console that has never stored a state counts as not
  // adopted.
  if (auto row = e.QueryRow("SELECT is_ncs_adopted FROM ncs_state LIMIT 1")) s.is_ncs_adopted = row->Get<bool>(0);
  return s;
}

void SetNCSState(db::Executor& e, bool adopted) {
  // The fixed id 1 keeps the table at one row. The first call inserts it; a later one conflicts on
  // the id and overwrites the flag, so setting true and then false leaves a single row with false.
  e.Exec("INSERT INTO ncs_state (id, is_ncs_adopted) VALUES (1, $1) "
         "ON CONFLICT (id) DO UPDATE SET is_ncs_adopted = EXCLUDED.is_ncs_adopted",
         {adopted});
}

void SaveRemoteBackupNorviDevice(db::Executor& e, const RemoteBackupNorviDevice& d) {
  // A known id gets both its name and its model replaced, even by empty text, so pass a complete
  // record and not just the part that changed.
  e.Exec("INSERT INTO remote_backup_norvi_devices (id, name, model) VALUES ($1, $2, $3) "
         "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, model = EXCLUDED.model",
         {d.id, d.name, d.model});
}

}  // namespace sundrel::model
