#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vask/database/database.h"
#include "vask/database/migrator/runner.h"
#include "vask/logger/logger.h"

namespace vask::database::migrator {

// "<dialect>://<user>:<password>@<host>:<port>/<database>?sslmode=disable",
// with user, password and database percent-encoded so that no character of
// theirs can change the address.
std::string BuildUrl(const std::string& dialect, const std::string& hostname, int port, const std::string& username,
                     const std::string& password, const std::string& database);

// Brings the schema of the service's database to the version it requires.
class Migrator {
 public:
  // Reads the directory and connects; on failure logs "Init migrator
  // failed: ..." and throws.
  static std::unique_ptr<Migrator> New(vask::logger::Logger logger, const ConnectionSettings& settings,
                                       const std::string& migrations_path, std::int64_t target_version);

  Migrator(std::unique_ptr<Runner> runner, vask::logger::Logger logger, std::string url, std::string migrations_path,
           std::int64_t target_version);

  // Reads the version, clears a dirty flag by forcing the version before the
  // dirty one (which did not complete), and migrates up or down to the
  // target. Already at the target is no error. Failures are logged and
  // thrown.
  void EnsureMigrations();

  void Close() { runner_->Close(); }
  void Down() { runner_->Down(); }
  void Drop() { runner_->Drop(); }
  void Force(std::int64_t version) { runner_->Force(version); }
  void Run(const std::vector<Migration>& migrations) { runner_->Run(migrations); }
  void Steps(int n) { runner_->Steps(n); }
  void Up() { runner_->Up(); }
  VersionState Version() { return runner_->Version(); }
  void Migrate(std::uint64_t target) { runner_->Migrate(target); }

  // The runner, kept by the application after start-up.
  std::unique_ptr<Runner> ReleaseRunner() { return std::move(runner_); }
  Runner& GetRunner() { return *runner_; }

 private:
  std::unique_ptr<Runner> runner_;
  vask::logger::Logger logger_;
  std::string url_;
  std::string migrations_path_;
  std::int64_t target_version_;
};

}  // namespace vask::database::migrator
