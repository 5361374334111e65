#pragma once

// The error codes the v1 shared-drive management routes answer.

#include <string_view>

namespace sundrel::api::shareddrivemgmt {

// The answer of a creation that asks for encryption while drive encryption
// is not part of this console (501, before anything is created).
inline constexpr std::string_view kErrEncryptionNotAvailable = "drive encryption is not available";

// Carried by the recycle-bin manager's failure when the content of the bin
// could not be moved; an edit then answers with the code below.
inline constexpr std::string_view kErrSambaRecycleMigrateFailed = "samba recycle migrate failed";
inline constexpr std::string_view kCodeSambaRecycleMigrateFailed = "E_SAMBA_RECYCLE_MIGRATE_FAILED";

// The code of the encryption answer for a shared drive with NFS export rules
// (its isolated-mode twin is shared::kErrDriveNFSIsolated).
inline constexpr std::string_view kCodeDriveNFSExported = "E_DRIVE_NFS_EXPORTED";

}  // namespace sundrel::api::shareddrivemgmt
