/*
 * Keeps one drive's backup history in SQLite: the backup state, the current state of each item, a
 * row per item and version, and the items that failed. Open connects and migrates the schema
 * before handing out the object. A call that runs SQL takes a connection from the idle list or
 * opens a new one, and gives it back when its lease ends; the mutex covers the list, the closed
 * flag and the statement counter, not the SQL itself. Reads at a version V rest on one rule: an
 * item's newest row at or below V is what holds, and a deletion is such a row too.
 */
#include "internal/protect/m365backup/onedrive/database.h"

#include <sqlite3.h>

#include <ctime>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// VersionRow reads and BindVersionRow binds by position in this order, so a change here has to be
// made in both, and in the queries that spell the columns out.
constexpr const char* kVersionColumns = "item_id, version, change_type, parent_id, size, item_type";

// A column that Migrate adds to a table that lacks it. SQLite cannot add a primary key column this
// way, which is why the key columns appear in the CREATE text alone.
struct Column {
  const char* name;
  const char* decl;  // as ADD COLUMN takes it
};
// One table in two forms: the CREATE text serves a new database, the column list brings an
// existing table up to date. A new column belongs in both.
struct Table {
  const char* name;
  const char* create;
  std::vector<Column> columns;
  std::vector<const char*> indexes;
};

// Built on the first call and shared afterwards. The CHECK on backup_state's id limits that table
// to a single row.
const std::vector<Table>& Schema() {
  static const std::vector<Table> tables = {
      {"backup_state",
       "CREATE TABLE IF NOT EXISTS backup_state (id integer PRIMARY KEY CHECK (id = 1), version integer DEFAULT 0, "
       "delta_link text, delta_drained numeric DEFAULT 1, cleanup_before_version integer, updated_at datetime)",
       {{"version", "integer DEFAULT 0"},
        {"delta_link", "text"},
        {"delta_drained", "numeric DEFAULT 1"},
        {"cleanup_before_version", "integer"},
        {"updated_at", "datetime"}},
       {}},
      {"item_states",
       "CREATE TABLE IF NOT EXISTS item_states (item_id text PRIMARY KEY, etag text, ctag text, version integer)",
       {{"etag", "text"}, {"ctag", "text"}, {"version", "integer"}},
       {}},
      {"item_versions",
       "CREATE TABLE IF NOT EXISTS item_versions (item_id text, version integer, change_type integer, "
       "parent_id text, size integer, item_type integer, PRIMARY KEY (item_id, version))",
       {{"change_type", "integer"}, {"parent_id", "text"}, {"size", "integer"}, {"item_type", "integer"}},
       {"CREATE INDEX IF NOT EXISTS idx_item_version_version ON item_versions (version)",
        "CREATE INDEX IF NOT EXISTS idx_item_version_parent ON item_versions (parent_id)"}},
      {"failed_retry_items",
       "CREATE TABLE IF NOT EXISTS failed_retry_items (item_id text PRIMARY KEY, version integer, error text, "
       "retry_count integer DEFAULT 0, last_attempt datetime, created_at datetime)",
       {{"version", "integer"},
        {"error", "text"},
        {"retry_count", "integer DEFAULT 0"},
        {"last_attempt", "datetime"},
        {"created_at", "datetime"}},
       {"CREATE INDEX IF NOT EXISTS idx_failed_retry_items_version ON failed_retry_items (version)",
        "CREATE INDEX IF NOT EXISTS idx_failed_retry_items_retry_count ON failed_retry_items (retry_count)"}},
      {"failed_permanent_items",
       "CREATE TABLE IF NOT EXISTS failed_permanent_items (item_id text PRIMARY KEY, version integer, error text, "
       "created_at datetime)",
       {{"version", "integer"}, {"error", "text"}, {"created_at", "datetime"}},
       {}},
  };
  return tables;
}

// SQLite integers are signed 64-bit. The cast back on reading restores the value, but a version of
// 2^63 or more would be stored as negative and sort below 0 in the range queries.
std::int64_t Signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Expects the columns of kVersionColumns. NULL, as in rows older than an added column, reads as 0
// or an empty string.
ItemVersion VersionRow(SQLite::Statement& q) {
  ItemVersion r;
  r.item_id = q.getColumn(0).getString();
  r.version = static_cast<std::uint64_t>(q.getColumn(1).getInt64());
  r.change_type = q.getColumn(2).getInt64();
  r.parent_id = q.getColumn(3).getString();
  r.size = q.getColumn(4).getInt64();
  r.item_type = q.getColumn(5).getInt64();
  return r;
}

