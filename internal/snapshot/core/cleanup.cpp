#include "internal/snapshot/core/cleanup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/drivepath/path.h"
#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/path/path.h"

namespace sundrel::snapshot::core {

namespace fs = std::filesystem;
using model::Uuid;
using vask::errors::Error;

namespace {

inline constexpr std::string_view kRecoveredDescription = "Recovered from the Previous System";
inline constexpr std::size_t kInsertBatch = 100;

// A drive on the pool: its id and its user or drive name.
struct Member {
  Uuid id;
  std::string name;
};

// A snapshot row as the cleanup reads it.
struct RowRef {
  Uuid id;
  Uuid key;
};

struct Personal : kinds::PersonalKind {
  static constexpr std::string_view kType = "personal";
  static constexpr std::int64_t kDefaultMaxCap = 128;
  // Users whose applied storage profile lies on the pool.
  static constexpr std::string_view kMembersOfPool =
      "SELECT u.id, u.username AS name FROM users u JOIN policies p ON u.applied_policy_id = p.id "
      "WHERE p.storage_pool_id = $1";
  static constexpr std::string_view kMember = "SELECT id, username AS name FROM users WHERE id = $1";
  static constexpr std::string_view kMembersError = "query user IDs";
  static constexpr std::string_view kMemberError = "find users";
  static constexpr std::string_view kPoolLog = "failed get users and snapshots of storage pool {}: {}";
  static constexpr std::string_view kDriveLog = "failed get user {} and snapshots: {}";
  static constexpr std::string_view kDriveWord = "personal drive";  // in the per-drive texts
  static constexpr std::string_view kDriveWordShort = "user";      // in the mismatch texts
  static model::drivepath::PathHelper Drive(const zdpath::ServicePaths& paths, const std::string& name) {
    return model::drivepath::NewPathHelperFromMyDrive(paths, name, "/");
  }
  static void DeleteLegacy(cleaner::ResourceCleaner& c, const Uuid& key, const model::drivepath::PathHelper& ph) {
    c.DeleteLegacyPDSnapshotResources(key, ph);
  }
  static std::set<Uuid> Pending(cleaner::ResourceCleaner& c, Executor& e) { return c.GetPDSnapshotResourceTargets(e); }
  static constexpr std::string_view kTargetsError = "get personal drive snapshot resource cleaner targets";
  static constexpr std::string_view kRemovedLog = "remove redundant personal drive db snapshots successfully, snapshots: {}";
};

struct Shared : kinds::SharedKind {
  static constexpr std::string_view kType = "shared";
  static constexpr std::int64_t kDefaultMaxCap = 256;
  static constexpr std::string_view kMembersOfPool = "SELECT id, name FROM shared_drives WHERE storage_pool_id = $1";
  static constexpr std::string_view kMember = "SELECT id, name FROM shared_drives WHERE id = $1";
  static constexpr std::string_view kMembersError = "get shared drive IDs";
  static constexpr std::string_view kMemberError = "find shared drives";
  static constexpr std::string_view kPoolLog = "failed get shared drives and snapshots of storage pool {}: {}";
  static constexpr std::string_view kDriveLog = "failed get shared drive {} and snapshots: {}";
  static constexpr std::string_view kDriveWord = "drive";
  static constexpr std::string_view kDriveWordShort = "drive";
  static model::drivepath::PathHelper Drive(const zdpath::ServicePaths& paths, const std::string& name) {
    return model::drivepath::NewPathHelperFromSharedDrive(paths, name, "/");
  }
  static void DeleteLegacy(cleaner::ResourceCleaner& c, const Uuid& key, const model::drivepath::PathHelper& ph) {
    c.DeleteLegacySDSnapshotResources(key, ph);
  }
  static std::set<Uuid> Pending(cleaner::ResourceCleaner& c, Executor& e) { return c.GetSDSnapshotResourceTargets(e); }
  static constexpr std::string_view kTargetsError = "get shared drive snapshot resource cleaner targets";
  static constexpr std::string_view kRemovedLog = "remove redundant shared drive db snapshots successfully, snapshots: {}";
};

// Several drives' failures as one error, one line each.
void ThrowJoined(const std::vector<std::string>& failures) {
  if (failures.empty()) return;
  throw Error(vask::errors::Kind::kInternal, fmt::format("{}", fmt::join(failures, "\n")));
}

// The names in a drive's snapshot root, sorted, with whether each is a real
// folder (symbolic links and other entries are not). None when the root
// does not exist; any other failure throws.
std::optional<std::vector<std::pair<std::string, bool>>> ListRoot(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) throw Error(vask::errors::Kind::kInternal, fmt::format("open {}: {}", dir, ec.message()));
  std::vector<std::pair<std::string, bool>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const bool is_dir = it->symlink_status(sec).type() == fs::file_type::directory;
    out.emplace_back(it->path().filename().string(), is_dir && !sec);
  }
  if (ec) throw Error(vask::errors::Kind::kInternal, fmt::format("read {}: {}", dir, ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

template <typename Row>
std::vector<std::string> IDTexts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.snapshot.basic.id.String());
  return out;
}

// The folder holding the snapshots of the drive of `drive`.
std::string RootDir(const zdpath::ServicePaths& paths, const model::drivepath::PathHelper& drive) {
  return model::drivepath::ToZDDriveFilePath(paths, drive).GetDrivePath()->RootSnapshotPath();
}

std::string Placeholders(std::size_t n, std::size_t first = 1) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}${}", i == 0 ? "" : ", ", first + i);
  return out;
}

