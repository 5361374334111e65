#include "internal/system/unencrypted_path.h"

namespace sundrel::system {

std::string GetUnencryptedPath(const std::string& path) {
  for (const char* name : {".data", ".trashcan", ".uploads"}) {
    auto at = path.find(name);
    if (at != std::string::npos) return path.substr(0, at) + ".unencrypted/" + path.substr(at);
  }
  return path;
}

}  // namespace sundrel::system