void BindVersionRow(SQLite::Statement& q, const ItemVersion& r) {
  q.bind(1, r.item_id);
  q.bind(2, Signed(r.version));
  q.bind(3, r.change_type);
  q.bind(4, r.parent_id);
  q.bind(5, r.size);
  q.bind(6, r.item_type);
}

// Interrupts the connection's statements once the context is done.
class ContextGuard {
 public:
  // A context that has already ended throws before the handler is set, so no statement is started
  // for it.
  ContextGuard(SQLite::Database& db, const vask::ctx::Context& ctx) : db_(db), ctx_(ctx) {
    if (ctx_.Done()) throw Error(Kind::kCanceled, "context canceled");
    // SQLite calls Check about every 1000 steps of its virtual machine; a nonzero result makes the
    // running statement fail as interrupted.
    sqlite3_progress_handler(db_.getHandle(), 1000, &ContextGuard::Check, this);
  }
  // The handler points at this guard, so it must be gone before the connection is reused. Callers
  // declare the guard after the lease, which destroys the guard first.
  ~ContextGuard() { sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr); }
  // The statement's failure as the context's end when it ended it.
  [[noreturn]] void Rethrow(const std::exception&) const {
    if (ctx_.Done()) throw Error(Kind::kCanceled, "context canceled");
    // Rethrows the exception being handled, so this may be called only from within a catch block.
    throw;
  }

 private:
  static int Check(void* self) { return static_cast<ContextGuard*>(self)->ctx_.Done() ? 1 : 0; }
  SQLite::Database& db_;
  const vask::ctx::Context& ctx_;
};

}  // namespace

// The numbers are stored in change_type, and the child queries compare against a literal 4, so
// they cannot be renumbered here alone.
std::string_view ChangeTypeText(std::int64_t v) {
  switch (v) {
    case 1: return "Added";
    case 2: return "Modified";
    case 3: return "Unchanged";
    case 4: return "Deleted";
    default: return "Unknown";
  }
}

// Type 1 is also written into the SQL of GetVersionSize, which sums files alone.
std::string_view ItemTypeText(std::int64_t v) {
  switch (v) {
    case 1: return "file";
    case 2: return "folder";
    case 3: return "onenote";
    default: return "unknown";
  }
}

// Writes local time with its UTC offset and a fraction without closing zeros. A quarter second
// past noon at an offset of 5400 seconds ends in "12:00:00.25+01:30"; a whole second has no
// fraction at all.
std::string FormatTime(Time t) {
  // Floor rounds towards the past before 1970 too: -0.25 s becomes second -1 plus 750000000 ns, so
  // nanos is never negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  // Hours and minutes are taken from the absolute value so that the sign appears once: -12600
  // gives 12600, then 3 and 30, and the text "-03:30".
  const long abs_off = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  return out;
}

// The zero time for text that is not a timestamp.
Time ParseTime(const std::string& text) {
  try {
    return vask::timeutil::ParseISOTimestamp(text);
  } catch (const vask::errors::Error&) {
    return Time{};
  }
}

// One connection of the handle.
class Database::Conn {
 public:
  explicit Conn(std::unique_ptr<SQLite::Database> db) : db(std::move(db)) {}
  std::unique_ptr<SQLite::Database> db;
};

// A connection taken for one call, given back when the call ends.
class Database::Lease {
 public:
  // Keeps a reference to the Database, which must therefore outlive the lease.
  Lease(Database& owner, std::unique_ptr<Conn> conn) : owner_(owner), conn_(std::move(conn)) {}
  // Moving a lease empties its pointer, so the connection is given back once, by the lease that
  // holds it last. This also runs when a call leaves by an exception.
  ~Lease() {
    if (conn_) owner_.Release(std::move(conn_));
  }
  Lease(Lease&&) = default;
  SQLite::Database& db() { return *conn_->db; }
  // Counts a statement about to run.
  void Count(std::uint64_t n = 1) {
    std::lock_guard lock(owner_.mu_);
    owner_.statements_ += n;
  }

 private:
  Database& owner_;
  std::unique_ptr<Conn> conn_;
};

Database::Database(std::string path, safesqlite::Dialector dialector)
    : path_(std::move(path)), dialector_(std::move(dialector)) {}

Database::~Database() { Close(); }

