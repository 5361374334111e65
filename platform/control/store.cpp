#include "platform/control/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::platform::control {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kToolsFile = "tools.json";
constexpr const char* kCommandsFile = "commands.jsonl";
constexpr const char* kModulesFile = "modules.json";

// Holds the store's lock file for the lifetime of the object.
class Lock {
 public:
  explicit Lock(const std::string& dir) {
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw vask::errors::Internal("open sandbox state lock err: " + std::string(strerror(errno)));
    ::flock(fd_, LOCK_EX);
  }
  ~Lock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

json ReadJSON(const fs::path& path, json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return fallback;
  try {
    return json::parse(ss.str());
  } catch (const json::exception& e) {
    throw vask::errors::Internal("sandbox state file " + path.string() + " is corrupt: " + e.what());
  }
}

void WriteAtomically(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
    out.flush();
    if (!out) throw vask::errors::Internal("write sandbox state err: " + tmp.string());
  }
  fs::rename(tmp, path);
}

json BehaviourToJSON(const ToolBehaviour& b) {
  json j = json::object();
  if (b.exit_code) j["exit_code"] = *b.exit_code;
  if (b.stdout_text) j["stdout"] = *b.stdout_text;
  if (b.stderr_text) j["stderr"] = *b.stderr_text;
  j["delay_ms"] = b.delay.count();
  j["hang"] = b.hang;
  j["ignore_sigint"] = b.ignore_sigint;
  return j;
}

ToolBehaviour BehaviourFromJSON(const json& j) {
  ToolBehaviour b;
  if (j.contains("exit_code")) b.exit_code = j.at("exit_code").get<int>();
  if (j.contains("stdout")) b.stdout_text = j.at("stdout").get<std::string>();
  if (j.contains("stderr")) b.stderr_text = j.at("stderr").get<std::string>();
  b.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  b.hang = j.value("hang", false);
  b.ignore_sigint = j.value("ignore_sigint", false);
  return b;
}

}  // namespace

Store::Store(std::string state_dir) : dir_(std::move(state_dir)) {
  fs::create_directories(dir_);
}

std::optional<Store> Store::FromEnvironment() {
  const char* root = std::getenv("SUNDREL_SANDBOX");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return Store(std::string(root) + "/state");
}

void Store::Reset() const {
  Lock lock(dir_);
  for (const char* name : {kToolsFile, kCommandsFile, kModulesFile}) {
    std::error_code ec;
    fs::remove(fs::path(dir_) / name, ec);
  }
}

void Store::SetToolBehaviour(const std::string& verb, const ToolBehaviour& behaviour) const {
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  tools[verb] = BehaviourToJSON(behaviour);
  WriteAtomically(fs::path(dir_) / kToolsFile, tools.dump());
}

void Store::ClearToolBehaviour(const std::string& verb) const {
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  tools.erase(verb);
  WriteAtomically(fs::path(dir_) / kToolsFile, tools.dump());
}

std::optional<ToolBehaviour> Store::BehaviourFor(const std::vector<std::string>& argv) const {
  if (argv.empty()) return std::nullopt;
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  if (argv.size() > 1) {
    auto it = tools.find(argv[0] + " " + argv[1]);
    if (it != tools.end()) return BehaviourFromJSON(*it);
  }
  auto it = tools.find(argv[0]);
  if (it != tools.end()) return BehaviourFromJSON(*it);
  return std::nullopt;
}

void Store::AppendCommand(const CommandRecord& record) const {
  Lock lock(dir_);
  json line = {{"tool", record.tool}, {"argv", record.argv}, {"via_sudo", record.via_sudo}};
  std::ofstream out(fs::path(dir_) / kCommandsFile, std::ios::app);
  out << line.dump() << '\n';
  out.flush();
  if (!out) throw vask::errors::Internal("append command log err");
}

std::vector<CommandRecord> Store::Commands() const {
  Lock lock(dir_);
  std::vector<CommandRecord> records;
  std::ifstream in(fs::path(dir_) / kCommandsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    records.push_back({j.at("tool").get<std::string>(), j.at("argv").get<std::vector<std::string>>(),
                       j.value("via_sudo", false)});
  }
  return records;
}

void Store::SetKernelModules(const std::vector<std::string>& loaded) const {
  Lock lock(dir_);
  WriteAtomically(fs::path(dir_) / kModulesFile, json(loaded).dump());
}

std::vector<std::string> Store::KernelModules() const {
  Lock lock(dir_);
  return ReadJSON(fs::path(dir_) / kModulesFile, json::array()).get<std::vector<std::string>>();
}

}  // namespace sundrel::platform::control
