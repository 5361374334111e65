#include "vask/database/db.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <stop_token>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "vask/errors/error.h"
#include "vask/threads/io_thread.h"

namespace vask::database {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Kind KindOfState(std::string_view state) {
  if (state == kSqlUniqueViolation || state == kSqlLockNotAvailable || state == "40001" || state == "40P01") {
    return Kind::kConflict;
  }
  if (state == "57014") return Kind::kCanceled;
  if (state.starts_with("08") || state.starts_with("57P")) return Kind::kUnavailable;
  if (state.starts_with("22") || state.starts_with("23") || state.starts_with("42")) return Kind::kInvalid;
  return Kind::kInternal;
}

// The error of a call its context ended: canceled by a stop, else timed
// out.
Error Ended(std::string_view what, bool stopped) {
  return stopped ? Error(Kind::kCanceled, fmt::format("{}: canceled", what))
                 : Error(Kind::kTimeout, fmt::format("{}: deadline exceeded", what));
}

// Converts the active pqxx exception into the project's error type. Sets
// `broken` when the connection can no longer be used.
Error Translate(bool& broken) {
  try {
    throw;
  } catch (const pqxx::broken_connection& e) {
    broken = true;
    return Error(Kind::kUnavailable, FoldLines(e.what()));
  } catch (const pqxx::sql_error& e) {
    std::string state = e.sqlstate();
    if (state.starts_with("08") || state.starts_with("57P")) broken = true;
    return Error(KindOfState(state), FoldLines(e.what()), state);
  } catch (const pqxx::in_doubt_error& e) {
    broken = true;
    return Error(Kind::kUnavailable, FoldLines(e.what()));
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(Kind::kInternal, FoldLines(e.what()));
  }
}

std::shared_ptr<ResultData> Copy(const pqxx::result& r) {
  auto data = std::make_shared<ResultData>();
  const auto cols = r.columns();
  data->columns.reserve(cols);
  for (pqxx::row::size_type i = 0; i < cols; ++i) data->columns.emplace_back(r.column_name(i));
  data->rows.reserve(r.size());
  for (const auto& row : r) {
    std::vector<std::optional<std::string>> cells;
    cells.reserve(cols);
    for (const auto& f : row) {
      if (f.is_null()) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(f.c_str(), f.size()));
      }
    }
    data->rows.push_back(std::move(cells));
  }
  data->rows_affected = static_cast<std::int64_t>(r.affected_rows());
  return data;
}

