#include "platform/sandbox/sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::platform::sandbox {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw vask::errors::Internal("sandbox: " + what + ": " + std::strerror(errno));
}

void BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket for loopback");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    ::close(fd);
    Fail("read loopback flags");
  }
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
    ::close(fd);
    Fail("bring loopback up");
  }
  ::close(fd);
}

void Bind(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("bind " + source + " over " + target);
  }
}

// Copies a host folder's top-level files (not its subfolders' mounts) into
// the sandbox so that tools that expect their configuration still find it.
void SeedFrom(const std::string& host_dir, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(host_dir, ec)) return;
  fs::copy(host_dir, dest, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
}

int g_host_mount_ns = -1;

constexpr const char* kAccountFiles[] = {"passwd", "group", "shadow"};

// Adds `line` to the account file `file` unless it names `name` already.
void AddAccountLine(const fs::path& file, const std::string& name, const std::string& line) {
  std::ifstream in(file);
  if (!in) return;  // the machine has no such file: neither has the sandbox
  bool ends_in_newline = true;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(name + ":")) return;
    ends_in_newline = !in.eof();
  }
  in.close();
  std::ofstream out(file, std::ios::app);
  out << (ends_in_newline ? "" : "\n") << line << '\n';
  if (!out.flush()) Fail("add the drive account to " + file.string());
}

// The drive account of a console, with no password and no login.
void AddDriveAccount(const fs::path& etc) {
  const std::string name = kDriveUser;
  const std::string id = std::to_string(kDriveUserId);
  AddAccountLine(etc / "passwd", name, name + ":x:" + id + ":" + id + ":drive user:/nonexistent:/usr/sbin/nologin");
  AddAccountLine(etc / "group", name, name + ":x:" + id + ":");
  AddAccountLine(etc / "shadow", name, name + ":!:::::::");
}

}  // namespace

int HostMountNamespace() { return g_host_mount_ns; }

const std::vector<FixedPath>& FixedPaths() {
  static const std::vector<FixedPath> paths = {
      {"/volume", "volume"},
      {"/usbvolume", "usbvolume"},
      {"/srv", "srv"},
      {"/config", "config"},
      {"/etc/samba", "etc/samba"},
      {"/usr/share/sundrel", "usr/share/sundrel"},
      {"/etc/target", "etc/target"},
  };
  return paths;
}

const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"sudo",     "modinfo",  "lsmod",    "zextstorage",
                                                 "smartctl", "zstgcore", "zstorage", "zstackctl",
                                                 "targetcli", "targetctl", "configfs.sh", "zfs", "zpool", "zdb", "zhardware"};
  return names;
}

std::string Unavailable() {
  if (::geteuid() != 0) return "the sandbox needs root (mount and network namespaces)";
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    _exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "this machine refuses new mount and network namespaces";
  }
  return "";
}

Layout Prepare(std::string root, const std::string& tool_binary) {
  if (root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "sundrel-sandbox.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("make sandbox folder");
    root = tmpl;
  }
  Layout layout{root, root + "/bin", root + "/state", root + "/run", root + "/fs"};
  for (const auto& dir : {layout.tool_dir, layout.state_dir, layout.run_dir, layout.fs_dir}) {
    fs::create_directories(dir);
  }
  for (const auto& fixed : FixedPaths()) {
    fs::create_directories(fs::path(layout.fs_dir) / fixed.source);
  }
  SeedFrom("/etc/samba", fs::path(layout.fs_dir) / "etc/samba");
  fs::create_directories(fs::path(layout.fs_dir) / "etc/samba/config.d");
  // The account files are the sandbox's own copies, which the configuration
  // daemon's account operations change.
  for (const char* name : kAccountFiles) {
    std::error_code ec;
    fs::copy_file(fs::path("/etc") / name, fs::path(layout.fs_dir) / "etc" / name, fs::copy_options::skip_existing, ec);
  }
  AddDriveAccount(fs::path(layout.fs_dir) / "etc");
  fs::create_directories(fs::path(layout.fs_dir) / "srv/.sundrel");
  for (const auto& name : ToolNames()) {
    fs::path link = fs::path(layout.tool_dir) / name;
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(tool_binary, link);
  }
  return layout;
}

void Enter(const Layout& layout) {
  // Mount points must exist on the host; creating an empty folder once is the
  // only change a sandbox makes outside its own folder.
  for (const auto& fixed : FixedPaths()) {
    std::error_code ec;
    fs::create_directories(fixed.path, ec);
    if (ec) throw vask::errors::Internal("sandbox: create mount point " + fixed.path + ": " + ec.message());
  }
  g_host_mount_ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) Fail("unshare mount and network namespaces");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make mounts private");
  BringLoopbackUp();
  for (const auto& fixed : FixedPaths()) {
    Bind((fs::path(layout.fs_dir) / fixed.source).string(), fixed.path);
  }
  for (const char* name : kAccountFiles) {
    fs::path copy = fs::path(layout.fs_dir) / "etc" / name;
    if (fs::exists(copy)) Bind(copy.string(), std::string("/etc/") + name);
  }
  // exportfs's files, where the NFS tools are installed: an empty main
  // exports file, and the sandbox's own exports.d and state folder (etab).
  if (fs::exists("/etc/exports") && fs::is_directory("/etc/exports.d") && fs::is_directory("/var/lib/nfs")) {
    const fs::path etc = fs::path(layout.fs_dir) / "etc";
    fs::create_directories(etc / "exports.d");
    fs::create_directories(fs::path(layout.fs_dir) / "var/lib/nfs");
    if (!fs::exists(etc / "exports")) std::ofstream((etc / "exports").string()).flush();
    Bind((etc / "exports").string(), "/etc/exports");
    Bind((etc / "exports.d").string(), "/etc/exports.d");
    Bind((fs::path(layout.fs_dir) / "var/lib/nfs").string(), "/var/lib/nfs");
  }
  const char* path = std::getenv("PATH");
  std::string new_path = layout.tool_dir + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  ::setenv("PATH", new_path.c_str(), 1);
  ::setenv("SUNDREL_SANDBOX", layout.root.c_str(), 1);
}

bool Inside() {
  const char* v = std::getenv("SUNDREL_SANDBOX");
  return v != nullptr && *v != '\0';
}

void Remove(const std::string& root) {
  if (root.empty() || root == "/") return;
  auto remove_entry = [](const char* path, const struct stat*, int type, struct FTW*) -> int {
    if (type == FTW_DP) {
      ::rmdir(path);
    } else {
      ::unlink(path);
    }
    return 0;
  };
  // Inside the sandbox's namespace, what the stand-ins mounted below its
  // fixed paths (a pool's file system at "/volume/<pool>") hides the folder
  // beneath from the walk: those mounts go first, the deepest first.
  if (g_host_mount_ns >= 0) {
    const auto points = osext::MountPoints();
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
      for (const auto& fixed : FixedPaths()) {
        if (it->size() > fixed.path.size() && it->compare(0, fixed.path.size(), fixed.path) == 0 &&
            (*it)[fixed.path.size()] == '/') {
          ::umount2(it->c_str(), MNT_DETACH);
          break;
        }
      }
    }
  }
  // FTW_MOUNT keeps the walk on the sandbox's own file system; FTW_PHYS never
  // follows a link out of it.
  ::nftw(root.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace sundrel::platform::sandbox