std::unique_ptr<Database> Database::Open(const std::string& path, std::vector<safesqlite::Option> extra) {
  // WAL lets readers go on while another connection writes, and the busy timeout makes a
  // connection wait for a lock instead of failing at once.
  std::vector<safesqlite::Option> options = {safesqlite::WithWAL(), safesqlite::WithBusyTimeout(60000)};
  for (auto& o : extra) options.push_back(std::move(o));
  std::unique_ptr<Database> db(new Database(path, safesqlite::Open(path, options)));
  try {
    // The first connection is opened here, so a database that cannot be opened fails with "open
    // database". It goes into the idle list, where Migrate picks it up.
    db->Release(std::make_unique<Conn>(db->dialector_.Initialize()));
  } catch (const std::exception& e) {
    throw Error("open database", e);
  }
  try {
    db->Migrate();
  } catch (const std::exception& e) {
    throw Error("auto migrate", e);
  }
  return db;
}

// Closes the idle connections; those on lease finish their call and are dropped by Release. Later
// calls to Acquire throw kUnavailable. Closing twice does no harm, and the destructor relies on
// that.
void Database::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  idle_.clear();
}

std::uint64_t Database::Statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

// Reuses the connection returned last, or opens one when none is idle. There is no upper limit:
// the list grows to the highest number of leases held at the same time.
Database::Lease Database::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(Kind::kUnavailable, "database is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(conn));
    }
  }
  // Opened after the lock is released, so a slow open does not hold up other calls. If Close comes
  // in between, the connection still serves this call and is dropped afterwards.
  return Lease(*this, std::make_unique<Conn>(dialector_.Initialize()));
}

// After Close the pointer is not stored, and the connection closes as the parameter goes out of
// scope.
void Database::Release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (!closed_) idle_.push_back(std::move(conn));
}

// There is no transaction around the steps, but each can be repeated: tables and indexes are
// created if absent, and columns are added after a check. A migration that broke off is completed
// by the next Open.
void Database::Migrate() {
  auto lease = Acquire();
  auto& db = lease.db();
  for (const auto& table : Schema()) {
    db.exec(table.create);
    std::set<std::string> present;
    SQLite::Statement info(db, fmt::format("PRAGMA table_info({})", table.name));
    while (info.executeStep()) present.insert(info.getColumn(1).getString());
    for (const auto& c : table.columns) {
      // Existing rows get the declared default, or NULL without one: an added delta_drained reads
      // as 1, an added delta_link as empty text.
      if (!present.count(c.name)) db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table.name, c.name, c.decl));
    }
    // Indexes come last because one may cover a column that was added just above.
    for (const char* index : table.indexes) db.exec(index);
  }
}

// --- backup state -----------------------------------------------------------------

BackupState Database::GetBackupState() {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(),
                      "SELECT id, version, delta_link, delta_drained, cleanup_before_version, updated_at "
                      "FROM backup_state WHERE id = 1");
  // Until a state is saved for the first time there is no row, and the caller gets RecordNotFound
  // rather than a default state.
  if (!q.executeStep()) throw vask::database::RecordNotFound();
  BackupState s;
  s.id = q.getColumn(0).getInt64();
  s.version = static_cast<std::uint64_t>(q.getColumn(1).getInt64());
  s.delta_link = q.getColumn(2).getString();
  // NULL counts as drained, in line with the column's default of 1.
  s.delta_drained = q.getColumn(3).isNull() || q.getColumn(3).getInt64() != 0;
  // NULL leaves the optional empty, which keeps "not set" apart from version 0.
  if (!q.getColumn(4).isNull()) s.cleanup_before_version = static_cast<std::uint64_t>(q.getColumn(4).getInt64());
  s.updated_at = ParseTime(q.getColumn(5).getString());
  return s;
}

namespace {

// Replaces every column but the id, so the caller must pass a complete state: an empty
// cleanup_before_version clears the stored one.
void UpsertBackupState(SQLite::Database& db, const BackupState& s) {
  SQLite::Statement q(db,
                      "INSERT INTO backup_state (id, version, delta_link, delta_drained, cleanup_before_version, "
                      "updated_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET version = excluded.version, "
                      "delta_link = excluded.delta_link, delta_drained = excluded.delta_drained, "
                      "cleanup_before_version = excluded.cleanup_before_version, updated_at = excluded.updated_at");
  q.bind(1, Signed(s.version));
  q.bind(2, s.delta_link);
  q.bind(3, s.delta_drained ? 1 : 0);
  if (s.cleanup_before_version) {
    q.bind(4, Signed(*s.cleanup_before_version));
  } else {
    q.bind(4);
  }
  q.bind(5, FormatTime(s.updated_at));
  q.exec();
}

}  // namespace

