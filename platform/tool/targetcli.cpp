/*
 * Imitates targetcli, targetctl and configfs.sh on a directory tree under kRoot, where directories
 * stand for objects, small files for their values and symlinks for LUN mappings. TargetTool checks
 * the name and root, then calls Targetcli, Restore or ConfigfsScript, which report expected errors
 * by throwing Failure. The tree is the only live state: Dump turns it into the JSON of
 * kSaveConfig, and Restore wipes it and builds it again from that JSON. The layout and text
 * formats written by the New and Map functions are read back by Dump and FindBackstore, so both
 * sides have to change together.
 */
#include "platform/tool/targetcli.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vask/strings/strings.h"

namespace sundrel::platform::tool {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The kernel's names; the stand-in writes the files its readers look at.
const fs::path kRoot = "/config/target";
const fs::path kSaveConfig = "/etc/target/saveconfig.json";

// Carries the message for an expected error up to TargetTool, which prints it and returns 1. It
// does not derive from std::exception, so handlers for that type do not catch it.
struct Failure {
  std::string text;
};

// A file that cannot be opened reads as an empty string. Dump relies on this for optional files
// such as the wwn serial.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories itself, so callers can write to "wwn/vpd_unit_serial" or
// "attrib/x" without preparing them. Old content is replaced as a whole.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::trunc);
  out << content;
  if (!out) throw Failure{"cannot write " + p.string()};
}

// Values are stored with a newline at the end, so tests such as enable == "1" need the trimmed
// text.
std::string Trimmed(const fs::path& p) { return std::string(vask::strings::Trim(Read(p))); }

// Like the real tool: the arguments become one line, split again at blanks;
// "key=value" words are parameters, the rest positional.
struct Line {
  // By convention word 0 is the path, word 1 the command and the command's own arguments start at
  // word 2.
  std::vector<std::string> words;
  // Kept in the order given, duplicates included; a key given twice to SetValues is written twice
  // and the later value stays.
  std::vector<std::pair<std::string, std::string>> params;
};
Line Parse(const std::vector<std::string>& argv) {
  std::string joined;
  // Starts at 1 to leave out the tool's own name.
  for (std::size_t i = 1; i < argv.size(); ++i) joined += (i > 1 ? " " : "") + argv[i];
  Line line;
  std::istringstream in(joined);
  for (std::string w; in >> w;) {
    auto eq = w.find('=');
    // Splits at the first equals sign only, so "a=b=c" gives key "a" and value "b=c". A word that
    // begins with the sign has no key and stays positional.
    if (eq != std::string::npos && eq > 0) {
      line.params.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    } else {
      line.words.push_back(w);
    }
  }
  return line;
}

fs::path TargetDir(const std::string& iqn) { return kRoot / "iscsi" / iqn; }
// The code uses one portal group per target: the directory "tpgt_1", which is "tpg1" in command
// paths and tag 1 in the saved JSON.
fs::path TPG(const std::string& iqn) { return TargetDir(iqn) / "tpgt_1"; }

// Looks through each fileio_ directory under core, although NewBackstore only ever uses fileio_0.
// Directory order is unspecified, so the list is sorted first and a name present in several gives
// the same result each time. With no core directory the loop does not run and the result is
// nullopt.
std::optional<fs::path> FindBackstore(const std::string& name) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(kRoot / "core", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("fileio_")) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    if (fs::is_directory(d / name)) return d / name;
  }
  return std::nullopt;
}

// The backstore name a target LUN directory links to, or empty.
std::string LinkedName(const fs::path& dir) {
  std::error_code ec;
  // Takes the first symlink whatever its own name is, and reads the link text without following
  // it. For a mapped LUN directory the same call gives the target LUN's directory name, such as
  // "lun_3". A path that is not a directory gives an empty string, because opening it sets the
  // error code.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) return fs::read_symlink(it->path()).filename().string();
  }
  return "";
}

std::string Require(const Line& l, std::size_t i, const char* what) {
  if (l.words.size() <= i) throw Failure{std::string("Missing required parameter ") + what};
  return l.words[i];
}

