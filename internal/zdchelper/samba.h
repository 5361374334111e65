#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sundrel::zdchelper {

struct ShareDrive {
  std::optional<std::vector<std::string>> write_list;  // absent: written as null
  std::optional<std::vector<std::string>> read_list;
  std::string comment;
  std::int64_t quota = 0;
  std::string name;
  std::string root_path;
  std::string uuid;
  bool samba_recycle_enabled = false;
  bool encrypted = false;
  std::string filesystem;
};

// The SMB share configuration of one shared drive.
struct SharedDriveSambaConfig {
  ShareDrive share_drive;
  std::int64_t timestamp = 0;
};

// Its JSON text: four-space indentation, keys in the order of the fields;
// the booleans and the file system left out when false or empty.
std::string EncodeSharedDriveSambaConfig(const SharedDriveSambaConfig& config);

// "<uuid>.json".
std::string SharedDriveConfigName(const std::string& uuid);

// The configuration written into a fresh folder of its own.
class SharedDriveSambaConfigFile {
 public:
  SharedDriveSambaConfigFile(std::string dir, std::string filename)
      : dir_(std::move(dir)), filename_(std::move(filename)) {}
  std::string Path() const { return dir_ + "/" + filename_; }
  const std::string& Dir() const { return dir_; }
  // Removes the folder with everything in it.
  void Delete() const;

 private:
  std::string dir_;
  std::string filename_;
};

// Writes the configuration as <temp>/shared-drive-samba-config_XXXXXX/<uuid>.json
// (folder readable by the owner only, file mode 0640). No folder is left
// behind on failure. The uuid must be one path element.
SharedDriveSambaConfigFile CreateSharedDriveSambaConfigFile(const SharedDriveSambaConfig& config);

}  // namespace sundrel::zdchelper
