#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/database/model.h"

namespace vask::database {

// The database kind named in the configuration.
using Dialect = std::string;
inline constexpr std::string_view kPostgres = "postgres";

// Where the database is and who connects (the configuration section
// "database"). TLS is off in this system.
struct ConnectionSettings {
  std::string dialect;
  std::string hostname;
  int port = 5432;
  std::string username;
  std::string password;
  std::string db;
  bool tls = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Throws vask::errors::Error when the database cannot be reached.
  virtual void Open() = 0;
  virtual void Shutdown() = 0;
};

// The database service: its connection and record operations on the
// connection's handle. First and Find throw kErrResourceNotFound (kind not
// found) where the handle reports kErrRecordNotFound; other errors pass
// unchanged. Without a handle (Start failed) they throw
// kErrMissingConnectionInstance (kind unavailable).
class Service {
 public:
  virtual ~Service() = default;

  virtual std::shared_ptr<database::Connection> Connection() = 0;
  virtual void Create(const Model& record) = 0;
  virtual void Delete(const Model& record) = 0;
  virtual void Find(const ModelList& dest, const Where& cond = {}) = 0;
  virtual void First(const Model& dest, const Where& cond = {}) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Update(const Model& model, const Assignments& values) = 0;

  template <typename T>
  void Create(const Table<T>& table, T& record) {
    Create(Model(table, record));
  }
  template <typename T>
  void Delete(const Table<T>& table, T& record) {
    Delete(Model(table, record));
  }
  template <typename T>
  void Find(const Table<T>& table, std::vector<T>& dest, const Where& cond = {}) {
    Find(ModelList(table, dest), cond);
  }
  template <typename T>
  void First(const Table<T>& table, T& dest, const Where& cond = {}) {
    First(Model(table, dest), cond);
  }
  template <typename T>
  void Update(const Table<T>& table, T& model, const Assignments& values) {
    Update(Model(table, model), values);
  }
};

}  // namespace vask::database
