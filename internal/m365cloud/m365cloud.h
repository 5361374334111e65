#pragma once

// The family cloud storage client as the Microsoft 365 cloud copy uses it:
// the object storage behind the copy's own storage interface, and the
// storage's formats the copy needs (deletion records, refusal statuses).
//
//   svc.RegisterCloudStorage(m365cloud::StorageOf(s.ncs->SharedStorage()), m365cloud::Formats());

#include <memory>

#include "internal/ncs/storage.h"
#include "internal/protect/m365backup/cloud/objects.h"

namespace sundrel::m365cloud {

std::shared_ptr<protect::m365backup::cloud::ObjectStorage> StorageOf(std::shared_ptr<ncs::CloudStorage> storage);
protect::m365backup::cloud::CloudFormats Formats();

}  // namespace sundrel::m365cloud
