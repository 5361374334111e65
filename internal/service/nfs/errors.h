#pragma once

// The NFS service's error codes.

#include <string_view>

namespace sundrel::service::nfs {

// Recorded on a client whose host name exportfs could not resolve, and the
// host-name test's verdict on a name the resolver does not know.
inline constexpr std::string_view kErrResolveHostnameFailed = "E_RESOLVE_HOSTNAME_FAILED";
// The host-name test's verdict on a text that is no host name.
inline constexpr std::string_view kErrInvalidHostname = "E_INVALID_HOSTNAME";
// The save refuses an encrypted or encrypting drive with this text (and code).
inline constexpr std::string_view kErrDriveIsEncrypted = "drive is encrypted";

}  // namespace sundrel::service::nfs
