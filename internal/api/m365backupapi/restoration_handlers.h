#pragma once

// The OneDrive restoration handlers' shared pieces: the check of a custom
// restore folder name and the answer form of one restoration.
//
//   if (auto why = ValidateRestorePath(body.restore_path)) ...   // 400
//   ordered_json item = RestorationListItem(w, scope);

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/protect/m365backup/service/service.h"

namespace sundrel::api::m365backupapi {

inline constexpr std::size_t kMaxRestorePathBytes = 255;

// Why `path` cannot be the name of the folder to restore into, or none: at
// most 255 bytes, no control character, none of " * / : < > ? \ |, not
// beginning with "~" and not ending with ".". Positions are byte offsets.
std::optional<std::string> ValidateRestorePath(std::string_view path);

// {"id", "status", "createdAt", "source", "target", "progress"[, "scope"]}.
nlohmann::ordered_json RestorationListItem(const protect::m365backup::service::RestorationWithUsers& w,
                                           const std::optional<protect::m365backup::restore::RestorationScope>& scope);

}  // namespace sundrel::api::m365backupapi
