#include "vask/database/helper/helper.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace vask::database::helper {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

std::string Text(const nlohmann::json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return {};
  if (!it->is_string()) throw Error(Kind::kInvalid, fmt::format("config key {} must be a text", key));
  return it->get<std::string>();
}

std::int64_t Integer(const nlohmann::json& section, const char* key, std::int64_t fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  throw Error(Kind::kInvalid, fmt::format("config key {} must be an integer", key));
}

}  // namespace

std::shared_ptr<Service> GetDatabaseService(std::string_view dialect, const ConnectionSettings& settings,
                                            vask::logger::Logger logger, postgres::RetryPolicy retry) {
  if (dialect != kPostgres) {
    throw Error(Kind::kInvalid, std::string(kErrUnsupportedDialect), std::string(kErrUnsupportedDialect));
  }
  auto conn = postgres::New(settings, std::move(logger));
  return std::make_shared<postgres::Service>(std::move(conn), std::move(retry));
}

Database InitializeDatabase(const nlohmann::json& database, const nlohmann::json& migration,
                            vask::logger::Logger database_logger, vask::logger::Logger migrator_logger,
                            postgres::RetryPolicy retry) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& db = database.is_object() ? database : kEmpty;
  const nlohmann::json& mig = migration.is_object() ? migration : kEmpty;

  ConnectionSettings settings;
  settings.dialect = Text(db, "dialect");
  settings.hostname = Text(db, "hostname");
  std::int64_t port = Integer(db, "port", 5432);
  if (port <= 0 || port > 65535) throw Error(Kind::kInvalid, fmt::format("config key port out of range: {}", port));
  settings.port = static_cast<int>(port);
  settings.username = Text(db, "username");
  settings.password = Text(db, "password");
  settings.db = Text(db, "db");
  std::string path = Text(mig, "path");
  std::int64_t version = Integer(mig, "version", 0);

  database_logger.Info("Initial database connection...");
  Database out;
  out.service = GetDatabaseService(settings.dialect, settings, database_logger, std::move(retry));
  out.service->Start();

  database_logger.Info("Check migrations...");
  auto m = migrator::Migrator::New(migrator_logger, settings, path, version);
  m->EnsureMigrations();
  out.runner = m->ReleaseRunner();
  return out;
}

}  // namespace vask::database::helper