template <typename K>
class CleanupRecoverCore final : public SnapshotsCleanupCore, public SnapshotsRecoverCore {
 public:
  CleanupRecoverCore(CoreDeps deps, std::string pool_id) : d_(std::move(deps)), pool_id_(std::move(pool_id)) {
    if (d_.service_paths == nullptr) throw Error(vask::errors::Kind::kInternal, "snapshot core needs the service paths");
  }

  std::string DriveType() const override { return std::string(K::kLabel); }
  const std::string& StoragePoolID() const override { return pool_id_; }

  void CleanupSnapshots() override {
    ReadPool();
    try {
      RemoveRedundantDBSnapshots();
    } catch (const std::exception& e) {
      throw Error("failed to remove redundant db snapshots", e);
    }
    try {
      RemoveRedundantZDCSnapshots();
    } catch (const std::exception& e) {
      throw Error("failed to remove redundant zdc snapshots", e);
    }
  }

  std::vector<model::SnapshotMismatchDetails> RecoverSnapshots() override {
    ReadPool();
    try {
      RemoveRedundantDBSnapshots();
    } catch (const std::exception& e) {
      throw Error(std::is_same_v<K, Personal> ? "failed to remove redundant db snapshots of storage pool"
                                              : "failed to remove redundant db snapshots",
                  e);
    }
    std::set<Uuid> pending;
    try {
      auto e = d_.db->WithContext(d_.ctx);
      pending = K::Pending(*d_.cleaner, e);
    } catch (const std::exception& e) {
      throw Error(std::string(K::kTargetsError), e);
    }
    try {
      RecoverFromFolders(pending);
    } catch (const std::exception& e) {
      throw Error("failed to recover db snapshots from zdc snapshots", e);
    }
    std::vector<model::SnapshotMismatchDetails> mismatches;
    try {
      mismatches = CollectExcessMismatches();
    } catch (const std::exception& e) {
      throw Error("failed to collect excess mismatches", e);
    }
    return mismatches;
  }

  // The one drive's rows whose folder is gone.
  void CleanupDrive(const Uuid& key) {
    try {
      d_.db->WithContext(d_.ctx).Transaction([&](Executor& tx) {
        members_.clear();
        try {
          if (auto m = tx.QueryRow(K::kMember, {key.String()})) {
            members_.push_back({m->template Get<Uuid>("id"), m->template Get<std::string>("name")});
          }
        } catch (const std::exception& e) {
          throw Error(std::string(K::kMemberError), e);
        }
        ReadRows(tx, fmt::format("{} = $1", K::kKey), {key.String()});
      });
    } catch (const std::exception& e) {
      d_.logger.Errorf(fmt::runtime(K::kDriveLog), key.String(), e.what());
      throw;
    }
    try {
      RemoveRedundantDBSnapshots();
    } catch (const std::exception& e) {
      if constexpr (std::is_same_v<K, Personal>) {
        throw Error(fmt::format("failed to remove redundant db snapshots of user {}", key.String()), e);
      } else {
        throw Error("failed to remove redundant db snapshots", e);
      }
    }
  }