// Works on its own copy; the id and updated_at passed in are overwritten.
void Database::SaveBackupState(BackupState state) {
  state.id = 1;
  state.updated_at = std::chrono::system_clock::now();
  auto lease = Acquire();
  lease.Count();
  UpsertBackupState(lease.db(), state);
}

// With version 7 and set_cleanup, both version and cleanup_before_version become 7. Without
// set_cleanup, the cleanup value in the passed state is written as it stands.
void Database::SaveBackupStateWithVersion(BackupState state, std::uint64_t version, bool set_cleanup) {
  state.id = 1;
  state.version = version;
  state.updated_at = std::chrono::system_clock::now();
  if (set_cleanup) state.cleanup_before_version = version;
  auto lease = Acquire();
  try {
    SQLite::Transaction tx(lease.db());
    lease.Count();
    UpsertBackupState(lease.db(), state);
    tx.commit();
  } catch (const std::exception& e) {
    throw Error("save backup state failed", e);
  }
}

// --- items ------------------------------------------------------------------------

namespace {

// The key is item and version, so saving again within a version replaces the row, while earlier
// versions keep theirs. Saving (i, 3) with size 10 and then 12 leaves one row of size 12.
void UpsertVersion(SQLite::Database& db, const ItemVersion& row) {
  SQLite::Statement q(db,
                      "INSERT INTO item_versions (item_id, version, change_type, parent_id, size, item_type) VALUES "
                      "(?, ?, ?, ?, ?, ?) ON CONFLICT(item_id, version) DO UPDATE SET change_type = "
                      "excluded.change_type, parent_id = excluded.parent_id, size = excluded.size, item_type = "
                      "excluded.item_type");
  BindVersionRow(q, row);
  q.exec();
}

}  // namespace

// State and version row are written together or not at all: an exception leaves the transaction
// uncommitted, and its destructor rolls back. It is declared after the lease, so this happens
// before the connection is given back.
void Database::SaveItem(const ItemState& state, const ItemVersion& row) {
  auto lease = Acquire();
  SQLite::Transaction tx(lease.db());
  try {
    lease.Count();
    SQLite::Statement q(lease.db(),
                        "INSERT INTO item_states (item_id, etag, ctag, version) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(item_id) DO UPDATE SET etag = excluded.etag, ctag = excluded.ctag, "
                        "version = excluded.version");
    q.bind(1, state.item_id);
    q.bind(2, state.etag);
    q.bind(3, state.ctag);
    q.bind(4, Signed(state.version));
    q.exec();
  } catch (const std::exception& e) {
    throw Error("save current item", e);
  }
  try {
    lease.Count();
    UpsertVersion(lease.db(), row);
  } catch (const std::exception& e) {
    throw Error("save version", e);
  }
  tx.commit();
}

// The current state goes, while the item's earlier version rows stay, so older versions can still
// be read. The deletion row comes complete from the caller, including its change type.
void Database::DeleteItem(const std::string& item_id, const ItemVersion& deletion) {
  auto lease = Acquire();
  SQLite::Transaction tx(lease.db());
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), "DELETE FROM item_states WHERE item_id = ?");
    q.bind(1, item_id);
    q.exec();
  } catch (const std::exception& e) {
    throw Error("delete item state", e);
  }
  try {
    lease.Count();
    UpsertVersion(lease.db(), deletion);
  } catch (const std::exception& e) {
    throw Error("save deletion version", e);
  }
  tx.commit();
}

// Touches the state alone and adds no version row. An item moved from 4 to 7 drops out of
// GetItemStateBeforeVersion(7). An unknown id changes nothing and raises no error.
void Database::UpdateItemStateVersion(const std::string& item_id, std::uint64_t version) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), "UPDATE item_states SET version = ? WHERE item_id = ?");
  q.bind(1, Signed(version));
  q.bind(2, item_id);
  q.exec();
}

namespace {

// Expects item_id, etag, ctag and version in that order.
std::vector<ItemState> StateRows(SQLite::Statement& q) {
  std::vector<ItemState> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                   static_cast<std::uint64_t>(q.getColumn(3).getInt64())});
  }
  return out;
}

std::vector<ItemVersion> VersionRows(SQLite::Statement& q) {
  std::vector<ItemVersion> out;
  while (q.executeStep()) out.push_back(VersionRow(q));
  return out;
}

