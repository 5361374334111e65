/*
 * Answers a few zfs, zpool and zdb command lines from files in the store's directory, with no real
 * pool involved. OpenZfsTool picks the branch: the version text is fixed, zpool get looks up the
 * pool model through Pools, and zdb plays back its settings file with real sleeps. The code here
 * keeps no state between calls and only reads the store. ZfsKernelModules depends on the pool
 * model file as well and gives the matching lsmod entries.
 */
#include "platform/tool/openzfs_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/control/zfs_pools.h"

namespace sundrel::platform::tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kVersion = "zfs-2.2.2-1\nzfs-kmod-2.2.2-1\n";
constexpr const char* kZdbSettingsFile = "zdb.json";
constexpr const char* kDefaultReport =
    "Simulated DDT histogram:\n"
    "\n"
    "bucket              allocated                       referenced\n"
    "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
    "------   ------   -----   -----   -----   ------   -----   -----   -----\n"
    "     1       16      2M      2M      2M       16      2M      2M      2M\n"
    " Total       16      2M      2M      2M       16      2M      2M      2M\n"
    "\n"
    "dedup = 1.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.00\n";
const char* const kFeatures[] = {"feature@async_destroy", "feature@empty_bpobj", "feature@lz4_compress",
                                 "feature@large_dnode", "feature@fast_dedup", "feature@raidz_expansion"};

// A missing file, text that does not parse and a top-level value that is not an object all come
// back as an empty object, so callers go straight to their defaults. The false argument turns off
// parse exceptions; bad text then yields a discarded value, which fails is_object.
json ReadJSON(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

json Pools(const control::Store& store) {
  auto doc = control::LoadZfsPools(store.dir());
  auto it = doc.find("pools");
  return it != doc.end() && it->is_object() ? *it : json::object();
}

// A property as "-p" prints it: sizes ("4G") in bytes, "none" as 0, other
// words ("auto") as they are.
std::string PropText(const json& props, const char* key, const char* fallback) {
  auto it = props.find(key);
  if (it == props.end()) return fallback;
  std::string v = it->is_string() ? it->get<std::string>() : it->dump();
  if (v == "none") return "0";
  static const std::string kUnits = "KMGTP";
  // Converts only digits followed by one unit letter: the first non-digit has to be the last
  // character. K has index 0 and needs one multiplication, so "4G" (index 2) becomes 4 * 1024 *
  // 1024 * 1024 = 4294967296, while "1.5G" stays as it is.
  if (v.size() > 1 && kUnits.find(v.back()) != std::string::npos &&
      v.find_first_not_of("0123456789") == v.size() - 1) {
    unsigned long long n = std::stoull(v.substr(0, v.size() - 1));
    for (std::size_t i = 0; i <= kUnits.find(v.back()); ++i) n *= 1024;
    return std::to_string(n);
  }
  return v;
}

int ZpoolGet(const control::Store& store, const std::vector<std::string>& argv) {
  const auto pools = Pools(store);
  if (argv.size() == 3 && argv[2] == "all") {
    std::cout << "NAME  PROPERTY  VALUE  SOURCE\n";
    for (const auto& [name, pool] : pools.items()) {
      std::cout << name << "\tsize\t" << pool.value("size", 0) << "\t-\n";
      for (const char* f : kFeatures) std::cout << name << "\t" << f << "\tenabled\tlocal\n";
    }
    return 0;
  }
  const std::vector<std::string> dedup = {"zpool", "get", "-Hp", "-o", "property,value",
                                          "dedup_table_size,dedup_table_quota"};
  // The length test comes first, so comparing the six fixed words cannot run past argv; the
  // seventh word is the pool name.
  if (argv.size() == 7 && std::equal(dedup.begin(), dedup.end(), argv.begin())) {
    const auto it = pools.find(argv[6]);
    if (it == pools.end()) {
      std::cerr << "cannot open '" << argv[6] << "': no such pool\n";
      return 1;
    }
    const json props = it->value("props", json::object());
    std::cout << "dedup_table_size\t" << PropText(props, "dedup_table_size", "0") << "\n"
              << "dedup_table_quota\t" << PropText(props, "dedup_table_quota", "auto") << "\n";
    return 0;
  }
  std::cerr << "zpool get: unsupported arguments in the sandbox\n";
  return 2;
}

int Zdb(const control::Store& store, const std::vector<std::string>& argv, bool as_root) {
  // Arguments are checked before privilege, so a malformed call gets status 2 even without root.
  if (argv.size() != 4 || argv[1] != "-S" || argv[3] != "--progress") {
    std::cerr << "usage: zdb -S DATASET --progress\n";
    return 2;
  }
  if (!as_root) {
    std::cerr << "zdb: permission denied\n";
    return 1;
  }
  const auto settings = ReadJSON(fs::path(store.dir()) / kZdbSettingsFile);
  std::vector<int> steps;
  if (auto it = settings.find("progress"); it != settings.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_number_integer()) steps.push_back(p.get<int>());
    }
  }
  const auto duration = std::chrono::milliseconds(settings.value("duration_ms", 0));
  // One pause goes before each step and one before the report, hence size + 1: 900 ms with two
  // steps gives three sleeps of 300 ms. Without steps the last sleep takes the whole duration.
  const auto pause = steps.empty() ? duration : duration / static_cast<int>(steps.size() + 1);
  for (int p : steps) {
    std::this_thread::sleep_for(pause);
    std::cerr << "Progress: " << p << "%\r" << std::flush;
  }
  std::this_thread::sleep_for(pause);
  std::cout << settings.value("output", std::string(kDefaultReport)) << std::flush;
  return settings.value("exit_code", 0);
}

}  // namespace

int OpenZfsTool(const control::Store& store, const std::vector<std::string>& argv, bool as_root) {
  if (argv.empty()) return -1;
  const std::string& tool = argv[0];
  if (tool == "zfs" || tool == "zpool") {
    if (argv.size() == 2 && argv[1] == "version") {
      std::cout << kVersion;
      return 0;
    }
    if (tool == "zpool" && argv.size() > 2 && argv[1] == "get") return ZpoolGet(store, argv);
    // Status 2 rather than -1, because the tool is known and only its arguments are not handled. A
    // bare "zpool get" ends here too.
    std::cerr << tool << ": no stand-in for these arguments in the sandbox\n";
    return 2;
  }
  if (tool == "zdb") return Zdb(store, argv, as_root);
  return -1;
}

std::vector<std::string> ZfsKernelModules(const control::Store& store) {
  if (!fs::exists(fs::path(store.dir()) / control::kZfsPoolsFile)) return {};
  std::vector<std::string> out;
  bool zfs = false, spl = false;
  for (const auto& entry : store.KernelModules()) {
    // Only the first word names the module, so "spl zfs" counts as spl. A module the store already
    // lists is not added a second time.
    const auto name = entry.substr(0, entry.find(' '));
    zfs = zfs || name == "zfs";
    spl = spl || name == "spl";
  }
  if (!zfs) out.push_back("zfs");
  if (!spl) out.push_back("spl zfs");
  return out;
}

}  // namespace sundrel::platform::tool
