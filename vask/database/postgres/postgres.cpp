/*
 * Ties the database service to one PostgreSQL connection. The settings become a libpq connection
 * string once, at construction; Open uses it to make a DB handle shared by pointer, and Shutdown
 * closes that handle but leaves it in place. Service keeps no handle itself: its record operations
 * fetch the current one through Handle, which throws while there is none. Find and First also
 * translate the record-not-found error.
 */
#include "vask/database/postgres/postgres.h"

#include <algorithm>

#include <fmt/format.h>

#include "vask/database/logadapter/adapter.h"
#include "vask/errors/error.h"

namespace vask::database::postgres {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// libpq keyword/value quoting: single quotes around the value, with
// backslash before quotes and backslashes.
std::string QuoteValue(const std::string& v) {
  // An empty value must be quoted too: libpq skips blanks after the equals sign, so a bare
  // password= dbname=d would take dbname=d as the password.
  bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    return c == ' ' || c == '\'' || c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '=';
  });
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

class PgConnection final : public Connection {
 public:
  // Members are initialised in declaration order, so dsn_ must stay declared after the fields it
  // is built from. It reads the fields because the parameters have been moved from by then.
  PgConnection(std::string hostname, std::string username, std::string password, std::string database, int port,
               bool tls, vask::logger::Logger logger)
      : logger_(std::move(logger)),
        hostname_(std::move(hostname)),
        username_(std::move(username)),
        password_(std::move(password)),
        database_(std::move(database)),
        port_(port),
        sslmode_(tls),
        dsn_(BuildDsn(hostname_, username_, password_, database_, port_, sslmode_)) {}

  void Open() override {
    auto adapter = std::make_shared<logadapter::Adapter>(logger_, LogLevel::kInfo);
    // Connecting happens before the lock is taken, so Instance does not block meanwhile, and an
    // exception here leaves instance_ and connected_ as they were.
    auto db = DB::Open(dsn_, adapter);
    {
      std::lock_guard lock(mu_);
      instance_ = std::move(db);
      connected_ = true;
    }
    logger_.Info("Connected");
  }

  // The handle stays, closed, so that whoever holds it gets the "database
  // stopped" error rather than a null handle.
  void Shutdown() override {
    bool was;
    std::shared_ptr<DB> db;
    {
      // Close runs after this lock is released, on a local copy that keeps the handle alive, so
      // callers of Instance need not wait for it.
      std::lock_guard lock(mu_);
      was = connected_;
      connected_ = false;
      db = instance_;
    }
    if (db) db->Close();
    if (!was) logger_.Info("Connection disconnected already.");
    logger_.Info("Disconnected");
  }

  std::shared_ptr<DB> Instance() const override {
    std::lock_guard lock(mu_);
    return instance_;
  }
  vask::logger::Logger Logger() const override { return logger_; }

 private:
  vask::logger::Logger logger_;
  std::string hostname_, username_, password_, database_;
  int port_;
  bool sslmode_;
  std::string dsn_;
  // Guards instance_ and connected_; the fields above them do not change after construction.
  mutable std::mutex mu_;
  std::shared_ptr<DB> instance_;
  bool connected_ = false;
};

// Replaces only record-not-found, with the service's own code and text; another error keeps its
// code.
Error Translated(const Error& e) {
  if (e.Has(kErrRecordNotFound)) {
    return Error(Kind::kNotFound, std::string(kErrResourceNotFound), std::string(kErrResourceNotFound));
  }
  return e;
}

}  // namespace

std::string BuildDsn(const std::string& hostname, const std::string& username, const std::string& password,
                     const std::string& database, int port, bool tls) {
  return fmt::format("host={} user={} password={} dbname={} port={} sslmode={}", QuoteValue(hostname),
                     QuoteValue(username), QuoteValue(password), QuoteValue(database), port,
                     tls ? "require" : "disable");
}

std::shared_ptr<Connection> New(const ConnectionSettings& settings, vask::logger::Logger logger) {
  return std::make_shared<PgConnection>(settings.hostname, settings.username, settings.password, settings.db,
                                        settings.port, settings.tls, std::move(logger));
}

Service::Service(std::shared_ptr<postgres::Connection> conn, RetryPolicy retry)
    : conn_(std::move(conn)), retry_(std::move(retry)) {}

namespace {

std::shared_ptr<DB> Present(std::shared_ptr<DB> db) {
  if (!db) {
    throw Error(Kind::kUnavailable, std::string(kErrMissingConnectionInstance),
                std::string(kErrMissingConnectionInstance));
  }
  return db;
}

}  // namespace

std::shared_ptr<DB> ConnectionInstance(database::Service& service) {
  auto conn = std::dynamic_pointer_cast<Connection>(service.Connection());
  // The cast gives null for a connection of another class and for a null pointer alike.
  if (!conn) throw Error(Kind::kInternal, "the database service has no PostgreSQL connection");
  return conn->Instance();
}

std::shared_ptr<DB> RawDB(database::Service& service) { return Present(ConnectionInstance(service)); }

// Fetched at each call rather than cached, so that calls after a restart use the new handle.
std::shared_ptr<DB> Service::Handle() const { return Present(conn_->Instance()); }

void Service::Start() {
  auto attempt = [this] {
    try {
      conn_->Open();
    } catch (const std::exception&) {
      // The attempt fails below: no instance.
    }
    return conn_->Instance() != nullptr;
  };
  if (vask::retry::Run(retry_, attempt, retry_.sleep, retry_.random)) return;
  conn_->Logger().Error("Connection establishing failed.");
}

void Service::Stop() { conn_->Shutdown(); }

void Service::Create(const Model& record) {
  // An error skips the log line and reaches the caller untranslated.
  auto n = Handle()->Create(record);
  conn_->Logger().Debugf("Rows affected: {}", n);
}

void Service::Delete(const Model& record) {
  auto n = Handle()->Delete(record);
  conn_->Logger().Debugf("Rows affected: {}", n);
}

void Service::Find(const ModelList& dest, const Where& cond) {
  try {
    // Handle is inside the try as well, but its missing-instance error passes Translated
    // unchanged.
    Handle()->Find(dest, cond);
  } catch (const Error& e) {
    throw Translated(e);
  }
}

void Service::First(const Model& dest, const Where& cond) {
  try {
    Handle()->First(dest, cond);
  } catch (const Error& e) {
    throw Translated(e);
  }
}

void Service::Update(const Model& model, const Assignments& values) {
  auto n = Handle()->Update(model, values);
  conn_->Logger().Debugf("Rows affected: {}", n);
}

}  // namespace vask::database::postgres
