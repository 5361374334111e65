#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/database/errors.h"
#include "vask/database/model.h"
#include "vask/database/statement_logger.h"
#include "vask/database/value.h"
#include "vask/errors/error.h"

namespace vask::database {

// Runs statements: the handle itself, or an open transaction.
//
// Errors are vask::errors::Error: a server error carries its SQLSTATE as the
// code (kind conflict for unique and lock conflicts, invalid for other
// integrity and syntax errors, internal otherwise); a lost or refused
// connection has kind unavailable.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement with positional parameters and gives all its rows.
  virtual Result Query(std::string_view sql, const std::vector<Value>& args = {},
                       const std::source_location& where = std::source_location::current()) = 0;

  // Runs one statement and gives the number of rows it affected.
  std::int64_t Exec(std::string_view sql, const std::vector<Value>& args = {},
                    const std::source_location& where = std::source_location::current()) {
    return Query(sql, args, where).RowsAffected();
  }

  // The first row of a query, or none.
  std::optional<Row> QueryRow(std::string_view sql, const std::vector<Value>& args = {},
                              const std::source_location& where = std::source_location::current()) {
    Result r = Query(sql, args, where);
    if (r.Empty()) return std::nullopt;
    return r[0];
  }

  // The first row of a query; throws RecordNotFound() when there is none.
  Row MustQueryRow(std::string_view sql, const std::vector<Value>& args = {},
                   const std::source_location& where = std::source_location::current()) {
    std::optional<Row> row = QueryRow(sql, args, where);
    if (!row) throw RecordNotFound();
    return *std::move(row);
  }

  // Record operations over a table descriptor.
  //
  // Create inserts every column (zero times of kCreateTime/kUpdateTime
  // columns become now) and loads the stored row back into the record.
  std::int64_t Create(const Model& record, const std::source_location& where = std::source_location::current());
  // First loads the matching row with the lowest primary key; throws
  // kErrRecordNotFound when none matches.
  void First(const Model& dest, const Where& cond = {},
             const std::source_location& where = std::source_location::current());
  // Find replaces the list with every matching row (possibly none).
  void Find(const ModelList& dest, const Where& cond = {},
            const std::source_location& where = std::source_location::current());
  // Delete removes the record's row by its primary key.
  std::int64_t Delete(const Model& record, const std::source_location& where = std::source_location::current());
  // Update sets the given columns of the record's row (found by its primary
  // key) and loads the updated row back into the record.
  std::int64_t Update(const Model& record, const Assignments& values,
                      const std::source_location& where = std::source_location::current());

  template <typename T>
  std::int64_t Create(const Table<T>& table, T& record, const std::source_location& where = std::source_location::current()) {
    return Create(Model(table, record), where);
  }
  template <typename T>
  void First(const Table<T>& table, T& dest, const Where& cond = {},
             const std::source_location& where = std::source_location::current()) {
    First(Model(table, dest), cond, where);
  }
  template <typename T>
  void Find(const Table<T>& table, std::vector<T>& dest, const Where& cond = {},
            const std::source_location& where = std::source_location::current()) {
    Find(ModelList(table, dest), cond, where);
  }
  template <typename T>
  std::int64_t Delete(const Table<T>& table, T& record, const std::source_location& where = std::source_location::current()) {
    return Delete(Model(table, record), where);
  }
  template <typename T>
  std::int64_t Update(const Table<T>& table, T& record, const Assignments& values,
                      const std::source_location& where = std::source_location::current()) {
    return Update(Model(table, record), values, where);
  }
};

// Quotes an SQL identifier ("name", with inner quotes doubled).
std::string QuoteIdentifier(std::string_view name);

// The text on one line: every run of white space that holds a line break
// becomes one space, and line breaks at either end go. Server errors span
// several lines (LINE, DETAIL, HINT); one error is one log entry.
std::string FoldLines(std::string_view text);

// The exception being handled (call only inside a catch block) as the
// handle's error type, translated as Executor states; for code that keeps a
// connection of its own, such as the migrator.
vask::errors::Error CurrentError();

struct PoolStats {
  int max_open = 0;  // 0: no limit
  int max_idle = 0;
  int open = 0;      // connections that exist, idle or in use
  int idle = 0;
  int in_use = 0;
  std::int64_t wait_count = 0;  // times a caller waited for a free connection
};

