#include "vask/database/migrator/migrator.h"

#include <fmt/format.h>

#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace vask::database::migrator {

namespace {

std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string BuildUrl(const std::string& dialect, const std::string& hostname, int port, const std::string& username,
                     const std::string& password, const std::string& database) {
  // A socket folder is given as its percent-encoded path; an IPv6 address in brackets.
  std::string host = !hostname.empty() && hostname[0] == '/' ? Escape(hostname)
                     : hostname.find(':') != std::string::npos ? "[" + hostname + "]"
                                                               : hostname;
  return fmt::format("{}://{}:{}@{}:{}/{}?sslmode={}", dialect, Escape(username), Escape(password), host, port,
                     Escape(database), "disable");
}

std::unique_ptr<Migrator> Migrator::New(vask::logger::Logger logger, const ConnectionSettings& settings,
                                        const std::string& migrations_path, std::int64_t target_version) {
  std::string url = BuildUrl(settings.dialect, settings.hostname, settings.port, settings.username, settings.password,
                             settings.db);
  try {
    auto runner = std::make_unique<Runner>("file://" + migrations_path, url);
    return std::make_unique<Migrator>(std::move(runner), logger, std::move(url), migrations_path, target_version);
  } catch (const std::exception& e) {
    logger.Errorf("Init migrator failed: {}", FoldLines(e.what()));
    throw;
  }
}

Migrator::Migrator(std::unique_ptr<Runner> runner, vask::logger::Logger logger, std::string url,
                   std::string migrations_path, std::int64_t target_version)
    : runner_(std::move(runner)),
      logger_(std::move(logger)),
      url_(std::move(url)),
      migrations_path_(std::move(migrations_path)),
      target_version_(target_version) {}

void Migrator::EnsureMigrations() {
  std::int64_t current = 0;
  bool dirty = false;
  try {
    VersionState s = runner_->Version();
    current = s.version;
    dirty = s.dirty;
  } catch (const std::exception& e) {
    if (!vask::errors::HasCode(e, kErrNilVersion)) {
      logger_.Errorf("Get migrator version failed: {}", FoldLines(e.what()));
      throw;
    }
  }
  logger_.Debugf("database migration: currentVersion={} dirty={} targetVersion={}", current, dirty, target_version_);

  if (dirty) {
    // The dirty version did not complete, and its file ran in one
    // transaction: the schema is still at the version before it. Migrating
    // from there, up or down, runs every file between it and the target.
    std::int64_t forced = runner_->VersionBefore(current);
    logger_.Warnf("database schema is dirty at version {}, forcing to version {} before migrating", current,
                  forced < 0 ? 0 : forced);
    try {
      runner_->Force(forced);
    } catch (const std::exception& e) {
      logger_.Errorf("Force set migrator version failed: {}", FoldLines(e.what()));
      throw;
    }
  }

  if (current != target_version_) {
    logger_.Infof("starting database migration: {} from v{} to v{}",
                  target_version_ < current ? "downgrading" : "upgrading", current, target_version_);
  }

  try {
    if (target_version_ < 0) {
      throw vask::errors::Error(vask::errors::Kind::kInvalid,
                                fmt::format("invalid target version {}", target_version_));
    }
    runner_->Migrate(static_cast<std::uint64_t>(target_version_));
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, kErrNoChange)) {
      logger_.Infof("database schema already at v{}, no migration needed", target_version_);
      return;
    }
    logger_.Errorf("Migrate failed: {}", FoldLines(e.what()));
    throw;
  }
  logger_.Infof("database migration completed: now at v{}", target_version_);
}

}  // namespace vask::database::migrator
