#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vask/config/section.h"
#include "vask/database/database.h"
#include "vask/database/migrator/migrator.h"
#include "vask/database/postgres/postgres.h"
#include "vask/logger/logger.h"

namespace vask::database::helper {

using ConnectionSettings = database::ConnectionSettings;

// The service for `dialect`; throws kErrUnsupportedDialect unless it is
// exactly "postgres". Does not connect.
std::shared_ptr<Service> GetDatabaseService(std::string_view dialect, const ConnectionSettings& settings,
                                            vask::logger::Logger logger, postgres::RetryPolicy retry = {});

// The connection settings of the section "database": dialect, hostname,
// port (1 to 65535, default 5432), username, password, db. A key of the
// wrong type is an error of kind invalid naming it.
ConnectionSettings ReadConnectionSettings(const vask::config::Section& database);

// What start-up keeps of the database.
struct Database {
  std::shared_ptr<Service> service;
  std::unique_ptr<migrator::Runner> runner;
};

// Start-up of the database: reads the sections `database` (dialect,
// hostname, port, username, password, db) and `migration` (path, version),
// starts the service with the "database" logger, and brings the schema to
// the configured version with the "migrator" logger. Throws on an unknown
// dialect, a bad section or a failed migration; the caller treats that as
// fatal. `retry` replaces the back-off of Start (tests).
Database InitializeDatabase(const nlohmann::json& database, const nlohmann::json& migration,
                            vask::logger::Logger database_logger, vask::logger::Logger migrator_logger,
                            postgres::RetryPolicy retry = {});

}  // namespace vask::database::helper
