/*
 * Keeps the rows of USB drives in step with the attached storage and runs eject, format and rename
 * through an external tool. A synchronisation compares a fresh listing with the stored rows,
 * writes what differs and marks what has gone as ejected. A formatted partition can come back
 * under a new drive id, so its members are parked under that id until a synchronisation has
 * written the new row; a format with members waits for this. One process-wide lock serialises
 * synchronisations, and a process-wide set of ids keeps format and rename of one drive apart.
 */
#include "internal/drives/usb.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/drives/drive.h"
#include "internal/drives/params.h"
#include "internal/model/combined_error.h"
#include "internal/zdchelper/config.h"
#include "pkg/osext/run.h"
#include "vask/retry/retry.h"
#include "vask/strings/strings.h"

namespace sundrel::drives {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Every synchronisation of the process runs alone.
std::mutex& SyncLock() {
  // A function-local static is built on first use, and C++ makes that thread-safe, so the first
  // two callers cannot end up with different mutexes.
  static std::mutex mu;
  return mu;
}

// The drives that a format or a rename is working on.
class ConfiguringSet {
 public:
  // Test and insert happen under one lock, so of two callers with the same id exactly one gets
  // true. A separate Contains followed by an insert would let both through.
  bool TryAdd(const std::string& id) {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }
  // The answer is a snapshot: a guard may add or remove the id as soon as the lock is released.
  bool Contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

ConfiguringSet& Configuring() {
  static ConfiguringSet set;
  return set;
}

// Holds a drive in the set of drives being configured for its lifetime.
class ConfiguringGuard {
 public:
  explicit ConfiguringGuard(std::string id) : id_(std::move(id)) {
    // When this throws, the destructor does not run, because the object was never fully
    // constructed. The entry therefore stays with the guard that holds it and is not removed by
    // the one that was refused.
    if (!Configuring().TryAdd(id_)) throw vask::errors::Conflict(fmt::format("drive {} is already being configured", id_));
  }
  ~ConfiguringGuard() { Configuring().Remove(id_); }
  // A copy would remove the id when it ends, while the first guard still counts on it.
  ConfiguringGuard(const ConfiguringGuard&) = delete;
  ConfiguringGuard& operator=(const ConfiguringGuard&) = delete;