// An idle connection should have nothing to read; data or a hang-up means
// the server ended the session (restart, terminate, idle time-out).
bool LooksAlive(pqxx::connection& c) {
  if (!c.is_open()) return false;
  int fd = c.sock();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// The statements with arguments a connection has prepared, by their text,
// the most recently used first. A statement is parsed and planned by the
// server once per connection rather than at every run; the server plans it
// again by itself when a table it reads changes. At most kMaxPrepared are
// kept: the least recently used one is dropped for a new one.
class PreparedStatements {
 public:
  static constexpr std::size_t kMaxPrepared = 128;

  // The name of the statement of `sql`, defined on `c` when it is new (the
  // server prepares it on its first run).
  const std::string& NameOf(pqxx::connection& c, const std::string& sql) {
    if (auto it = by_text_.find(sql); it != by_text_.end()) {
      used_.splice(used_.begin(), used_, it->second);
      return it->second->name;
    }
    if (used_.size() >= kMaxPrepared) Forget(c, std::prev(used_.end())->text);
    std::string name = fmt::format("vask_{}", next_id_++);
    c.prepare(name, sql);
    used_.push_front({sql, std::move(name)});
    by_text_.emplace(sql, used_.begin());
    return used_.front().name;
  }

  // Drops the statement of `sql` from the connection.
  void Forget(pqxx::connection& c, const std::string& sql) {
    auto it = by_text_.find(sql);
    if (it == by_text_.end()) return;
    const std::string name = it->second->name;
    used_.erase(it->second);
    by_text_.erase(it);
    // Names are never used twice, so one the server keeps does no harm.
    try {
      c.unprepare(name);
    } catch (const std::exception&) {
    }
  }

 private:
  struct Entry {
    std::string text;
    std::string name;
  };
  std::list<Entry> used_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_text_;
  std::uint64_t next_id_ = 0;
};

// A pooled connection with the statements it has prepared.
class Conn final : public pqxx::connection {
 public:
  explicit Conn(const std::string& dsn) : pqxx::connection(dsn) {}
  PreparedStatements prepared;
};

std::vector<const char*> ArgPointers(const std::vector<Value>& args, std::vector<std::optional<std::string>>& texts) {
  texts.reserve(args.size());
  for (const auto& a : args) texts.push_back(a.Text());
  std::vector<const char*> ptrs;
  ptrs.reserve(texts.size());
  for (const auto& t : texts) ptrs.push_back(t ? t->c_str() : nullptr);
  return ptrs;
}

// Runs one statement. With `conn`, the connection of a transaction-less
// run, a statement with arguments runs as the connection's prepared
// statement of its text.
pqxx::result Run(pqxx::transaction_base& tx, std::string_view sql, const std::vector<Value>& args,
                 Conn* conn = nullptr) {
  std::string text(sql);
  if (args.empty()) return tx.exec_params(text);
  std::vector<std::optional<std::string>> texts;
  const std::vector<const char*> ptrs = ArgPointers(args, texts);
  if (conn) {
    try {
      return tx.exec_prepared(conn->prepared.NameOf(*conn, text), pqxx::prepare::make_dynamic_params(ptrs));
    } catch (const pqxx::sql_error& e) {
      // The server refused to run the prepared form, because the columns
      // it answers changed since (a table altered) or because the session
      // no longer has it: the statement has not run, so it runs once more
      // from its text, and is prepared anew next time.
      if (e.sqlstate() != "0A000" && e.sqlstate() != "26000") throw;
      conn->prepared.Forget(*conn, text);
    }
  }
  return tx.exec_params(text, pqxx::prepare::make_dynamic_params(ptrs));
}

}  // namespace

struct DB::Impl {
  using Clock = std::chrono::steady_clock;
  // How long an answer on one connection vouches for the server (Probe).
  static constexpr std::chrono::seconds kRecentAnswer{1};

  std::string dsn;

  mutable std::mutex mu;
  // _any: a wait also ends when the caller's stop token is triggered.
  std::condition_variable_any cv;
  // Idle connections, the longest unused first; callers take the newest, so
  // that those above the idle limit age and are the first to go.
  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::deque<IdleConn> idle;
  int open = 0;
  int max_open = 0;
  int max_idle = 2;
  // How long a connection above the idle limit may stay unused before it
  // is closed (zero: at once). A load that swings across the idle limit
  // would otherwise close a session on one release and open a new one on
  // the next request; the reaper closes the surplus once it stays unused.
  Clock::duration surplus_idle_time{};
  std::condition_variable_any reaper_cv;
  std::jthread reaper;  bool closed = false;
  std::int64_t wait_count = 0;
  // Callers blocked in Acquire right now. A connection released while
  // someone waits goes to them even past the idle limit: closing it would
  // only make the waiter open a new one.
  int waiters = 0;
  // When a connection last came back from the server sound, and when one
  // was last found broken or could not be opened (see DB::Probe).
  Clock::time_point answered_at{};
  Clock::time_point failed_at{};
  // Probes asking the server now, the number of probes that ended, and
  // the failure of the last one; probes that find one asking wait on
  // probe_cv for its end rather than open a connection of their own.
  int probing = 0;
  std::uint64_t probe_round = 0;
  std::optional<Error> probe_error;
  std::condition_variable_any probe_cv;
  std::shared_ptr<StatementLogger> logger;

