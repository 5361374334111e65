/*
 * Lets several parts of the API report to one shared fileactivity::Service while each sees only
 * the few calls it makes. Every adapter shares ownership of the service and forwards on the
 * caller's thread, adding no queue or lock of its own. The upload adapter alone translates its
 * input, through ParseNoDataAction, and keeps a logger for names that do not translate.
 */
#pragma once

// The file activity journal behind the narrow journal interfaces that the
// handlers and the upload completion hold.
//
//   auto journal = fileactivity::Service::New(...);
//   services_deps.file_activities = std::make_shared<fileactivities::SharedServicesJournal>(journal);
//   drive_files_deps.activities = std::make_shared<fileactivities::DriveFilesJournal>(journal);
//   upload_deps.file_activities = std::make_shared<fileactivities::UploadJournal>(journal, log);
//
// Like the journal, none of them ever fails towards its caller.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/archives/archives.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/api/trashcan/trashcan.h"
#include "internal/fileactivity/service.h"
#include "internal/upload/manager.h"
#include "vask/logger/logger.h"

namespace sundrel::api::fileactivities {

class SharedServicesJournal final : public shared::FileActivities {
 public:
  // The service is called without a null check, so it must be set when the adapter is built; the
  // shared pointer then keeps it alive as long as the adapter.
  explicit SharedServicesJournal(std::shared_ptr<fileactivity::Service> journal) : journal_(std::move(journal)) {}
  // Both are full paths, the source first; swapping them would compile, since the types are the
  // same.
  void ReportMove(const std::string& user_id, const std::string& src_full_path,
                  const std::string& dst_full_path) override;

 private:
  std::shared_ptr<fileactivity::Service> journal_;
};

class DriveFilesJournal final : public drivefiles::FileActivityReporter {
 public:
  explicit DriveFilesJournal(std::shared_ptr<fileactivity::Service> journal) : journal_(std::move(journal)) {}
  void ReportCreate(const std::string& user_id, const std::string& os_path) override;
  // The names belong to the one folder, so a selection spread over several folders takes one call
  // per folder.
  void ReportDownloads(const std::string& user_id, const std::string& folder_os_path,
                       const std::vector<std::string>& names) override;

 private:
  std::shared_ptr<fileactivity::Service> journal_;
};

// The upload completion names the action and sub-action by their lower-case
// schema names without prefix ("create", "upload"); a pair the schema does
// not know is logged and records nothing.
class UploadJournal final : public upload::FileActivities {
 public:
  UploadJournal(std::shared_ptr<fileactivity::Service> journal, vask::logger::Logger log)
      : journal_(std::move(journal)), log_(std::move(log)) {}
  // kind selects the action and action the sub-action below it; both are text, so a misspelt name
  // shows up only at run time, in the log.
  void ReportNoData(const std::string& user_id, const std::string& full_path, std::string_view kind,
                    std::string_view action) override;

 private:
  std::shared_ptr<fileactivity::Service> journal_;
  vask::logger::Logger log_;
};

// The outcome of a parse. Test ok first: a rejected pair carries the same defaults as a fresh
// value, and the other two fields then say nothing.
struct NoDataAction {
  fileactivity::Action action = fileactivity::ACTION_UNSPECIFIED;
  // A number from the enum nested under the action, so it has a meaning only together with action;
  // equal numbers under two actions are unrelated.
  std::int32_t sub_action = 0;
  bool ok = false;
};
// "create" and "upload" give ACTION_CREATE and Create::UPLOAD; an empty or
// "unspecified" sub-action is 0.
NoDataAction ParseNoDataAction(std::string_view kind, std::string_view action);

class BatchOpsJournal final : public batchops::FileActivityJournal {
 public:
  explicit BatchOpsJournal(std::shared_ptr<fileactivity::Service> journal) : journal_(std::move(journal)) {}
  void ReportCopy(const std::string& user_id, const std::string& src, const std::string& dst) override {
    journal_->ReportCopy(user_id, src, dst);
  }
  void ReportMove(const std::string& user_id, const std::string& src, const std::string& dst) override {
    journal_->ReportMove(user_id, src, dst);
  }
  // is_dir is the caller's word; the adapter does not look at the path on disk to confirm it.
  void ReportDelete(const std::string& user_id, const std::string& path, bool is_dir) override {
    journal_->ReportDelete(user_id, path, is_dir);
  }
  void ReportSnapshotRestoreFile(const std::string& user_id, const std::string& snapshot_id,
                                 const std::string& path) override {
    journal_->ReportSnapshotRestoreFile(user_id, snapshot_id, path);
  }

 private:
  std::shared_ptr<fileactivity::Service> journal_;
};

// Moves and deletions go to the same service methods as those of BatchOpsJournal, so both are
// journaled alike.
class TrashcanJournal final : public trashcan::Activities {
 public:
  explicit TrashcanJournal(std::shared_ptr<fileactivity::Service> journal) : journal_(std::move(journal)) {}
  void ReportMove(const std::string& user_id, const std::string& src, const std::string& dst) override {
    journal_->ReportMove(user_id, src, dst);
  }
  void ReportDelete(const std::string& user_id, const std::string& path, bool is_dir) override {
    journal_->ReportDelete(user_id, path, is_dir);
  }

 private:
  std::shared_ptr<fileactivity::Service> journal_;
};

class ArchivesJournal final : public archives::DownloadJournal {
 public:
  explicit ArchivesJournal(std::shared_ptr<fileactivity::Service> journal) : journal_(std::move(journal)) {}
  // Takes a folder and the names in it, as DriveFilesJournal does, and ends in the same service
  // method.
  void ReportDownloads(const std::string& user_id, const std::string& dir,
                       const std::vector<std::string>& names) override {
    journal_->ReportDownloads(user_id, dir, names);
  }

 private:
  std::shared_ptr<fileactivity::Service> journal_;
};

}  // namespace sundrel::api::fileactivities