 private:
  std::string id_;
};

// The id depends on the file system UUID alone, not on the device path or the label. A rename that
// keeps the UUID keeps the drive, while a new file system with a new UUID is a new drive.
std::string DriveIDOf(const usb::ExtStorageChild& child) { return USBVolumeUUIDToDriveID(child.uuid).String(); }

struct USBPartition {
  // Points into the ExtStorage given to USBPartitions, which must outlive this value; the row
  // holds its own data.
  const usb::ExtStorageChild* child;
  model::SharedDrive row;
};

// The partitions of one storage that become drives, with their rows.
std::vector<USBPartition> USBPartitions(const usb::ExtStorage& storage) {
  std::vector<USBPartition> out;
  const std::string disk_name =
      fmt::format("{} {}", vask::strings::Trim(storage.disk_info.vendor), vask::strings::Trim(storage.disk_info.model));
  for (const auto& child : storage.children) {
    if (child.uuid.empty() || child.IsEFI()) continue;
    // Counts the partitions kept so far, labelled ones included, but not the skipped ones. With
    // vendor "Foo" and model "Bar", a disk of an EFI partition, one labelled "Data" and one
    // without a label gives "Data" and "Foo Bar (1)"; had the unlabelled one come first, it would
    // be plain "Foo Bar".
    std::size_t position = out.size();
    model::SharedDrive row;
    row.basic.id = USBVolumeUUIDToDriveID(child.uuid);
    row.type.value = std::string(kDriveTypeUSB);
    if (!child.label.empty()) {
      row.name = child.label;
    } else if (position == 0) {
      row.name = disk_name;
    } else {
      row.name = fmt::format("{} ({})", disk_name, position);
    }
    // Only a starting value: SyncUSBDriveStatus changes it to "not_recognized" for a partition
    // that fails Recognized.
    row.status = std::string(kUSBDriveStatusActive);
    // Quota and storage pool count only when the row is first inserted; the conflict branch of
    // UpsertUSBDrives leaves the stored values alone.
    row.settings.quota = -1;
    row.settings.storage_pool_id = "";
    row.usb = model::DriveUSBInfo{storage.disk_info.serial, child.uuid, child.fs_type, child.size, child.rw_status};
    out.push_back({&child, std::move(row)});
  }
  return out;
}

// The fresh row comes from USBPartitions with status "active", so a stored row that is "ejecting"
// or "not_recognized" does not count as unchanged. A stored row without USB information does not
// either, which gets that information written.
bool Unchanged(const model::SharedDrive& stored, const model::SharedDrive& fresh) {
  return stored.name == fresh.name && stored.status == fresh.status && stored.usb.has_value() &&
         fresh.usb.has_value() && *stored.usb == *fresh.usb;
}

// A partition that is not mounted fails this test even with a supported file system, so an unmount
// during an eject, format or rename looks the same as an unreadable partition. SyncUSBDriveStatus
// tells these cases apart.
bool Recognized(const usb::ExtStorageChild& child) {
  return !child.mount_point.empty() && !child.fs_type.empty() && IsSupportedUSBFsType(child.fs_type);
}

Error ToolFailure(std::string_view what, const ToolOutput& r) {
  return Error(r.timed_out ? Kind::kTimeout : Kind::kInternal, fmt::format("{}: {}: {}", what, r.failure, r.output));
}

// Runs fn in one transaction, or in the caller's when the executor is one.
void InTransaction(db::Executor& executor, const std::function<void(db::Executor&)>& fn) {
  if (auto* handle = dynamic_cast<db::DB*>(&executor)) {
    handle->Transaction(fn);
  } else {
    fn(executor);
  }
}

// The longest label of a file system, in bytes or in UTF-16 code units.
struct LabelLimit {
  std::size_t length;
  bool utf16;
};

// Covers the same four types as IsSupportedUSBFsType. A type added there but not here could be
// formatted, yet CheckUSBDriveLabel would refuse each label for it.
std::optional<LabelLimit> LabelLimitOf(std::string_view fs_type) {
  if (fs_type == "vfat") return LabelLimit{11, false};
  if (fs_type == "ext4") return LabelLimit{16, false};
  if (fs_type == "exfat") return LabelLimit{11, true};
  if (fs_type == "ntfs") return LabelLimit{128, true};
  return std::nullopt;
}

// The number of UTF-16 code units of valid UTF-8 text without control
// characters (C0, DEL and C1); none for any other text.
std::optional<std::size_t> LabelUTF16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0xA9 matches no pattern and gives 0, which is refused together
    // with a sequence cut off by the end of the text.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; the loop then adds six bits per continuation byte.
    // For "é" (C3 A9) this is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. It refuses overlong
    // forms: C0 80 decodes to 0, which is below 0x80 for two bytes, and would otherwise pass for a
    // plain NUL in disguise. Surrogates and values above 0x10FFFF are no valid UTF-8 either.
    static constexpr char32_t kMinOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOfLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    // Code points from 0x10000 up take a surrogate pair: U+1F600 has four bytes in UTF-8 and
    // counts as two units, while "é" has two bytes and counts as one.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

void CheckFormatType(const std::string& fs_type) {
  if (!IsSupportedUSBFsType(fs_type)) {
    throw vask::errors::Invalid(
        fmt::format("file system type {:?} refused: it is none of vfat, exfat, ntfs and ext4", fs_type));
  }
}

// Values reach the tool as arguments of their own; one that begins with "-"
// would be read as an option by sudo or the tool, so it is refused.
void CheckToolArgument(std::string_view verb, const std::string& arg) {
  // An empty argument passes here; the size test also keeps front() from being called on an empty
  // string, which is undefined.
  if (!arg.empty() && arg.front() == '-') {
    throw vask::errors::Invalid(fmt::format("argument {:?} of zextstorage {} refused: it begins with \"-\"", arg, verb));
  }
  // The arguments of a process are NUL-terminated strings, so a value with a NUL inside would
  // reach the tool cut short.
  if (arg.find('\0') != std::string::npos) {
    throw vask::errors::Invalid(fmt::format("argument of zextstorage {} refused: it holds a NUL byte", verb));
  }
}

}  // namespace

bool IsSupportedUSBFsType(std::string_view fs_type) {
  return fs_type == "vfat" || fs_type == "exfat" || fs_type == "ntfs" || fs_type == "ext4";
}

void CheckUSBDriveLabel(std::string_view label, std::string_view fs_type) {
  if (label.empty()) throw vask::errors::Invalid("usb drive label refused: it is empty");
  // The text itself is not repeated: it may hold anything.
  const std::optional<std::size_t> units = LabelUTF16Length(label);
  if (!units) throw vask::errors::Invalid("usb drive label refused: it is no UTF-8 text without control characters");
  const std::optional<LabelLimit> limit = LabelLimitOf(fs_type);
  if (!limit) throw vask::errors::Invalid(fmt::format("usb drive label refused: file system {:?} takes no label", fs_type));
  // Eleven times "é" is 11 units but 22 bytes, so it fits exfat (11 units) and is refused for vfat
  // (11 bytes).
  const std::size_t length = limit->utf16 ? *units : label.size();
  if (length > limit->length) {
    throw vask::errors::Invalid(fmt::format("usb drive label refused: longer than {} {} of {}", limit->length,
                                            limit->utf16 ? "characters" : "bytes", fs_type));
  }
}

std::vector<model::SharedDrive> USBDriveRows(const usb::ExtStorage& storage) {
  std::vector<model::SharedDrive> rows;
  for (auto& p : USBPartitions(storage)) rows.push_back(std::move(p.row));
  return rows;
}

// ---- database ----

std::vector<model::SharedDrive> USBDrivesDB::ListNonEjectedUSBDrives() const {
  std::vector<model::SharedDrive> rows;
  db_->Find(model::SharedDrivesTable(), rows,
            {"type = $1 AND status <> $2", {std::string(kDriveTypeUSB), std::string(kUSBDriveStatusEjected)}});
  return rows;
}

void USBDrivesDB::UpsertUSBDrives(const std::vector<model::SharedDrive>& drives) const {
  if (drives.empty()) return;
  std::string values;
  std::vector<db::Value> args;
  for (const auto& d : drives) {
    // Seven values per row, so the second row starts at n = 7 and uses $8 to $14. The values below
    // must be added in the order of the column list; a new column needs a change in the
    // placeholders, the list and the arguments together.
    std::size_t n = args.size();
    if (!values.empty()) values += ", ";
    values += fmt::format("(${}::uuid, ${}, ${}, ${}, ${}, ${}, ${}::jsonb)", n + 1, n + 2, n + 3, n + 4, n + 5, n + 6,
                          n + 7);
    args.emplace_back(d.basic.id.String());
    args.emplace_back(d.type.value);
    args.emplace_back(d.name);
    args.emplace_back(d.status);
    args.emplace_back(d.settings.quota);
    args.emplace_back(d.settings.storage_pool_id);
    args.push_back(d.usb ? db::Value(d.usb->ToJSON()) : db::Value());
  }
  // PostgreSQL fails an upsert that would update one row twice in a single statement, so the
  // drives given must have distinct ids. SyncUSBDriveStatus sees to that with its set of seen ids.
  db_->Exec("INSERT INTO shared_drives (id, type, name, status, quota, storage_pool_id, usb) VALUES " + values +
                " ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, status = EXCLUDED.status, usb = EXCLUDED.usb",
            args);
}

void USBDrivesDB::SetUSBDrivesStatus(const std::vector<std::string>& ids, std::string_view status) const {
  if (ids.empty()) return;
  // The type condition keeps an id that belongs to another kind of drive from being touched.
  db_->Exec("UPDATE shared_drives SET status = $1 WHERE type = $2 AND id = ANY($3::uuid[])",
            {std::string(status), std::string(kDriveTypeUSB), UuidArrayParam(ids)});
}

namespace {

void DeleteUSBDriveRow(db::Executor& e, const std::string& id) {
  try {
    e.Exec("DELETE FROM shared_drives WHERE id = $1::uuid AND type = $2", {UuidParam(id), std::string(kDriveTypeUSB)});
  } catch (const std::exception& err) {
    throw Error("delete usb drive failed", err);
  }
}

}  // namespace

void USBDrivesDB::DeleteUSBDrive(const std::string& id) const { DeleteUSBDriveRow(*db_, id); }

std::vector<model::SharedDrivesUsersRoles> USBDrivesDB::ListDriveUserRoles(const std::string& drive_id) const {
  std::vector<model::SharedDrivesUsersRoles> rows;
  db_->Find(model::SharedDrivesUsersRolesTable(), rows, {"shared_drive_id = $1::uuid", {UuidParam(drive_id)}});
  return rows;
}

void USBDrivesDB::HandOverUSBDrive(const std::string& old_id, const std::string& new_id,
                                   const std::vector<model::SharedDrivesUsersRoles>& members) const {
  InTransaction(*db_, [&](db::Executor& tx) {
    try {
      for (const auto& m : members) {
        // The role is overwritten on a conflict, so the latest hand-over decides when a member is
        // already pending for this drive.
        tx.Exec(
            "INSERT INTO usb_drive_pending_members (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, "
            "$3::uuid) ON CONFLICT (shared_drive_id, user_id) DO UPDATE SET role_id = EXCLUDED.role_id",
            {UuidParam(new_id), m.user_id.String(), m.role_id.String()});
      }
    } catch (const std::exception& e) {
      throw Error("keep usb drive members failed", e);
    }
    // Comes after the inserts and inside the same transaction: if either part fails, the old row
    // with its members is still there and no pending member is left behind.
    DeleteUSBDriveRow(tx, old_id);
  });
}

std::int64_t USBDrivesDB::AdoptPendingMembers(const std::optional<std::string>& drive_id) const {
  std::vector<db::Value> args{std::string(kDriveTypeUSB)};
  std::string which;
  // Only fixed text is joined into the statement; the id itself travels as parameter $2.
  if (drive_id) {
    args.push_back(UuidParam(*drive_id));
    which = " AND p.shared_drive_id = $2::uuid";
  }
  // One statement: the pending rows go exactly when their members are in.
  return db_->Exec(
      "WITH moved AS (DELETE FROM usb_drive_pending_members p USING shared_drives d "
      "WHERE d.id = p.shared_drive_id AND d.type = $1" + which +
          " RETURNING p.shared_drive_id, p.user_id, p.role_id) "
          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
          "SELECT shared_drive_id, user_id, role_id FROM moved ON CONFLICT (shared_drive_id, user_id) DO NOTHING",
      args);
}

// ---- the external storage tool ----

ToolOutput RunCollected(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  osext::RunOptions options;
  // Error text of the tool lands in the output, which the messages of failed runs repeat.
  options.stderr_mode = osext::StderrMode::kMerge;
  options.max_output = usb::kMaxToolOutput;
  options.timeout = timeout;
  auto r = osext::Run(argv, options);
  return {std::move(r.out), r.Failure(argv), r.timed_out};
}

USBDrivesOption WithExtStorageLister(ExtStorageLister lister) {
  return [lister = std::move(lister)](USBDrivesOptions& o) {
    if (lister) o.lister = lister;
  };
}

USBDrivesOption WithToolRunner(ToolRunner runner) {
  return [runner = std::move(runner)](USBDrivesOptions& o) {
    if (runner) o.runner = runner;
  };
}

USBDrivesOption WithNewDriveTimeout(std::chrono::milliseconds timeout) {
  return [timeout](USBDrivesOptions& o) {
    if (timeout.count() > 0) o.new_drive_timeout = timeout;
  };
}

USBDrivesOption WithToolTimeouts(std::chrono::milliseconds tool, std::chrono::milliseconds format) {
  return [tool, format](USBDrivesOptions& o) {
    if (tool.count() > 0) o.tool_timeout = tool;
    if (format.count() > 0) o.format_timeout = format;
  };
}

std::vector<USBDrivesOption> USBDrivesOptionsFromConfig(const nlohmann::json& section) {
  auto duration = [&section](const char* key) -> std::chrono::milliseconds {
    // A missing key gives zero, which WithToolTimeouts ignores, so the default stands. The text
    // "1m" gives 60000 ms.
    if (!section.is_object() || !section.contains(key)) return {};
    const nlohmann::json& v = section.at(key);
    if (!v.is_string()) throw vask::errors::Invalid(fmt::format("usb.{}: want a duration text", key));
    try {
      return std::chrono::duration_cast<std::chrono::milliseconds>(zdchelper::ParseDuration(v.get<std::string>()));
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "usb.{}", key);
    }
  };
  return {WithToolTimeouts(duration("toolTimeout"), duration("formatTimeout"))};
}