// The shared database handle: a pool of PostgreSQL connections, safe for
// use by any number of threads. A connection found broken is dropped and a
// new one opened on the next use.
//
//   auto db = DB::Open("host=127.0.0.1 dbname=app", logger);
//   db->Exec("UPDATE users SET status = $1 WHERE id = $2", {"active", id});
//   for (const Row& row : db->Query("SELECT id, name FROM users")) row.Get<std::string>("name");
//   db->Transaction([&](Executor& tx) { tx.Exec(...); tx.Exec(...); });
class DB : public Executor, public std::enable_shared_from_this<DB> {
 public:
  struct Impl;
  class WithCtx;

  // Connects once to check the settings (the connection stays in the pool).
  // `dsn` is a libpq connection string (keyword/value or URI). The logger
  // may be null: then nothing is logged.
  static std::shared_ptr<DB> Open(std::string dsn, std::shared_ptr<StatementLogger> logger);

  explicit DB(std::unique_ptr<Impl> impl);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Limits as the standard pool semantics: n <= 0 means no limit of open
  // connections and no idle connections kept; idle never exceeds open.
  // While all allowed connections are in use a caller waits for one to come
  // back, as long as its context allows (none: without end). A connection
  // being closed holds its place until its session is gone, so the server
  // never sees more sessions of the handle than the open limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // Connections above the idle limit that nobody waits for are kept this
  // long unused before they are closed (zero, the default: closed at once
  // when they come back). Under a load that swings across the idle limit
  // this keeps sessions from being closed and opened again request after
  // request; at rest the pool still keeps no more than the idle limit.
  void SetSurplusIdleTime(std::chrono::milliseconds d);
  PoolStats Stats() const;

  void SetLogger(std::shared_ptr<StatementLogger> logger);
  std::shared_ptr<StatementLogger> GetLogger() const;

  // Checks that a connection can be had and answers. Ends at the context's
  // deadline (kind timeout) or stop (kind canceled), also while the server
  // is being waited for; the connection cut off then is dropped.
  void Ping(const vask::ctx::Context& ctx = vask::ctx::Background());

  // Ping for frequent callers such as a health check, which must not make
  // the pool grow. It asks the server on an idle connection when one is
  // free. Otherwise an answer that came on any connection within the last
  // second, with none found broken or refused since, stands; else, while
  // another probe is asking the server, its answer (or failure) is this
  // one's too; else it is Ping. Ends with the context as Ping does.
  void Probe(const vask::ctx::Context& ctx = vask::ctx::Background());

  Result Query(std::string_view sql, const std::vector<Value>& args = {},
               const std::source_location& where = std::source_location::current()) override;
  Result Query(const vask::ctx::Context& ctx, std::string_view sql, const std::vector<Value>& args = {},
               const std::source_location& where = std::source_location::current());

  // Statements of one caller: the call ends at the context's deadline (kind
  // timeout) or stop (kind canceled), while it waits for a free connection
  // or while its statement runs; a running statement is cancelled on the
  // server. The connection serves again once the cancel has taken; one whose
  // statement would not end (a hung server) is dropped, as is the
  // connection of a transaction the context cut off.
  //   db->WithContext(c.context).Exec("DELETE FROM t WHERE id = $1", {id});
  WithCtx WithContext(vask::ctx::Context ctx);

  // Runs fn in one transaction on one connection: commits when fn returns,
  // rolls back and rethrows when it throws.
  void Transaction(const std::function<void(Executor&)>& fn,
                   const std::source_location& where = std::source_location::current());
  void Transaction(const vask::ctx::Context& ctx, const std::function<void(Executor&)>& fn,
                   const std::source_location& where = std::source_location::current());

  // Closes the idle connections and refuses further use: every later call
  // throws "database stopped" (kind unavailable). Statements running now
  // end as they would, and their connections are closed then.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// An executor over a handle and a caller's context (see DB::WithContext).
// It borrows the handle, which must outlive it.
class DB::WithCtx final : public Executor {
 public:
  WithCtx(DB& db, vask::ctx::Context ctx) : db_(db), ctx_(std::move(ctx)) {}

  Result Query(std::string_view sql, const std::vector<Value>& args = {},
               const std::source_location& where = std::source_location::current()) override {
    return db_.Query(ctx_, sql, args, where);
  }
  void Transaction(const std::function<void(Executor&)>& fn,
                   const std::source_location& where = std::source_location::current()) {
    db_.Transaction(ctx_, fn, where);
  }

 private:
  DB& db_;
  vask::ctx::Context ctx_;
};

}  // namespace vask::database