std::vector<ItemVersionKey> KeyRows(SQLite::Statement& q) {
  std::vector<ItemVersionKey> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), static_cast<std::uint64_t>(q.getColumn(1).getInt64())});
  }
  return out;
}

// "a newer row of the same item at or below :to exists" for rows aliased a.
constexpr const char* kHiddenBy =
    "EXISTS (SELECT 1 FROM item_versions b WHERE b.item_id = a.item_id AND b.version > a.version AND b.version <= ?)";

}  // namespace

ItemState Database::GetItemState(const std::string& item_id) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), "SELECT item_id, etag, ctag, version FROM item_states WHERE item_id = ?");
  q.bind(1, item_id);
  auto rows = StateRows(q);
  if (rows.empty()) throw vask::database::RecordNotFound();
  return rows.front();
}

// Returns all rows below the version at once; GetItemStateBeforeVersionAfter gives the same rows
// in pages.
std::vector<ItemState> Database::GetItemStateBeforeVersion(std::uint64_t version) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(),
                      "SELECT item_id, etag, ctag, version FROM item_states WHERE version < ? ORDER BY item_id");
  q.bind(1, Signed(version));
  return StateRows(q);
}

// Pages by id instead of offset, so rows that drop out between two calls do not shift the next
// page. With ids a, b, c and a limit of 2, starting after "" gives a and b, and after "b" gives c.
// The limit is bound as passed: 0 yields nothing, and a negative one means no limit to SQLite.
std::vector<ItemState> Database::GetItemStateBeforeVersionAfter(std::uint64_t version, const std::string& after_id,
                                                                 int limit) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(),
                      "SELECT item_id, etag, ctag, version FROM item_states WHERE version < ? AND item_id > ? "
                      "ORDER BY item_id LIMIT ?");
  q.bind(1, Signed(version));
  q.bind(2, after_id);
  q.bind(3, limit);
  return StateRows(q);
}

// Newest first, with deletions included; an unknown item gives an empty list.
std::vector<ItemVersion> Database::ListVersions(const std::string& item_id) {
  auto lease = Acquire();
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM item_versions WHERE item_id = ? ORDER BY version DESC",
                                                kVersionColumns));
    q.bind(1, item_id);
    return VersionRows(q);
  } catch (const std::exception& e) {
    throw Error("list versions", e);
  }
}

// Version 0 stands for all versions together. A file of 10 bytes at version 1 and 12 at version 3
// counts as 22 for version 0, 12 for version 3 and 0 for version 2.
std::int64_t Database::GetVersionSize(std::uint64_t version) {
  auto lease = Acquire();
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), version == 0
                                        ? "SELECT COALESCE(SUM(size), 0) FROM item_versions WHERE item_type = 1"
                                        : "SELECT COALESCE(SUM(size), 0) FROM item_versions WHERE item_type = 1 "
                                          "AND version = ?");
    if (version != 0) q.bind(1, Signed(version));
    // An aggregate without GROUP BY yields exactly one row, and COALESCE turns the NULL sum of no
    // rows into 0, so the result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    throw Error("get version size", e);
  }
}

// Takes the newest row at or below the version. With rows at 2 (added) and 5 (deleted), version 4
// gives row 2, while versions 1 and 5 both end in RecordNotFound.
ItemVersion Database::GetItemAtVersion(const vask::ctx::Context& ctx, const std::string& item_id,
                                       std::uint64_t version) {
  auto lease = Acquire();
  ContextGuard guard(lease.db(), ctx);
  std::vector<ItemVersion> rows;
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM item_versions WHERE item_id = ? AND version <= ? "
                                                "ORDER BY version DESC LIMIT 1",
                                                kVersionColumns));
    q.bind(1, item_id);
    q.bind(2, Signed(version));
    rows = VersionRows(q);
  } catch (const std::exception& e) {
    // Does not return, so the code below sees a completed query.
    guard.Rethrow(e);
  }
  if (rows.empty() || rows.front().change_type == static_cast<std::int64_t>(ChangeType::kDeleted)) {
    throw vask::database::RecordNotFound();
  }
  return rows.front();
}

// The root is recognised by its empty parent id, and the newest such row at or below the version
// is returned.
ItemVersion Database::GetRootItemVersion(std::uint64_t version) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM item_versions WHERE parent_id = '' AND version <= ? "
                                              "ORDER BY version DESC LIMIT 1",
                                              kVersionColumns));
  q.bind(1, Signed(version));
  auto rows = VersionRows(q);
  if (rows.empty()) throw vask::database::RecordNotFound();
  return rows.front();
}

