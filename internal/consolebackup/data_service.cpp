/*
 * Exports tables of drive snapshots as JSON and loads them back, with a registry that finds the
 * services by name. Backup turns a table into one document for the caller and, when set up for it,
 * also writes copies under the service paths. Restore checks the shape of such a document and then
 * replaces the table's rows through the caller's executor.
 */
#include "internal/consolebackup/data_service.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::consolebackup {

using vask::errors::Error;
using vask::errors::Kind;

// All checks come before the insertion, so a refused registration leaves the list as it was.
// "drive_2" passes, while "Drive-2" fails on both the capital and the hyphen.
void Registry::Register(std::string name, std::shared_ptr<Service> service) {
  bool valid = !name.empty();
  for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!valid) throw Error(Kind::kInvalid, "invalid data service name \"" + name + "\"");
  if (!service) throw Error(Kind::kInvalid, "data service " + name + " is null");
  // Starting from the reserved name makes it fail with the same conflict as a duplicate.
  bool taken = name == kConsoleRecordName;
  for (const auto& entry : services_) taken = taken || entry.first == name;
  if (taken) {
    throw Error(Kind::kConflict, "data service " + name + " registered already");
  }
  services_.emplace_back(std::move(name), std::move(service));
}

// An unknown name gives null, not an exception, so the result needs a check before use.
std::shared_ptr<Service> Registry::Get(std::string_view name) const {
  for (const auto& [n, s] : services_) {
    if (n == name) return s;
  }
  return nullptr;
}

namespace {

class LocalFiles : public FileOperator {
 public:
  void WriteFile(const std::string& path, std::string_view data) override {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Mode 0640 lets the owner read and write and the group read; others get no access.
    osext::AtomicWriteFile(path, data, 0640);
  }
};

// One table of snapshot rows. The table and file names are constants of
// this file, never input.
class SnapshotService : public Service {
 public:
  SnapshotService(vask::logger::Logger logger, std::string table, std::string file_name, std::string dir,
                  ServicePathsFn service_paths, std::shared_ptr<FileOperator> files)
      : logger_(std::move(logger)),
        table_(std::move(table)),
        file_name_(std::move(file_name)),
        dir_(std::move(dir)),
        service_paths_(std::move(service_paths)),
        files_(std::move(files)) {
    // Tests the member because the parameter has been moved from by now. The name becomes one part
    // of the path built in Backup, where ".." or "a/b" would lead to another folder.
    if (!zdpath::IsSingleElement(dir_)) {
      throw Error(Kind::kInvalid, "backup dir must be one folder name, got \"" + dir_ + "\"");
    }
  }

  BackupData Backup(const BackupOption& option, vask::database::Executor& db) override {
    // json_agg over no rows gives SQL NULL, which coalesce turns into an empty list so that the
    // parse below still gets valid JSON. Ordering by `id` after `created_at` keeps rows with equal
    // times in a stable order.
    auto row = db.MustQueryRow("SELECT coalesce(json_agg(t ORDER BY t.created_at, t.id), '[]'::json)::text FROM " +
                               table_ + " t");
    nlohmann::ordered_json out;
    // Parsed so that the rows are embedded as a list and not as one quoted string.
    out["Snapshots"] = nlohmann::ordered_json::parse(row.Get<std::string>(0));
    out["Timestamp"] = vask::timeutil::FormatRFC3339Nano(option.timestamp);
    std::string json = out.dump();
    // The copies need both a file operator and a path function; without either one, the JSON is
    // just returned.
    if (files_ && service_paths_) {
      for (const auto& service_path : service_paths_()) {
        std::string path = service_path + "/" + dir_ + "/" + file_name_;
        // Caught per path, so one that can't be written does not keep the others from getting
        // their copy or fail the backup. With path "/p1" and folder "bak" the personal file is
        // "/p1/bak/personal_drive_snapshot.json". An exception from `service_paths_` itself does
        // reach the caller.
        try {
          files_->WriteFile(path, json);
        } catch (const std::exception& e) {
          logger_.Errorf("write {} err: {}", path, e.what());
        }
      }
    }
    return {std::move(json), nullptr};
  }

  void Restore(std::string_view json, vask::database::Executor& tx) override {
    // The parser's own message quotes the text around a fault: it is left
    // out of the error.
    nlohmann::json in = nlohmann::json::parse(json, nullptr, false);
    if (in.is_discarded()) throw Error(Kind::kInvalid, "decode " + table_ + " err: not valid JSON");
    // The order matters: contains comes before the [] access, which would insert a null member
    // into a non-const object that lacks the key. Malformed input is refused here, before any row
    // is deleted.
    if (!in.is_object() || !in.contains("Snapshots") || !in["Snapshots"].is_array()) {
      throw Error(Kind::kInvalid, "decode " + table_ + " err: no \"Snapshots\" list");
    }
    // Old rows go first so that restored ones can't collide with them on a unique key. An empty
    // "Snapshots" list therefore leaves the table empty, and a failing INSERT relies on the
    // caller's rollback to bring the rows back.
    tx.Exec("DELETE FROM " + table_);
    // Members are matched to columns by name; a column missing from a row becomes NULL, not its
    // default. The rows travel as the parameter $1, outside the SQL text.
    tx.Exec("INSERT INTO " + table_ + " SELECT * FROM json_populate_recordset(NULL::" + table_ + ", $1::json)",
            {in["Snapshots"].dump()});
  }

 private:
  vask::logger::Logger logger_;
  std::string table_;
  std::string file_name_;
  std::string dir_;
  ServicePathsFn service_paths_;
  std::shared_ptr<FileOperator> files_;
};

}  // namespace

std::shared_ptr<FileOperator> NewLocalFileOperator() { return std::make_shared<LocalFiles>(); }

ServicePathsFn ServicePathsOf(const zdpath::ServicePaths& paths) {
  // The path list is built anew on each call, so a later backup sees pools added since the service
  // was made.
  return [&paths] {
    std::vector<std::string> out;
    for (const auto& p : paths.AllServicePaths()) out.push_back(p->String());
    return out;
  };
}

std::shared_ptr<Service> NewPersonalDriveSnapshotService(vask::logger::Logger logger, std::string dir,
                                                         ServicePathsFn service_paths,
                                                         std::shared_ptr<FileOperator> files) {
  // The explicit std::string is needed because a string_view does not convert to one implicitly.
  return std::make_shared<SnapshotService>(std::move(logger), std::string(kPersonalDriveSnapshots),
                                           "personal_drive_snapshot.json", std::move(dir), std::move(service_paths),
                                           std::move(files));
}

std::shared_ptr<Service> NewSharedDriveSnapshotService(vask::logger::Logger logger, std::string dir,
                                                       ServicePathsFn service_paths,
                                                       std::shared_ptr<FileOperator> files) {
  return std::make_shared<SnapshotService>(std::move(logger), std::string(kSharedDriveSnapshots),
                                           "shared_drive_snapshot.json", std::move(dir), std::move(service_paths),
                                           std::move(files));
}

}  // namespace sundrel::consolebackup