void NewTarget(const std::string& iqn) {
  if (!iqn.starts_with("iqn.")) throw Failure{"Invalid IQN: " + iqn};
  // Has to be tested here, since create_directories accepts an existing directory without an
  // error.
  if (fs::exists(TargetDir(iqn))) throw Failure{"This Target already exists in configFS"};
  // Makes the whole skeleton at once, with the group disabled; portals, LUNs and ACLs are later
  // added as directories inside these.
  for (const char* sub : {"np", "acls", "lun", "attrib", "param"}) fs::create_directories(TPG(iqn) / sub);
  Write(TPG(iqn) / "enable", "0\n");
}

void NewBackstore(const std::string& name, const std::string& file, const std::string& wwn,
                  const std::string& provisioning, std::optional<std::uint64_t> size) {
  if (FindBackstore(name)) throw Failure{"Storage object fileio/" + name + " exists"};
  // The create command gives no size, so the backing file has to exist and its length is used.
  // Restore passes the saved size and the file is not looked at.
  if (!size) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw Failure{"Attempting to create file for new fileio backstore, need a size"};
    size = static_cast<std::uint64_t>(st.st_size);
  }
  fs::path dir = kRoot / "core/fileio_0" / name;
  fs::create_directories(dir / "attrib");
  Write(dir / "udev_path", file + "\n");
  // Dump and update-lun-size find the size in this text by searching for " Size: " with its
  // leading space. The space matters: "SectorSize: 512" comes earlier in the line and would match
  // without it.
  Write(dir / "info", "Status: ACTIVATED  Max Queue Depth: 128  SectorSize: 512  HwMaxSectors: 16384\n"
                      "        TCM FileIO ID: 0        File: " + file + "  Size: " + std::to_string(*size) +
                      "  Mode: O_DSYNC\n");
  Write(dir / "attrib/provisioning_type", provisioning + "\n");
  Write(dir / "attrib/emulate_tpu", "0\n");
  Write(dir / "attrib/emulate_tpws", "0\n");
  if (!wwn.empty()) Write(dir / "wwn/vpd_unit_serial", "T10 VPD Unit Serial Number: " + wwn + "\n");
}

// Links LUN n of the target to an existing backstore. Within one target a backstore can have one
// LUN only and a LUN number can be used once; both are checked before anything is created.
void MapTargetLUN(const std::string& iqn, const std::string& name, int n) {
  auto store = FindBackstore(name);
  if (!store) throw Failure{"No storage object named fileio:" + name};
  std::error_code ec;
  for (fs::directory_iterator it(TPG(iqn) / "lun", ec), end; !ec && it != end; it.increment(ec)) {
    if (LinkedName(it->path()) == name) throw Failure{"LUN for storage object fileio/" + name + " already exists"};
  }
  fs::path dir = TPG(iqn) / "lun" / ("lun_" + std::to_string(n));
  if (fs::exists(dir)) throw Failure{"LUN " + std::to_string(n) + " already exists"};
  fs::create_directories(dir);
  // The link's last path element is the backstore name, which is what LinkedName returns for this
  // directory.
  fs::create_symlink(*store, dir / "stand_in_port");
}

// Gives an initiator its own number for a target LUN. The ACL and the target LUN both have to
// exist already. The link points at the target LUN and not at the backstore, so mapping 0 to
// target LUN 3 makes "lun_0" in the ACL with a link ending in "lun_3", from which Dump recovers
// the 3.
void MapACLLUN(const std::string& iqn, const std::string& initiator, int mapped, int target_lun) {
  fs::path acl = TPG(iqn) / "acls" / initiator;
  if (!fs::is_directory(acl)) throw Failure{"No such NodeACL in configfs: " + initiator};
  fs::path tl = TPG(iqn) / "lun" / ("lun_" + std::to_string(target_lun));
  if (!fs::is_directory(tl)) throw Failure{"No such LUN in configfs: " + std::to_string(target_lun)};
  fs::path dir = acl / ("lun_" + std::to_string(mapped));
  if (fs::exists(dir)) throw Failure{"This MappedLUN already exists in configFS"};
  fs::create_directories(dir);
  fs::create_symlink(tl, dir / "stand_in_link");
}