// Members are initialised in the order the class declares them: db_ takes its copy first, and only
// then is the parameter moved into rows_. With the two declarations swapped, db_ would be left
// null.
USBDrives::USBDrives(std::shared_ptr<db::Executor> db, const std::vector<USBDrivesOption>& options)
    : db_(db), rows_(std::move(db)) {
  for (const auto& opt : options) {
    if (opt) opt(options_);
  }
  // Done after the options have been applied, so the default lister captures the final tool
  // timeout, whatever the order of the options.
  if (!options_.lister) {
    options_.lister = [timeout = options_.tool_timeout] { return usb::ListExtStorage(timeout); };
  }
}

std::vector<usb::ExtStorage> USBDrives::List() const {
  try {
    return options_.lister();
  } catch (const std::exception& e) {
    throw Error("list usb storage failed", e);
  }
}

usb::ExtStorageChild USBDrives::ChildByDriveID(const std::string& drive_id) const {
  // Asks for a new listing on each call, so the result reflects the present mount points and not
  // those of an earlier step. The id is compared as text and must be in the form DriveIDOf gives.
  for (const auto& storage : List()) {
    for (const auto& child : storage.children) {
      if (DriveIDOf(child) == drive_id) return child;
    }
  }
  throw vask::errors::NotFound("volume not found");
}

