/*
 * Answers whether the cloud storage holds backup data by listing prefixes and versions through the
 * writer, with one check that throws when no storage is set. Shutdown stops the restorations
 * before it waits for the wipes.
 */
#include "internal/remotebackup/ncsbackup/service.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;

errs::Error ErrNotConfigured() {
  return errs::Error(errs::Kind::kUnavailable, std::string(kErrNotConfigured), std::string(kErrNotConfigured));
}

Service::Service(ServiceDeps deps) : d_(std::move(deps)) {}

const std::shared_ptr<RestoreStore>& Service::RestoreStorage() const {
  // Static because a reference is returned: the null pointer must outlive the call.
  static const std::shared_ptr<RestoreStore> kNone;
  return d_.restores ? d_.restores->Store() : kNone;
}

void Service::Shutdown() {
  if (d_.restores) d_.restores->CancelAll();
  if (d_.deletes) d_.deletes->Wait();
}

ncs::CloudStorage& Service::Storage() const {
  if (!d_.writer || !d_.writer->Storage()) throw ErrNotConfigured();
  return *d_.writer->Storage();
}

bool Service::HasCloudSpaceData(const Ctx& ctx) {
  return !Storage().ListCommonPrefixes(ctx, std::string(kTasksPrefix), "/").empty();
}

bool Service::HasOrphanedCloudData(const Ctx& ctx) {
  auto& storage = Storage();
  for (const auto& name : storage.ListCommonPrefixes(ctx, std::string(kTasksPrefix), "/")) {
    const auto id = model::Uuid::Parse(name);
    // The parsed id must print back as the same name, so another spelling of a UUID, or the nil
    // one, is passed over.
    if (!id || id->IsNil() || id->String() != name) continue;
    try {
      if (!d_.writer->ListVersions(ctx, *id, true).empty()) return true;
    } catch (const std::exception& e) {
      d_.log.Warnf("failed to list the versions of task {}, skipped: {}", name, e.what());
    }
  }
  return false;
}

}  // namespace sundrel::remotebackup::ncsbackup
