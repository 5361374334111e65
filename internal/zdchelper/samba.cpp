/*
 * Turns a shared drive's settings into JSON and puts it in a file inside a newly made private
 * folder. CreateSharedDriveSambaConfigFile checks the uuid, makes the folder, encodes and writes;
 * the returned object only carries the paths. It has no destructor that cleans up, so the caller
 * must call Delete when the file is no longer needed.
 */
#include "internal/zdchelper/samba.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::zdchelper {

namespace {

nlohmann::ordered_json List(const std::optional<std::vector<std::string>>& list) {
  // An unset list becomes null, while a set but empty one becomes [].
  if (!list) return nullptr;
  return nlohmann::ordered_json(*list);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

std::string EncodeSharedDriveSambaConfig(const SharedDriveSambaConfig& config) {
  const ShareDrive& d = config.share_drive;
  nlohmann::ordered_json share = {{"write_list", List(d.write_list)}, {"read_list", List(d.read_list)},
                                  {"comment", d.comment},             {"quota", d.quota},
                                  {"name", d.name},                   {"root_path", d.root_path},
                                  {"uuid", d.uuid}};
  if (d.samba_recycle_enabled) share["samba_recycle_enabled"] = true;
  if (d.encrypted) share["encrypted"] = true;
  if (!d.filesystem.empty()) share["filesystem"] = d.filesystem;
  nlohmann::ordered_json doc = {{"share_drive", share}, {"timestamp", config.timestamp}};
  return doc.dump(4);
}

std::string SharedDriveConfigName(const std::string& uuid) { return fmt::format("{}.json", uuid); }

void SharedDriveSambaConfigFile::Delete() const {
  std::error_code ec;
  // A folder that is already gone is no error, so a second Delete passes.
  std::filesystem::remove_all(dir_, ec);
  if (ec) throw vask::errors::Internal(fmt::format("remove {}: {}", dir_, ec.message()));
}

SharedDriveSambaConfigFile CreateSharedDriveSambaConfigFile(const SharedDriveSambaConfig& config) {
  const std::string& uuid = config.share_drive.uuid;
  if (uuid.empty() || uuid.find('/') != std::string::npos || uuid == "." || uuid == ".." ||
      uuid.find('\0') != std::string::npos) {
    throw vask::errors::Invalid(fmt::format("invalid shared drive uuid({})", uuid));
  }
  std::string tmpl = TempDir() + "/shared-drive-samba-config_XXXXXX";
  // mkdtemp replaces the X's in place, so from here on `tmpl` is the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw osext::PathError("mkdirtemp", tmpl, errno);
  SharedDriveSambaConfigFile file(tmpl, SharedDriveConfigName(uuid));
  try {
    std::string body = EncodeSharedDriveSambaConfig(config);
    std::string path = file.Path();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) throw osext::PathError("open", path, errno);
    ::fchmod(fd, 0640);  // exact mode, whatever the umask
    std::size_t done = 0;
    // write may take only part: if 100 of 250 bytes go out, the next round starts at byte 100.
    while (done < body.size()) {
      ssize_t n = ::write(fd, body.data() + done, body.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw osext::PathError("write", path, err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw osext::PathError("close", path, errno);
  } catch (...) {
    // The error-code form keeps a failed clean-up from replacing the exception being rethrown.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    throw;
  }
  return file;
}

}  // namespace sundrel::zdchelper
