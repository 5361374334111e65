#include "internal/usb/usb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

extern char** environ;

namespace sundrel::usb {

namespace errors = vask::errors;
using nlohmann::json;

namespace {

struct RunResult {
  std::string out;
  std::string err;
  std::string failure;  // empty on success
};

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

// Runs the tool with an argument vector (no shell) and collects its output.
RunResult RunTool(const std::vector<std::string>& argv) {
  RunResult res;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    res.failure = fmt::format("pipe: {}", std::strerror(errno));
    ClosePair(out);
    ClosePair(err);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    res.failure = fmt::format("exec {}: {}", argv[0], std::strerror(rc));
    return res;
  }
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&res.out, &res.err};
  bool too_long = false;
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (res.out.size() + res.err.size() + static_cast<std::size_t>(n) > kMaxToolOutput) {
        too_long = true;
        ::kill(pid, SIGKILL);
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long) {
    res.failure = fmt::format("output longer than {} bytes", kMaxToolOutput);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.failure = fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return res;
}

[[noreturn]] void Mistyped(const json& v, std::string_view key, std::string_view want) {
  throw errors::Invalid(fmt::format("cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}

const json* Field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if (!v->is_string()) Mistyped(*v, key, "string");
  out = v->get<std::string>();
}

template <typename T>
void Integer(const json& obj, std::string_view key, T& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if constexpr (std::is_unsigned_v<T>) {
    if (!v->is_number_unsigned()) Mistyped(*v, key, "uint64");
    out = v->get<T>();
  } else {
    if (!v->is_number_integer()) Mistyped(*v, key, "int64");
    out = v->get<T>();
  }
}

// A number kept as its text; a text holding a number is taken as it is.
void NumberText(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return;
  if (v->is_number()) {
    out = v->dump();
    return;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    json parsed = json::parse(s, nullptr, false);
    if (!s.empty() && !parsed.is_discarded() && parsed.is_number()) {
      out = s;
      return;
    }
    throw errors::Invalid(fmt::format("invalid number literal {:?} in field {}", s, key));
  }
  Mistyped(*v, key, "number");
}

void RequireObject(const json& v, std::string_view what) {
  if (!v.is_object()) Mistyped(v, what, "object");
}

}  // namespace

std::vector<ExtStorage> ParseExtStorageList(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    throw errors::Invalid(e.what());
  }
  std::vector<ExtStorage> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) Mistyped(doc, "list", "array");
  for (const json& item : doc) {
    ExtStorage s;
    if (item.is_null()) {
      out.push_back(s);
      continue;
    }
    RequireObject(item, "storage");
    if (const json* d = Field(item, "disk_info")) {
      RequireObject(*d, "disk_info");
      Text(*d, "path", s.disk_info.path);
      Text(*d, "model", s.disk_info.model);
      Text(*d, "vendor", s.disk_info.vendor);
      Integer(*d, "size", s.disk_info.size);
      Text(*d, "serial", s.disk_info.serial);
    }
    if (const json* cs = Field(item, "children")) {
      if (!cs->is_array()) Mistyped(*cs, "children", "array");
      for (const json& c : *cs) {
        ExtStorageChild child;
        if (!c.is_null()) {
          RequireObject(c, "children");
          Text(c, "path", child.path);
          Integer(c, "size", child.size);
          Text(c, "partuuid", child.part_uuid);
          Text(c, "uuid", child.uuid);
          Text(c, "fstype", child.fs_type);
          Text(c, "mountpoint", child.mount_point);
          NumberText(c, "fssize", child.fs_size);
          NumberText(c, "fsused", child.fs_used);
          Text(c, "label", child.label);
          Text(c, "rw_status", child.rw_status);
        }
        s.children.push_back(std::move(child));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ExtStorage> ListExtStorage() {
  RunResult r = RunTool({std::string(kExtStorageTool), "list"});
  if (!r.failure.empty()) {
    throw errors::Error(errors::Kind::kUnavailable, fmt::format("list usb failed: {}: {}", r.failure, r.out + r.err));
  }
  try {
    return ParseExtStorageList(r.out);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "unmarshal usb list result failed");
  }
}

}  // namespace sundrel::usb
