#include "internal/encryption/migration/mode/mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::encryption::migration::mode {

namespace errs = vask::errors;
using nlohmann::json;

std::string_view ModeText(Mode m) { return m == Mode::kHybrid ? "hybrid" : "passphrase"; }

StartOption ProhibitedOperationOption(std::vector<std::string> ops) {
  return [ops = std::move(ops)](StartConfig& c) { c.prohibited.insert(ops.begin(), ops.end()); };
}

namespace {

errs::Error ListNotSet() { return errs::Error(errs::Kind::kNotFound, std::string(kErrListNotSet), std::string(kErrListNotSet)); }
errs::Error NotInit() { return errs::Error(errs::Kind::kUnavailable, std::string(kErrNotInit), std::string(kErrNotInit)); }
errs::Error DriveBusy() { return errs::Error(errs::Kind::kConflict, std::string(kErrDriveBusy), std::string(kErrDriveBusy)); }

json Set(const std::set<Uuid>& ids) {
  json out = json::object();
  for (const auto& id : ids) out[id.String()] = json::object();
  return out;
}
json SnapshotSets(const std::map<Uuid, std::set<Uuid>>& m) {
  json out = json::object();
  for (const auto& [id, snaps] : m) out[id.String()] = Set(snaps);
  return out;
}
std::set<Uuid> ReadSet(const json& j) {
  std::set<Uuid> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (auto id = Uuid::Parse(k)) out.insert(*id);
  }
  return out;
}
std::map<Uuid, std::set<Uuid>> ReadSnapshotSets(const json& j) {
  std::map<Uuid, std::set<Uuid>> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (auto id = Uuid::Parse(k)) out[*id] = ReadSet(v);
  }
  return out;
}
const json& Member(const json& j, const char* key) {
  static const json kNull;
  return j.is_object() && j.contains(key) ? j.at(key) : kNull;
}

// mkdir -p with 0700 for every folder made.
void MakeDirs(const std::string& dir) {
  std::string cur;
  for (const auto& part : zdpath::Elements(dir)) {
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", cur, errno);
  }
}

void AtomicWrite(const std::string& file, const std::string& content) {
  std::string dir = zdpath::Dir(file);
  try {
    MakeDirs(dir);
  } catch (const std::exception& e) {
    throw errs::Error("create mode list dir", e);
  }
  std::string tmpl = dir + "/tmpfile-XXXXXX";
  vask::files::UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd) throw errs::Error("create temp file", osext::PathError("open", tmpl, errno));
  struct Remove {
    std::string path;
    bool active = true;
    ~Remove() {
      if (active) ::unlink(path.c_str());
    }
  } cleanup{tmpl};
  if (vask::files::WriteAll(fd.Get(), content) != content.size()) {
    throw errs::Error("encode", osext::PathError("write", tmpl, errno));
  }
  if (::fsync(fd.Get()) != 0) throw errs::Error("sync", osext::PathError("fsync", tmpl, errno));
  if (::close(fd.Release()) != 0) throw errs::Error("close", osext::PathError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), file.c_str()) != 0) throw errs::Error("rename", osext::PathError("rename", file, errno));
  cleanup.active = false;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(const zdpath::ServicePaths& paths, std::string list_path,
                                      std::shared_ptr<Lookups> lookups, vask::logger::Logger logger) {
  if (list_path.empty() || list_path.front() == '/') throw errs::Invalid("migration.listPath must be a relative path");
  for (const auto& e : zdpath::Elements(list_path)) {
    if (e == "..") throw errs::Invalid("migration.listPath must not contain \"..\"");
  }
  return std::shared_ptr<Manager>(new Manager(paths, std::move(list_path), std::move(lookups), std::move(logger)));
}

Manager::Manager(const zdpath::ServicePaths& paths, std::string list_path, std::shared_ptr<Lookups> lookups,
                 vask::logger::Logger logger)
    : paths_(paths), list_path_(std::move(list_path)), lookups_(std::move(lookups)), logger_(std::move(logger)) {}

std::string Manager::ListFile(const std::string& pool_id) const {
  return zdpath::Join({paths_.GetServicePathByStoragePoolID(pool_id)->String(), list_path_});
}