usb::ExtStorageChild USBDrives::ChildByDevicePath(const std::string& path) const {
  for (const auto& storage : List()) {
    for (const auto& child : storage.children) {
      if (child.path == path) return child;
    }
  }
  throw vask::errors::NotFound("volume not found");
}

ToolOutput USBDrives::RunTool(std::string_view verb, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"sudo", std::string(usb::kExtStorageTool), std::string(verb)};
  for (const auto& a : args) {
    CheckToolArgument(verb, a);
    argv.push_back(a);
  }
  // Only "mkfs" gets the long limit, and the choice hangs on the exact verb text.
  return options_.runner(argv, verb == "mkfs" ? options_.format_timeout : options_.tool_timeout);
}

void USBDrives::Tool(std::string_view what, std::string_view verb, const std::vector<std::string>& args) const {
  ToolOutput r = RunTool(verb, args);
  if (!r.failure.empty()) throw ToolFailure(what, r);
}

// ---- synchronisation ----

SyncUSBDriveStatusResult USBDrives::SyncUSBDriveStatus() {
  std::lock_guard lock(SyncLock());
  SyncUSBDriveStatusResult res;

  std::vector<usb::ExtStorage> attached;
  try {
    // A failed listing must end the run: taken as an empty one, it would mark every stored drive
    // as ejected below.
    attached = List();
  } catch (const Error& e) {
    res.error = e;  // "list usb storage failed: ..."
    return res;
  }
  std::map<std::string, model::SharedDrive> stored;
  try {
    // The key is built before the row is moved, as std::move alone changes nothing. Rows with
    // status "ejected" are not loaded, so a drive that is plugged in again is treated as new and
    // the upsert revives its old row.
    for (auto& row : rows_.ListNonEjectedUSBDrives()) stored.emplace(row.basic.id.String(), std::move(row));
  } catch (const std::exception& e) {
    res.error = Error("list non-ejected usb drives in database failed", e);
    return res;
  }

  std::vector<model::SharedDrive> writes;
  std::set<std::string> seen;
  for (const auto& storage : attached) {
    for (auto& [child, row] : USBPartitions(storage)) {
      std::string id = row.basic.id.String();
      // Two attached partitions with one file system UUID (a cloned stick)
      // are one drive; the first one listed stands for it.
      if (!seen.insert(id).second) continue;
      std::optional<model::SharedDrive> existing;
      if (auto it = stored.find(id); it != stored.end()) {
        existing = std::move(it->second);
        // What is still in the map after the loop counts as gone, so the entry is taken out before
        // any of the skips below; a drive skipped later would otherwise be marked ejected.
        stored.erase(it);
      }
      if (existing && Unchanged(*existing, row)) continue;
      if (!Recognized(*child)) {
        // While a drive is being ejected, formatted or renamed, a missing mount point is expected.
        // Its row is left as it is, so it is not reported as "not_recognized" in passing.
        if ((existing && existing->status == kUSBDriveStatusEjecting) || Configuring().Contains(id)) continue;
        row.status = std::string(kUSBDriveStatusNotRecognized);
        res.not_recognized.push_back(id);
      } else {
        res.injected.push_back(id);
      }
      writes.push_back(std::move(row));
    }
  }

  model::ErrorList errors;
  try {
    // A failure here does not stop the steps below; each write stands alone and adds its own
    // error.
    rows_.UpsertUSBDrives(writes);
  } catch (const std::exception& e) {
    errors.Add(Error("upsert usb drives failed", e));
    res.injected.clear();
    res.not_recognized.clear();
  }

  std::vector<std::string> gone;
  // The stored status tells a clean removal from a sudden one: a row left at "ejecting" goes to
  // the ejected list, one left at "active" or "not_recognized" to the unsafe one. Both are set to
  // "ejected".
  for (const auto& [id, row] : stored) {
    gone.push_back(id);
    (row.status == kUSBDriveStatusEjecting ? res.ejected : res.ejected_unsafely).push_back(id);
  }
  try {
    rows_.SetUSBDrivesStatus(gone, kUSBDriveStatusEjected);
  } catch (const std::exception& e) {
    errors.Add(Error("eject usb drives failed", e));
    res.ejected.clear();
    res.ejected_unsafely.clear();
  }

  // Members of formatted drives move to the new drive once its row is
  // there, also when it was written before a restart.
  try {
    rows_.AdoptPendingMembers();
  } catch (const std::exception& e) {
    errors.Add(Error("create drive user roles failed", e));
  }

  if (errors.Errors().size() == 1) {
    res.error = errors.Errors().front();
  } else if (!errors.Empty()) {
    res.error = model::CombinedError(errors.Errors());
  }
  return res;
}