 private:
  // The pool's drives and their rows, read in one transaction.
  void ReadPool() {
    try {
      d_.db->WithContext(d_.ctx).Transaction([&](Executor& tx) {
        members_.clear();
        try {
          for (const auto& r : tx.Query(K::kMembersOfPool, {pool_id_})) {
            members_.push_back({r.template Get<Uuid>("id"), r.template Get<std::string>("name")});
          }
        } catch (const std::exception& e) {
          throw Error(std::string(K::kMembersError), e);
        }
        rows_.clear();
        if (members_.empty()) return;
        std::vector<vask::database::Value> args;
        for (const auto& m : members_) args.emplace_back(m.id.String());
        ReadRows(tx, fmt::format("{} IN ({})", K::kKey, Placeholders(args.size())), args);
      });
    } catch (const std::exception& e) {
      d_.logger.Errorf(fmt::runtime(K::kPoolLog), pool_id_, e.what());
      throw;
    }
  }

  void ReadRows(Executor& tx, const std::string& where, const std::vector<vask::database::Value>& args) {
    rows_.clear();
    try {
      for (const auto& r : tx.Query(fmt::format("SELECT id, {0} FROM {1} WHERE {2}", K::kKey, K::kSnapshots, where),
                                    args)) {
        rows_.push_back({r.template Get<Uuid>("id"), r.template Get<Uuid>(K::kKey)});
      }
    } catch (const std::exception& e) {
      throw Error("find snapshots", e);
    }
  }

  // Every entry name of the members' snapshot roots, in one set. A drive
  // that never had a snapshot has no root and adds nothing; nothing is
  // deleted unless every existing root could be read.
  std::set<std::string> FolderNames() {
    std::set<std::string> names;
    for (const auto& m : members_) {
      auto entries = ListRoot(RootDir(*d_.service_paths, K::Drive(*d_.service_paths, m.name)));
      if (!entries) continue;
      for (auto& [name, is_dir] : *entries) names.insert(std::move(name));
    }
    return names;
  }

  // Deletes the rows without a folder of their id in any member's root.
  // Their folders are gone, so the cleaner has nothing to remove.
  void RemoveRedundantDBSnapshots() {
    const auto names = FolderNames();
    std::vector<vask::database::Value> ids;
    std::vector<std::string> texts;
    for (const auto& r : rows_) {
      if (names.count(r.id.String())) continue;
      ids.emplace_back(r.id.String());
      texts.push_back(r.id.String());
    }
    if (ids.empty()) return;
    d_.db->WithContext(d_.ctx).Exec(
        fmt::format("DELETE FROM {} WHERE id IN ({})", K::kSnapshots, Placeholders(ids.size())), ids);
    d_.logger.Infof(fmt::runtime(K::kRemovedLog), fmt::format("[{}]", fmt::join(texts, " ")));
  }

