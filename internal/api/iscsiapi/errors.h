#pragma once

// The error code the iSCSI routes answer when the service's configuration
// lock is held by another change.

#include <string_view>

namespace sundrel::api::iscsiapi {

inline constexpr std::string_view kErrISCSIBusy = "E_ISCSI_BUSY";

}  // namespace sundrel::api::iscsiapi