ModeList Manager::ReadList(const std::string& pool_id) const {
  std::string file = ListFile(pool_id);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) throw ListNotSet();
    throw osext::PathError("stat", file, errno);
  }
  std::ifstream in(file);
  if (!in) throw osext::PathError("open", file, errno);
  json j = json::parse(in, nullptr, false);
  const json& drives = Member(j, "HybridModeDrives");
  if (j.is_discarded() || drives.is_null()) throw ListNotSet();
  ModeList out;
  out.drives.personal = ReadSet(Member(drives, "Personal"));
  out.drives.shared = ReadSet(Member(drives, "Shared"));
  const json& snaps = Member(j, "HybridModeSnapshots");
  out.snapshots.personal = ReadSnapshotSets(Member(snaps, "Personal"));
  out.snapshots.shared = ReadSnapshotSets(Member(snaps, "Shared"));
  return out;
}

void Manager::WriteLocked(const std::string& pool_id) {
  json j = {{"HybridModeDrives", {{"Personal", Set(drives_[pool_id].personal)}, {"Shared", Set(drives_[pool_id].shared)}}},
            {"HybridModeSnapshots",
             {{"Personal", SnapshotSets(snapshots_[pool_id].personal)}, {"Shared", SnapshotSets(snapshots_[pool_id].shared)}}}};
  AtomicWrite(ListFile(pool_id), j.dump() + "\n");
}

void Manager::Init(const std::string& pool_id, const std::vector<Uuid>& personal_ids, const std::vector<Uuid>& shared_ids,
                   const std::vector<PersonalSnapshot>& personal_snapshots, const std::map<Uuid, Uuid>& user_to_profile,
                   const std::vector<SharedSnapshot>& shared_snapshots) {
  std::lock_guard lk(mu_);
  try {
    ModeList list = ReadList(pool_id);
    drives_[pool_id] = std::move(list.drives);
    snapshots_[pool_id] = std::move(list.snapshots);
    state_[pool_id] = ListState::kSet;
    logger_.Infof("mode list of storage pool {} already exists, no need to init one", pool_id);
    return;
  } catch (const errs::Error& e) {
    if (!e.Has(kErrListNotSet)) throw errs::Error("get mode list", e);
  } catch (const std::exception& e) {
    throw errs::Error("get mode list", e);
  }
  state_[pool_id] = ListState::kUnset;
  logger_.Infof("encryption mode list of storage pool {} not found, create one", pool_id);
  DriveIDMap drives{{personal_ids.begin(), personal_ids.end()}, {shared_ids.begin(), shared_ids.end()}};
  DriveIDSnapshotIDMap snaps;
  for (const auto& s : personal_snapshots) {
    auto it = user_to_profile.find(s.user_id);
    snaps.personal[it == user_to_profile.end() ? Uuid{} : it->second].insert(s.snapshot_id);
  }
  for (const auto& s : shared_snapshots) snaps.shared[s.shared_drive_id].insert(s.snapshot_id);
  logger_.Infof("hybrid mode drives of storage pool {}: {} personal, {} shared", pool_id, drives.personal.size(),
                drives.shared.size());
  drives_[pool_id] = drives;
  snapshots_[pool_id] = snaps;
  try {
    WriteLocked(pool_id);
  } catch (const std::exception& e) {
    drives_.erase(pool_id);
    snapshots_.erase(pool_id);
    logger_.Errorf("write mode list of storage pool {}: {}", pool_id, e.what());
    // Callers can tell both the write failure and the missing list from it.
    throw errs::Error(errs::Kind::kNotFound, std::string(kErrListNotSet), e, std::string(kErrListNotSet));
  }
  logger_.Infof("init mode list of storage pool {} successfully", pool_id);
  state_[pool_id] = ListState::kSet;
}

ModeAnswer Manager::NotInMemoryLocked(const std::string& pool_id) const {
  auto it = state_.find(pool_id);
  if (it != state_.end() && it->second == ListState::kUnset) return {Mode::kHybrid, ListNotSet()};
  return {Mode::kPassphrase, NotInit()};
}