// ---- actions ----

void USBDrives::EjectUSBDrive(const std::string& drive_id) {
  std::vector<usb::ExtStorage> attached = List();
  const usb::ExtStorage* storage = nullptr;
  for (const auto& s : attached) {
    if (std::any_of(s.children.begin(), s.children.end(), [&](const auto& c) { return DriveIDOf(c) == drive_id; })) {
      storage = &s;
      break;
    }
  }
  if (storage == nullptr) throw vask::errors::NotFound("storage not found");

  // Ejecting acts on the whole disk, so all its partitions are marked along with the one asked
  // for. The requested id appears twice, which does no harm in an ANY match.
  std::vector<std::string> ids{drive_id};
  for (const auto& c : storage->children) ids.push_back(DriveIDOf(c));
  try {
    // Must come before the unmounts: a synchronisation that runs in between relies on this status
    // to leave unmounted partitions alone and to count the later removal as an intended one.
    rows_.SetUSBDrivesStatus(ids, kUSBDriveStatusEjecting);
  } catch (const std::exception& e) {
    throw Error("set usb drives ejecting status failed", e);
  }

  // Declared outside the block of the threads, which hold references to both; the threads are
  // joined before either is destroyed.
  std::mutex mu;
  std::optional<Error> first_unmount_failure;
  {
    std::vector<std::jthread> tasks;
    for (const auto& c : storage->children) {
      if (c.mount_point.empty()) continue;
      // The mount point is copied into the task. Each task catches its own exceptions, since one
      // that left the thread would end the process. "First" means first in time, not in listed
      // order.
      tasks.emplace_back([this, &mu, &first_unmount_failure, mount_point = c.mount_point] {
        try {
          Tool("unmount usb volume failed", "unmount", {mount_point});
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          if (!first_unmount_failure) first_unmount_failure = vask::errors::Wrapf(e, "unmount usb volume {} failed", mount_point);
        }
      });
    }
  }  // every unmount has ended here

  model::ErrorList errors;
  if (first_unmount_failure) errors.Add(Error("unmount usb storage failed", *first_unmount_failure));
  try {
    // Takes the path of the disk, not of a partition. It starts only after all unmounts have
    // ended, as the jthread destructors join at the end of the block above.
    Tool("eject ext storage failed", "eject", {storage->disk_info.path});
  } catch (const std::exception& e) {
    errors.Add(Error("eject usb storage failed", e));
  }
  errors.ThrowIfAny();
}

