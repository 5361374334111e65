#pragma once

// The codes a failed item of a batch operation carries (ToErrCode); the
// file-name and unknown ones are shared with the upload routes.

#include <string_view>

namespace sundrel::api::batchops {

inline constexpr std::string_view kErrNotFound = "E_NOT_FOUND";
inline constexpr std::string_view kErrSrcNFSIsolated = "E_SRC_NFS_ISOLATED";
inline constexpr std::string_view kErrDstNFSIsolated = "E_DST_NFS_ISOLATED";

}  // namespace sundrel::api::batchops
