#include "vask/database/migrator/runner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "vask/database/db.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace vask::database::migrator {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

// The active exception as the database layer translates it (kind by
// SQLSTATE, one line), under `what`; the runner's own errors pass unchanged.
Error DbError(std::string_view what) {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (...) {
    return Error(std::string(what), vask::database::CurrentError());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(Kind::kInternal, fmt::format("read migration file {} failed", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::map<std::uint64_t, MigrationFiles> ReadDirectory(const std::string& dir) {
  static const std::regex kName(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::map<std::uint64_t, MigrationFiles> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw Error(Kind::kInvalid, fmt::format("open migrations directory {}: {}", dir, ec.message()));
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kName) || !entry.is_regular_file()) continue;
    std::uint64_t version = 0;
    try {
      version = std::stoull(m[1].str());
    } catch (const std::exception&) {
      throw Error(Kind::kInvalid, fmt::format("migration file {}: version out of range", name));
    }
    MigrationFiles& f = files[version];
    f.version = version;
    if (f.title.empty()) f.title = m[2].str();
    std::string& slot = m[3].str() == "up" ? f.up : f.down;
    if (!slot.empty()) {
      throw Error(Kind::kInvalid, fmt::format("duplicate migration file: {}", name));
    }
    slot = entry.path().string();
  }
  return files;
}

struct Runner::Impl {
  std::mutex mu;
  std::unique_ptr<pqxx::connection> conn;

  pqxx::connection& Conn() {
    if (!conn) throw Error(Kind::kUnavailable, "migrator is closed");
    return *conn;
  }

  void Exec(const std::string& sql) {
    pqxx::nontransaction tx(Conn());
    tx.exec(sql);
  }

  void EnsureTable() {
    try {
      Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
    } catch (...) {
      throw DbError("create schema_migrations");
    }
  }

  VersionState Read() {
    try {
      pqxx::nontransaction tx(Conn());
      pqxx::result r = tx.exec("SELECT version, dirty FROM schema_migrations LIMIT 1");
      if (r.empty()) return {};
      return VersionState{r[0][0].as<std::int64_t>(), r[0][1].as<bool>()};
    } catch (...) {
      throw DbError("read schema version");
    }
  }

  void Write(std::int64_t version, bool dirty) {
    try {
      pqxx::work tx(Conn());
      tx.exec("TRUNCATE schema_migrations");
      if (version >= 0 || dirty) {
        tx.exec_params("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", version, dirty);
      }
      tx.commit();
    } catch (...) {
      throw DbError("set schema version");
    }
  }

  // Runs the file and records `version` as clean in one transaction, so a
  // file that fails leaves neither its own changes nor a new version behind.
  void RunStep(const std::string& path, std::int64_t version) {
    std::string sql = ReadFile(path);
    try {
      pqxx::work tx(Conn());
      if (!Blank(sql)) tx.exec(sql);
      tx.exec("TRUNCATE schema_migrations");
      if (version >= 0) {
        tx.exec_params("INSERT INTO schema_migrations (version, dirty) VALUES ($1, false)", version);
      }
      tx.commit();
    } catch (...) {
      throw DbError(fmt::format("migration failed in {}", std::filesystem::path(path).filename().string()));
    }
  }
};

namespace {

// The session advisory lock that keeps runners on one database apart.
class Lock {
 public:
  explicit Lock(pqxx::connection& c) : c_(c) {
    try {
      pqxx::nontransaction tx(c_);
      tx.exec("SELECT pg_advisory_lock(" + std::string(kKey) + ")");
    } catch (...) {
      throw DbError("lock schema_migrations");
    }
  }
  ~Lock() {
    try {
      pqxx::nontransaction tx(c_);
      tx.exec("SELECT pg_advisory_unlock(" + std::string(kKey) + ")");
    } catch (...) {
      // A lost session releases its locks by itself.
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  static constexpr std::string_view kKey =
      "hashtext('schema_migrations:' || current_database() || ':' || current_schema())::bigint";
  pqxx::connection& c_;
};

}  // namespace

Runner::Runner(const std::string& source, const std::string& database_url) : impl_(std::make_unique<Impl>()) {
  constexpr std::string_view kScheme = "file://";
  if (!std::string_view(source).starts_with(kScheme)) {
    throw Error(Kind::kInvalid, fmt::format("unsupported migration source {}", source));
  }
  files_ = ReadDirectory(source.substr(kScheme.size()));
  try {
    impl_->conn = std::make_unique<pqxx::connection>(database_url);
  } catch (...) {
    throw DbError("connect to database");
  }
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
}

Runner::~Runner() = default;

void Runner::Close() {
  std::lock_guard g(impl_->mu);
  impl_->conn.reset();
}

VersionState Runner::Version() {
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
  VersionState s = impl_->Read();
  if (s.version == kNilVersion && !s.dirty) {
    throw Error(Kind::kNotFound, std::string(kErrNilVersion), std::string(kErrNilVersion));
  }
  if (s.version == kNilVersion) s.version = 0;
  return s;
}

void Runner::Force(std::int64_t version) {
  if (version < kNilVersion) throw Error(Kind::kInvalid, fmt::format("invalid version {}", version));
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
  impl_->Write(version, false);
}

void Runner::Drop() {
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  try {
    pqxx::work tx(impl_->Conn());
    pqxx::result r = tx.exec("SELECT tablename FROM pg_tables WHERE schemaname = current_schema()");
    for (const auto& row : r) {
      tx.exec("DROP TABLE IF EXISTS " + tx.quote_name(row[0].c_str()) + " CASCADE");
    }
    tx.commit();
  } catch (...) {
    throw DbError("drop tables");
  }
}

// All operations that move the version go through here: under the lock,
// refuse a dirty database, check the files, then apply each step.
static void Apply(Runner::Impl& impl, const std::map<std::uint64_t, MigrationFiles>& files,
                  const std::vector<Migration>& steps) {
  for (const Migration& m : steps) {
    auto it = files.find(m.version);
    const std::string* path = nullptr;
    if (it != files.end()) path = m.up ? &it->second.up : &it->second.down;
    if (path == nullptr || path->empty()) {
      throw Error(Kind::kNotFound,
                  fmt::format("{}: version {} ({})", codes::kNoMigrationFile, m.version, m.up ? "up" : "down"),
                  std::string(codes::kNoMigrationFile));
    }
  }
  for (const Migration& m : steps) {
    const MigrationFiles& f = files.at(m.version);
    std::int64_t recorded = static_cast<std::int64_t>(m.version);
    if (!m.up) {
      auto it = files.find(m.version);
      recorded = it == files.begin() ? kNilVersion : static_cast<std::int64_t>(std::prev(it)->first);
    }
    // An up step is marked dirty at its version first: should it fail, the
    // mark says that version did not complete, and the schema is still at
    // the one before. A down step that fails leaves the schema at its own
    // version, which stays recorded as it is.
    if (m.up) impl.Write(recorded, true);
    impl.RunStep(m.up ? f.up : f.down, recorded);
  }
}

namespace {

std::uint64_t Current(Runner::Impl& impl) {
  VersionState s = impl.Read();
  if (s.dirty) {
    throw Error(Kind::kConflict,
                fmt::format("Dirty database version {}. Fix and force version.", std::max<std::int64_t>(s.version, 0)),
                std::string(codes::kMigrationDirty));
  }
  return s.version < 0 ? 0 : static_cast<std::uint64_t>(s.version);
}

void CheckKnown(const std::map<std::uint64_t, MigrationFiles>& files, std::uint64_t version) {
  if (version != 0 && !files.contains(version)) {
    throw Error(Kind::kNotFound, fmt::format("{}: version {}", codes::kNoMigrationFile, version),
                std::string(codes::kNoMigrationFile));
  }
}

Error NoChange() { return Error(Kind::kConflict, std::string(kErrNoChange), std::string(kErrNoChange)); }

}  // namespace

void Runner::Migrate(std::uint64_t target) {
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
  std::uint64_t cur = Current(*impl_);
  CheckKnown(files_, target);
  if (cur == target) throw NoChange();
  // Going down starts with the current version's own down file.
  if (target < cur) CheckKnown(files_, cur);
  std::vector<Migration> steps;
  if (target > cur) {
    for (auto it = files_.upper_bound(cur); it != files_.end() && it->first <= target; ++it) {
      steps.push_back({it->first, true});
    }
  } else {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->first <= cur && it->first > target) steps.push_back({it->first, false});
    }
  }
  Apply(*impl_, files_, steps);
}

void Runner::Up() {
  std::uint64_t last = files_.empty() ? 0 : files_.rbegin()->first;
  {
    std::lock_guard g(impl_->mu);
    Lock lock(impl_->Conn());
    impl_->EnsureTable();
    if (Current(*impl_) > last) CheckKnown(files_, Current(*impl_));
  }
  Migrate(last);
}

void Runner::Down() { Migrate(0); }

std::int64_t Runner::VersionBefore(std::int64_t version) const {
  if (version <= 0) return kNilVersion;
  auto it = files_.lower_bound(static_cast<std::uint64_t>(version));
  if (it == files_.begin()) return kNilVersion;
  return static_cast<std::int64_t>(std::prev(it)->first);
}

void Runner::Steps(int n) {
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
  std::uint64_t cur = Current(*impl_);
  if (n == 0) throw NoChange();
  if (n < 0) CheckKnown(files_, cur);
  std::vector<Migration> steps;
  if (n > 0) {
    for (auto it = files_.upper_bound(cur); it != files_.end() && static_cast<int>(steps.size()) < n; ++it) {
      steps.push_back({it->first, true});
    }
  } else {
    for (auto it = files_.rbegin(); it != files_.rend() && static_cast<int>(steps.size()) < -n; ++it) {
      if (it->first <= cur) steps.push_back({it->first, false});
    }
  }
  if (steps.empty()) throw NoChange();
  if (static_cast<int>(steps.size()) < (n > 0 ? n : -n)) {
    throw Error(Kind::kInvalid, fmt::format("only {} of {} migration steps available", steps.size(), n > 0 ? n : -n));
  }
  Apply(*impl_, files_, steps);
}

void Runner::Run(const std::vector<Migration>& migrations) {
  std::lock_guard g(impl_->mu);
  Lock lock(impl_->Conn());
  impl_->EnsureTable();
  Current(*impl_);
  Apply(*impl_, files_, migrations);
}

}  // namespace vask::database::migrator