  std::unique_ptr<Conn> Connect() {
    auto c = std::make_unique<Conn>(dsn);
    // A lost connection is dropped, never reconnected in place: a silent
    // reconnect would run the statement again, and would change the
    // connection under a cancel request reading it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    // Times come back in ISO form whatever the server's default.
    pqxx::nontransaction tx(*c);
    tx.exec("SET DateStyle TO ISO");
    return c;
  }

  int IdleLimit() const {
    if (max_idle <= 0) return 0;
    if (max_open > 0 && max_idle > max_open) return max_open;
    return max_idle;
  }

  bool CanOpen() const { return max_open <= 0 || open < max_open; }

  // Closes a connection that holds a place in the pool. The place frees
  // once the session is gone, so that no new one is opened beside it.
  void Drop(std::unique_lock<std::mutex>& lock, std::unique_ptr<Conn> c) {
    lock.unlock();
    c.reset();
    lock.lock();
    --open;
    cv.notify_one();
  }

  // A connection came back sound a moment ago, and none was found broken
  // since.
  bool AnsweredRecently() const {
    return answered_at > failed_at && Clock::now() - answered_at < kRecentAnswer;
  }

  // Waits on `on` until `ready` holds, as long as the caller's context
  // allows.
  template <typename Ready>
  void WaitFor(std::condition_variable_any& on, std::unique_lock<std::mutex>& lock, const vask::ctx::Context& ctx,
               std::string_view what, Ready ready) {
    std::stop_token stop = ctx.StopToken();
    const bool woke =
        ctx.Deadline() ? on.wait_until(lock, stop, *ctx.Deadline(), ready) : on.wait(lock, stop, ready);
    if (!woke) throw Ended(what, stop.stop_requested());
  }