usb::ExtStorageChild USBDrives::FindChild(const std::string& drive_id) const {
  try {
    return ChildByDriveID(drive_id);
  } catch (const std::exception& e) {
    throw Error("get ext storage child by drive ID failed", e);
  }
}

void USBDrives::Unmount(const usb::ExtStorageChild& child) const {
  // A partition without a mount point (one that is not recognised) has
  // nothing to unmount; asking the tool would only fail.
  if (child.mount_point.empty()) return;
  try {
    Tool("unmount usb volume failed", "unmount", {child.mount_point});
  } catch (const std::exception& e) {
    throw Error("unmount volume failed", e);
  }
}

std::string USBDrives::FormatVolume(const std::string& drive_id, const std::string& fs_type,
                                    const std::vector<model::SharedDrivesUsersRoles>& members) {
  // Taken before the partition is looked up, so a rename of the same drive cannot unmount or
  // relabel it between the lookup and the format. It is held until this method returns or throws.
  ConfiguringGuard guard(drive_id);
  const usb::ExtStorageChild child = FindChild(drive_id);
  Unmount(child);
  try {
    Tool("format usb volume failed", "mkfs", {child.path, fs_type});
  } catch (const std::exception& format_error) {
    // The volume was unmounted for the format, so a failure tries to put it back. If that fails
    // too, the format error remains the cause and the mount error is added to the text.
    try {
      Tool("mount usb volume failed", "mount", {child.path});
    } catch (const std::exception& mount_error) {
      throw vask::errors::Wrapf(format_error, "mount volume back failed after format failed: {}: format failed",
                                mount_error.what());
    }
    throw Error("format volume failed", format_error);
  }
  // The new id is known before the old row goes, so that the members are
  // never held in memory alone: the old row and its members stay when the
  // partition cannot be found again.
  usb::ExtStorageChild formatted;
  try {
    // The partition is looked up by its device path, because its drive id follows the file system
    // UUID that the format may have replaced.
    formatted = ChildByDevicePath(child.path);
  } catch (const std::exception& e) {
    throw Error("get ext storage child by device path failed", e);
  }
  const std::string new_id = DriveIDOf(formatted);
  rows_.HandOverUSBDrive(drive_id, new_id, members);
  return new_id;
}