ModeAnswer Manager::GetDriveEncryptionMode(const std::string& full_path) {
  Entity e;
  try {
    e = GetEntityByPath(paths_, *lookups_, full_path);
  } catch (const errs::Error& err) {
    return {Mode::kPassphrase, err};
  } catch (const std::exception& err) {
    return {Mode::kPassphrase, errs::Internal(err.what())};
  }
  if (e.IsSnapshot()) return SnapshotMode(e.IsPersonalDrive(), e.drive_id, e.snapshot_id);
  std::lock_guard lk(mu_);
  std::string pool;
  try {
    pool = e.IsPersonalDrive() ? lookups_->PoolOfStorageProfile(e.drive_id) : lookups_->PoolOfSharedDrive(e.drive_id);
  } catch (const errs::Error& err) {
    return {Mode::kPassphrase, err};
  }
  auto it = drives_.find(pool);
  if (it == drives_.end()) return NotInMemoryLocked(pool);
  const auto& set = e.IsPersonalDrive() ? it->second.personal : it->second.shared;
  return {set.count(e.drive_id) ? Mode::kHybrid : Mode::kPassphrase, std::nullopt};
}

ModeAnswer Manager::SnapshotMode(bool personal, const Uuid& drive_id, const Uuid& snapshot_id) {
  std::lock_guard lk(mu_);
  std::string pool;
  try {
    pool = personal ? lookups_->PoolOfStorageProfile(drive_id) : lookups_->PoolOfSharedDrive(drive_id);
  } catch (const errs::Error& err) {
    return {Mode::kPassphrase, err};
  }
  auto it = snapshots_.find(pool);
  if (it == snapshots_.end()) return NotInMemoryLocked(pool);
  const auto& m = personal ? it->second.personal : it->second.shared;
  auto d = m.find(drive_id);
  return {d != m.end() && d->second.count(snapshot_id) ? Mode::kHybrid : Mode::kPassphrase, std::nullopt};
}

ModeAnswer Manager::GetPersonalDriveSnapshotEncryptionMode(const Uuid& profile_id, const Uuid& snapshot_id) {
  return SnapshotMode(true, profile_id, snapshot_id);
}
ModeAnswer Manager::GetSharedDriveSnapshotEncryptionMode(const Uuid& drive_id, const Uuid& snapshot_id) {
  return SnapshotMode(false, drive_id, snapshot_id);
}

DriveIDMap Manager::GetHybridModeDrives() {
  std::lock_guard lk(mu_);
  DriveIDMap out;
  for (const auto& [pool, m] : drives_) {
    out.personal.insert(m.personal.begin(), m.personal.end());
    out.shared.insert(m.shared.begin(), m.shared.end());
  }
  return out;
}

DriveIDSnapshotIDMap Manager::GetHybridModeSnapshots() {
  std::lock_guard lk(mu_);
  DriveIDSnapshotIDMap out;
  for (const auto& [pool, m] : snapshots_) {
    for (const auto& [id, s] : m.personal) out.personal[id].insert(s.begin(), s.end());
    for (const auto& [id, s] : m.shared) out.shared[id].insert(s.begin(), s.end());
  }
  return out;
}

DriveIDMap Manager::GetStoragePoolHybridModeDrives(const std::string& pool_id) {
  std::lock_guard lk(mu_);
  auto it = drives_.find(pool_id);
  if (it == drives_.end()) throw NotInit();
  return it->second;
}

bool Manager::IsMigrationCompleted(const std::string& pool_id) {
  ModeList list = ReadList(pool_id);
  return list.drives.personal.empty() && list.drives.shared.empty();
}

void Manager::OnStoragePoolRemoved(const std::string& pool_id) {
  {
    std::lock_guard lk(mu_);
    state_.erase(pool_id);
    drives_.erase(pool_id);
    snapshots_.erase(pool_id);
  }
  Stop(pool_id);
}

void Manager::UnsetDriveLocked(bool personal, const std::string& pool_id, const Uuid& id) {
  auto it = drives_.find(pool_id);
  if (it == drives_.end()) throw NotInit();
  auto& set = personal ? it->second.personal : it->second.shared;
  bool was = set.erase(id) > 0;
  try {
    WriteLocked(pool_id);
  } catch (...) {
    if (was) set.insert(id);
    throw;
  }
}