  // A connection for the caller: an idle one, else a new one while the
  // pool is below its open limit, else the next one given back.
  //
  // For a probe, null when an answer stands in for asking the server: the
  // pool's answer of the last second when no connection is idle, or the
  // answer of another probe that was asking the server meanwhile (its
  // failure is thrown, unless its own context cut it off). A probe that
  // gets a connection asks the server for the others (ProbeDone).
  std::unique_ptr<Conn> Acquire(const vask::ctx::Context& ctx, bool probe = false) {
    vask::threads::AssertMayBlock("database query");
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) throw Error(Kind::kUnavailable, "database stopped");
      while (!idle.empty()) {
        auto c = std::move(idle.back().conn);
        idle.pop_back();
        if (LooksAlive(*c)) {
          if (probe) ++probing;
          return c;
        }
        failed_at = Clock::now();
        Drop(lock, std::move(c));
      }
      if (probe && AnsweredRecently()) {
        if (ctx.Done()) throw Ended("database ping", ctx.StopToken().stop_requested());
        return nullptr;
      }
      if (probe && probing > 0) {
        const std::uint64_t seen = probe_round;
        WaitFor(probe_cv, lock, ctx, "database ping", [&] { return closed || probe_round != seen; });
        if (closed) continue;
        if (!probe_error) return nullptr;
        if (probe_error->kind() != Kind::kTimeout && probe_error->kind() != Kind::kCanceled) throw *probe_error;
        continue;
      }
      if (CanOpen()) {
        ++open;
        if (probe) ++probing;
        lock.unlock();
        try {
          return Connect();
        } catch (...) {
          bool broken = false;
          Error err = Translate(broken);
          lock.lock();
          --open;
          failed_at = Clock::now();
          cv.notify_one();
          lock.unlock();
          if (probe) ProbeDone(&err);
          throw err;
        }
      }
      ++wait_count;
      ++waiters;
      try {
        WaitFor(cv, lock, ctx, "wait for a free database connection",
                [this] { return closed || !idle.empty() || CanOpen(); });
      } catch (...) {
        --waiters;
        throw;
      }
      --waiters;
    }
  }

  // The end of a probe that asked the server: its answer (null error) or
  // failure goes to the probes that waited for it.
  void ProbeDone(const Error* failure) {
    std::lock_guard lock(mu);
    --probing;
    ++probe_round;
    probe_error.reset();
    if (failure) probe_error = *failure;
    probe_cv.notify_all();
  }

  // A null `c` (a spent connection kept alive elsewhere, see Interrupter)
  // only frees its place.
  void Release(std::unique_ptr<Conn> c, bool broken) {
    std::unique_lock lock(mu);
    if (!c) {
      failed_at = Clock::now();
      --open;
      cv.notify_one();
      return;
    }
    if (broken || !c->is_open()) {
      failed_at = Clock::now();
      Drop(lock, std::move(c));
      return;
    }
    answered_at = Clock::now();
    if (closed) {
      Drop(lock, std::move(c));
      return;
    }
    const auto now = Clock::now();
    if (waiters > 0) {
      idle.push_back({std::move(c), now});
      cv.notify_one();
      return;
    }
    if (static_cast<int>(idle.size()) >= IdleLimit()) {
      // Nobody waits: keep no more than the idle limit, dropping this one
      // and any handed over earlier that nobody took, unless the surplus
      // may stay unused a while (the reaper closes it then).
      idle.push_back({std::move(c), now});
      if (surplus_idle_time > Clock::duration::zero()) {
        TrimIdle(lock, now - surplus_idle_time);
        cv.notify_one();
      } else {
        TrimIdle(lock);
      }
      return;
    }
    idle.push_back({std::move(c), now});
    cv.notify_one();
  }

  // Closes, every so often, the connections above the idle limit that
  // stayed unused for the surplus idle time.
  void Reap(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const Clock::duration step =
          surplus_idle_time > Clock::duration::zero() ? surplus_idle_time / 4 : std::chrono::seconds(1);
      reaper_cv.wait_for(lock, stop, step, [] { return false; });
      if (stop.stop_requested() || closed) return;
      if (surplus_idle_time > Clock::duration::zero()) TrimIdle(lock, Clock::now() - surplus_idle_time);
    }
  }

  // Closes the idle connections above the idle limit, the oldest first
  // (only those unused since `unused_since`, when given), and wakes every
  // waiter: the limits may have changed.
  // helpers-check: allow ends idle connections; no text
  void TrimIdle(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> unused_since = std::nullopt) {
    std::vector<std::unique_ptr<Conn>> drop;
    while (static_cast<int>(idle.size()) > IdleLimit() && (!unused_since || idle.front().since <= *unused_since)) {
      drop.push_back(std::move(idle.front().conn));
      idle.pop_front();
    }
    if (!drop.empty()) {
      lock.unlock();
      const auto n = static_cast<int>(drop.size());
      drop.clear();
      lock.lock();
      open -= n;
    }
    cv.notify_all();
  }

  std::shared_ptr<StatementLogger> Logger() const {
    std::lock_guard lock(mu);
    return logger;
  }
};

namespace {

// Runs one statement on a transaction and reports it to the logger.
Result Traced(const std::shared_ptr<StatementLogger>& logger, pqxx::transaction_base& tx, std::string_view sql,
              const std::vector<Value>& args, const std::source_location& where, bool& broken,
              Conn* conn = nullptr) {
  auto begin = StatementLogger::Clock::now();
  try {
    pqxx::result r = Run(tx, sql, args, conn);
    Result out(Copy(r));
    if (logger) {
      logger->Trace(vask::ctx::Background(), begin, [&] { return StatementText{std::string(sql), out.RowsAffected()}; },
                    nullptr, where);
    }
    return out;
  } catch (...) {
    Error err = Translate(broken);
    if (logger) {
      logger->Trace(vask::ctx::Background(), begin, [&] { return StatementText{std::string(sql), -1}; }, &err, where);
    }
    throw err;
  }
}

class TxExecutor final : public Executor {
 public:
  TxExecutor(pqxx::work& work, std::shared_ptr<StatementLogger> logger, bool& broken, const vask::ctx::Context& ctx)
      : work_(work), logger_(std::move(logger)), broken_(broken), ctx_(ctx) {}