void USBDrives::WaitAndAdoptMembers(const std::string& new_id) const {
  // Waits for a row that SyncUSBDriveStatus writes from another thread, so it must not be called
  // with the synchronisation lock held; the wait would then run into its timeout.
  Drives registry(db_);
  const auto start = std::chrono::steady_clock::now();
  // Looks 250 ms apart at first, doubling up to 2 s.
  vask::retry::Backoff pauses({.initial = std::chrono::milliseconds(250),
                               .multiplier = 2,
                               .randomization = 0,
                               .max_interval = std::chrono::seconds(2)});
  while (std::chrono::steady_clock::now() - start <= options_.new_drive_timeout) {
    try {
      registry.GetDrive(new_id);
    } catch (const std::exception& e) {
      // Only "record not found" means that the row is still to come; any other failure ends the
      // wait at once.
      if (!vask::errors::HasCode(e, db::kErrRecordNotFound)) throw Error("get new drive after format failed", e);
      std::this_thread::sleep_for(pauses.Next().value_or(std::chrono::seconds(2)));
      continue;
    }
    // A synchronisation may have taken them over already.
    try {
      rows_.AdoptPendingMembers(new_id);
    } catch (const std::exception& e) {
      throw Error("create drive user roles failed", e);
    }
    return;
  }
  // The members stay pending; the synchronisation that writes the drive
  // hands them over.
  throw Error(Kind::kTimeout, "timeout waiting for new drive after format");
}