void Manager::UnsetSnapshotLocked(bool personal, const std::string& pool_id, const Uuid& id, const Uuid& snapshot_id) {
  auto it = snapshots_.find(pool_id);
  if (it == snapshots_.end()) throw NotInit();
  auto& m = personal ? it->second.personal : it->second.shared;
  auto d = m.find(id);
  if (d == m.end()) return;
  bool was = d->second.erase(snapshot_id) > 0;
  try {
    WriteLocked(pool_id);
  } catch (...) {
    if (was) d->second.insert(snapshot_id);
    throw;
  }
}

void Manager::UnsetHybridModeForPersonalDrive(const std::string& pool_id, const Uuid& profile_id) {
  std::lock_guard lk(mu_);
  UnsetDriveLocked(true, pool_id, profile_id);
}
void Manager::UnsetHybridModeForSharedDrive(const std::string& pool_id, const Uuid& drive_id) {
  std::lock_guard lk(mu_);
  UnsetDriveLocked(false, pool_id, drive_id);
}
void Manager::UnsetHybridModeForPersonalDriveSnapshot(const std::string& pool_id, const Uuid& profile_id,
                                                      const Uuid& snapshot_id) {
  std::lock_guard lk(mu_);
  UnsetSnapshotLocked(true, pool_id, profile_id, snapshot_id);
}
void Manager::UnsetHybridModeForSharedDriveSnapshot(const std::string& pool_id, const Uuid& drive_id,
                                                    const Uuid& snapshot_id) {
  std::lock_guard lk(mu_);
  UnsetSnapshotLocked(false, pool_id, drive_id, snapshot_id);
}

void Manager::UnsetHybridModeForDelPersonalDrive(const Uuid& profile_id) {
  std::lock_guard lk(mu_);
  for (auto& [pool, m] : drives_) {
    if (!m.personal.count(profile_id)) continue;
    UnsetDriveLocked(true, pool, profile_id);
    return;
  }
}

void Manager::UnsetHybridMode(const std::string& full_path) {
  Entity e;
  try {
    e = GetEntityByPath(paths_, *lookups_, full_path);
  } catch (const std::exception& err) {
    throw errs::Error("get entity", err);
  }
  switch (e.type) {
    case EntityType::kPersonalDrive: return UnsetHybridModeForPersonalDrive(e.storage_pool_id, e.drive_id);
    case EntityType::kSharedDrive: return UnsetHybridModeForSharedDrive(e.storage_pool_id, e.drive_id);
    case EntityType::kPersonalDriveSnapshot:
      return UnsetHybridModeForPersonalDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
    case EntityType::kSharedDriveSnapshot:
      return UnsetHybridModeForSharedDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
  }
  throw errs::Invalid(std::string(kErrInvalidEntity), std::string(kErrInvalidEntity));
}

void Manager::AddSnapshotToHybridMode(const std::string& drive_path, const Uuid& snapshot_id) {
  Entity e = GetEntityByPath(paths_, *lookups_, drive_path);
  std::lock_guard lk(mu_);
  auto& m = e.IsPersonalDrive() ? snapshots_[e.storage_pool_id].personal : snapshots_[e.storage_pool_id].shared;
  m[e.drive_id].insert(snapshot_id);
  WriteLocked(e.storage_pool_id);
}

// --- operation center

void Manager::Start(const std::string& pool_id, const std::vector<StartOption>& opts) {
  StartConfig c;
  for (const auto& o : opts) o(c);
  std::lock_guard lk(op_mu_);
  start_cfg_[pool_id] = std::move(c);
  started_.insert(pool_id);
}

void Manager::Stop(const std::string& pool_id) {
  std::lock_guard lk(op_mu_);
  started_.erase(pool_id);
}