  Result Query(std::string_view sql, const std::vector<Value>& args, const std::source_location& where) override {
    if (ctx_.Done()) throw Ended("database query", ctx_.StopToken().stop_requested());
    return Traced(logger_, work_, sql, args, where, broken_);
  }

 private:
  pqxx::work& work_;
  std::shared_ptr<StatementLogger> logger_;
  bool& broken_;
  const vask::ctx::Context& ctx_;
};

}  // namespace

std::shared_ptr<DB> DB::Open(std::string dsn, std::shared_ptr<StatementLogger> logger) {
  auto impl = std::make_unique<Impl>();
  impl->dsn = std::move(dsn);
  impl->logger = std::move(logger);
  auto db = std::make_shared<DB>(std::move(impl));
  db->Ping();
  return db;
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) {
  std::unique_lock lock(impl_->mu);
  impl_->max_open = n < 0 ? 0 : n;
  if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
  impl_->TrimIdle(lock);
}

void DB::SetMaxIdleConns(int n) {
  std::unique_lock lock(impl_->mu);
  impl_->max_idle = n < 0 ? 0 : n;
  if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
  impl_->TrimIdle(lock);
}

void DB::SetSurplusIdleTime(std::chrono::milliseconds d) {
  std::unique_lock lock(impl_->mu);
  impl_->surplus_idle_time = d.count() > 0 ? Impl::Clock::duration(d) : Impl::Clock::duration::zero();
  if (impl_->surplus_idle_time == Impl::Clock::duration::zero()) {
    impl_->TrimIdle(lock);
    return;
  }
  if (!impl_->reaper.joinable() && !impl_->closed) {
    impl_->reaper = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Reap(std::move(stop)); });
  }
  impl_->reaper_cv.notify_all();
}

PoolStats DB::Stats() const {
  std::lock_guard lock(impl_->mu);
  PoolStats s;
  s.max_open = impl_->max_open;
  s.max_idle = impl_->IdleLimit();
  s.open = impl_->open;
  s.idle = static_cast<int>(impl_->idle.size());
  s.in_use = s.open - s.idle;
  s.wait_count = impl_->wait_count;
  return s;
}

void DB::SetLogger(std::shared_ptr<StatementLogger> logger) {
  std::lock_guard lock(impl_->mu);
  impl_->logger = std::move(logger);
}

std::shared_ptr<StatementLogger> DB::GetLogger() const { return impl_->Logger(); }

namespace {

// A statement cut off by its caller's context may take this long to end
// once the server was asked to cancel it; after that its socket is shut.
constexpr std::chrono::milliseconds kCancelGrace{2000};

// The cancel request of a cut-off statement. It is sent from a thread of
// its own, since a server that hangs may never answer it. PQcancel first
// reads the connection's address and key, so the connection stays alive
// until the request has gone: when its user is done with it sooner, it is
// parked here and ends with the request.
struct CancelRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  std::unique_ptr<Conn> parked;
};