  // Finishes each drive's pending resource removals; every drive is tried.
  void RemoveRedundantZDCSnapshots() {
    std::vector<std::string> failures;
    for (const auto& m : members_) {
      std::optional<model::drivepath::PathHelper> ph;
      try {
        ph = K::Drive(*d_.service_paths, m.name);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("failed to get snapshot path helper of {} {}: {}", K::kDriveWord, m.name, e.what()));
        continue;
      }
      try {
        K::DeleteLegacy(*d_.cleaner, m.id, *ph);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("failed to delete snapshot resources of {} {}: {}", K::kDriveWord, m.name, e.what()));
      }
    }
    ThrowJoined(failures);
  }

  void RecoverFromFolders(const std::set<Uuid>& pending) {
    std::set<Uuid> known;
    for (const auto& r : rows_) known.insert(r.id);
    std::vector<std::string> failures;
    for (const auto& m : members_) {
      std::optional<model::drivepath::PathHelper> root;
      try {
        root = K::Drive(*d_.service_paths, m.name);
        (void)RootDir(*d_.service_paths, *root);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("failed to get snapshot path helper of {} {}: {}", K::kDriveWord, m.name, e.what()));
        continue;
      }
      std::vector<typename K::Row> add;
      try {
        add = ToBeAdded(m, *root, known, pending);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
        continue;
      }
      if (add.empty()) continue;
      try {
        Store(m, add);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
        continue;
      }
      d_.logger.Infof("{} snapshots of {} {} are recovered from ZDC successfully, snapshotIDs: [{}]", add.size(),
                      K::kDriveWord, m.name, fmt::join(IDTexts(add), " "));
    }
    ThrowJoined(failures);
  }

  // Rows for the real folders of the root named by a UUID in canonical
  // form that have no row and are not pending removal.
  std::vector<typename K::Row> ToBeAdded(const Member& m, const model::drivepath::PathHelper& root,
                                         const std::set<Uuid>& known, const std::set<Uuid>& pending) {
    std::optional<std::vector<std::pair<std::string, bool>>> entries;
    try {
      entries = ListRoot(RootDir(*d_.service_paths, root));
    } catch (const std::exception& e) {
      throw Error(vask::errors::Kind::kInternal,
                  fmt::format("failed to read root snapshot dir of {} {}: {}", K::kDriveWord, m.name, e.what()));
    }
    std::vector<typename K::Row> out;
    if (!entries) return out;
    for (const auto& [name, is_dir] : *entries) {
      if (!is_dir) continue;
      auto id = Uuid::Parse(name);
      if (!id || id->String() != name || known.count(*id) || pending.count(*id)) continue;
      std::optional<path::SnapshotPath> sp;
      try {
        sp = path::NewSnapshotPath(*d_.service_paths, root.ToSnapshotPath(name));
      } catch (const std::exception&) {
        continue;
      }
      typename K::Row row{};
      row.snapshot.basic.id = *id;
      row.snapshot.basic.created_at = GetSnapshotCreatedAt(*sp, "");
      row.snapshot.basic.updated_at = row.snapshot.basic.created_at;
      row.snapshot.description = std::string(kRecoveredDescription);
      if constexpr (std::is_same_v<K, Personal>) {
        row.user_id = m.id;
      } else {
        row.shared_drive_id = m.id;
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // The rows with the drive's setting (made when it has none), under the
  // setting tables' lock and the database deadline.
  void Store(const Member& m, std::vector<typename K::Row>& rows) {
    d_.db->Transaction(d_.ctx.WithTimeout(d_.limits.database), [&](Executor& tx) {
      TableLock(tx);
      GetOrCreateSetting(tx, m, static_cast<std::int64_t>(rows.size()));
      try {
        for (std::size_t start = 0; start < rows.size(); start += kInsertBatch) {
          const std::size_t n = std::min(kInsertBatch, rows.size() - start);
          std::vector<vask::database::Value> args;
          std::string values;
          for (std::size_t i = 0; i < n; ++i) {
            const auto& r = rows[start + i];
            values += fmt::format("{}(${}, ${}, ${}, '', ${}, false, ${})", i == 0 ? "" : ", ", 5 * i + 1, 5 * i + 2,
                                  5 * i + 3, 5 * i + 4, 5 * i + 5);
            args.emplace_back(r.snapshot.basic.id.String());
            args.emplace_back(r.snapshot.basic.created_at);
            args.emplace_back(r.snapshot.basic.updated_at);
            args.emplace_back(r.snapshot.description);
            args.emplace_back(K::Key(r).String());
          }
          tx.Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, name, description, locked, {}) VALUES {}",
                              K::kSnapshots, K::kKey, values),
                  args);
        }
      } catch (const std::exception& e) {
        throw Error("batch create err", e);
      }
    });
  }

  void GetOrCreateSetting(Executor& tx, const Member& m, std::int64_t n) {
    try {
      if (tx.QueryRow(fmt::format("SELECT id FROM {} WHERE {} = $1 LIMIT 1", K::kSettings, K::kKey), {m.id.String()}))
        return;
    } catch (const std::exception& e) {
      throw Error("get setting err", e);
    }
    std::int64_t sum = 0;
    try {
      sum = GetSumOfMaxSnapshots(tx);
    } catch (const std::exception& e) {
      throw Error("get sum err", e);
    }
    typename K::Setting setting{};
    setting.setting.max_snapshots = RecoveredDefaultMax(n, sum, K::kDefaultMaxCap);
    if constexpr (std::is_same_v<K, Personal>) {
      setting.user_id = m.id;
    } else {
      setting.shared_drive_id = m.id;
    }
    try {
      K::InsertSetting(tx, setting);
    } catch (const std::exception& e) {
      throw Error("create err", e);
    }
    d_.logger.Infof("{}({})'s default snapshot setting with max snapshot {} is created successfully", K::kLabel, m.name,
                    setting.setting.max_snapshots);
  }

  // The drives holding more rows than their maximum, with their oldest
  // excess rows; drives without a setting are never listed.
  std::vector<model::SnapshotMismatchDetails> CollectExcessMismatches() {
    std::vector<model::SnapshotMismatchDetails> out;
    auto e = d_.db->WithContext(d_.ctx);
    for (const auto& m : members_) {
      std::optional<vask::database::Row> setting;
      try {
        setting = e.QueryRow(fmt::format("SELECT max_snapshots FROM {} WHERE {} = $1 LIMIT 1", K::kSettings, K::kKey),
                             {m.id.String()});
      } catch (const std::exception& err) {
        throw Error(fmt::format("get snapshot setting for {} {}", K::kDriveWordShort, m.name), err);
      }
      if (!setting) continue;
      const auto max = setting->template Get<std::int64_t>("max_snapshots");
      std::int64_t count = 0;
      try {
        count = K::Count(e, m.id).total;
      } catch (const std::exception& err) {
        throw Error(fmt::format("count snapshots for {} {}", K::kDriveWordShort, m.name), err);
      }
      if (count <= max) continue;
      model::SnapshotMismatchDetails details;
      details.drive_type = std::string(K::kType);
      details.drive_id = m.id;
      details.drive_name = m.name;
      try {
        for (const auto& r : e.Query(fmt::format("SELECT id, created_at FROM {} WHERE {} = $1 "
                                                 "ORDER BY created_at ASC LIMIT $2",
                                                 K::kSnapshots, K::kKey),
                                     {m.id.String(), count - max})) {
          details.snapshots.push_back({r.template Get<Uuid>("id"), r.template Get<model::Time>("created_at")});
        }
      } catch (const std::exception& err) {
        throw Error(fmt::format("query excess snapshots for {} {}", K::kDriveWordShort, m.name), err);
      }
      out.push_back(std::move(details));
    }
    return out;
  }

  CoreDeps d_;
  std::string pool_id_;
  std::vector<Member> members_;
  std::vector<RowRef> rows_;
};

}  // namespace