// The inner query finds each item's newest row under this parent; the outer condition drops it if
// the item has a later row anywhere up to the version. An item under A at version 1 and under B at
// version 3 is a child of A at version 2, but not at 3.
std::vector<ItemVersion> Database::ListChildrenByVersion(const vask::ctx::Context& ctx, const std::string& parent_id,
                                                         std::uint64_t version) {
  auto lease = Acquire();
  ContextGuard guard(lease.db(), ctx);
  try {
    lease.Count();
    SQLite::Statement q(
        lease.db(),
        "SELECT a.item_id, a.version, a.change_type, a.parent_id, a.size, a.item_type FROM item_versions a "
        "JOIN (SELECT item_id, MAX(version) AS version FROM item_versions WHERE parent_id = ? AND version <= ? "
        "GROUP BY item_id) p ON a.item_id = p.item_id AND a.version = p.version "
        "WHERE NOT " + std::string(kHiddenBy) + " AND a.change_type != 4");
    // Parameters follow the order of the text: two for the inner query, the third for the
    // condition in kHiddenBy.
    q.bind(1, parent_id);
    q.bind(2, Signed(version));
    q.bind(3, Signed(version));
    return VersionRows(q);
  } catch (const std::exception& e) {
    guard.Rethrow(e);
  }
}

// Answers the same question as ListChildrenByVersion for many parents in one query per batch. Each
// item has one newest row and so one parent, which keeps results distinct as long as the ids are;
// an id repeated in another batch would list its children again.
std::vector<ItemVersion> Database::ListChildrenByParentIDs(const vask::ctx::Context& ctx,
                                                           const std::vector<std::string>& parent_ids,
                                                           std::uint64_t version) {
  std::vector<ItemVersion> out;
  // Returns before taking a connection; the loop would run no query anyway.
  if (parent_ids.empty()) return out;
  auto lease = Acquire();
  ContextGuard guard(lease.db(), ctx);
  try {
    for (std::size_t start = 0; start < parent_ids.size(); start += kParentBatch) {
      // The last batch may be shorter: n is what remains. A batch binds n + 2 parameters, so
      // kParentBatch must stay within SQLite's parameter limit.
      const std::size_t n = std::min(kParentBatch, parent_ids.size() - start);
      std::string values;
      for (std::size_t i = 0; i < n; ++i) values += i == 0 ? "(?)" : ",(?)";
      lease.Count();
      // The candidates are items that had a row under one of the parents at some time. Their rows
      // are ranked across all parents, and the parent is tested after that: filtering earlier
      // would find a moved item by its old row and list it in the folder it has left.
      SQLite::Statement q(
          lease.db(),
          "WITH batch(id) AS (VALUES " + values +
              "), candidates AS (SELECT DISTINCT item_id FROM item_versions WHERE parent_id IN (SELECT id FROM batch) "
              "AND version <= ?), ranked AS (SELECT v.item_id, v.version, v.change_type, v.parent_id, v.size, "
              "v.item_type, ROW_NUMBER() OVER (PARTITION BY v.item_id ORDER BY v.version DESC) AS n FROM "
              "item_versions v JOIN candidates c ON v.item_id = c.item_id WHERE v.version <= ?) "
              "SELECT item_id, version, change_type, parent_id, size, item_type FROM ranked WHERE n = 1 AND "
              "parent_id IN (SELECT id FROM batch) AND change_type != 4");
      // Ids come first, then the version twice. The batch is used in two places but bound once,
      // since it is a named table in the query.
      int i = 1;
      for (std::size_t k = 0; k < n; ++k) q.bind(i++, parent_ids[start + k]);
      q.bind(i++, Signed(version));
      q.bind(i++, Signed(version));
      for (auto& row : VersionRows(q)) out.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    // The context is asked first, because an interrupted statement reports just the interruption
    // and not its cause.
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    throw Error("list children by parent IDs", e);
  }
  return out;
}

// --- failures ---------------------------------------------------------------------

namespace {

// One row per item, replaced as a whole, including the retry count and created_at. To keep those,
// pass back the values read before.
void UpsertRetry(SQLite::Database& db, const FailedRetryItem& item) {
  SQLite::Statement q(db,
                      "INSERT INTO failed_retry_items (item_id, version, error, retry_count, last_attempt, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(item_id) DO UPDATE SET version = excluded.version, "
                      "error = excluded.error, retry_count = excluded.retry_count, last_attempt = "
                      "excluded.last_attempt, created_at = excluded.created_at");
  q.bind(1, item.item_id);
  q.bind(2, Signed(item.version));
  q.bind(3, item.error);
  q.bind(4, item.retry_count);
  q.bind(5, FormatTime(item.last_attempt));
  q.bind(6, FormatTime(item.created_at));
  q.exec();
}

FailedRetryItem RetryRow(SQLite::Statement& q) {
  return {q.getColumn(0).getString(), static_cast<std::uint64_t>(q.getColumn(1).getInt64()),
          q.getColumn(2).getString(), q.getColumn(3).getInt64(), ParseTime(q.getColumn(4).getString()),
          ParseTime(q.getColumn(5).getString())};
}

constexpr const char* kRetryColumns = "item_id, version, error, retry_count, last_attempt, created_at";

}  // namespace

// An item already listed starts over: its retry count returns to 0 and both times are set to now.
void Database::CreateFailedRetryItem(const std::string& item_id, const std::string& error, std::uint64_t version) {
  const Time now = std::chrono::system_clock::now();
  auto lease = Acquire();
  lease.Count();
  UpsertRetry(lease.db(), {item_id, version, error, 0, now, now});
}

// Oldest first; rowid settles equal times so that the order is fixed.
std::vector<FailedRetryItem> Database::GetFailedRetryItems(int limit) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM failed_retry_items ORDER BY created_at, rowid LIMIT ?",
                                              kRetryColumns));
  // A limit of 0 or less becomes -1, which SQLite takes as no limit.
  q.bind(1, limit > 0 ? limit : -1);
  std::vector<FailedRetryItem> out;
  while (q.executeStep()) out.push_back(RetryRow(q));
  return out;
}

