/*
 * Turns the two configuration sections into a started service and a migrated schema. Both sections
 * are read before anything is logged or opened, so a bad key throws with no connection attempted.
 * The service starts first, then the migrator works from the same settings.
 */
#include "vask/database/helper/helper.h"

#include "vask/config/section.h"
#include "vask/errors/error.h"

namespace vask::database::helper {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

}  // namespace

std::shared_ptr<Service> GetDatabaseService(std::string_view dialect, const ConnectionSettings& settings,
                                            vask::logger::Logger logger, postgres::RetryPolicy retry) {
  if (dialect != kPostgres) {
    throw Error(Kind::kInvalid, std::string(kErrUnsupportedDialect), std::string(kErrUnsupportedDialect));
  }
  auto conn = postgres::New(settings, std::move(logger));
  return std::make_shared<postgres::Service>(std::move(conn), std::move(retry));
}

ConnectionSettings ReadConnectionSettings(const vask::config::Section& database) {
  ConnectionSettings settings;
  settings.dialect = database.Text("dialect");
  settings.hostname = database.Text("hostname");
  // IntegerIn has already limited the value to 1 to 65535, so narrowing it to int loses nothing.
  settings.port = static_cast<int>(database.IntegerIn("port", 5432, 1, 65535));
  settings.username = database.Text("username");
  settings.password = database.Text("password");
  settings.db = database.Text("db");
  return settings;
}

Database InitializeDatabase(const nlohmann::json& database, const nlohmann::json& migration,
                            vask::logger::Logger database_logger, vask::logger::Logger migrator_logger,
                            postgres::RetryPolicy retry) {
  const ConnectionSettings settings = ReadConnectionSettings(vask::config::Section("database", database));
  const vask::config::Section mig("migration", migration);
  std::string path = mig.Text("path");
  std::int64_t version = mig.Integer("version", 0);

  database_logger.Info("Initial database connection...");
  Database out;
  // The logger is copied because it is used again below, while `retry` has its last use here.
  out.service = GetDatabaseService(settings.dialect, settings, database_logger, std::move(retry));
  // Returning from Start does not prove a connection: it can give up quietly, and an unreachable
  // server then surfaces as the migrator's exception.
  out.service->Start();

  database_logger.Info("Check migrations...");
  auto m = migrator::Migrator::New(migrator_logger, settings, path, version);
  m->EnsureMigrations();
  out.runner = m->ReleaseRunner();
  return out;
}

}  // namespace vask::database::helper
