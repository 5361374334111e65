/*
 * Simulates the ZFS command-line tools over one JSON document, so pools, scans and expansions are
 * plain data. ZfsPoolModel::Run stores the clock and disk maps for the call, offers the command to
 * the spare and cache verbs first, then picks a handler by tool and verb; handlers edit the
 * document and return exit code, text and whether it changed. States and progress are worked out
 * on demand from members and start times, so nothing runs in the background. Run writes no file
 * and mounts nothing; the free functions load, save, edit and reset the same document.
 */
#include "platform/control/zfs_pools.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/control/zfs_cache_spares.h"
#include "vask/errors/error.h"

namespace sundrel::platform::control {

namespace fs = std::filesystem;
using nlohmann::json;
using Disks = std::map<std::string, Disk>;

namespace {

// These three defaults are in milliseconds; "expand_ms", "resilver_ms" and "scrub_ms" in the
// document's "settings" override them for runs started by a verb.
constexpr long long kDefaultExpandMs = 60'000;
constexpr long long kDefaultResilverMs = 60'000;
constexpr long long kDefaultScrubMs = 60'000;
// This and the next value are only printed in a pool's status; no decision here depends on them.
constexpr std::uint64_t kSpaVersion = 5000;
constexpr std::uint64_t kZplVersion = 5;

// Cuts off anything finer than a millisecond; every "_ms" time in the document uses this scale.
long long Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One generator per thread, seeded once, so no lock is needed. Zero is drawn again because readers
// of the document use 0 for a missing guid.
std::uint64_t NewGUID() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t g = 0;
  while (g == 0) g = gen();
  return g;
}

// Adds the closing newline itself, so callers pass the message without one. It does not set
// `changed`, so a handler should fail before it edits the document.
ZfsAnswer Fail(int code, std::string err) {
  ZfsAnswer a;
  a.exit_code = code;
  a.err = std::move(err) + "\n";
  return a;
}

// An answer that leaves the model as it was.
ZfsAnswer Read(std::string out = {}) {
  ZfsAnswer a;
  a.out = std::move(out);
  return a;
}

// Differs from Read only in `changed`, which tells the caller that the document was edited; a verb
// that edits must answer with this one.
ZfsAnswer Ok(std::string out = {}) {
  ZfsAnswer a;
  a.out = std::move(out);
  a.changed = true;
  return a;
}

// Parity of a vdev type: the members it can lose.
int Parity(const std::string& type, std::size_t members) {
  if (type == "raidz1") return 1;
  if (type == "raidz2") return 2;
  if (type == "raidz3") return 3;
  // A mirror lives as long as one member does: 3 members give 2. With 0 members the result is -1,
  // which callers have to allow for.
  if (type == "mirror") return static_cast<int>(members) - 1;
  // Types not listed above can lose nothing.
  return 0;
}

// At most nine digits, so the number fits a 32-bit int; signs and blanks are refused, leading
// zeros pass. The lambda takes unsigned char because isdigit is undefined for negative char
// values.
bool DecimalNumber(const std::string& s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Pool names as the pool tool takes them: a letter, then letters, digits
// and "_-.:". The name is also a folder name below "/volume".
bool ValidPoolName(const std::string& name) {
  // The leading letter rules out "." and "..", and a slash is not among the accepted characters,
  // so the name stays a single path component.
  if (name.empty() || name.size() > 255 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

// "type:key key ..." of the pool tool's "--vdev".
struct Spec {
  std::string type;
  std::vector<std::string> keys;
};

// Writes `why` only when it returns nothing; the caller puts its own prefix before it. "raidz1:a b
// c" gives type "raidz1" and three keys. Whether the keys exist is left to Members.
std::optional<Spec> ParseSpec(const std::string& text, std::string& why) {
  auto colon = text.find(':');
  if (colon == std::string::npos) {
    why = "vdev spec needs \"type:device ...\": " + text;
    return std::nullopt;
  }
  Spec s{text.substr(0, colon), {}};
  static const std::set<std::string> types = {"mirror", "raidz1", "raidz2", "raidz3"};
  if (!types.count(s.type)) {
    why = "unknown vdev type: " + s.type;
    return std::nullopt;
  }
  // Stream extraction skips runs of blanks, so double spaces make no empty key; "mirror:" yields
  // no key at all and fails the minimum below.
  std::istringstream in(text.substr(colon + 1));
  std::string key;
  while (in >> key) s.keys.push_back(key);
  // A raidz needs one disk more than its parity, so raidz2 needs 2 + 1 = 3. Mirrors are set apart
  // because Parity gives -1 for a mirror with no members.
  std::size_t least = s.type == "mirror" ? 2 : static_cast<std::size_t>(Parity(s.type, 0)) + 1;
  if (s.keys.size() < least) {
    why = fmt::format("{} needs at least {} devices, got {}", s.type, least, s.keys.size());
    return std::nullopt;
  }
  // The set drops repeats, so a smaller size means a repeated key. Members relies on this, as it
  // compares keys with existing pools and not with each other.
  std::set<std::string> seen(s.keys.begin(), s.keys.end());
  if (seen.size() != s.keys.size()) {
    why = "a device is named twice in the vdev spec";
    return std::nullopt;
  }
  return s;
}

// Options of a verb after its fixed arguments: "--vdev X", "-p k=v", "-f".
struct Options {
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
};

// Sorts arguments into flags and options with a value, keeping repeated values in order; how often
// an option may occur is for the caller to check. Anything unknown stops the parse.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::size_t from,
                                    const std::set<std::string>& with_value, const std::set<std::string>& flags,
                                    std::string& why) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags.count(a)) {
      o.flags.insert(a);
    } else if (with_value.count(a) && i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like: "-p -f" stores "-f" under
      // "-p". An option at the very end has no value and is refused as unexpected.
      o.values[a].push_back(args[++i]);
    } else {
      why = "unexpected argument: " + a;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

// Holds the document plus the context of the current call. The clock and disk maps are set by Run
// or Status before any handler works; the maps are borrowed and must live as long as the call.
struct ZfsPoolModel::Impl {
  json doc;
  long long now = 0;
  // Null means that the disk model is unknown: checks for a disk's presence are then skipped,
  // except in disk-init, which fails without it.
  const Disks* disks = nullptr;
  const Disks* cache_slots = nullptr;

  // Creates "pools" when missing and replaces a value of another type by an empty object. Const
  // methods cannot use it and test with contains() first, since operator[] on a const object must
  // not be given a missing key.
  json& Pools() {
    if (!doc["pools"].is_object()) doc["pools"] = json::object();
    return doc["pools"];
  }
  // Prepared disks by device key ("<by-id>-part5"), each with the slot, serial, size and type seen
  // at disk-init.
  json& Initialized() {
    if (!doc["initialized"].is_object()) doc["initialized"] = json::object();
    return doc["initialized"];
  }
  // A missing or non-integer setting gives the fallback. Values below 1 are raised to 1, so a run
  // has a positive duration.
  long long Setting(const char* key, long long fallback) const {
    if (doc.contains("settings") && doc["settings"].is_object() && doc["settings"].contains(key) &&
        doc["settings"][key].is_number_integer()) {
      return std::max(1LL, doc["settings"][key].get<long long>());
    }
    return fallback;
  }

  // The pool that has `key` as a member, spare or cache device, if any.
  std::string PoolOfKey(const std::string& key) const {
    // Pools are visited in name order and the first match wins, so a spare listed by both A and B
    // is reported as A's.
    if (!doc.contains("pools") || !doc["pools"].is_object()) return "";
    for (const auto& [name, pool] : doc["pools"].items()) {
      for (const char* family : {"vdevs", "special"}) {
        for (const auto& v : pool.value(family, json::array())) {
          for (const auto& m : v.value("members", json::array())) {
            if (m.value("key", "") == key) return name;
          }
        }
      }
      // Spares and caches are flat lists, without the "members" level of vdevs. A spare that has
      // stepped in is still listed here as well as under its member.
      for (const char* family : {"spares", "l2cache"}) {
        for (const auto& d : pool.value(family, json::array())) {
          if (d.value("key", "") == key) return name;
        }
      }
    }
    return "";
  }

  // The prepared disk behind a device key, when it is still in its slot.
  std::optional<Disk> DiskOfKey(const std::string& key) const {
    // An unknown disk model also gives nothing, so callers that want to tell it from a pulled disk
    // test `disks` first.
    if (!doc.contains("initialized") || !doc["initialized"].contains(key) || disks == nullptr) return std::nullopt;
    const json& init = doc["initialized"][key];
    auto it = disks->find(init.value("slot", ""));
    // The serial check catches a swapped disk: another disk in the same slot does not count as the
    // prepared one.
    if (it == disks->end() || it->second.serial != init.value("serial", "")) return std::nullopt;
    return it->second;
  }

  // The order matters: a state stored in the member wins, then a missing preparation (UNAVAIL),
  // then an unknown disk model (taken as ONLINE), then a pulled or swapped disk (REMOVED), and
  // last the disk's health.
  std::string MemberState(const json& member) const {
    if (member.contains("state") && member["state"].is_string()) return member["state"].get<std::string>();
    const std::string key = member.value("key", "");
    if (!doc.contains("initialized") || !doc["initialized"].contains(key)) return "UNAVAIL";
    if (disks == nullptr) return "ONLINE";
    auto disk = DiskOfKey(key);
    if (!disk) return "REMOVED";
    return disk->health == "broken" ? "FAULTED" : "ONLINE";
  }

  // Uses the size noted at disk-init, so it stays known after the disk is pulled. It is 0 once the
  // disk's entry has been cleaned away.
  std::uint64_t MemberSize(const json& member) const {
    const std::string key = member.value("key", "");
    if (doc.contains("initialized") && doc["initialized"].contains(key)) {
      return doc["initialized"][key].value("size", std::uint64_t{0});
    }
    return 0;
  }

  // Any member state but ONLINE counts as a loss, OFFLINE included. A raidz2 with two such members
  // is DEGRADED, with three UNAVAIL; a type without parity is UNAVAIL from the first loss.
  std::string VdevState(const json& vdev) const {
    const auto& members = vdev.value("members", json::array());
    std::size_t bad = 0;
    for (const auto& m : members) {
      if (MemberState(m) != "ONLINE") ++bad;
    }
    if (bad == 0) return "ONLINE";
    int parity = Parity(vdev.value("type", ""), members.size());
    return static_cast<int>(bad) <= parity ? "DEGRADED" : "UNAVAIL";
  }

  // Takes the worst vdev state, and one UNAVAIL vdev settles it, because data is spread over the
  // vdevs. Special vdevs weigh the same as data vdevs. A state stored in the pool overrides the
  // calculation.
  std::string PoolState(const json& pool) const {
    if (pool.contains("state") && pool["state"].is_string()) return pool["state"].get<std::string>();
    std::string state = "ONLINE";
    for (const char* family : {"vdevs", "special"}) {
      for (const auto& v : pool.value(family, json::array())) {
        std::string s = VdevState(v);
        if (s == "UNAVAIL") return "UNAVAIL";
        if (s == "DEGRADED") state = "DEGRADED";
      }
    }
    return state;
  }

  // Builds the status entry of one leaf device. Spares, cache devices and the "spare-N" wrapper
  // use it too and then overwrite the fields that differ, above all the state.
  json DiskVdev(const json& member) const {
    const std::string key = member.value("key", "");
    std::uint64_t size = MemberSize(member);
    return {{"name", key},
            {"state", MemberState(member)},
            {"aux", member.value("aux", "")},
            {"vdev_type", "disk"},
            {"class", member.value("class", "")},
            {"guid", member.value("guid", std::uint64_t{0})},
            {"alloc_space", 0},
            {"def_space", 0},
            {"total_space", size},
            {"rep_dev_size", size},
            {"phys_space", size},
            {"read_errors", 0},
            {"write_errors", 0},
            {"checksum_errors", 0},
            {"slow_ios", 0},
            {"path", "/dev/disk/by-id/" + key},
            {"vdevs", json::object()}};
  }

  // Builds the status entry of a top-level vdev from its members; the capacity follows the
  // smallest one, as each member can hold only that much of the shared layout.
  json TopVdev(const json& vdev) const {
    const auto& members = vdev.value("members", json::array());
    std::uint64_t smallest = 0;
    for (const auto& m : members) {
      std::uint64_t s = MemberSize(m);
      // Size 0 means unknown and is passed over: members of 1000, 0 and 800 give 800. The result
      // is 0 only when no size is known.
      if (smallest == 0 || (s != 0 && s < smallest)) smallest = s;
    }
    const std::string type = vdev.value("type", "");
    std::uint64_t n = members.size();
    // Members that hold data and not parity: a raidz2 of 6 has 6 - 2 = 4, a mirror counts as 1.
    // The std::min keeps the unsigned subtraction from wrapping when there are fewer members than
    // parity.
    std::uint64_t data_disks = type == "mirror" ? 1 : n - std::min<std::uint64_t>(n, Parity(type, n));
    json children = json::object();
    // Counts within this vdev, so the wrapper names start again at "spare-0" in the next one.
    int spare_index = 0;
    for (const auto& m : members) {
      if (!m.contains("spare") || !m["spare"].is_object()) {
        children[m.value("key", "")] = DiskVdev(m);
        continue;
      }
      // A hot spare stepped in for the member: both under a "spare" vdev,
      // the spare of class "spare".
      json spare = DiskVdev(m["spare"]);
      spare["class"] = "spare";
      json failed = DiskVdev(m);
      const std::string name = fmt::format("spare-{}", spare_index++);
      // The wrapper is a made-up member whose key is not a prepared disk, so DiskVdev gives it
      // size 0 and state UNAVAIL; the lines below replace type, path and state.
      json sv = DiskVdev(json{{"key", name}, {"guid", m["spare"].value("vdev_guid", std::uint64_t{0})}});
      sv["vdev_type"] = "spare";
      sv["path"] = "";
      sv["state"] = "DEGRADED";
      sv["vdevs"] = {{m.value("key", ""), failed}, {m["spare"].value("key", ""), spare}};
      children[name] = std::move(sv);
    }
    // With three 1000-byte disks in a raidz1, def_space is 1000 * 2 = 2000 and total_space 1000 *
    // 3 = 3000. The state comes from the members themselves, so a spare that stepped in does not
    // turn a DEGRADED vdev ONLINE.
    return {{"name", vdev.value("name", "")},
            {"state", VdevState(vdev)},
            {"aux", ""},
            {"vdev_type", type},
            {"class", ""},
            {"guid", vdev.value("guid", std::uint64_t{0})},
            {"alloc_space", vdev.value("alloc", std::uint64_t{0})},
            {"def_space", smallest * data_disks},
            {"total_space", smallest * n},
            {"rep_dev_size", smallest},
            {"phys_space", smallest * n},
            {"read_errors", 0},
            {"write_errors", 0},
            {"checksum_errors", 0},
            {"slow_ios", 0},
            {"path", ""},
            {"vdevs", children}};
  }

  // Progress of a timed run: the share done at `now`, from 0 to 1.
  // A paused run stands still at its pause (and moves on from it once
  // resumed: resuming shifts its start); a stopped one at its stop.
  double Done(const json& run) const {
    // For a start at 0 and a duration of 60000, `now` = 15000 gives 0.25. The clamp covers a clock
    // before the start as well as one past the end.
    long long start = run.value("start_ms", 0LL);
    long long duration = std::max(1LL, run.value("duration_ms", 1LL));
    long long at = now;
    if (run.contains("paused_at_ms")) at = run.value("paused_at_ms", now);
    // Checked after the pause so that the stop time wins when a run has both.
    if (run.contains("stopped_at_ms")) at = run.value("stopped_at_ms", now);
    return std::clamp(static_cast<double>(at - start) / static_cast<double>(duration), 0.0, 1.0);
  }
  // A paused run still counts as running, since its share stays below 1; a stopped one does not,
  // whatever its share.
  bool Running(const json& run) const { return Done(run) < 1.0 && !run.contains("stopped_at_ms"); }

  // Turns the stored start, duration and marks into the counters of a scan report. Times are in
  // whole seconds here, while the document keeps milliseconds.
  json ScanStats(const json& scan) const {
    double done = Done(scan);
    bool running = Running(scan);
    bool stopped = scan.contains("stopped_at_ms");
    std::uint64_t total = scan.value("to_examine", std::uint64_t{0});
    // The bytes done follow from the time alone: 8000 bytes at a share of 0.25 are reported as
    // 2000.
    auto processed = static_cast<std::uint64_t>(static_cast<double>(total) * done);
    long long start_s = scan.value("start_ms", 0LL) / 1000;
    // End time is 0 while the scan runs or is paused, the stop time if it was cancelled, else the
    // planned end. As resuming moves the start, that end already includes the time spent paused.
    long long end_s = running ? 0
                      : stopped ? scan.value("stopped_at_ms", 0LL) / 1000
                                : (scan.value("start_ms", 0LL) + scan.value("duration_ms", 0LL)) / 1000;
    return {{"bytes_per_scan", 0},
            {"end_time", end_s},
            {"errors", scan.value("errors", std::uint64_t{0})},
            {"examined", processed},
            {"function", scan.value("function", "SCRUB")},
            {"issued", processed},
            {"issued_bytes_per_scan", 0},
            {"pass_start", start_s},
            {"processed", processed},
            {"scrub_pause", scan.value("paused", false) ? 1 : 0},
            {"scrub_spent_paused", 0},
            {"skipped", 0},
            {"start_time", start_s},
            {"state", running ? "SCANNING" : stopped ? "CANCELED" : "FINISHED"},
            {"to_examine", total}};
  }

  // An expansion has no pause or stop, so its share alone decides between SCANNING and FINISHED.
  json ExpandStats(const json& pool, const json& expand) const {
    double done = Done(expand);
    bool running = done < 1.0;
    std::uint64_t total = expand.value("to_reflow", std::uint64_t{0});
    std::uint64_t index = 0;
    const auto& vdevs = pool.value("vdevs", json::array());
    for (std::size_t i = 0; i < vdevs.size(); ++i) {
      // The report wants the vdev's position in the pool, while the document stores its name; with
      // no match the index stays 0.
      if (vdevs[i].value("name", "") == expand.value("vdev", "")) index = i;
    }
    long long start_s = expand.value("start_ms", 0LL) / 1000;
    return {{"name", expand.value("vdev", "")},
            {"state", running ? "SCANNING" : "FINISHED"},
            {"expanding_vdev", index},
            {"waiting_for_resilver", 0},
            {"end_time", running ? 0 : (expand.value("start_ms", 0LL) + expand.value("duration_ms", 0LL)) / 1000},
            {"reflowed", static_cast<std::uint64_t>(static_cast<double>(total) * done)},
            {"start_time", start_s},
            {"to_reflow", total}};
  }

  // Assembles one pool's status from its stored form; it changes nothing, so two calls at the same
  // time with the same disks give the same result.
  json PoolDocument(const std::string& name, const json& pool) const {
    json top = json::object();
    std::uint64_t alloc = 0, def = 0;
    // Only data vdevs add to the pool's space; special vdevs are listed further down without being
    // summed.
    for (const auto& v : pool.value("vdevs", json::array())) {
      json t = TopVdev(v);
      alloc += t["alloc_space"].get<std::uint64_t>();
      def += t["def_space"].get<std::uint64_t>();
      top[v.value("name", "")] = std::move(t);
    }
    const std::string state = PoolState(pool);
    // The root vdev bears the pool's name and wraps the top-level vdevs, so readers go through
    // pool, "vdevs", pool name, "vdevs" to reach "mirror-0".
    json root = {{"name", name},         {"state", state},   {"aux", ""},         {"vdev_type", "root"},
                 {"class", ""},          {"guid", pool.value("root_guid", std::uint64_t{0})},
                 {"alloc_space", alloc}, {"def_space", def}, {"total_space", def}, {"rep_dev_size", 0},
                 {"phys_space", def},    {"read_errors", 0}, {"write_errors", 0}, {"checksum_errors", 0},
                 {"slow_ios", 0},        {"path", ""},       {"vdevs", top}};
    json out = {{"name", name},
                {"state", state},
                {"pool_guid", pool.value("guid", std::uint64_t{0})},
                {"spa_version", kSpaVersion},
                {"error_count", pool.value("error_count", std::uint64_t{0})},
                {"txg", pool.value("txg", std::uint64_t{4})},
                {"zpl_version", kZplVersion},
                {"vdevs", {{name, root}}}};
    if (pool.contains("scan") && pool["scan"].is_object()) out["scan_stats"] = ScanStats(pool["scan"]);
    if (pool.contains("expand") && pool["expand"].is_object()) out["raidz_expand_stats"] = ExpandStats(pool, pool["expand"]);
    // This section, the spares and the cache devices appear only when they have entries, so
    // readers must expect the keys to be absent.
    json special = json::object();
    for (const auto& v : pool.value("special", json::array())) special[v.value("name", "")] = TopVdev(v);
    if (!special.empty()) out["special"] = special;
    json spares = json::object();
    for (const auto& s : pool.value("spares", json::array())) {
      json d = DiskVdev(s);
      // DiskVdev would report a healthy spare as ONLINE. A spare without a stored state is
      // waiting, hence AVAIL; StepInZfsSpare stores INUSE.
      d["state"] = s.value("state", "AVAIL");
      spares[s.value("key", "")] = d;
    }
    if (!spares.empty()) out["spares"] = spares;
    json l2 = json::object();
    for (const auto& c : pool.value("l2cache", json::array())) {
      json d = DiskVdev(c);
      d["state"] = c.value("state", "ONLINE");
      // The size comes from the cache entry itself, as MemberSize knows only disks prepared by
      // disk-init.
      d["rep_dev_size"] = c.value("size", std::uint64_t{0});
      l2[c.value("key", "")] = d;
    }
    if (!l2.empty()) out["l2cache"] = l2;
    return out;
  }

  // Raises the transaction number after a change to the pool. The fallback 4 equals the number a
  // new pool starts with, so a pool without one moves to 5.
  void Touch(json& pool) { pool["txg"] = pool.value("txg", std::uint64_t{4}) + 1; }

  // Members from spec keys; every key must be a prepared disk that no pool uses.
  std::optional<json> Members(const std::vector<std::string>& keys, std::string& why) const {
    json members = json::array();
    for (const auto& key : keys) {
      if (!doc.contains("initialized") || !doc["initialized"].contains(key)) {
        why = "cannot open '" + key + "': no such device (not initialised for ZFS)";
        return std::nullopt;
      }
      if (disks != nullptr && !DiskOfKey(key)) {
        why = "cannot open '" + key + "': the disk is no longer in its slot";
        return std::nullopt;
      }
      // Spares and cache devices count as used too, so a disk waiting as a spare cannot become a
      // member through this path.
      std::string owner = PoolOfKey(key);
      if (!owner.empty()) {
        why = key + " is part of active pool '" + owner + "'";
        return std::nullopt;
      }
      // The array is still detached from the document; a refusal at a later key throws it away and
      // leaves the model as it was.
      members.push_back({{"key", key}, {"guid", NewGUID()}});
    }
    return members;
  }

  // Names the vdev with the pool's own counter and raises it. Data and special vdevs share the
  // counter, so a pool made of "mirror-0" gets "mirror-1" next, whichever list that one joins.
  // Placing the vdev in a list is up to the caller.
  json NewVdev(json& pool, const Spec& spec, json members) {
    std::uint64_t id = pool.value("next_vdev", std::uint64_t{0});
    pool["next_vdev"] = id + 1;
    return {{"name", fmt::format("{}-{}", spec.type, id)},
            {"type", spec.type},
            {"guid", NewGUID()},
            {"alloc", 0},
            {"members", std::move(members)}};
  }

  // Null when there is no such pool. The pointer leads into the document, so edits through it are
  // kept, and it dies when the pool is erased.
  json* FindPool(const std::string& name) {
    json& pools = Pools();
    auto it = pools.find(name);
    return it == pools.end() ? nullptr : &*it;
  }

  // --- zstgcore ----------------------------------------------------------

  ZfsAnswer PoolVerb(const std::vector<std::string>& a, bool as_root) {
    // The words are tool, "pool", verb, pool name, then the verb's options from index 4 on.
    const std::string verb = a.size() > 2 ? a[2] : "";
    // Listing all pools is answered before the root check and needs no rights; the status of one
    // named pool comes after it and does.
    if (verb == "status" && a.size() == 3) return Read(Status(std::nullopt).dump(2) + "\n");
    if (verb.empty() || a.size() < 4) return Fail(2, "usage: zstgcore pool VERB POOL [OPTIONS]");
    if (!as_root) return Fail(1, "zstgcore: pool " + verb + ": permission denied (run as root)");
    const std::string& name = a[3];
    std::string why;

    if (verb == "create") {
      auto o = ParseOptions(a, 4, {"-p", "--vdev"}, {"-f"}, why);
      if (!o) return Fail(2, why);
      // operator[] makes an empty list for an option that was not given, so this one test refuses
      // both a missing and a repeated "--vdev".
      if (o->values["--vdev"].size() != 1) return Fail(2, "create needs one --vdev");
      if (!ValidPoolName(name)) return Fail(1, "cannot create '" + name + "': invalid pool name");
      if (FindPool(name) != nullptr) return Fail(1, "cannot create '" + name + "': pool already exists");
      auto spec = ParseSpec(o->values["--vdev"][0], why);
      if (!spec) return Fail(1, "cannot create '" + name + "': " + why);
      auto members = Members(spec->keys, why);
      if (!members) return Fail(1, "cannot create '" + name + "': " + why);
      json props = json::object();
      // Splits at the first "=", so "a=b=c" sets "a" to "b=c", and a repeated name keeps its last
      // value. A bad property can still refuse the command here, as the pool has not been stored
      // yet.
      for (const auto& p : o->values["-p"]) {
        auto eq = p.find('=');
        if (eq == std::string::npos || eq == 0) return Fail(2, "bad property: " + p);
        props[p.substr(0, eq)] = p.substr(eq + 1);
      }
      json pool = {{"guid", NewGUID()}, {"root_guid", NewGUID()}, {"txg", 4},         {"mounted", false},
                   {"props", props},    {"next_vdev", 0},         {"vdevs", json::array()},
                   {"special", json::array()}, {"spares", json::array()}, {"l2cache", json::array()},
                   {"error_count", 0},  {"errlist", json::array()}, {"forced", o->flags.count("-f") > 0}};
      // NewVdev raises next_vdev in this local pool from 0 to 1, so the first vdev ends in "-0".
      // The finished pool goes into the document only on the next line, after every check.
      pool["vdevs"].push_back(NewVdev(pool, *spec, std::move(*members)));
      Pools()[name] = std::move(pool);
      return Ok();
    }

    json* pool = FindPool(name);
    if (verb == "status" && a.size() == 4) {
      if (pool == nullptr) return Fail(1, "cannot open '" + name + "': no such pool");
      return Read(Status(name).dump(2) + "\n");
    }
    // Every verb below may use `pool` without a null test.
    if (pool == nullptr) return Fail(1, "cannot open '" + name + "': no such pool");

    if (verb == "errors" && a.size() == 4) {
      json out = {{"error_count", pool->value("error_count", std::uint64_t{0})},
                  {"errlist", pool->value("errlist", json::array())}};
      return Read(out.dump() + "\n");
    }
    if ((verb == "mount" || verb == "unmount") && a.size() == 4) {
      bool mount = verb == "mount";
      if (!mount && !pool->value("mounted", false)) return Fail(1, "cannot unmount '" + name + "': not currently mounted");
      // Mounting a mounted pool succeeds without a mount action, so the caller does not mount
      // twice; unmounting an unmounted one is an error.
      if (mount && pool->value("mounted", false)) return Read();
      if (mount && PoolState(*pool) == "UNAVAIL") return Fail(1, "cannot mount '" + name + "': pool is unavailable");
      (*pool)["mounted"] = mount;
      ZfsAnswer ok = Ok();
      // Only the flag changes here. The action in the answer tells the caller which pool to mount
      // or unmount and where.
      ok.mount = ZfsMountAction{mount, name, ZfsMountPoint(name)};
      return ok;
    }
    if (verb == "delete") {
      auto o = ParseOptions(a, 4, {}, {"--force"}, why);
      if (!o) return Fail(2, why);
      // Read before the erase, because `pool` points at the entry that Pools().erase destroys and
      // must not be used afterwards.
      bool mounted = pool->value("mounted", false);
      if (mounted && !o->flags.count("--force")) return Fail(1, "cannot destroy '" + name + "': pool is busy");
      Pools().erase(name);
      ZfsAnswer ok = Ok();
      if (mounted) ok.mount = ZfsMountAction{false, name, ZfsMountPoint(name)};
      return ok;
    }
    // Both verbs add a whole new vdev and differ only in the list it joins and in the mirror rule;
    // "grow-vdev" is the one that adds a disk to an existing vdev.
    if (verb == "expand" || verb == "add-special-vdev") {
      auto o = ParseOptions(a, 4, {"--vdev"}, {"-f"}, why);
      if (!o) return Fail(2, why);
      if (o->values["--vdev"].size() != 1) return Fail(2, verb + " needs one --vdev");
      auto spec = ParseSpec(o->values["--vdev"][0], why);
      if (!spec) return Fail(1, "cannot add to '" + name + "': " + why);
      bool special = verb == "add-special-vdev";
      if (special && spec->type != "mirror") return Fail(1, "cannot add to '" + name + "': special vdevs are mirrors");
      auto members = Members(spec->keys, why);
      if (!members) return Fail(1, "cannot add to '" + name + "': " + why);
      json vdev = NewVdev(*pool, *spec, std::move(*members));
      (*pool)[special ? "special" : "vdevs"].push_back(std::move(vdev));
      Touch(*pool);
      return Ok();
    }
    if (verb == "grow-vdev") {
      auto o = ParseOptions(a, 4, {"--vdev", "--disk"}, {}, why);
      if (!o) return Fail(2, why);
      if (o->values["--vdev"].size() != 1 || o->values["--disk"].size() != 1) {
        return Fail(2, "grow-vdev needs --vdev TARGET --disk DEVICE");
      }
      const std::string target = o->values["--vdev"][0];
      // Points into the pool's own arrays, so that the new member lands in the document and not in
      // a copy.
      json* vdev = nullptr;
      bool special = false;
      // The target is a data vdev's name, or a member device of a special vdev.
      for (auto& v : (*pool)["vdevs"]) {
        if (v.value("name", "") == target) vdev = &v;
      }
      for (auto& v : (*pool)["special"]) {
        for (const auto& m : v.value("members", json::array())) {
          if (m.value("key", "") == target || v.value("name", "") == target) {
            vdev = &v;
            special = true;
          }
        }
      }
      if (vdev == nullptr) return Fail(1, "cannot grow '" + name + "': no such vdev: " + target);
      // A finished expansion stays in the document for status to show, so its share is tested and
      // not just its presence.
      if (pool->contains("expand") && Done((*pool)["expand"]) < 1.0) {
        return Fail(1, "cannot grow '" + name + "': an expansion is already in progress");
      }
      auto members = Members(o->values["--disk"], why);
      if (!members) return Fail(1, "cannot grow '" + name + "': " + why);
      (*vdev)["members"].push_back((*members)[0]);
      // A new mirror member is filled by a resilver, recorded under "scan". A raidz spreads its
      // existing data over the added disk, recorded under "expand". Status reports the two in
      // separate sections.
      if (special || vdev->value("type", "") == "mirror") {
        (*pool)["scan"] = {{"function", "RESILVER"},
                           {"start_ms", now},
                           {"duration_ms", Setting("resilver_ms", kDefaultResilverMs)},
                           {"to_examine", vdev->value("alloc", std::uint64_t{0})},
                           {"errors", 0}};
      } else {
        (*pool)["expand"] = {{"vdev", vdev->value("name", "")},
                             {"start_ms", now},
                             {"duration_ms", Setting("expand_ms", kDefaultExpandMs)},
                             {"to_reflow", vdev->value("alloc", std::uint64_t{0})}};
      }
      Touch(*pool);
      return Ok();
    }
    if (verb == "scrub") {
      auto o = ParseOptions(a, 4, {}, {"--pause", "--stop"}, why);
      if (!o) return Fail(2, why);
      // Without either flag the verb starts a scrub, or resumes a paused one.
      const bool pause = o->flags.count("--pause") > 0, stop = o->flags.count("--stop") > 0;
      if (pause && stop) return Fail(2, "scrub takes one of --pause and --stop");
      json* scan = pool->contains("scan") && (*pool)["scan"].is_object() ? &(*pool)["scan"] : nullptr;
      // True for a paused scrub as well, which is why `paused` can build on it. A resilver is not
      // a scrub, so it can be neither paused nor stopped here.
      const bool scrubbing = scan != nullptr && scan->value("function", "") == "SCRUB" && Running(*scan);
      const bool paused = scrubbing && scan->contains("paused_at_ms");
      if (pause || stop) {
        if (!scrubbing) return Fail(1, "cannot " + std::string(pause ? "pause" : "cancel") + " scrubbing " + name +
                                           ": there is no active scrub");
        if (pause && paused) return Fail(1, "cannot pause scrubbing " + name + ": scrub already paused");
        // Stopping a paused scrub takes the pause time as its stop time; with `now`, the share
        // done would jump ahead by the time spent paused.
        if (stop) {
          (*scan)["stopped_at_ms"] = scan->value("paused_at_ms", now);
          (*scan)["paused"] = false;
        } else {
          (*scan)["paused_at_ms"] = now;
          (*scan)["paused"] = true;
        }
        Touch(*pool);
        return Ok();
      }
      // Resuming moves the start by the length of the pause: started at 0 s, paused at 20 s and
      // resumed at 50 s, the start becomes 30 s and the time run is again 50 - 30 = 20 s.
      if (paused) {
        (*scan)["start_ms"] = scan->value("start_ms", 0LL) + (now - scan->value("paused_at_ms", now));
        // Must follow the shift above, which reads this time; while the key exists, Done stays
        // frozen at it.
        scan->erase("paused_at_ms");
        (*scan)["paused"] = false;
        Touch(*pool);
        return Ok();
      }
      // Covers a running scrub and a resilver alike. A finished or cancelled scan is simply
      // replaced below.
      if (scan != nullptr && Running(*scan)) {
        return Fail(1, "cannot scrub " + name + ": currently " +
                           (scan->value("function", "") == "SCRUB" ? "scrubbing" : "resilvering"));
      }
      std::uint64_t alloc = 0;
      for (const auto& v : pool->value("vdevs", json::array())) alloc += v.value("alloc", std::uint64_t{0});
      (*pool)["scan"] = {{"function", "SCRUB"},
                         {"start_ms", now},
                         {"duration_ms", Setting("scrub_ms", kDefaultScrubMs)},
                         {"to_examine", alloc},
                         {"errors", 0}};
      Touch(*pool);
      return Ok();
    }
    // Ends a spare's service in one of two ways, by whose key is given: the failed member's key
    // makes the spare permanent, the spare's key sends it back to waiting. Members without a
    // stepped-in spare do not match.
    if (verb == "detach-disk") {
      if (a.size() != 5) return Fail(2, "usage: zstgcore pool detach-disk POOL DEVICE");
      const std::string& key = a[4];
      for (const char* family : {"vdevs", "special"}) {
        for (auto& v : (*pool)[family]) {
          for (auto& m : v["members"]) {
            if (!m.contains("spare") || !m["spare"].is_object()) continue;
            // A copy, because `m`, which contains it, is replaced or loses its "spare" key below.
            json spare = m["spare"];
            if (m.value("key", "") == key) {
              // The failed disk leaves; the spare takes its place for good
              // and leaves the pool's spare list.
              json& spares = (*pool)["spares"];
              for (auto it = spares.begin(); it != spares.end(); ++it) {
                if (it->value("key", "") == spare.value("key", "")) {
                  // Erasing invalidates the loop's iterator, so the loop has to end here.
                  spares.erase(it);
                  break;
                }
              }
              // The whole entry is replaced, so a state stored for the failed disk goes with it
              // and the new member's state is worked out afresh.
              m = {{"key", spare.value("key", "")}, {"guid", spare.value("guid", std::uint64_t{0})}};
            } else if (spare.value("key", "") == key) {
              m.erase("spare");  // the spare goes back to waiting
              for (auto& s2 : (*pool)["spares"]) {
                // Without a stored state the spare shows as AVAIL again.
                if (s2.value("key", "") == key) s2.erase("state");
              }
            } else {
              continue;
            }
            Touch(*pool);
            return Ok();
          }
        }
      }
      return Fail(1, "cannot detach " + key + ": only applicable to mirror and replacing vdevs");
    }
    if (verb == "set") {
      auto o = ParseOptions(a, 4, {"-o"}, {}, why);
      if (!o) return Fail(2, why);
      if (o->values["-o"].empty()) return Fail(2, "set needs -o property=value");
      for (const auto& p : o->values["-o"]) {
        auto eq = p.find('=');
        if (eq == std::string::npos || eq == 0) return Fail(2, "bad property: " + p);
        (*pool)["props"][p.substr(0, eq)] = p.substr(eq + 1);
      }
      Touch(*pool);
      return Ok();
    }
    // Reached only for a pool that exists; with an unknown pool the answer is "no such pool" and
    // code 1, whatever the verb.
    return Fail(2, "zstgcore: pool " + verb + ": not a verb of the sandbox's pool tool");
  }

  // "cache-disk clean DEVICE": wipes a cache device's partitions.
  ZfsAnswer CacheDiskVerb(const std::vector<std::string>& a, bool as_root) {
    if (a.size() != 4 || a[2] != "clean" || a[3].empty() || a[3][0] == '-') {
      return Fail(2, "usage: zstgcore cache-disk clean DEVICE");
    }
    if (!as_root) return Fail(1, "zstgcore: cache-disk clean: permission denied (run as root)");
    // Compares the argument with whole device keys, as they stand in the pools' lists.
    std::string owner = PoolOfKey(a[3]);
    if (!owner.empty()) return Fail(1, a[3] + " is in use by pool '" + owner + "'");
    return Read();
  }

  // --- zstackctl disk-init -----------------------------------------------

  ZfsAnswer DiskInit(const std::vector<std::string>& a, bool as_root) {
    std::string why;
    auto o = ParseOptions(a, 2, {"--type", "--slots", "--feature", "--enclosure"}, {}, why);
    if (!o) return Fail(2, why);
    // Gives "" for an option that is missing or repeated, so the checks below refuse both alike.
    auto one = [&](const char* k) { return o->values[k].size() == 1 ? o->values[k][0] : std::string(); };
    if (one("--type") != "disk" || one("--slots").empty()) {
      return Fail(2, "usage: zstackctl disk-init --type disk --slots N[,N...] --feature zfs [--enclosure N]");
    }
    if (one("--feature") != "zfs") return Fail(2, "zstackctl: disk-init: only --feature zfs is served in the sandbox");
    if (!as_root) return Fail(1, "zstackctl: disk-init: permission denied (run as root)");
    std::string enclosure = one("--enclosure");
    // Tests the list and not the text, so leaving "--enclosure" out is fine, while giving it twice
    // yields "" and is refused.
    if (!o->values["--enclosure"].empty() && !DecimalNumber(enclosure)) return Fail(2, "bad --enclosure: " + enclosure);
    if (disks == nullptr) return Fail(1, "zstackctl: disk-init: the disk model cannot be read");
    // Slots are gathered here and stored only after all have passed, so one bad slot in "1,2,9"
    // leaves disks 1 and 2 unprepared too.
    std::vector<std::pair<std::string, Disk>> found;
    for (const auto& index : SplitList(one("--slots"))) {
      if (!DecimalNumber(index) || index == "0") return Fail(2, "bad slot: " + index);
      // Slots in an enclosure have prefixed IDs: enclosure 1 with index 2 is "exp-1-2", without an
      // enclosure it is just "2".
      std::string slot = enclosure.empty() ? index : "exp-" + enclosure + "-" + index;
      auto it = disks->find(slot);
      if (it == disks->end()) return Fail(1, "zstackctl: disk-init: no disk in slot " + slot);
      if (it->second.by_id.empty()) return Fail(1, "zstackctl: disk-init: the disk in slot " + slot + " has no by-id name");
      std::string key = it->second.by_id + "-part5";
      // A disk that a pool uses as member, spare or cache is not prepared again.
      std::string owner = PoolOfKey(key);
      if (!owner.empty()) return Fail(1, "zstackctl: disk-init: the disk in slot " + slot + " is in pool " + owner);
      found.emplace_back(slot, it->second);
    }
    for (const auto& [slot, disk] : found) {
      // Preparing the same disk again overwrites its entry, which is how a disk moved to another
      // slot gets its new slot recorded.
      Initialized()[disk.by_id + "-part5"] = {
          {"slot", slot}, {"serial", disk.serial}, {"size", disk.size}, {"type", disk.type}};
    }
    return Ok();
  }

  // An empty item in the middle, as in "1,,2", is kept and then refused by the caller as a bad
  // slot; a single trailing comma adds no item.
  static std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
  }

  // --- zstorage ----------------------------------------------------------

  ZfsAnswer DiskTool(const std::vector<std::string>& a, bool as_root) {
    if (a.size() >= 4 && a[1] == "cache_disk" && a[2] == "clean") {
      if (a.size() != 4) return Fail(2, "usage: zstorage cache_disk clean SLOT");
      if (!as_root) return Fail(1, "zstorage: cache_disk clean: permission denied (run as root)");
      // With an unknown cache-slot map any slot is accepted, as there is nothing to check it
      // against.
      if (cache_slots != nullptr && !cache_slots->count(a[3])) return Fail(1, "zstorage: no disk in cache slot " + a[3]);
      return Read();
    }
    if (a.size() < 4 || a[1] != "disk" || a[2] != "clean") {
      return Fail(2, "usage: zstorage disk clean SLOT... [--enclosure N] | zstorage cache_disk clean SLOT");
    }
    if (!as_root) return Fail(1, "zstorage: disk clean: permission denied (run as root)");
    std::vector<std::string> indexes;
    std::string enclosure;
    for (std::size_t i = 3; i < a.size(); ++i) {
      // The option may stand before, between or after the slots, since slot IDs are built only
      // after the loop. A second "--enclosure" fails this test and is refused as a bad slot.
      if (a[i] == "--enclosure" && i + 1 < a.size() && enclosure.empty()) {
        enclosure = a[++i];
        if (!DecimalNumber(enclosure)) return Fail(2, "bad --enclosure: " + enclosure);
      } else if (DecimalNumber(a[i]) && a[i] != "0") {
        indexes.push_back(a[i]);
      } else {
        return Fail(2, "bad slot: " + a[i]);
      }
    }
    if (indexes.empty()) return Fail(2, "usage: zstorage disk clean SLOT... [--enclosure N]");
    // Every slot is checked before any entry is erased; the set also makes a slot named twice
    // harmless.
    std::set<std::string> slots;
    for (const auto& index : indexes) {
      std::string slot = enclosure.empty() ? index : "exp-" + enclosure + "-" + index;
      if (disks != nullptr && !disks->count(slot)) return Fail(1, "zstorage: disk clean: no disk in slot " + slot);
      slots.insert(slot);
    }
    // The disks lose their ZFS partitions; a pool still using one sees it vanish.
    json& init = Initialized();
    // Entries are matched by the slot noted at disk-init, not by the disk there now. Pools keep
    // their members, which then report UNAVAIL because their key is no longer prepared.
    for (auto it = init.begin(); it != init.end();) {
      if (slots.count(it.value().value("slot", ""))) {
        // erase returns the next entry, so the loop advances here without the increment.
        it = init.erase(it);
      } else {
        ++it;
      }
    }
    return Ok();
  }

  // An unknown name gives an empty object and no error; PoolVerb checks for the pool beforehand.
  json Status(const std::optional<std::string>& only) const {
    json out = json::object();
    if (!doc.contains("pools") || !doc["pools"].is_object()) return out;
    for (const auto& [name, pool] : doc["pools"].items()) {
      if (only && name != *only) continue;
      out[name] = PoolDocument(name, pool);
    }
    return out;
  }
};

// Works on its own copy, so the caller's document stays as it was; anything but an object counts
// as an empty model.
ZfsPoolModel::ZfsPoolModel(const json& doc) : impl_(std::make_unique<Impl>()) {
  impl_->doc = doc.is_object() ? doc : json::object();
}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZfsPoolModel::~ZfsPoolModel() = default;

// A reference to the live document: later commands show through it, and it ends with the model.
const json& ZfsPoolModel::Doc() const { return impl_->doc; }

// Usable space of the data vdevs, or nothing for an unknown pool. It needs neither clock nor disk
// map, as sizes come from the document.
std::optional<ZfsPoolSpace> ZfsPoolModel::Space(const std::string& pool) const {
  const json& doc = impl_->doc;
  if (!doc.contains("pools") || !doc["pools"].is_object() || !doc["pools"].contains(pool)) return std::nullopt;
  ZfsPoolSpace space;
  for (const auto& v : doc["pools"][pool].value("vdevs", json::array())) {
    const json t = impl_->TopVdev(v);
    space.size += t["def_space"].get<std::uint64_t>();
    // A raidz vdev allocates parity beside the data; a mirror's allocation
    // is counted once.
    std::uint64_t alloc = t["alloc_space"].get<std::uint64_t>();
    const std::uint64_t n = v.value("members", json::array()).size();
    const std::string type = v.value("type", "");
    // Parity gives -1 for a mirror without members; the clamp keeps that from becoming a huge
    // unsigned number.
    const auto parity = static_cast<std::uint64_t>(std::max(0, Parity(type, n)));
    // Takes the parity share out of the allocation: 900 bytes on a raidz1 of three count as 900 *
    // 2 / 3 = 600. That makes it comparable with def_space, which leaves parity out too.
    if (type.starts_with("raidz") && n > parity) {
      alloc = static_cast<std::uint64_t>(static_cast<double>(alloc) * static_cast<double>(n - parity) /
                                         static_cast<double>(n));
    }
    space.used += alloc;
  }
  // Stops at 0 when more is recorded as used than fits, where the unsigned subtraction would wrap.
  space.available = space.size > space.used ? space.size - space.used : 0;
  return space;
}

// Context first, then dispatch: the handlers read the clock and maps from Impl, so these must be
// set before any of them runs.
ZfsAnswer ZfsPoolModel::Run(const std::vector<std::string>& argv, bool as_root,
                            std::chrono::system_clock::time_point now, const Disks* disks, const Disks* cache_slots) {
  impl_->now = Millis(now);
  impl_->disks = disks;
  impl_->cache_slots = cache_slots;
  const std::string tool = argv.empty() ? "" : argv[0];
  const std::string verb = argv.size() > 1 ? argv[1] : "";
  // Has to come before PoolVerb and CacheDiskVerb, which answer everything addressed to them and
  // would refuse these verbs as unknown.
  if (auto spare_cache = ZfsSpareCacheVerb(impl_->doc, argv, as_root, impl_->now, disks, cache_slots)) return *spare_cache;
  if (tool == "zstgcore" && verb == "pool") return impl_->PoolVerb(argv, as_root);
  if (tool == "zstgcore" && verb == "cache-disk") return impl_->CacheDiskVerb(argv, as_root);
  if (tool == "zstackctl" && verb == "disk-init") return impl_->DiskInit(argv, as_root);
  if (tool == "zstorage") return impl_->DiskTool(argv, as_root);
  return Fail(2, tool + ": " + verb + ": not served by the sandbox's ZFS tools");
}

// Const for the document only: it still stores the clock and disk map in Impl, so threads that
// share a model need a lock even for status.
json ZfsPoolModel::Status(const std::optional<std::string>& pool, std::chrono::system_clock::time_point now,
                          const Disks* disks) const {
  impl_->now = Millis(now);
  impl_->disks = disks;
  return impl_->Status(pool);
}

namespace {

// Returns a reference into the document, so callers edit the stored pool itself; an unknown pool
// throws where the verbs would answer with an exit code.
json& PoolOf(json& doc, const std::string& pool) {
  if (!doc.contains("pools") || !doc["pools"].is_object() || !doc["pools"].contains(pool)) {
    throw vask::errors::NotFound("no such pool: " + pool);
  }
  return doc["pools"][pool];
}

// Searches data and special vdevs only; a waiting spare or a cache device is not a member.
json& MemberOf(json& pool, const std::string& key) {
  for (const char* family : {"vdevs", "special"}) {
    if (!pool.contains(family)) continue;
    for (auto& v : pool[family]) {
      for (auto& m : v["members"]) {
        if (m.value("key", "") == key) return m;
      }
    }
  }
  throw vask::errors::NotFound("no such member: " + key);
}

// Sums the raw allocation of the data vdevs, parity included, as the amount a scan or expansion
// has to go through.
std::uint64_t PoolAlloc(const json& pool) {
  std::uint64_t alloc = 0;
  for (const auto& v : pool.value("vdevs", json::array())) alloc += v.value("alloc", std::uint64_t{0});
  return alloc;
}

}  // namespace

// Adds a pool directly to a document, without a command line, and throws where "create" would
// answer with an error. All checks come before the first write, so a refused import leaves
// existing pools alone.
void ImportZfsPool(json& doc, const std::string& name, const std::string& type, const std::vector<std::string>& keys) {
  if (!ValidPoolName(name)) throw vask::errors::Invalid("invalid pool name: " + name);
  if (doc.contains("pools") && doc["pools"].is_object() && doc["pools"].contains(name)) {
    throw vask::errors::Invalid("pool already exists: " + name);
  }
  if (Parity(type, keys.size()) < 0 || keys.empty()) throw vask::errors::Invalid("bad vdev type: " + type);
  json members = json::array();
  for (const auto& key : keys) {
    if (!doc.contains("initialized") || !doc["initialized"].contains(key)) {
      throw vask::errors::NotFound("not initialised for ZFS: " + key);
    }
    members.push_back({{"key", key}, {"guid", NewGUID()}});
  }
  if (!doc["pools"].is_object()) doc["pools"] = json::object();
  // The single vdev takes number 0 in its name, so the counter starts at 1 and a later "expand"
  // with a mirror adds "mirror-1".
  doc["pools"][name] = {{"guid", NewGUID()},        {"root_guid", NewGUID()},   {"txg", 4},
                        {"mounted", false},         {"props", json::object()},  {"next_vdev", 1},
                        {"vdevs", json::array({{{"name", type + "-0"}, {"type", type}, {"guid", NewGUID()},
                                                {"alloc", 0}, {"members", members}}})},
                        {"special", json::array()}, {"spares", json::array()},  {"l2cache", json::array()},
                        {"error_count", 0},         {"errlist", json::array()}};
}

// Forces a member's state, which MemberState then prefers to anything it would derive; an empty
// `state` removes the override. Vdev and pool states follow by themselves at the next status.
void SetZfsMemberState(json& doc, const std::string& pool, const std::string& key, const std::string& state) {
  json& m = MemberOf(PoolOf(doc, pool), key);
  if (state.empty()) {
    m.erase("state");
  } else {
    m["state"] = state;
  }
}

// Replaces whatever scan the pool had, even a running one, where the "scrub" verb would refuse.
// The duration comes from the caller and not from the settings, and is raised to at least 1 ms.
void StartZfsScan(json& doc, const std::string& pool, const std::string& function,
                  std::chrono::system_clock::time_point now, std::chrono::milliseconds duration) {
  if (function != "RESILVER" && function != "SCRUB") throw vask::errors::Invalid("bad scan function: " + function);
  json& p = PoolOf(doc, pool);
  p["scan"] = {{"function", function},
               {"start_ms", Millis(now)},
               {"duration_ms", std::max<long long>(1, duration.count())},
               {"to_examine", PoolAlloc(p)},
               {"errors", 0}};
  p["txg"] = p.value("txg", std::uint64_t{4}) + 1;
}

// Starts the expansion's clock without adding a member, unlike "grow-vdev". Only names of data
// vdevs are accepted.
void StartZfsExpansion(json& doc, const std::string& pool, const std::string& vdev,
                       std::chrono::system_clock::time_point now, std::chrono::milliseconds duration) {
  json& p = PoolOf(doc, pool);
  bool found = false;
  for (const auto& v : p.value("vdevs", json::array())) found = found || v.value("name", "") == vdev;
  if (!found) throw vask::errors::NotFound("no such vdev: " + vdev);
  p["expand"] = {{"vdev", vdev},
                 {"start_ms", Millis(now)},
                 {"duration_ms", std::max<long long>(1, duration.count())},
                 {"to_reflow", PoolAlloc(p)}};
  p["txg"] = p.value("txg", std::uint64_t{4}) + 1;
}

// Puts a spare to work for a member: it is marked INUSE in the pool's list and also recorded under
// the member, where TopVdev turns the pair into a "spare-N" vdev. The member's own state is not
// touched.
void StepInZfsSpare(json& doc, const std::string& pool, const std::string& member_key, const std::string& spare_key) {
  json& p = PoolOf(doc, pool);
  json& m = MemberOf(p, member_key);
  if (!doc.contains("initialized") || !doc["initialized"].contains(spare_key)) {
    throw vask::errors::NotFound("not initialised for ZFS: " + spare_key);
  }
  if (!p["spares"].is_array()) p["spares"] = json::array();
  json* spare = nullptr;
  for (auto& s : p["spares"]) {
    if (s.value("key", "") == spare_key) spare = &s;
  }
  if (spare == nullptr) {
    // A disk that was not yet one of the pool's spares is added on the spot; it only has to be
    // prepared.
    p["spares"].push_back({{"key", spare_key}, {"guid", NewGUID()}});
    // Fetched after push_back, which may move the array's elements.
    spare = &p["spares"].back();
  }
  (*spare)["state"] = "INUSE";
  // The guid is the one in the spare list, so both places describe the same device; vdev_guid
  // belongs to the wrapping "spare-N" vdev.
  m["spare"] = {{"key", spare_key}, {"guid", spare->value("guid", std::uint64_t{0})}, {"vdev_guid", NewGUID()}};
  p["txg"] = p.value("txg", std::uint64_t{4}) + 1;
}

// Looks at the tool and its first word only; a malformed or unknown verb still counts and gets its
// error from Run.
bool IsZfsToolRun(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  if (argv[0] == "zstgcore") return argv[1] == "pool" || argv[1] == "cache-disk" || argv[1] == "disk";
  if (argv[0] == "zstackctl") return argv[1] == "disk-init";
  if (argv[0] == "zstorage") return argv[1] == "disk" || argv[1] == "cache_disk";
  return false;
}

// A missing or empty file is a fresh model. Unreadable JSON throws, because treating it as empty
// would let the next save wipe the pools.
json LoadZfsPools(const std::string& state_dir) {
  std::ifstream in(fs::path(state_dir) / kZfsPoolsFile);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return json::object();
  try {
    return json::parse(ss.str());
  } catch (const json::exception& e) {
    throw vask::errors::Internal(std::string("the ZFS pool model is corrupt: ") + e.what());
  }
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old
// document or the new one and no half-written text.
void SaveZfsPools(const std::string& state_dir, const json& doc) {
  fs::path file = fs::path(state_dir) / kZfsPoolsFile;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(1) << '\n';
    // Pushes buffered text out before the check, so that a full disk shows up here and not in the
    // destructor, where it would go unnoticed. The block closes the stream before the rename.
    out.flush();
    if (!out) throw vask::errors::Internal("write the ZFS pool model err: " + tmp.string());
  }
  fs::rename(tmp, file);
}

std::string ZfsMountPoint(const std::string& pool) { return "/volume/" + pool; }

// The folder that holds a pool's files, kept under the state directory; ResetZfsPools removes its
// parent as a whole.
fs::path ZfsPoolDataDir(const std::string& state_dir, const std::string& pool) {
  return fs::path(state_dir) / "zfs" / pool;
}

// Returns an empty string on success. A path that is not a mount point (EINVAL) or does not exist
// (ENOENT) counts as done, so repeating the call is fine. With `detach` a busy mount is taken out
// of the tree at once and released when its last user leaves.
std::string UnmountZfsPool(const std::string& mount_point, bool detach) {
  if (::umount2(mount_point.c_str(), detach ? MNT_DETACH : 0) != 0 && errno != EINVAL && errno != ENOENT) {
    return "unmount " + mount_point + ": " + std::strerror(errno);
  }
  return "";
}

// Unmounts first and deletes afterwards. A failed unmount throws before the data and the model
// file are removed, so the reset can be run again with the pool list still there.
void ResetZfsPools(const std::string& state_dir) {
  // Held until the function returns, so the load, the unmounts and the removal form one step for
  // others that take this lock.
  ZfsPoolsLock lock(state_dir);
  const json doc = LoadZfsPools(state_dir);
  if (auto pools = doc.find("pools"); pools != doc.end() && pools->is_object()) {
    for (const auto& [name, pool] : pools->items()) {
      // Whatever the model says: a test may have edited "mounted".
      const std::string mount_point = ZfsMountPoint(name);
      std::string failed = UnmountZfsPool(mount_point, true);
      if (!failed.empty()) throw vask::errors::Internal("reset the ZFS pools: " + failed);
      std::error_code ec;
      fs::remove(mount_point, ec);  // only while empty: files of others stay
    }
  }
  std::error_code ec;
  // Errors go into `ec` and are dropped, so a reset where no pool ever had data or no model was
  // saved succeeds too.
  fs::remove_all(fs::path(state_dir) / "zfs", ec);
  fs::remove(fs::path(state_dir) / kZfsPoolsFile, ec);
}

}  // namespace sundrel::platform::control