int ParseIndex(const std::string& s) {
  try {
    std::size_t used = 0;
    int v = std::stoi(s, &used);
    // The whole text has to be used up: for "3x" stoi stops after one character of two, so it is
    // refused. Negative numbers are refused here as well, while empty text and overflow make stoi
    // throw; all of them end in the same Failure.
    if (used == s.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  throw Failure{"Invalid LUN " + s};
}

// "/iscsi/IQN/tpg1..." split into its elements.
std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string e; std::getline(in, e, '/');) {
    // Dropping empty elements removes the one before the leading slash, so "/iscsi/IQN/tpg1" gives
    // exactly three.
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

// Each parameter becomes a file named after its key, made if it is not there yet. A set command
// without parameters is an error, not a silent no-op.
void SetValues(const fs::path& dir, const Line& l) {
  if (l.params.empty()) throw Failure{"Missing parameters"};
  for (const auto& [k, v] : l.params) Write(dir / k, v + "\n");
}

json Dump();
void Restore(const json& doc);

// Picks the action by path first and command second. A branch that has done its work returns;
// whatever no branch handles drops through to the throw at the end, including a known path with an
// unknown command.
void Targetcli(const std::vector<std::string>& argv) {
  Line l = Parse(argv);
  const std::string path = Require(l, 0, "path");
  // The one form without a command word, so it is handled before word 1 is required.
  if (path == "saveconfig") {
    fs::create_directories(kSaveConfig.parent_path());
    // Written beside the real file and then renamed over it, so a reader sees either the old
    // configuration or the complete new one.
    fs::path tmp = kSaveConfig;
    tmp += ".temp";
    Write(tmp, Dump().dump(2) + "\n");
    fs::rename(tmp, kSaveConfig);
    std::cout << "Configuration saved to " << kSaveConfig.string() << "\n";
    return;
  }
  const std::string cmd = Require(l, 1, "command");
  auto e = Elements(path);
  if (path == "/backstores/fileio") {
    const std::string name = Require(l, 2, "name");
    if (cmd == "create") {
      std::string wwn;
      for (const auto& [k, v] : l.params) {
        // If wwn is given more than once the last one counts; other parameters are ignored.
        if (k == "wwn") wwn = v;
      }
      NewBackstore(name, Require(l, 3, "file_or_dev"), wwn, "0", std::nullopt);
      std::cout << "Created fileio " << name << ".\n";
      return;
    }
    if (cmd == "delete") {
      auto dir = FindBackstore(name);
      if (!dir) throw Failure{"No storage object named " + name + "."};
      // Its LUNs and the mapped LUNs that point at them go with it.
      std::error_code ec;
      for (fs::directory_iterator t(kRoot / "iscsi", ec), end; !ec && t != end; t.increment(ec)) {
        fs::path tpg = t->path() / "tpgt_1";
        // Each level has its own error code, because every loop stops on a set one: a target
        // without a "lun" directory ends this inner loop and the scan goes on with the next
        // target.
        std::error_code lec;
        for (fs::directory_iterator lun(tpg / "lun", lec); !lec && lun != end; lun.increment(lec)) {
          if (LinkedName(lun->path()) != name) continue;
          const std::string lun_name = lun->path().filename().string();
          std::error_code aec;
          // The LUN's directory name is the key to its mappings: if lun_2 links to the backstore,
          // every ACL entry whose link ends in "lun_2" is removed. This runs before the LUN and
          // the backstore are deleted.
          for (fs::directory_iterator acl(tpg / "acls", aec); !aec && acl != end; acl.increment(aec)) {
            std::error_code mec;
            for (fs::directory_iterator m(acl->path(), mec); !mec && m != end; m.increment(mec)) {
              if (LinkedName(m->path()) == lun_name) fs::remove_all(m->path());
            }
          }
          // remove_all deletes a symlink itself and does not follow it, so the backstore stays
          // until its own removal below.
          fs::remove_all(lun->path());
        }
      }
      fs::remove_all(*dir);
      std::cout << "Deleted storage object " << name << ".\n";
      return;
    }
  } else if (e.size() == 3 && e[0] == "backstores" && e[1] == "fileio" && cmd == "set") {
    auto dir = FindBackstore(e[2]);
    if (!dir) throw Failure{"No such path " + path};
    // Backstores have only the attribute group here, while a portal group also takes "parameter".
    if (Require(l, 2, "group") != "attribute") throw Failure{"Unknown configuration group"};
    SetValues(*dir / "attrib", l);
    return;
  } else if (path == "/iscsi") {
    const std::string iqn = Require(l, 2, "wwn");
    if (cmd == "create") {
      NewTarget(iqn);
      std::cout << "Created target " << iqn << ".\n";
      return;
    }
    if (cmd == "delete") {
      if (!fs::exists(TargetDir(iqn))) throw Failure{"No such Target in configfs: " + iqn};
      fs::remove_all(TargetDir(iqn));
      std::cout << "Deleted Target " << iqn << ".\n";
      return;
    }
  } else if (e.size() >= 3 && e[0] == "iscsi" && e[2] == "tpg1") {
    const std::string& iqn = e[1];
    // Checked once for all the branches below, which can then take the portal group directory as
    // given.
    if (!fs::is_directory(TPG(iqn))) throw Failure{"No such path " + path};
    if (e.size() == 3) {
      if (cmd == "enable" || cmd == "disable") {
        Write(TPG(iqn) / "enable", cmd == "enable" ? "1\n" : "0\n");
        return;
      }
      if (cmd == "set") {
        const std::string group = Require(l, 2, "group");
        if (group == "attribute") return SetValues(TPG(iqn) / "attrib", l);
        if (group == "parameter") return SetValues(TPG(iqn) / "param", l);
        throw Failure{"Unknown configuration group"};
      }
    } else if (e.size() == 4 && e[3] == "acls") {
      const std::string initiator = Require(l, 2, "wwn");
      fs::path acl = TPG(iqn) / "acls" / initiator;
      if (cmd == "create") {
        if (fs::exists(acl)) throw Failure{"This NodeACL already exists in configFS"};
        fs::create_directories(acl);
        // These are plain files next to the "lun_N" directories, so code that lists an ACL has to
        // pick out the directories, as Dump does.
        for (const auto& [k, v] : l.params) Write(acl / ("stand_in_" + k), v + "\n");
        return;
      }
      if (cmd == "delete") {
        if (!fs::exists(acl)) throw Failure{"No such NodeACL in configfs: " + initiator};
        fs::remove_all(acl);
        return;
      }
    } else if (e.size() == 4 && e[3] == "portals") {
      const std::string ip = Require(l, 2, "ip_address");
      const std::string port = l.words.size() > 3 ? l.words[3] : "3260";
      // An IPv6 address goes into brackets so that the last colon always separates the port: "::1"
      // with the default port becomes "[::1]:3260". Dump undoes this and Restore does it again.
      const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      fs::path np = TPG(iqn) / "np" / (host + ":" + port);
      if (cmd == "create") {
        if (fs::exists(np)) throw Failure{"This NetworkPortal already exists in configFS"};
        fs::create_directories(np);
        return;
      }
      if (cmd == "delete") {
        if (!fs::exists(np)) throw Failure{"No such NetworkPortal in configfs: " + host + ":" + port};
        fs::remove_all(np);
        return;
      }
    } else if (e.size() == 4 && e[3] == "luns") {
      if (cmd == "create") {
        const std::string store = Require(l, 2, "storage_object");
        const std::string prefix = "/backstores/fileio/";
        if (!store.starts_with(prefix)) throw Failure{"Invalid storage object " + store};
        // What follows the prefix is the backstore name; the LUN number has to be given, none is
        // picked automatically.
        MapTargetLUN(iqn, store.substr(prefix.size()), ParseIndex(Require(l, 3, "lun")));
        return;
      }
      if (cmd == "delete") {
        const std::string n = Require(l, 2, "lun");
        fs::path dir = TPG(iqn) / "lun" / ("lun_" + n);
        if (!fs::is_directory(dir)) throw Failure{"invalid lun " + n};
        fs::remove_all(dir);
        return;
      }
    } else if (e.size() == 5 && e[3] == "acls") {
      const std::string& initiator = e[4];
      if (cmd == "create") {
        int mapped = ParseIndex(Require(l, 2, "mapped_lun"));
        const std::string store = Require(l, 3, "tpg_lun_or_backstore");
        const std::string prefix = "/backstores/fileio/";
        if (!store.starts_with(prefix)) throw Failure{"Invalid storage object " + store};
        std::error_code ec;
        // The command names a backstore, but MapACLLUN needs a LUN number, so the target's LUNs
        // are searched for the one linked to it. substr(4) drops "lun_", so "lun_12" gives 12. The
        // target LUN therefore has to be created before it can be mapped for an initiator.
        std::optional<int> target_lun;
        for (fs::directory_iterator it(TPG(iqn) / "lun", ec), end; !ec && it != end; it.increment(ec)) {
          if (LinkedName(it->path()) == store.substr(prefix.size())) {
            target_lun = ParseIndex(it->path().filename().string().substr(4));
          }
        }
        if (!target_lun) throw Failure{"No LUN of the target serves " + store};
        MapACLLUN(iqn, initiator, mapped, *target_lun);
        return;
      }
      if (cmd == "delete") {
        fs::path dir = TPG(iqn) / "acls" / initiator / ("lun_" + Require(l, 2, "mapped_lun"));
        if (!fs::is_directory(dir)) throw Failure{"No such mappedlun in configfs: " + dir.string()};
        fs::remove_all(dir);
        return;
      }
    }
  }
  throw Failure{"Unknown command " + cmd + " at " + path};
}

// Collects the regular files of a directory as name and trimmed text. The map sorts them by name,
// which keeps the saved JSON in a stable order, and a missing directory gives an empty map.
std::map<std::string, std::string> Values(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().filename().string()] = Trimmed(it->path());
  }
  return out;
}

