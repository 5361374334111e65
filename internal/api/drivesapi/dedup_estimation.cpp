#include "internal/api/drivesapi/dedup_estimation.h"

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/deduplication/zfs/errors.h"
#include "internal/deduplication/zfs/manager.h"
#include "internal/model/uuid/uuid.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::drivesapi {

namespace {

using vask::http::router::GroupContext;
namespace dedup = deduplication::zfs;

// "limit" as a decimal number; absent is 100, a text that is no number 0
// (no limit).
int LimitOf(const GroupContext& c) {
  if (!c.HasQuery("limit")) return 100;
  const std::string text = c.Query("limit");
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : 0;
}

// The answers are the JSON library's text (a ratio of two is "2.0"), as
// their clients have always read them.
constexpr frame::JsonAnswer kLibraryText{.library_text = true};

}  // namespace

DedupEstimationAPI::DedupEstimationAPI(std::shared_ptr<const frame::ApiBase> base,
                                       std::shared_ptr<drives::Drives> drives,
                                       std::shared_ptr<deduplication::zfs::Manager> manager,
                                       const zdpath::ServicePaths& paths)
    : base_(std::move(base)), drives_(std::move(drives)), manager_(std::move(manager)), paths_(paths) {}

std::optional<drives::Drive> DedupEstimationAPI::MustGetDrive(GroupContext& c) const {
  const std::string id = c.Param("driveId");
  if (id.empty()) {
    base_->AbortWithError(c, 400, "missing drive id", nullptr);
    return std::nullopt;
  }
  // An id that is no UUID names no drive (the registry's cast would fail).
  if (!model::Uuid::Parse(id)) {
    base_->AbortWithError(c, 404, "drive not found", nullptr);
    return std::nullopt;
  }
  try {
    return drives_->GetDrive(id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      base_->AbortWithError(c, 404, "drive not found", &e);
    } else {
      base_->AbortWithInternalError(c, 500, "get drive failed", &e);
    }
    return std::nullopt;
  }
}

void DedupEstimationAPI::List(GroupContext& c, const std::string& drive_id, std::string_view failure) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  try {
    for (const auto& e : manager_->GetDeduplicationRatioEstimations(
             {.status = c.Query("status"), .drive_id = drive_id, .limit = LimitOf(c), .offset = 0})) {
      list.push_back(dedup::ToJSON(e));
    }
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, failure, &e);
  }
  frame::WriteJSON(c.Writer(), 200, nlohmann::ordered_json{{"estimations", std::move(list)}}, kLibraryText);
}

void DedupEstimationAPI::GetDeduplicationRatioEstimations(GroupContext& c) const {
  List(c, "", "failed to get deduplication ratio estimations");
}

void DedupEstimationAPI::GetDeduplicationRatioEstimationsByDriveID(GroupContext& c) const {
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  if (!drive->IsSharedDrive()) {
    return base_->AbortWithError(c, 405, "deduplication ratio estimation is only supported for shared drives",
                                 nullptr);
  }
  List(c, drive->id, "failed to get deduplication ratio estimations by drive id");
}

void DedupEstimationAPI::CreateDeduplicationRatioEstimation(GroupContext& c) const {
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  if (!drive->IsSharedDrive()) {
    return base_->AbortWithError(c, 405, "deduplication ratio estimation is not supported for this drive type",
                                 nullptr);
  }
  std::string task_id;
  try {
    task_id = manager_->CreateDeduplicationRatioEstimationTask(drive->StoragePoolID(), drive->id,
                                                               drive->DrivePath(paths_))
                  ->GetID();
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, dedup::kErrDatasetHasRunningTask)) {
      return base_->AbortWithError(c, 409, "deduplication ratio estimation task already running", &e);
    }
    return base_->AbortWithInternalError(c, 500, "failed to create deduplication ratio estimation task", &e);
  }
  frame::WriteJSON(c.Writer(), 200, nlohmann::ordered_json{{"taskId", task_id}}, kLibraryText);
}

void DedupEstimationAPI::DeleteDeduplicationRatioEstimation(GroupContext& c) const {
  if (!MustGetDrive(c)) return;
  const std::string task_id = c.Param("taskId");
  if (task_id.empty()) return base_->AbortWithError(c, 400, "task id is required", nullptr);
  try {
    manager_->DeleteDeduplicationRatioEstimationTask(task_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, dedup::kErrTaskNotFound)) {
      return base_->AbortWithError(c, 404, "task not found", &e);
    }
    return base_->AbortWithInternalError(c, 500, "failed to delete deduplication ratio estimation task", &e);
  }
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::drivesapi