// Ends a statement that outlives its caller's context. At the deadline or
// stop it asks the server to cancel the statement; when the statement has
// not ended `grace` later it shuts the connection's socket down, which wakes
// libpq's blocking wait whatever the server does (a hung server answers no
// cancel) and leaves the connection spent. Without a deadline or stop token
// it does nothing. Every connection it watched goes through Settle before
// it is used again or destroyed.
class Interrupter {
 public:
  Interrupter(pqxx::connection& c, const vask::ctx::Context& ctx, std::chrono::milliseconds grace) : grace_(grace) {
    if (!ctx.Deadline() && !ctx.StopToken().stop_possible()) return;
    const int sock = c.sock();
    watcher_ = std::thread([this, &c, sock, deadline = ctx.Deadline(), stop = ctx.StopToken()] {
      std::unique_lock lock(mu_);
      auto finished = [this] { return done_; };
      const bool ended = deadline ? cv_.wait_until(lock, stop, *deadline, finished) : cv_.wait(lock, stop, finished);
      if (ended) return;
      fired_ = true;
      stopped_ = stop.stop_requested();
      cancel_ = std::make_shared<CancelRequest>();
      // A watchdog on purpose: it may outlive this wait, holding only the request it shares.
      std::thread([req = cancel_, conn = &c] {
        try {
          conn->cancel_query();
        } catch (const std::exception&) {
          // Nothing more to do: the socket is shut below if the statement
          // goes on.
        }
        std::unique_ptr<Conn> parked;
        {
          std::lock_guard lock(req->mu);
          req->sent = true;
          parked = std::move(req->parked);
        }
        req->cv.notify_all();
      }).detach();
      if (cv_.wait_for(lock, grace_, finished)) return;
      cut_ = true;
      if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    });
  }
  ~Interrupter() { Finish(); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // Stops watching; true when the statement was cut off.
  bool Finish() {
    if (watcher_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      watcher_.join();
    }
    return fired_;
  }

  Error Cause(std::string_view what) const { return Ended(what, stopped_); }

  // The connection back from a statement that has ended, once a cancel
  // request sent for it has gone. `spent` is set when it must not serve
  // again (its socket shut, or the request still on its way); then the
  // result may be null, the connection living on until the request has gone.
  std::unique_ptr<Conn> Settle(std::unique_ptr<Conn> c, bool& spent) {
    if (!Finish()) return c;
    if (cut_) spent = true;
    std::unique_lock lock(cancel_->mu);
    if (cancel_->cv.wait_for(lock, grace_, [this] { return cancel_->sent; })) return c;
    spent = true;
    cancel_->parked = std::move(c);
    return nullptr;
  }

 private:
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  bool fired_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  std::shared_ptr<CancelRequest> cancel_;
  std::thread watcher_;
};

}  // namespace

namespace {

void PingOn(DB::Impl& impl, std::unique_ptr<Conn> c, const vask::ctx::Context& ctx) {
  bool broken = false;
  // A ping answers whether the server does, so a hung one is cut off at
  // the context's end without a grace.
  Interrupter watch(*c, ctx, std::chrono::milliseconds{0});
  try {
    pqxx::nontransaction tx(*c);
    tx.exec("SELECT 1");
  } catch (...) {
    Error err = Translate(broken);
    const bool fired = watch.Finish();
    impl.Release(watch.Settle(std::move(c), broken), broken);
    throw fired ? watch.Cause("database ping") : err;
  }
  // Cut off just as the answer came: the socket may be shut all the same.
  impl.Release(watch.Settle(std::move(c), broken), broken);
}

}  // namespace

void DB::Ping(const vask::ctx::Context& ctx) { PingOn(*impl_, impl_->Acquire(ctx), ctx); }

void DB::Probe(const vask::ctx::Context& ctx) {
  auto c = impl_->Acquire(ctx, /*probe=*/true);
  if (!c) return;
  try {
    PingOn(*impl_, std::move(c), ctx);
  } catch (const Error& e) {
    impl_->ProbeDone(&e);
    throw;
  } catch (...) {
    const Error failed(Kind::kInternal, "database ping failed");
    impl_->ProbeDone(&failed);
    throw;
  }
  impl_->ProbeDone(nullptr);
}

Result DB::Query(std::string_view sql, const std::vector<Value>& args, const std::source_location& where) {
  return Query(vask::ctx::Background(), sql, args, where);
}

Result DB::Query(const vask::ctx::Context& ctx, std::string_view sql, const std::vector<Value>& args,
                 const std::source_location& where) {
  auto logger = impl_->Logger();
  auto c = impl_->Acquire(ctx);
  bool broken = false;
  Interrupter watch(*c, ctx, kCancelGrace);
  try {
    pqxx::nontransaction tx(*c);
    Result r = Traced(logger, tx, sql, args, where, broken, c.get());
    tx.commit();
    // Ended just as the context did: the answer stands.
    impl_->Release(watch.Settle(std::move(c), broken), broken);
    return r;
  } catch (...) {
    Error err = Translate(broken);
    const bool fired = watch.Finish();
    impl_->Release(watch.Settle(std::move(c), broken), broken);
    throw fired ? watch.Cause("database query") : err;
  }
}