void Database::RemoveFailedRetryItem(const std::string& item_id) {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), "DELETE FROM failed_retry_items WHERE item_id = ?");
  q.bind(1, item_id);
  q.exec();
}

void Database::SaveFailedRetryItem(const FailedRetryItem& item) {
  auto lease = Acquire();
  lease.Count();
  UpsertRetry(lease.db(), item);
}

// Read, insert and delete share one transaction, so a failure at any step leaves the item in the
// retry list. The retry count and last attempt are not carried over.
void Database::MoveToPermantentFailures(const std::string& item_id) {
  auto lease = Acquire();
  SQLite::Transaction tx(lease.db());
  std::optional<FailedRetryItem> retry;
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM failed_retry_items WHERE item_id = ?", kRetryColumns));
    q.bind(1, item_id);
    if (q.executeStep()) retry = RetryRow(q);
  } catch (const std::exception& e) {
    throw Error("fetch retry item", e);
  }
  // Thrown outside the try block above, so the message is not wrapped a second time.
  if (!retry) throw Error("fetch retry item", vask::database::RecordNotFound());
  try {
    lease.Count();
    SQLite::Statement q(lease.db(),
                        "INSERT INTO failed_permanent_items (item_id, version, error, created_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(item_id) DO UPDATE SET version = excluded.version, error = excluded.error, "
                        "created_at = excluded.created_at");
    q.bind(1, retry->item_id);
    q.bind(2, Signed(retry->version));
    q.bind(3, retry->error);
    // The time of the move, not the created_at of the retry row.
    q.bind(4, FormatTime(std::chrono::system_clock::now()));
    q.exec();
  } catch (const std::exception& e) {
    throw Error("save permanent item", e);
  }
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), "DELETE FROM failed_retry_items WHERE item_id = ?");
    q.bind(1, item_id);
    q.exec();
  } catch (const std::exception& e) {
    throw Error("delete retry item", e);
  }
  tx.commit();
}

std::vector<FailedPermanentItem> Database::GetFailedPermanentItems() {
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(),
                      "SELECT item_id, version, error, created_at FROM failed_permanent_items ORDER BY item_id");
  std::vector<FailedPermanentItem> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), static_cast<std::uint64_t>(q.getColumn(1).getInt64()),
                   q.getColumn(2).getString(), ParseTime(q.getColumn(3).getString())});
  }
  return out;
}

// --- version ranges ---------------------------------------------------------------

