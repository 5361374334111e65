#pragma once

// Error values of the Microsoft 365 backup's records and stores. A missing
// row is the database layer's vask::database::RecordNotFound().

#include <string_view>

#include "internal/protect/repository/v2/index/errors.h"

namespace sundrel::protect::m365backup::model {

inline constexpr std::string_view kErrInvalidCloudTaskID = "invalid cloudTaskId";
inline constexpr std::string_view kErrImportedTaskAlreadyExists = "imported task already exists";
inline constexpr std::string_view kErrNoApplicationForTenant = "no M365 application registered for tenant";
inline constexpr std::string_view kErrMultipleApplications = "multiple applications not allowed";
// The same value as the repository's, so that either name tests it.
inline constexpr std::string_view kErrStoragePoolLocked = repository::v2::kErrStoragePoolLocked;
// A tenant removal refused while tasks of the tenant remain.
inline constexpr std::string_view kErrTenantHasTasks = "tenant still has tasks";
// A stored credential that cannot be read (wrong key, tampered row, bad form).
inline constexpr std::string_view kErrCredential = "credential unreadable";

}  // namespace sundrel::protect::m365backup::model
