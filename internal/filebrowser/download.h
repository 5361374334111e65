#pragma once

#include <string>
#include <string_view>

namespace sundrel::filebrowser {

// The "Content-Disposition" value offering the name as an attachment
// ("attachment; filename*=utf-8''" and the name escaped as a path segment).
std::string ContentDispositionValue(std::string_view name);

}  // namespace sundrel::filebrowser
