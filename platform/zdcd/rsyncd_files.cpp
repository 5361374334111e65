/*
 * Keeps an rsync daemon's configuration and secrets files in step with the requests. Account
 * requests read the whole secrets file into a map, change one entry and write everything back; a
 * configuration request replaces its file without reading it. Both go through Replace, which uses
 * a fixed temporary name, and nothing here takes a lock, so calls for the same folder must not
 * overlap.
 */
#include "platform/zdcd/rsyncd_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace {

namespace errors = vask::errors;
namespace pb = ::sundrel::zdc;

void EnsureDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw errors::Internal("create rsyncd folder: " + ec.message());
  // create_directories is subject to the umask and leaves an existing folder's mode alone, so the
  // mode is set on every call.
  if (::chmod(dir.c_str(), 0700) != 0) throw errors::Internal(std::string("chmod rsyncd folder: ") + std::strerror(errno));
}

// Writes a new file beside `path` with `mode` and renames it over `path`.
void Replace(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // The unlink above clears what an interrupted run left behind; O_EXCL then insists on a new
  // file, so an old file's mode or a link under that name is never taken over.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw errors::Internal("write " + path + ": " + std::strerror(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw errors::Internal("write " + path + ": " + std::strerror(err));
    }
    off += static_cast<std::size_t>(n);
  }
  // The mode asked for, whatever the umask.
  ::fchmod(fd, mode);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw errors::Internal("rename " + path + ": " + std::strerror(err));
  }
}

// A missing file reads as no accounts, which is how the first account gets added. If a name occurs
// twice, the later line wins.
std::map<std::string, std::string> ReadSecrets(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon separates, so a password may contain more: "ann:a:b" gives the name
    // "ann" and the password "a:b".
    out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

// The full text is built and checked before Replace touches the disk, so a refused name or
// password leaves the old file as it was. Lines come out sorted by name, whatever their order was
// before.
void WriteSecrets(const std::string& path, const std::map<std::string, std::string>& secrets) {
  std::string text;
  for (const auto& [name, password] : secrets) {
    // One line per account: a line break would add another account.
    if (name.find_first_of("\r\n:") != std::string::npos || password.find_first_of("\r\n") != std::string::npos) {
      throw errors::Invalid("rsync account name or password holds a line break");
    }
    text += name + ":" + password + "\n";
  }
  Replace(path, text, 0600);
}

}  // namespace

void ApplyRsyncdRequest(const std::string& dir, const pb::Request& req) {
  const std::string secrets = dir + "/rsyncd.secrets";
  switch (req.op()) {
    case pb::OP_RSYNC_USER_ADD: {
      EnsureDir(dir);
      auto all = ReadSecrets(secrets);
      // Adding a name that exists overwrites its password, just as a password change for an
      // unknown name below creates the account.
      all[req.rsync_user_add().username()] = req.rsync_user_add().password();
      WriteSecrets(secrets, all);
      break;
    }
    case pb::OP_RSYNC_USER_PASSWD: {
      EnsureDir(dir);
      auto all = ReadSecrets(secrets);
      all[req.rsync_user_passwd().username()] = req.rsync_user_passwd().password();
      WriteSecrets(secrets, all);
      break;
    }
    case pb::OP_RSYNC_USER_DEL: {
      EnsureDir(dir);
      auto all = ReadSecrets(secrets);
      // Erasing an unknown name is no error; the file is still rewritten, and created empty if it
      // was missing.
      all.erase(req.rsync_user_del().username());
      WriteSecrets(secrets, all);
      break;
    }
    case pb::OP_RSYNC_CONFIG_REPLACE_ALL:
      EnsureDir(dir);
      // The text is stored as sent, without any check. Mode 0644 is wider than that of the
      // secrets, but the folder's 0700 still keeps other users out.
      Replace(dir + "/rsyncd.conf", req.rsync_config_replace_all().content(), 0644);
      break;
    default:
      break;
  }
}

}  // namespace sundrel::platform::zdcd
