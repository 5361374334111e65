/*
 * Turns an archive task's progress and completion reports into Notify calls, with the payloads
 * made by the client notification builders. Each maker moves its arguments into the lambda it
 * returns, so nothing refers back to the request that started the task. The location is worked out
 * only when the completion callback fires, because the archive path arrives with that report.
 */
#include "internal/api/shared/archive_notifications.h"

#include <chrono>

#include "internal/archive/errors.h"
#include "internal/fileops/file.h"
#include "internal/zdpath/utils.h"

namespace sundrel::api::shared {

std::string ArchiveLocation(std::string_view request_url, const archive::ArchivePath& path) {
  // Without a "?" or "#" the search gives npos and the whole URL stays; "/a/b?x=1" gives "/a/b".
  std::string_view base = request_url.substr(0, request_url.find_first_of("?#"));
  return zdpath::Join({base, fileops::EscapeUrlPathSegments(path.RelativePath())});
}

archive::OnProgressCallback SendArchiveCreateProgressNotif(std::shared_ptr<ClientNotifier> notifier,
                                                           std::string user_id) {
  return [notifier = std::move(notifier), user_id = std::move(user_id)](const model::Uuid& id,
                                                                        const archive::Progress& p) {
    if (!notifier) return;
    // Converts to fractional seconds, so 1500 ms becomes 1.5.
    const double eta = std::chrono::duration<double>(p.eta).count();
    notifier->Notify(NewArchiveCreateProgressNotification(user_id, id.String(), eta, p.speed, p.progress));
  };
}

archive::OnCompleteCallback SendArchiveCreateCompletedNotif(std::string request_url,
                                                            std::shared_ptr<ClientNotifier> notifier,
                                                            std::string user_id) {
  return [url = std::move(request_url), notifier = std::move(notifier), user_id = std::move(user_id)](
             const model::Uuid& id, const archive::ArchivePath& path, const std::exception* err) {
    if (!notifier) return;
    notifier->Notify(NewArchiveCreateCompletedNotification(user_id, id.String(), ArchiveLocation(url, path),
                                                           archive::ToErrCode(err)));
  };
}

}  // namespace sundrel::api::shared
