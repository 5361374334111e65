#pragma once

// The callbacks that turn the reports of a stored archive's task into client
// notifications for the user who asked for it. Every route that starts a
// stored archive (the v1 archives, the storage administration and the share
// links) uses these two makers.
//
//   opt.on_progress = shared::SendArchiveCreateProgressNotif(notifier, user_id);
//   opt.on_complete = shared::SendArchiveCreateCompletedNotif(req.target, notifier, user_id);
//
// A null notifier gives callbacks that send nothing. The callbacks run on
// the archive task's threads and hold only copies of what they were given.

#include <memory>
#include <string>
#include <string_view>

#include "internal/archive/archive_path.h"
#include "internal/archive/task.h"
#include "internal/api/shared/client_notifier.h"

namespace sundrel::api::shared {

// "ARCHIVE_CREATE_PROGRESS" for each report: the archive id, the remaining
// time in seconds, the speed and the percentage.
archive::OnProgressCallback SendArchiveCreateProgressNotif(std::shared_ptr<ClientNotifier> notifier,
                                                           std::string user_id);

// "ARCHIVE_CREATED" with the archive's location once the task ended well,
// else "ARCHIVE_CREATE_FAILED" with the location and "E_INTERNAL".
// `request_url` is the creating request's URL as received (path, and the
// query, which is dropped).
archive::OnCompleteCallback SendArchiveCreateCompletedNotif(std::string request_url,
                                                            std::shared_ptr<ClientNotifier> notifier,
                                                            std::string user_id);

// Where an archive is downloaded: the request URL without its query, with
// the archive id and the escaped name appended as two more segments (the
// "Location" of the create answer).
std::string ArchiveLocation(std::string_view request_url, const archive::ArchivePath& path);

}  // namespace sundrel::api::shared