DB::WithCtx DB::WithContext(vask::ctx::Context ctx) { return WithCtx(*this, std::move(ctx)); }

void DB::Transaction(const std::function<void(Executor&)>& fn, const std::source_location& where) {
  Transaction(vask::ctx::Background(), fn, where);
}

void DB::Transaction(const vask::ctx::Context& ctx, const std::function<void(Executor&)>& fn,
                     const std::source_location& where) {
  auto logger = impl_->Logger();
  auto c = impl_->Acquire(ctx);
  bool broken = false;
  Interrupter watch(*c, ctx, kCancelGrace);
  // A transaction the context cut off is not handed out again: its
  // rollback may have met the cancel request.
  auto give_back = [&] {
    bool spent = broken || !c->is_open() || watch.Finish();
    impl_->Release(watch.Settle(std::move(c), spent), spent);
  };
  try {
    {
      pqxx::work work(*c);
      TxExecutor tx(work, logger, broken, ctx);
      fn(tx);
      auto begin = StatementLogger::Clock::now();
      work.commit();
      if (logger) {
        logger->Trace(vask::ctx::Background(), begin, [] { return StatementText{"COMMIT", 0}; }, nullptr, where);
      }
    }
    give_back();
  } catch (...) {
    // The work's destructor has rolled back by now. An exception of fn that
    // is not a database error passes through unchanged, unless the context
    // ended meanwhile.
    std::exception_ptr current = std::current_exception();
    std::optional<Error> db_error;
    try {
      throw;
    } catch (const pqxx::failure&) {
      db_error = Translate(broken);
    } catch (...) {
    }
    const bool fired = watch.Finish();
    give_back();
    if (fired) throw watch.Cause("database transaction");
    if (db_error) throw *db_error;
    std::rethrow_exception(current);
  }
}

void DB::Close() {
  if (impl_->reaper.joinable()) {
    impl_->reaper.request_stop();
    impl_->reaper.join();
  }
  std::unique_lock lock(impl_->mu);
  impl_->closed = true;
  impl_->max_idle = 0;
  impl_->probe_cv.notify_all();
  impl_->TrimIdle(lock);
}

std::string FoldLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      out.push_back(ch);
      ++i;
      continue;
    }
    std::size_t end = i;
    bool line_break = false;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r')) {
      line_break = line_break || text[end] == '\n' || text[end] == '\r';
      ++end;
    }
    if (end == text.size()) {
      // Trailing white space goes.
    } else if (!line_break) {
      out.append(text.substr(i, end - i));
    } else if (i > 0) {
      out.push_back(' ');
    }
    i = end;
  }
  return out;
}

vask::errors::Error CurrentError() {
  bool broken = false;
  return Translate(broken);
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// ---- record operations ----

namespace {

std::string ColumnList(const TableInfo& t) {
  std::string out;
  for (const auto& c : t.Columns()) {
    if (!out.empty()) out += ", ";
    out += QuoteIdentifier(c.name);
  }
  return out;
}

bool IsZeroTime(const Value& v) {
  if (v.IsNull()) return true;
  const auto* t = std::get_if<TimePoint>(&v.Get());
  return t != nullptr && *t == TimePoint{};
}

// "pk1" = $n AND "pk2" = $n+1 ..., appending the key values to args.
std::string KeyCondition(const TableInfo& t, const std::vector<Value>& values, std::vector<Value>& args) {
  auto pk = t.PrimaryKey();
  if (pk.empty()) throw Error(Kind::kInvalid, fmt::format("table {} has no primary key", t.Name()));
  std::string out;
  for (std::size_t i : pk) {
    if (values[i].IsNull()) {
      throw Error(Kind::kInvalid, fmt::format("{}.{}: primary key is empty", t.Name(), t.Columns()[i].name));
    }
    if (!out.empty()) out += " AND ";
    args.push_back(values[i]);
    out += fmt::format("{} = ${}", QuoteIdentifier(t.Columns()[i].name), args.size());
  }
  return out;
}

std::string OrderByKey(const TableInfo& t) {
  std::string out;
  for (std::size_t i : t.PrimaryKey()) {
    if (!out.empty()) out += ", ";
    out += QuoteIdentifier(t.Columns()[i].name);
  }
  return out;
}

std::string Select(const TableInfo& t, const Where& cond) {
  std::string sql = fmt::format("SELECT {} FROM {}", ColumnList(t), QuoteIdentifier(t.Name()));
  if (!cond.clause.empty()) sql += " WHERE " + cond.clause;
  return sql;
}

}  // namespace

std::int64_t Executor::Create(const Model& record, const std::source_location& where) {
  const TableInfo& t = record.Info();
  std::vector<Value> values = record.Values();
  auto now = std::chrono::system_clock::now();
  std::string placeholders;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if ((t.Columns()[i].flags & (kCreateTime | kUpdateTime)) && IsZeroTime(values[i])) values[i] = Value(now);
    if (i > 0) placeholders += ", ";
    placeholders += fmt::format("${}", i + 1);
  }
  std::string cols = ColumnList(t);
  Result r = Query(fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", QuoteIdentifier(t.Name()), cols,
                               placeholders, cols),
                   values, where);
  if (!r.Empty()) record.Load(r[0]);
  return r.RowsAffected();
}