// Builds the saveconfig document from the tree alone. Missing core or iscsi directories leave
// their arrays empty, so an unused tree still gives a valid document that Restore accepts.
json Dump() {
  json doc = {{"fabric_modules", json::array()}, {"storage_objects", json::array()}, {"targets", json::array()}};
  std::error_code ec;
  for (fs::directory_iterator hba(kRoot / "core", ec), end; !ec && hba != end; hba.increment(ec)) {
    std::error_code sec;
    for (fs::directory_iterator so(hba->path(), sec); !sec && so != end; so.increment(sec)) {
      if (!so->is_directory()) continue;
      std::string info = Read(so->path() / "info");
      auto pos = info.find(" Size: ");
      // The offset 7 is the length of " Size: ". stoull stops at the first character that is not a
      // digit, so the mode text after the number does no harm; without the marker the size is 0.
      std::uint64_t size = pos == std::string::npos ? 0 : std::stoull(info.substr(pos + 7));
      std::string wwn = Trimmed(so->path() / "wwn/vpd_unit_serial");
      // Keeps what follows the last ": ", so "T10 VPD Unit Serial Number: abc" gives "abc".
      // Without a serial file the text stays empty, and NewBackstore then writes no such file on
      // restore.
      if (auto colon = wwn.rfind(": "); colon != std::string::npos) wwn = wwn.substr(colon + 2);
      doc["storage_objects"].push_back({{"plugin", "fileio"},
                                        {"name", so->path().filename().string()},
                                        {"dev", Trimmed(so->path() / "udev_path")},
                                        {"size", size},
                                        {"wwn", wwn},
                                        {"attributes", Values(so->path() / "attrib")}});
    }
  }
  // Opening an iterator clears the error code when it succeeds, so a missing core directory does
  // not stop this loop from running.
  for (fs::directory_iterator t(kRoot / "iscsi", ec), end; !ec && t != end; t.increment(ec)) {
    fs::path tpg = t->path() / "tpgt_1";
    json j = {{"tag", 1},
              {"enable", Trimmed(tpg / "enable") == "1"},
              {"attributes", Values(tpg / "attrib")},
              {"parameters", Values(tpg / "param")},
              {"portals", json::array()},
              {"luns", json::array()},
              {"node_acls", json::array()}};
    std::error_code lec;
    for (fs::directory_iterator np(tpg / "np", lec); !lec && np != end; np.increment(lec)) {
      std::string name = np->path().filename().string();
      // The last colon is the one before the port: "[::1]:3260" splits into "[::1]" and 3260, and
      // the brackets then come off to leave "::1".
      auto colon = name.rfind(':');
      std::string ip = name.substr(0, colon);
      if (ip.size() > 1 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
      j["portals"].push_back({{"ip_address", ip}, {"port", std::stoi(name.substr(colon + 1))}});
    }
    for (fs::directory_iterator lun(tpg / "lun", lec); !lec && lun != end; lun.increment(lec)) {
      j["luns"].push_back({{"index", std::stoi(lun->path().filename().string().substr(4))},
                           {"storage_object", "/backstores/fileio/" + LinkedName(lun->path())}});
    }
    for (fs::directory_iterator acl(tpg / "acls", lec); !lec && acl != end; acl.increment(lec)) {
      json a = {{"node_wwn", acl->path().filename().string()}, {"mapped_luns", json::array()}};
      std::error_code mec;
      for (fs::directory_iterator m(acl->path(), mec); !mec && m != end; m.increment(mec)) {
        // Skips the plain parameter files that the ACL create command puts here.
        if (!m->is_directory()) continue;
        a["mapped_luns"].push_back({{"index", std::stoi(m->path().filename().string().substr(4))},
                                    {"tpg_lun", std::stoi(LinkedName(m->path()).substr(4))}});
      }
      j["node_acls"].push_back(a);
    }
    doc["targets"].push_back({{"fabric", "iscsi"}, {"wwn", t->path().filename().string()}, {"tpgs", json::array({j})}});
  }
  return doc;
}

// Replaces the whole tree with the document's content. The order follows the links: backstores,
// then each target with its LUNs, then its ACLs, because MapTargetLUN and MapACLLUN throw if what
// they link to is not there yet.
void Restore(const json& doc) {
  std::error_code ec;
  // The old tree has to go first, since NewBackstore and NewTarget refuse names that exist.
  fs::remove_all(kRoot / "iscsi", ec);
  fs::remove_all(kRoot / "core", ec);
  for (const auto& so : doc.value("storage_objects", json::array())) {
    const std::string name = so.at("name");
    NewBackstore(name, so.value("dev", ""), so.value("wwn", ""), "0", so.value("size", std::uint64_t{0}));
    auto dir = FindBackstore(name);
    // Kept in a named variable because items() only refers to its object; on a temporary the loop
    // would outlive it.
    const json attributes = so.value("attributes", json::object());
    for (const auto& [k, v] : attributes.items()) {
      // Strings are written as they are, since dump would put quotes around them; other values use
      // their JSON text, so the number 128 becomes "128". This runs after NewBackstore, so saved
      // attributes such as provisioning_type replace the defaults written there.
      Write(*dir / "attrib" / k, (v.is_string() ? v.get<std::string>() : v.dump()) + "\n");
    }
  }
  for (const auto& t : doc.value("targets", json::array())) {
    const std::string iqn = t.at("wwn");
    NewTarget(iqn);
    for (const auto& tpg : t.value("tpgs", json::array())) {
      Write(TPG(iqn) / "enable", tpg.value("enable", false) ? "1\n" : "0\n");
      for (const char* group : {"attributes", "parameters"}) {
        fs::path dir = TPG(iqn) / (std::string(group) == "attributes" ? "attrib" : "param");
        const json values = tpg.value(group, json::object());
        for (const auto& [k, v] : values.items()) {
          Write(dir / k, (v.is_string() ? v.get<std::string>() : v.dump()) + "\n");
        }
      }
      for (const auto& p : tpg.value("portals", json::array())) {
        std::string ip = p.at("ip_address");
        if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
        fs::create_directories(TPG(iqn) / "np" / (ip + ":" + std::to_string(p.value("port", 3260))));
      }
      for (const auto& lun : tpg.value("luns", json::array())) {
        std::string so = lun.at("storage_object");
        // Takes the name after the last slash, so "/backstores/fileio/disk1" gives "disk1"; text
        // without a slash is used whole, because npos + 1 wraps to 0.
        MapTargetLUN(iqn, so.substr(so.rfind('/') + 1), lun.at("index"));
      }
      for (const auto& acl : tpg.value("node_acls", json::array())) {
        fs::create_directories(TPG(iqn) / "acls" / acl.at("node_wwn").get<std::string>());
        for (const auto& m : acl.value("mapped_luns", json::array())) {
          MapACLLUN(iqn, acl.at("node_wwn"), m.at("index"), m.at("tpg_lun"));
        }
      }
    }
  }
}

// The program's root script, as its contract reads: the kernel verbs on the
// fake tree, the migration on the saved configuration.
void ConfigfsScript(const control::Store& store, const std::vector<std::string>& argv) {
  const std::string verb = argv.size() > 1 ? argv[1] : "";
  // Turns a missing backstore into a Failure, so the verbs below can use the directory without
  // testing it.
  auto backstore = [&](const std::string& name) {
    auto dir = FindBackstore(name);
    if (!dir) throw Failure{"backstore not found: " + name};
    return *dir;
  };
  if (verb == "update-lun-size" && argv.size() == 4) {
    fs::path dir = backstore(argv[2]);
    std::string info = Read(dir / "info");
    auto pos = info.find(" Size: ");
    if (pos == std::string::npos) throw Failure{"no size in " + (dir / "info").string()};
    auto end = info.find_first_not_of("0123456789", pos + 7);
    // Replaces only the digits and keeps the text on both sides, so "Size: 1024  Mode: O_DSYNC"
    // with 4096 becomes "Size: 4096  Mode: O_DSYNC" and stays readable for Dump.
    Write(dir / "info", info.substr(0, pos + 7) + argv[3] + info.substr(end));
    return;
  }
  if (verb == "set-provisioning-type" && argv.size() == 4) {
    if (argv[3] != "thick" && argv[3] != "thin") throw Failure{"unknown provisioning type: " + argv[3]};
    // Stores 1 for thick and 2 for thin; a new backstore has 0 until this verb or a restored
    // attribute sets it.
    Write(backstore(argv[2]) / "attrib/provisioning_type", argv[3] == "thick" ? "1\n" : "2\n");
    return;
  }
  if (verb == "get-session-info" && argv.size() == 4) {
    std::cout << store.ISCSISessionLines(argv[2], argv[3]);
    return;
  }
  if (verb == "migrate-host-group-performance-params" && argv.size() == 2) {
    // Having no saved file is a normal case and ends with status 0.
    if (!fs::exists(kSaveConfig)) {
      std::cout << "no saved configuration; nothing to migrate\n";
      return;
    }
    json doc = json::parse(Read(kSaveConfig));
    int changed = 0;
    for (auto& t : doc["targets"]) {
      for (auto& tpg : t["tpgs"]) {
        // Only the saved document changes; the live tree gets these values when "targetctl
        // restore" runs. This one is a JSON number and the parameters below are strings, and
        // Restore writes both as plain text.
        tpg["attributes"]["default_cmdsn_depth"] = 128;
        for (const auto& [k, v] : std::map<std::string, std::string>{{"FirstBurstLength", "262144"},
                                                                    {"InitialR2T", "No"},
                                                                    {"MaxOutstandingR2T", "32"},
                                                                    {"MaxRecvDataSegmentLength", "262144"}}) {
          tpg["parameters"][k] = v;
        }
        // Counts the portal groups visited, whether or not their values were different, so a
        // second run reports the same number.
        ++changed;
      }
    }
    fs::path tmp = kSaveConfig;
    tmp += ".temp";
    Write(tmp, doc.dump(2) + "\n");
    fs::rename(tmp, kSaveConfig);
    std::cout << "migrated performance parameters of " << changed << " target portal groups\n";
    return;
  }
  throw Failure{"usage: configfs.sh VERB ARGS..."};
}

}  // namespace

// argv has to hold at least the tool name. A name that is not handled here gives -1, and this is
// decided before the root check, so other tools are not refused for lack of root.
int TargetTool(const control::Store& store, const std::vector<std::string>& argv, bool as_root) {
  const std::string& name = argv[0];
  if (name != "targetcli" && name != "targetctl" && name != "configfs.sh") return -1;
  if (!as_root) {
    std::cerr << name << ": must be run as root\n";
    return 1;
  }
  try {
    if (name == "targetcli") {
      Targetcli(argv);
    } else if (name == "targetctl") {
      if (argv.size() != 2 || argv[1] != "restore") throw Failure{"usage: targetctl restore"};
      if (!fs::exists(kSaveConfig)) throw Failure{"No saved configuration file to restore"};
      Restore(json::parse(Read(kSaveConfig)));
    } else {
      ConfigfsScript(store, argv);
    }
    return 0;
  } catch (const Failure& f) {
    // Failure text goes to standard output, unlike the root message above, which goes to standard
    // error.
    std::cout << f.text << "\n";
    return 1;
  }
}

}  // namespace sundrel::platform::tool