void USBDrives::FormatDrive(const std::string& drive_id, const std::string& fs_type) {
  CheckFormatType(fs_type);
  std::vector<model::SharedDrivesUsersRoles> members;
  try {
    // Read before the format, since the hand-over deletes the old row and its members go with it.
    members = rows_.ListDriveUserRoles(drive_id);
  } catch (const std::exception& e) {
    throw Error("list drive user roles failed", e);
  }
  std::string new_id;
  try {
    new_id = FormatVolume(drive_id, fs_type, members);
  } catch (const std::exception& e) {
    throw Error("format drive failed", e);
  }
  // Without members there is nothing to take over, so the call returns without waiting for the new
  // row.
  if (members.empty()) return;
  WaitAndAdoptMembers(new_id);
}

void USBDrives::RenameUSBDrive(const std::string& drive_id, const std::string& label) {
  // RunTool makes the same check, but only after the unmount, and its exception would skip the
  // mount further down. Checking here refuses such a label while the volume is still mounted.
  CheckToolArgument("label", label);
  ConfiguringGuard guard(drive_id);
  const usb::ExtStorageChild child = FindChild(drive_id);
  // The limit depends on the file system, so the partition has to be found first; the check still
  // precedes the unmount, so a refused label leaves the mount untouched.
  CheckUSBDriveLabel(label, child.fs_type);
  Unmount(child);
  // RunTool is used instead of Tool because the failure text is needed twice: in the error of a
  // failed mount and in the final one.
  ToolOutput r = RunTool("label", {child.path, label});
  if (r.failure.empty()) return;
  try {
    Tool("mount usb volume failed", "mount", {child.path});
  } catch (const std::exception& mount_error) {
    throw vask::errors::Wrapf(mount_error, "mount volume back for rename error({}) failed", r.failure);
  }
  throw Error(Kind::kInternal, fmt::format("set usb drive label failed: {}: {}", r.failure, r.output));
}

std::map<std::string, usb::ExtStorageChild> USBDrives::GetUSBDriveInfoMap() {
  std::map<std::string, usb::ExtStorageChild> out;
  for (const auto& storage : List()) {
    // The filter of USBPartitions is not applied, so EFI partitions are in the map as well,
    // although they have no row of their own.
    for (const auto& child : storage.children) out[DriveIDOf(child)] = child;
  }
  return out;
}

}  // namespace sundrel::drives