vask::errors::Error RecordNotFound() {
  return Error(Kind::kNotFound, std::string(kErrRecordNotFound), std::string(kErrRecordNotFound));
}

void Executor::First(const Model& dest, const Where& cond, const std::source_location& where) {
  const TableInfo& t = dest.Info();
  std::string sql = Select(t, cond);
  std::string order = OrderByKey(t);
  if (!order.empty()) sql += " ORDER BY " + order;
  sql += " LIMIT 1";
  Result r = Query(sql, cond.args, where);
  if (r.Empty()) throw RecordNotFound();
  dest.Load(r[0]);
}

void Executor::Find(const ModelList& dest, const Where& cond, const std::source_location& where) {
  Result r = Query(Select(dest.Info(), cond), cond.args, where);
  dest.Clear();
  for (const Row& row : r) dest.Append(row);
}

std::int64_t Executor::Delete(const Model& record, const std::source_location& where) {
  const TableInfo& t = record.Info();
  std::vector<Value> args;
  std::string cond = KeyCondition(t, record.Values(), args);
  return Exec(fmt::format("DELETE FROM {} WHERE {}", QuoteIdentifier(t.Name()), cond), args, where);
}

std::int64_t Executor::Update(const Model& record, const Assignments& values, const std::source_location& where) {
  const TableInfo& t = record.Info();
  std::vector<Value> args;
  std::string sets;
  bool has_update_time = false;
  for (const auto& [column, value] : values) {
    auto idx = t.Find(column);
    if (idx < 0) throw Error(Kind::kInvalid, fmt::format("table {} has no column {:?}", t.Name(), column));
    if (t.Columns()[static_cast<std::size_t>(idx)].flags & kUpdateTime) has_update_time = true;
    if (!sets.empty()) sets += ", ";
    args.push_back(value);
    sets += fmt::format("{} = ${}", QuoteIdentifier(column), args.size());
  }
  if (!has_update_time) {
    for (const auto& c : t.Columns()) {
      if (c.flags & kUpdateTime) {
        if (!sets.empty()) sets += ", ";
        args.push_back(Value(std::chrono::system_clock::now()));
        sets += fmt::format("{} = ${}", QuoteIdentifier(c.name), args.size());
      }
    }
  }
  if (sets.empty()) return 0;
  std::string cond = KeyCondition(t, record.Values(), args);
  Result r = Query(fmt::format("UPDATE {} SET {} WHERE {} RETURNING {}", QuoteIdentifier(t.Name()), sets, cond,
                               ColumnList(t)),
                   args, where);
  if (!r.Empty()) record.Load(r[0]);
  return r.RowsAffected();
}

}  // namespace vask::database
