#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vask/database/database.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace vask::database::postgres {

// The PostgreSQL connection of the database service.
class Connection : public database::Connection {
 public:
  // The shared handle; null until an Open succeeded.
  virtual std::shared_ptr<DB> Instance() const = 0;
  virtual vask::logger::Logger Logger() const = 0;
};

// The handle of the service's PostgreSQL connection, null until it has
// connected. A service whose connection is of another kind is a wiring fault,
// thrown as an error of kind internal.
std::shared_ptr<DB> ConnectionInstance(database::Service& service);

// ConnectionInstance for callers that need the handle now: a service that has
// not connected throws kErrMissingConnectionInstance (kind unavailable).
std::shared_ptr<DB> RawDB(database::Service& service);

// The libpq keyword/value connection string
// "host=%s user=%s password=%s dbname=%s port=%d sslmode=%s". Values that
// hold spaces, quotes or backslashes (or are empty) are quoted, so that a
// password can never add or change a setting.
std::string BuildDsn(const std::string& hostname, const std::string& username, const std::string& password,
                     const std::string& database, int port, bool tls);

// A connection with TLS on gives sslmode "require", else "disable". It does
// not connect; the dialect of the settings is not consulted.
std::shared_ptr<Connection> New(const ConnectionSettings& settings, vask::logger::Logger logger);

// Back-off of Start (vask/retry): at most 5 retries and 15 minutes in all by
// default. `sleep` and `random` (uniform in [0, 1)) may be replaced in tests.
struct RetryPolicy : vask::retry::Policy {
  RetryPolicy() : vask::retry::Policy{.max_elapsed = std::chrono::minutes(15), .max_retries = 5} {}
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;
};

class Service : public database::Service {
 public:
  explicit Service(std::shared_ptr<postgres::Connection> conn, RetryPolicy retry = {});

  std::shared_ptr<database::Connection> Connection() override { return conn_; }
  void Create(const Model& record) override;
  void Delete(const Model& record) override;
  void Find(const ModelList& dest, const Where& cond = {}) override;
  void First(const Model& dest, const Where& cond = {}) override;
  // Connects with retries; a final failure is only logged ("Connection
  // establishing failed.") and the service runs without a handle.
  void Start() override;
  // Closes the handle: from then on every call, through the service or a
  // handle taken before, throws "database stopped" (kind unavailable) until
  // a new Start connects again.
  void Stop() override;
  void Update(const Model& model, const Assignments& values) override;

  using database::Service::Create;
  using database::Service::Delete;
  using database::Service::Find;
  using database::Service::First;
  using database::Service::Update;

 private:
  std::shared_ptr<DB> Handle() const;

  std::shared_ptr<postgres::Connection> conn_;
  RetryPolicy retry_;
};

}  // namespace vask::database::postgres