std::vector<ItemVersionKey> Database::GetUnreferencedItemsBeforeVersion(std::uint64_t version, int limit) {
  // Finds rows that no read at this version or later needs, because a newer row at or below it
  // replaces them. With rows at 1, 3 and 6 and version 5, row 1 is returned; row 3 still holds at
  // 5 and stays. There is no offset: the next batch appears once these rows are deleted.
  auto lease = Acquire();
  try {
    lease.Count();
    SQLite::Statement q(lease.db(), "SELECT a.item_id, a.version FROM item_versions a WHERE a.version < ? AND " +
                                        std::string(kHiddenBy) + " ORDER BY a.item_id, a.version LIMIT ?");
    q.bind(1, Signed(version));
    q.bind(2, Signed(version));
    q.bind(3, limit > 0 ? limit : -1);
    return KeyRows(q);
  } catch (const std::exception& e) {
    throw Error("query items to delete", e);
  }
}

std::vector<ItemVersionKey> Database::GetDeletableItemsInVersionRange(std::uint64_t from, std::uint64_t to,
                                                                      int limit) {
  // Both ends are left out, so reads at from and at to are unaffected. With rows at 2, 4 and 6 and
  // the range 2 to 6, only row 4 is returned. A sole row at 4 stays, since it is what holds at 6.
  auto lease = Acquire();
  lease.Count();
  SQLite::Statement q(lease.db(), "SELECT a.item_id, a.version FROM item_versions a WHERE a.version > ? AND "
                                  "a.version < ? AND " +
                                      std::string(kHiddenBy) + " ORDER BY a.item_id, a.version LIMIT ?");
  q.bind(1, Signed(from));
  q.bind(2, Signed(to));
  q.bind(3, Signed(to));
  q.bind(4, limit > 0 ? limit : -1);
  return KeyRows(q);
}

std::vector<ItemVersion> Database::ListItemVersionsBetweenVersions(const vask::ctx::Context& ctx, std::uint64_t from,
                                                                   std::uint64_t to, int limit, int offset) {
  // Gives each item changed after from and up to to once, by its newest row in that range,
  // deletions included. Rows at 2, 4 and 6 with from 1 and to 5 give row 4. One row per item makes
  // the order by id unique, so offset pages fit together while the rows do not change.
  auto lease = Acquire();
  ContextGuard guard(lease.db(), ctx);
  try {
    lease.Count();
    SQLite::Statement q(lease.db(),
                        "SELECT a.item_id, a.version, a.change_type, a.parent_id, a.size, a.item_type FROM "
                        "item_versions a WHERE a.version > ? AND a.version <= ? AND NOT " +
                            std::string(kHiddenBy) + " ORDER BY a.item_id LIMIT ? OFFSET ?");
    q.bind(1, Signed(from));
    q.bind(2, Signed(to));
    q.bind(3, Signed(to));
    q.bind(4, limit > 0 ? limit : -1);
    q.bind(5, offset > 0 ? offset : 0);
    return VersionRows(q);
  } catch (const std::exception& e) {
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    throw Error(fmt::format("list item versions between {} and {}", from, to), e);
  }
}

std::int64_t Database::CountItemVersionsBetweenVersions(const vask::ctx::Context& ctx, std::uint64_t from,
                                                        std::uint64_t to) {
  auto lease = Acquire();
  ContextGuard guard(lease.db(), ctx);
  try {
    lease.Count();
    // Must keep the same condition as ListItemVersionsBetweenVersions, so that the count equals
    // the sum of its pages.
    SQLite::Statement q(lease.db(), "SELECT COUNT(*) FROM item_versions a WHERE a.version > ? AND a.version <= ? AND "
                                    "NOT " +
                                        std::string(kHiddenBy));
    q.bind(1, Signed(from));
    q.bind(2, Signed(to));
    q.bind(3, Signed(to));
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    throw Error(fmt::format("count item versions between {} and {}", from, to), e);
  }
}

// Removes version rows and leaves item_states alone. The whole list goes in one transaction; a key
// that does not exist is passed over.
void Database::DeleteItems(const std::vector<ItemVersionKey>& rows) {
  if (rows.empty()) return;
  auto lease = Acquire();
  SQLite::Transaction tx(lease.db());
  SQLite::Statement q(lease.db(), "DELETE FROM item_versions WHERE item_id = ? AND version = ?");
  for (const auto& r : rows) {
    lease.Count();
    q.bind(1, r.item_id);
    q.bind(2, Signed(r.version));
    q.exec();
    // The statement is prepared once for all rows, and SQLite refuses new bindings on one that has
    // run until it is reset.
    q.reset();
  }
  tx.commit();
}

}  // namespace sundrel::protect::m365backup::onedrive
