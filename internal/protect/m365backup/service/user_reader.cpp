// One user's OneDrive backup reader on the shared task runtime, and the
// local snapshot check that comes before it.

#include <fmt/format.h>

#include "internal/protect/m365backup/onedrive/reader.h"
#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {

using vask::errors::Error;
using vask::errors::Wrapf;

// The caller's `context` becomes the prefix of the error, so different operations can share this
// open and still report in their own words.
std::shared_ptr<Task> Service::OpenTaskAs(const std::string& task_id, std::string_view context) {
  try {
    return manager_->OpenTask(task_id);
  } catch (const std::exception& e) {
    throw Error(std::string(context), e);
  }
}

Service::UserDriveReader Service::OpenUserDriveReader(const std::string& task_id, const std::string& user_id) {
  return OpenUserDriveReader(task_id, user_id, UserReaderTexts{});
}

Service::UserDriveReader Service::OpenUserDriveReader(const std::string& task_id, const std::string& user_id,
                                                      const UserReaderTexts& texts) {
  UserDriveReader out;
  out.task = OpenTaskAs(task_id, texts.open_task);
  // The id is checked before it goes into the bucket name and the database path. A bad one throws
  // without any of the caller's texts around it.
  const std::string user = ValidUserID(user_id);
  // Run on the spot so that `bucket` is initialized in one step while its errors are still caught.
  // The missing repository is thrown inside the same `try` and so gets the `texts.bucket` context
  // too.
  repository::v2::Bucket bucket = [&] {
    try {
      // A runtime closed since it was looked up has no repository; the
      // bucket holds the repository for as long as the reader keeps it.
      std::shared_ptr<repository::v2::Repository> repo = out.task->SharedRepo();
      if (!repo) {
        throw Error(vask::errors::Kind::kUnavailable, std::string(kErrRepositoryNotInitialized),
                    std::string(kErrRepositoryNotInitialized));
      }
      return repo->GetOrCreateBucket(fmt::format("/users/{}/drive", user));
    } catch (const std::exception& e) {
      throw Error(std::string(texts.bucket), e);
    }
  }();
  try {
    out.reader = onedrive::OpenBackupReader(out.task->GetUserBackupDatabasePath(user, model::M365Service::kDrive),
                                            std::move(bucket));
  } catch (const std::exception& e) {
    throw Error(std::string(texts.open_reader), e);
  }
  // The task runtime travels with the reader, which keeps it alive while the result is in use.
  return out;
}

// The store is asked with the canonical form of the id, so another spelling of the same id finds
// the same snapshot.
bool Service::HasLocalDriveSnapshot(const std::string& task_id, const std::string& user_id, std::uint64_t version) {
  std::string canonical;
  try {
    canonical = CanonicalTaskID(task_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "parse taskID");
  }
  return store_.HasUserSnapshot(canonical, user_id, model::M365Service::kDrive, version);
}

// False means that there is no such snapshot; a lookup that fails throws, so the two cannot be
// confused.
bool Service::CheckLocalDriveSnapshot(const std::string& task_id, const std::string& user_id, std::uint64_t version) {
  try {
    return HasLocalDriveSnapshot(task_id, user_id, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "check local snapshot");
  }
}

// `item_id` plays no part in the check and only names the item in the message. A failed lookup
// passes through with its own error instead of becoming not-found.
void Service::RequireLocalDriveSnapshot(const std::string& task_id, const std::string& user_id,
                                        const std::string& item_id, std::uint64_t version) {
  if (!CheckLocalDriveSnapshot(task_id, user_id, version)) {
    throw vask::errors::Newf(vask::errors::Kind::kNotFound, "no local backup at version {} for item {}", version,
                             item_id);
  }
}

}  // namespace sundrel::protect::m365backup::service
