/*
 * Builds and runs the SQL for account records and turns the rows back into models. Reads share one
 * column list and one row scanner, and the credential takes part only where a statement adds that
 * column and passes a cryptor along. Lists of ids or texts travel as a single PostgreSQL array
 * parameter, so a statement keeps its shape whatever their length. The functions hold no state and
 * run on the executor they are given, so a caller decides which connection or transaction they
 * belong to.
 */
#include "internal/remotebackup/account_sql.h"

#include <fmt/format.h>

#include "vask/timeutil/timeutil.h"

namespace sundrel::remotebackup::accountsql {

namespace db = vask::database;

namespace {

// Credential is left out on purpose, so a statement has to ask for it by name. The jsonb metadata
// is cast to text for Scan to read as a string, and the alias keeps the column name that Scan
// looks up.
constexpr std::string_view kColumns =
    "id, created_at, updated_at, account, user_id, remote_type, remote_account, status, metadata::text AS metadata";

// The credential is opened only when `cryptor` is given.
model::RemoteBackupAccount Scan(const db::Row& row, const model::AccountCredentialCryptor* cryptor) {
  model::RemoteBackupAccount a;
  a.basic.id = row.Get<model::Uuid>("id");
  a.basic.created_at = row.Get<model::Time>("created_at");
  a.basic.updated_at = row.Get<model::Time>("updated_at");
  a.account = row.Get<std::string>("account");
  a.user_id = row.Get<model::Uuid>("user_id");
  a.remote_type = row.Get<std::string>("remote_type");
  a.remote_account = row.Get<std::string>("remote_account");
  a.status = row.Get<std::string>("status");
  a.metadata = row.Get<std::string>("metadata");
  // The statement must have selected credential whenever a cryptor is passed. The callers add the
  // column and the cryptor together.
  if (cryptor) a.credential = model::ScanEncryptedCredential(cryptor, row.Raw(row.ColumnIndex("credential")));
  return a;
}

std::vector<model::RemoteBackupAccount> ScanAll(const db::Result& r, const model::AccountCredentialCryptor* cryptor) {
  std::vector<model::RemoteBackupAccount> out;
  for (const db::Row& row : r) out.push_back(Scan(row, cryptor));
  return out;
}

// Writes a PostgreSQL array literal. Each item is quoted, so commas, braces, empty texts and the
// word NULL stay plain data, and quotes and backslashes inside get a backslash. The items a and
// b"c give {"a","b\"c"}; no items give {}, an empty array.
std::string ArrayOf(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

std::string UuidArray(const std::vector<model::Uuid>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.String());
  return ArrayOf(texts);
}

std::string TextArray(const std::vector<std::string>& texts) { return ArrayOf(texts); }

std::optional<model::RemoteBackupAccount> FindByID(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                                   const model::Uuid& id, bool with_credential) {
  auto row = e.QueryRow(fmt::format("SELECT {}{} FROM remote_backup_accounts WHERE id = $1::uuid", kColumns,
                                    with_credential ? ", credential" : ""),
                        {id.String()});
  if (!row) return std::nullopt;
  // Without with_credential the credential field of the result stays at its default, which says
  // nothing about what is stored.
  return Scan(*row, with_credential ? &cryptor : nullptr);
}

std::optional<model::RemoteBackupAccount> FindByKey(Executor& e, const model::Uuid& user_id,
                                                    const std::string& remote_type, const std::string& remote_account) {
  auto row = e.QueryRow(fmt::format("SELECT {} FROM remote_backup_accounts WHERE user_id = $1::uuid AND "
                                    "remote_type = $2 AND remote_account = $3",
                                    kColumns),
                        {user_id.String(), remote_type, remote_account});
  if (!row) return std::nullopt;
  return Scan(*row, nullptr);
}

std::optional<std::string> Credential(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                      const model::Uuid& id) {
  auto row = e.QueryRow("SELECT credential FROM remote_backup_accounts WHERE id = $1::uuid", {id.String()});
  // No row gives nullopt, which callers can tell apart from a stored credential that opens to an
  // empty text.
  if (!row) return std::nullopt;
  return model::ScanEncryptedCredential(&cryptor, row->Raw(0));
}

void Upsert(Executor& e, const model::AccountCredentialCryptor& cryptor,
            const std::vector<model::RemoteBackupAccount*>& accounts) {
  // Without records the statement would end after VALUES, which is not valid SQL.
  if (accounts.empty()) return;
  std::string sql =
      "INSERT INTO remote_backup_accounts (id, created_at, updated_at, account, user_id, remote_type, "
      "remote_account, credential, status, metadata) VALUES ";
  std::vector<db::Value> args;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    model::RemoteBackupAccount& a = *accounts[i];
    // The id is used only if the row is new. On a conflict the id is not among the updated
    // columns, so the existing row keeps its own.
    if (a.basic.id.IsNil()) a.basic.id = model::Uuid::NewRandom();
    // Each record binds eight values, and b is the number bound before it. The first record uses
    // $1 to $8; for the second b is 8, giving $9 to $16. The order of the values inserted below
    // must match these placeholders.
    const std::size_t b = args.size();
    sql += fmt::format("{}(${}::uuid, now(), now(), ${}, ${}::uuid, ${}, ${}, ${}, ${}, ${}::jsonb)", i ? ", " : "",
                       b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8);
    // An empty text is not valid JSON and would fail the jsonb cast, so it is stored as an empty
    // object.
    args.insert(args.end(), {a.basic.id.String(), a.account, a.user_id.String(), a.remote_type, a.remote_account,
                             model::EncryptedCredentialValue(&cryptor, a.credential), a.status,
                             a.metadata.empty() ? std::string("{}") : a.metadata});
  }
  // The conflict target needs a unique index over these three columns. Two records of one call
  // must not share them, or PostgreSQL rejects the whole statement. created_at is not updated, so
  // it keeps the time of the first insert.
  sql += fmt::format(
      " ON CONFLICT (user_id, remote_type, remote_account) DO UPDATE SET account = EXCLUDED.account, "
      "credential = EXCLUDED.credential, status = EXCLUDED.status, updated_at = EXCLUDED.updated_at, "
      "metadata = EXCLUDED.metadata RETURNING {}",
      kColumns);
  db::Result r = e.Query(sql, args);
  // One row comes back per record, matched by the unique key.
  for (const db::Row& row : r) {
    model::RemoteBackupAccount got = Scan(row, nullptr);
    for (auto* a : accounts) {
      if (a->user_id == got.user_id && a->remote_type == got.remote_type && a->remote_account == got.remote_account) {
        // The returned row carries no credential, so the caller's value is set aside before the
        // record is overwritten and then put back.
        std::string credential = std::move(a->credential);
        *a = got;
        a->credential = std::move(credential);
      }
    }
  }
}

std::vector<model::RemoteBackupAccount> List(Executor& e, const model::Uuid& user_id,
                                             const std::vector<std::string>& remote_types) {
  // The constant condition lets each filter be appended with AND, whether or not another came
  // before it. A nil user or an empty type list means no filter, not an empty result.
  std::string sql = fmt::format("SELECT {} FROM remote_backup_accounts WHERE true", kColumns);
  std::vector<db::Value> args;
  if (!user_id.IsNil()) {
    args.emplace_back(user_id.String());
    // The placeholder number is the count of values bound so far, so the type filter below becomes
    // $1 without a user and $2 with one.
    sql += fmt::format(" AND user_id = ${}::uuid", args.size());
  }
  if (!remote_types.empty()) {
    args.emplace_back(TextArray(remote_types));
    sql += fmt::format(" AND remote_type = ANY(${}::text[])", args.size());
  }
  return ScanAll(e.Query(sql, args), nullptr);
}

// The condition is placed into the statement as it is, so its values belong in args, numbered from
// $1. Returning the rows from the DELETE itself gives the caller exactly what was removed, with no
// gap between reading and deleting.
std::vector<model::RemoteBackupAccount> DeleteReturning(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                                        const std::string& where, const std::vector<db::Value>& args) {
  return ScanAll(e.Query(fmt::format("DELETE FROM remote_backup_accounts WHERE {} RETURNING {}, credential", where,
                                     kColumns),
                         args),
                 &cryptor);
}

std::int64_t SetStatus(Executor& e, const std::vector<model::Uuid>& ids, const std::string& status, bool always) {
  // By default a row that already has the status is not touched: it is not counted, and its
  // updated_at, which FindIdle compares, does not move. With always set, every listed row gets a
  // new updated_at.
  return e.Exec(fmt::format("UPDATE remote_backup_accounts SET status = $1, updated_at = now() "
                            "WHERE id = ANY($2::uuid[]){}",
                            always ? "" : " AND status <> $1"),
                {status, UuidArray(ids)});
}

std::vector<model::RemoteBackupAccount> FindIdle(Executor& e, const std::vector<model::Uuid>& ids,
                                                 std::chrono::system_clock::time_point cutoff) {
  // The comparison is strict, so a row updated exactly at the cutoff is not idle. Any write that
  // moves updated_at puts the row out of reach.
  return ScanAll(
      e.Query(fmt::format("SELECT {} FROM remote_backup_accounts WHERE id = ANY($1::uuid[]) AND "
                          "updated_at < $2::timestamptz",
                          kColumns),
              {UuidArray(ids), vask::timeutil::FormatRFC3339Nano(
                                   std::chrono::time_point_cast<std::chrono::nanoseconds>(cutoff))}),
      nullptr);
}

std::int64_t DeleteByIDs(Executor& e, const std::vector<model::Uuid>& ids) {
  // An empty list becomes {}, which matches no row, so nothing is deleted.
  return e.Exec("DELETE FROM remote_backup_accounts WHERE id = ANY($1::uuid[])", {UuidArray(ids)});
}

}  // namespace sundrel::remotebackup::accountsql
