#pragma once

// The one way a remote backup task or account route answers a failure: an
// ordered list of error kinds, each recognised by its value anywhere along
// the wrapping chain (and in every member of a combined error), never by its
// text. The first kind found decides status, message and error code;
// anything unrecognised answers 500 "internal error" without its text.
//
//   } catch (const std::exception& e) {
//     log.Errorf("get task {}: {}", id, e.what());
//     return remotebackupapi::SendRemoteBackupError(c, e);
//   }

#include <exception>
#include <string_view>

#include "vask/http/router/context.h"

namespace sundrel::api::remotebackupapi {

// The codes this API answers besides the engine's.
inline constexpr std::string_view kErrCloudUnreachable = "ErrCloudUnreachable";
inline constexpr std::string_view kErrCodeSrcNFSIsolated = "E_SRC_NFS_ISOLATED";
inline constexpr std::string_view kErrCodeDstNFSIsolated = "E_DST_NFS_ISOLATED";

void SendRemoteBackupError(vask::http::router::Context& c, const std::exception& err);

// True when e, a member of a combined e, or their causes hold the value.
bool Holds(const std::exception& e, std::string_view code);

}  // namespace sundrel::api::remotebackupapi