void Manager::RegisterOp(const std::string& drive_path, std::string_view op) {
  OpDrive d;
  try {
    try {
      d.storage_pool_id = paths_.ParseServicePath(drive_path).service_path->StoragePoolID();
    } catch (const std::exception& e) {
      throw errs::Error("parse service path", e);
    }
  } catch (const std::exception& e) {
    throw errs::Error("new drive", e);
  }
  d.name = drive_path;
  d.op = std::string(op);
  d.created_at = std::chrono::system_clock::now();
  std::lock_guard lk(op_mu_);
  auto cfg = start_cfg_.find(d.storage_pool_id);
  if (!started_.count(d.storage_pool_id) || cfg == start_cfg_.end()) {
    throw errs::Error(errs::Kind::kUnavailable, std::string(kErrNotStarted), std::string(kErrNotStarted));
  }
  if (cfg->second.prohibited.count(d.op)) {
    throw errs::Error(errs::Kind::kForbidden, std::string(kErrProhibited), std::string(kErrProhibited));
  }
  auto [it, inserted] = ops_.emplace(drive_path, d);
  if (!inserted) {
    logger_.Warnf("drive {} is busy for {}, not available for {}", drive_path, it->second.op, op);
    if (it->second.op == kOpSnapshotTaking) {
      throw errs::Error(errs::Kind::kConflict, std::string(kErrDriveBusy) + ": taking snapshot", std::string(kErrDriveBusy));
    }
    throw DriveBusy();
  }
  logger_.Infof("drive {} is now for {}", drive_path, op);
}

OpDrive Manager::GetOp(const std::string& drive_path) {
  std::lock_guard lk(op_mu_);
  auto it = ops_.find(drive_path);
  if (it == ops_.end()) throw errs::NotFound(std::string(kErrDriveNotFound), std::string(kErrDriveNotFound));
  if (!started_.count(it->second.storage_pool_id)) {
    throw errs::Error(errs::Kind::kUnavailable, std::string(kErrNotStarted), std::string(kErrNotStarted));
  }
  return it->second;
}

void Manager::UnregisterOp(const std::string& drive_path) {
  std::lock_guard lk(op_mu_);
  auto it = ops_.find(drive_path);
  if (it == ops_.end()) return;
  logger_.Infof("drive {} is released from {}", drive_path, it->second.op);
  ops_.erase(it);
}

Release Manager::Releaser(const std::string& drive_path) {
  return [weak = weak_from_this(), drive_path] {
    if (auto m = weak.lock()) m->UnregisterOp(drive_path);
  };
}

Release Manager::RegisterTakeDriveSnapshot(const std::string& drive_path, const Uuid& snapshot_id) {
  RegisterOp(drive_path, kOpSnapshotTaking);
  try {
    ModeAnswer mode = GetDriveEncryptionMode(drive_path);
    if (mode.error) throw *mode.error;
    if (mode.mode == Mode::kHybrid) AddSnapshotToHybridMode(drive_path, snapshot_id);
  } catch (...) {
    UnregisterOp(drive_path);
    throw;
  }
  return Releaser(drive_path);
}

Release Manager::RegisterRestoreFromSnapshot(const std::string& drive_path, const Uuid& snapshot_id) {
  RegisterOp(drive_path, kOpSnapshotRestoring);
  try {
    ModeAnswer drive = GetDriveEncryptionMode(drive_path);
    if (drive.error && !drive.error->Has(kErrListNotSet)) throw *drive.error;
    Entity e = GetEntityByPath(paths_, *lookups_, drive_path);
    ModeAnswer snap = e.IsPersonalDrive() ? GetPersonalDriveSnapshotEncryptionMode(e.drive_id, snapshot_id)
                                          : GetSharedDriveSnapshotEncryptionMode(e.drive_id, snapshot_id);
    if (snap.error && !snap.error->Has(kErrListNotSet)) throw *snap.error;
    if (snap.mode == Mode::kHybrid && drive.mode == Mode::kPassphrase) {
      throw errs::Conflict(std::string(kErrHybridSnapshotToPassphrase), std::string(kErrHybridSnapshotToPassphrase));
    }
  } catch (...) {
    UnregisterOp(drive_path);
    throw;
  }
  return Releaser(drive_path);
}

}  // namespace sundrel::encryption::migration::mode
