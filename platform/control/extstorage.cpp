/*
 * Loads and saves the attached USB disks as one JSON document in the state folder, and sets a
 * partition's mount point inside a document the caller has loaded and must write back.
 */
#include "platform/control/extstorage.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/control/store.h"

namespace sundrel::platform::control {

namespace fs = std::filesystem;

nlohmann::json ReadExtStorage(const std::string& state_dir) {
  std::ifstream in(fs::path(state_dir) / kExtStorageFile);
  if (!in) return nlohmann::json::array();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return nlohmann::json::array();
  return nlohmann::json::parse(ss.str());
}

void WriteExtStorage(const std::string& state_dir, const nlohmann::json& doc) {
  const fs::path file = fs::path(state_dir) / kExtStorageFile;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename, and a failed write throws first,
    // leaving the old document in place.
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.flush();
    if (!out) throw std::runtime_error("write " + tmp.string());
  }
  fs::rename(tmp, file);
}

std::string MountExtPartition(nlohmann::json& child) {
  const std::string uuid = child.value("uuid", "");
  const std::string point = uuid.empty() ? "" : "/usbvolume/" + uuid;
  child["mountpoint"] = point;
  return point;
}

}  // namespace sundrel::platform::control