std::int64_t RecoveredDefaultMax(std::int64_t n, std::int64_t sum, std::int64_t cap) {
  if (sum >= kMaxTotalSnapshots) return 1;
  const std::int64_t m = std::min(n + 10, cap);
  return sum + m <= kMaxTotalSnapshots ? m : kMaxTotalSnapshots - sum;
}

std::unique_ptr<SnapshotsCleanupCore> NewPersonalDriveSnapshotsCleanupCore(CoreDeps deps, std::string storage_pool_id) {
  return std::make_unique<CleanupRecoverCore<Personal>>(std::move(deps), std::move(storage_pool_id));
}
std::unique_ptr<SnapshotsCleanupCore> NewSharedDriveSnapshotsCleanupCore(CoreDeps deps, std::string storage_pool_id) {
  return std::make_unique<CleanupRecoverCore<Shared>>(std::move(deps), std::move(storage_pool_id));
}
std::unique_ptr<SnapshotsRecoverCore> NewPersonalDriveSnapshotsRecoverCore(CoreDeps deps, std::string storage_pool_id) {
  return std::make_unique<CleanupRecoverCore<Personal>>(std::move(deps), std::move(storage_pool_id));
}
std::unique_ptr<SnapshotsRecoverCore> NewSharedDriveSnapshotsRecoverCore(CoreDeps deps, std::string storage_pool_id) {
  return std::make_unique<CleanupRecoverCore<Shared>>(std::move(deps), std::move(storage_pool_id));
}

void CleanupPersonalDriveSnapshots(const CoreDeps& deps, const Uuid& user_id) {
  CleanupRecoverCore<Personal>(deps, {}).CleanupDrive(user_id);
}
void CleanupSharedDriveSnapshots(const CoreDeps& deps, const Uuid& shared_drive_id) {
  CleanupRecoverCore<Shared>(deps, {}).CleanupDrive(shared_drive_id);
}

}  // namespace sundrel::snapshot::core
