/*
 * Plays the storage tools and the firmware's view of the storage over one JSON document. Run
 * checks the verb, hands it to Stack or Storage, and puts the old document back when the verb
 * fails. Spaces and Slots turn the same document, together with the disks in the slots, into the
 * records the firmware would report. Nothing runs in the background: syncs, scrubs and cache
 * draining are stored as start times and durations and worked out against the `now` of each call.
 * Missing members are likewise found on reading, by comparing recorded serials with the disks
 * passed in.
 */
#include "platform/control/lvm_spaces.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sundrel::platform::control {

using nlohmann::json;
using Disks = LvmSpaceModel::Disks;

namespace {

// Fallbacks for numbers the document's "settings" may override. This one serves four keys:
// sync_ms, expand_ms, repair_ms and scrub_ms.
constexpr long long kDefaultProcessMs = 60'000;
constexpr long long kDefaultCacheMs = 5'000;
// In KB, so a cleaner drains 1 GiB a second unless "drain_kb_per_s" says otherwise.
constexpr long long kDefaultDrainKBPerSecond = 1024 * 1024;
// What a running sync, growth or repair reads and writes each second.
constexpr long long kDefaultProcessKBPerSecond = 10 * 1024;

long long Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Builds a random version 4 UUID from two 64-bit draws. The generator is per thread, so threads
// need no lock.
std::string NewUUID() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t hi = gen(), lo = gen();
  // The masks fix the version and variant bits: the third group starts with 4 and the fourth with
  // 8, 9, a or b. The zero-padded format below then gives exactly 32 digits, which the substr
  // offsets rely on.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  std::string h = fmt::format("{:016x}{:016x}", hi, lo);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

LvmAnswer Fail(int code, const std::string& err) {
  LvmAnswer a;
  a.exit_code = code;
  a.err = err + "\n";
  return a;
}

// Marks the answer as changed, so a verb that only reads has to build its answer without this
// helper.
LvmAnswer Ok(std::string out = {}) {
  LvmAnswer a;
  a.out = std::move(out);
  a.changed = true;
  return a;
}

struct Level {
  const char* name;
  const char* proto;
  std::size_t min_members;
};

// Looks a level up by its exact lower-case name and returns null for an unknown one. The table is
// static, so the pointer stays valid and callers may keep it.
const Level* FindLevel(const std::string& name) {
  static const Level levels[] = {{"raid0", "RAID_LEVEL_0", 1},  {"raid1", "RAID_LEVEL_1", 1},
                                 {"raid4", "RAID_LEVEL_4", 3},  {"raid5", "RAID_LEVEL_5", 3},
                                 {"raid6", "RAID_LEVEL_6", 4},  {"raid10", "RAID_LEVEL_10", 4}};
  for (const auto& l : levels) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

// Members a group of this level can lose.
std::size_t Parity(const std::string& level, std::size_t members) {
  // Three raid1 members can lose two, four raid6 members two. A raid10 counts one however many
  // members it has. The guards keep the unsigned results from wrapping on small or empty groups.
  if (level == "raid1") return members > 0 ? members - 1 : 0;
  if (level == "raid4" || level == "raid5" || level == "raid10") return members > 1 ? 1 : 0;
  if (level == "raid6") return members > 2 ? 2 : 0;
  return 0;
}

// How many members' worth of space holds data; ViewRaid multiplies it by the smallest disk. Four
// raid5 members give 3, four raid6 members 2, and five raid10 members 2 because the half is
// rounded down. Levels not named here, raid0 among them, count every member.
std::size_t DataMembers(const std::string& level, std::size_t members) {
  if (level == "raid1") return members > 0 ? 1 : 0;
  if (level == "raid4" || level == "raid5") return members > 0 ? members - 1 : 0;
  if (level == "raid6") return members > 1 ? members - 2 : 0;
  if (level == "raid10") return members / 2;
  return members;
}

// The partition name of a member: "sda3", "nvme0n1p1".
std::string PartitionName(const std::string& device, int part) {
  // A name that ends in a digit needs the "p", or partition 1 of "nvme0n1" would read as
  // "nvme0n11". The cast keeps isdigit defined for negative chars.
  bool digit_end = !device.empty() && std::isdigit(static_cast<unsigned char>(device.back()));
  return device + (digit_end ? "p" : "") + std::to_string(part);
}

// "/dev/md1", "/dev/mapper/vg1-volume_1" and the bare names are one device.
std::string BareDevice(std::string d) {
  // The longer prefix has to come first. With "/dev/" tried before it, "/dev/mapper/vg1-volume_1"
  // would become "mapper/vg1-volume_1" and match no record.
  for (const char* prefix : {"/dev/mapper/", "/dev/"}) {
    if (d.rfind(prefix, 0) == 0) return d.substr(std::string(prefix).size());
  }
  return d;
}

// Empty items are dropped, so "1,,2," gives 1 and 2, and an empty string gives an empty list,
// which TakeSlots refuses.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool Contains(const json& list, const std::string& value) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const json& v) { return v.is_string() && v.get<std::string>() == value; });
}

// Takes out every copy of the value. Anything but an array is left alone, which matters because
// callers pass doc["wiped"] and the like: on a missing key that expression creates a null entry.
void Remove(json& list, const std::string& value) {
  if (!list.is_array()) return;
  for (auto it = list.begin(); it != list.end();) {
    if (it->is_string() && it->get<std::string>() == value) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

// Turns a missing or null entry into an array first, so callers can pass doc[key] without
// preparing it.
void AddOnce(json& list, const std::string& value) {
  if (!list.is_array()) list = json::array();
  if (!Contains(list, value)) list.push_back(value);
}

// The flags of a verb ("--disks" "1,2" ...). Every flag needs a value and
// appears once; any other word is refused.
bool ParseFlags(const std::vector<std::string>& argv, std::size_t from, const std::set<std::string>& allowed,
                std::map<std::string, std::string>& out) {
  // Steps by pairs of flag and value, so "--disks 1,2 --level" fails at "--level", which has no
  // value. Missing flags are not noticed here, so callers also check the size of the map. On a
  // refusal `out` may be partly filled.
  for (std::size_t i = from; i < argv.size(); i += 2) {
    if (!allowed.count(argv[i]) || i + 1 >= argv.size() || out.count(argv[i])) return false;
    out[argv[i]] = argv[i + 1];
  }
  return true;
}

// What ViewRaid learns about one group. `failed` and `degraded` exclude each other, and
// `size_bytes` is the room for data, 0 once the group has failed.
struct RaidView {
  json record;           // the firmware's Raid
  std::size_t missing = 0;
  std::size_t parity = 0;  // configured
  bool failed = false;
  bool degraded = false;
  bool at_risk_disk = false;
  std::uint64_t size_bytes = 0;
};

}  // namespace

// Decides which command lines the model answers. Run depends on it for more than the verb: after a
// true result argv[1] exists, and for zstorage argv[2] too, so Stack, Storage and Run index them
// without a check. A new verb needs an entry here and a branch in Stack.
bool IsLvmToolRun(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  static const std::set<std::string> stack_verbs = {
      "deploy",         "extend-pool",     "update-raid",  "grow-raid",    "assign-hotspare",
      "remove-hotspare", "add-cache",      "repair-cache", "remove-cache", "change-cache-policy",
      "scrub-start",    "scrub-pause",     "scrub-resume", "scrub-stop",   "scrub-stat"};
  if (argv[0] == "zstackctl") return stack_verbs.count(argv[1]) > 0;
  if (argv[0] == "zstorage") {
    return argv.size() >= 3 && argv[2] == "clean" && (argv[1] == "disk" || argv[1] == "cache_disk" || argv[1] == "space");
  }
  return false;
}

// The document with the clock and slot maps of the current call. Run sets both pointers to its
// caller's maps, so they may be used only while Run is active; the view methods get their maps as
// arguments instead. `now` is in milliseconds and is set at the start of Run, Spaces and Slots.
struct LvmSpaceModel::Impl {
  json doc;
  long long now = 0;
  const Disks* disks = nullptr;
  const Disks* cache_slots = nullptr;

  // --- settings and lookups

  long long Setting(const char* key, long long fallback) const {
    // Values that are not numbers count as absent and give the fallback; a fraction is cut to a
    // whole number.
    const json& s = doc.contains("settings") ? doc["settings"] : json();
    if (s.is_object() && s.contains(key) && s[key].is_number()) return s[key].get<long long>();
    return fallback;
  }

  // Puts an empty array in place of a missing or malformed list, so even a read through this
  // method can add "spaces" to the document. Pointers into the list hold until a space is added or
  // erased.
  json& Spaces() {
    if (!doc.contains("spaces") || !doc["spaces"].is_array()) doc["spaces"] = json::array();
    return doc["spaces"];
  }
  const json& Field(const char* key) const {
    // Static, because a reference to it is returned. Callers must still expect a null or another
    // type when the key exists, which Contains allows for.
    static const json none = json::array();
    return doc.contains(key) ? doc[key] : none;
  }

  bool Wiped(const std::string& serial) const { return Contains(Field("wiped"), serial); }

  json* SpaceBy(const std::string& key, const std::string& value) {
    for (auto& s : Spaces()) {
      if (s.value(key, "") == value) return &s;
    }
    return nullptr;
  }
  // A space by its volume device ("vg1-volume_1") or its volume group ("vg1").
  json* SpaceByVolume(const std::string& volume) {
    // The volume name is tried first and the group name second, so "/dev/mapper/vg1-volume_1",
    // "vg1-volume_1" and "vg1" all find the same space.
    json* s = SpaceBy("volume", BareDevice(volume));
    return s ? s : SpaceBy("vg", BareDevice(volume));
  }

  // The raid group of that device, data group or cache group; with its space.
  json* RaidBy(const std::string& device, json** space_out = nullptr) {
    std::string bare = BareDevice(device);
    for (auto& s : Spaces()) {
      if (s.contains("raids")) {
        for (auto& r : s["raids"]) {
          if (r.value("device", "") == bare) {
            if (space_out) *space_out = &s;
            return &r;
          }
        }
      }
      if (s.contains("cache") && s["cache"].contains("raid") && s["cache"]["raid"].value("device", "") == bare) {
        if (space_out) *space_out = &s;
        return &s["cache"]["raid"];
      }
    }
    return nullptr;
  }

  // Where a bay's slot is used: "" when free.
  std::string SlotUse(const std::string& slot) {
    // Goes by slot ID alone and not by serial, so a bay stays taken when its member disk was
    // pulled, swapped or wiped. Cache groups are left out because their slots are numbered
    // separately: cache slot "1" says nothing about bay "1".
    for (auto& s : Spaces()) {
      for (auto& r : s.value("raids", json::array())) {
        for (auto& m : r.value("members", json::array())) {
          if (m.value("slot", "") == slot) return "a member of " + r.value("device", "");
        }
      }
    }
    if (Contains(Field("spares"), slot)) return "a hot spare";
    return "";
  }

  std::set<std::string> CacheSlotsInUse() {
    std::set<std::string> used;
    for (auto& s : Spaces()) {
      if (!s.contains("cache")) continue;
      for (auto& m : s["cache"]["raid"].value("members", json::array())) used.insert(m.value("slot", ""));
    }
    return used;
  }

  // Hands out "md1", "md2" and so on from a counter kept in the document. The counter does not go
  // back when a space is cleaned, so its names are not used again; a refused verb gives its number
  // back through Run's rollback.
  std::string NextDevice(const char* counter, const char* prefix) {
    long long n = doc.value(counter, 1LL);
    doc[counter] = n + 1;
    return prefix + std::to_string(n);
  }

  // Checks the slots for a new group or growth; fills `members`.
  std::string TakeSlots(const std::vector<std::string>& slots, json& members) {
    // Returns the reason for a refusal, or "" on success. `members` is appended to along the way,
    // so after a refusal it may hold some of the slots and the caller has to drop it.
    if (slots.empty()) return "no disks given";
    std::set<std::string> seen;
    for (const auto& slot : slots) {
      if (!seen.insert(slot).second) return "disk " + slot + " is given twice";
      auto it = disks->find(slot);
      if (it == disks->end()) return "no disk in slot " + slot;
      std::string use = SlotUse(slot);
      if (!use.empty()) return "disk " + slot + " is " + use;
      if (Contains(Field("foreign"), it->second.serial)) return "disk " + slot + " holds a foreign space";
      members.push_back({{"slot", slot}, {"serial", it->second.serial}, {"device", it->second.device}});
    }
    // Done only after all slots have passed. A serial left in "wiped" counts as missing in
    // ViewRaid, so a new group would look degraded or failed from the start.
    for (const auto& slot : slots) {
      Remove(doc["wiped"], disks->at(slot).serial);
    }
    return "";
  }

  // Makes the record of a group and draws its device number. It does not check the level or the
  // member count; callers do that first.
  json NewRaid(const std::string& level, json members, long long duration_ms) {
    json raid = {{"device", NextDevice("next_md", "md")},
                 {"uuid", NewUUID()},
                 {"level", level},
                 {"members", std::move(members)}};
    // Only a group with redundancy has something to sync, so raid0 and a raid1 of one disk get no
    // action. A duration of 0 also skips it, which add-cache uses.
    if (Parity(level, raid["members"].size()) > 0 && duration_ms > 0) {
      raid["action"] = {{"kind", "sync"}, {"start_ms", now}, {"duration_ms", duration_ms}};
    }
    return raid;
  }

  // A new data group of `level` over the slots of `list`; the refusal when
  // it cannot be made.
  std::optional<LvmAnswer> NewGroup(const std::string& verb, const std::string& level_name, const std::string& list,
                                    json& raid) {
    // An unknown level exits with 2 like a usage error, unusable disks with 1. Slots are checked
    // before the count, so raid5 over "1,2" reports a bad slot first and only then that it needs
    // at least 3 disks. By then TakeSlots has changed the document, and Run's rollback undoes
    // that. `raid` is set only on success.
    const Level* level = FindLevel(level_name);
    if (!level) return Fail(2, fmt::format("zstackctl: {}: unknown level {}", verb, level_name));
    json members = json::array();
    std::vector<std::string> slots = SplitList(list);
    if (std::string e = TakeSlots(slots, members); !e.empty()) return Fail(1, fmt::format("zstackctl: {}: {}", verb, e));
    if (slots.size() < level->min_members) {
      return Fail(1, fmt::format("zstackctl: {}: {} needs at least {} disks", verb, level->name, level->min_members));
    }
    raid = NewRaid(level->name, std::move(members), Setting("sync_ms", kDefaultProcessMs));
    return std::nullopt;
  }

  // The process a group runs at `now` ("sync", "expand", "repair"), or "".
  std::string Action(const json& raid) const {
    // A finished action is not erased; it just stops counting. With start_ms 1000 and duration_ms
    // 60000 it runs at 60999 and is over at 61000. The record stays until a later action replaces
    // it, and SpaceIO still reads it.
    if (!raid.contains("action") || !raid["action"].is_object()) return "";
    const json& a = raid["action"];
    if (now >= a.value("start_ms", 0LL) + a.value("duration_ms", 0LL)) return "";
    return a.value("kind", "");
  }
  // The scrub's state at `now`: "running", "paused" or "".
  std::string Scrub(const json& raid, double* progress = nullptr) const {
    if (!raid.contains("scrub") || !raid["scrub"].is_object()) return "";
    const json& s = raid["scrub"];
    // done_ms holds the time from earlier runs, and since_ms counts only while running. With 15000
    // done, a resume at 100000 and now 115000, 30000 of 60000 ms are done, so progress is 50. The
    // minimum of 1 avoids a division by zero. When the result is "", `progress` is left as it was.
    long long duration = std::max(1LL, s.value("duration_ms", 1LL));
    long long done = s.value("done_ms", 0LL);
    std::string state = s.value("state", "");
    if (state == "running") done += now - s.value("since_ms", now);
    if (done >= duration) return "";
    if (progress) *progress = static_cast<double>(done * 100 / duration);
    return state;
  }

  // The space's IO as the firmware counts it: a running process of a data
  // group reads and writes "process_kb_per_s", and the totals grow by it
  // over each process's whole seconds so far.
  json SpaceIO(const json& s) const {
    const long long rate = Setting("process_kb_per_s", kDefaultProcessKBPerSecond);
    long long total = 0;
    bool running = false;
    for (const auto& r : s.value("raids", json::array())) {
      if (!r.contains("action") || !r["action"].is_object()) continue;
      const json& a = r["action"];
      const long long start = a.value("start_ms", 0LL), duration = a.value("duration_ms", 0LL);
      // Dividing before multiplying counts whole seconds only: 12700 ms at 10240 KB/s gives 12 *
      // 10240 = 122880 KB. The clamp stops the growth at the end of the action, and the inner max
      // keeps its upper bound from falling below 0.
      total += std::clamp(now - start, 0LL, std::max(0LL, duration)) / 1000 * rate;
      running = running || !Action(r).empty();
    }
    const double speed = running ? static_cast<double>(rate) : 0.0;
    return {{"read_speed_kilobytes_per_second", speed},
            {"write_speed_kilobytes_per_second", speed},
            {"accumulative_read_kilobytes", static_cast<double>(total)},
            {"accumulative_write_kilobytes", static_cast<double>(total)}};
  }

  // Works out what is still dirty at `now` without storing it. Only the cleaner policy drains:
  // 3000000 KB after 2000 ms at the default rate leaves 3000000 - 2097152 = 902848 KB. Both max
  // calls hold the result between 0 and the stored amount, also when `now` lies before the
  // cleaner's start.
  long long DirtyKB(const json& cache) const {
    long long dirty = cache.value("dirty_kb", 0LL);
    if (cache.value("policy", "smq") == "cleaner" && cache.contains("cleaner_since_ms")) {
      long long drained = (now - cache["cleaner_since_ms"].get<long long>()) *
                          Setting("drain_kb_per_s", kDefaultDrainKBPerSecond) / 1000;
      dirty = std::max(0LL, dirty - std::max(0LL, drained));
    }
    return dirty;
  }

  // --- the stack tool

  LvmAnswer Stack(const std::vector<std::string>& a, bool as_root) {
    // Each branch parses its own flags and returns. Branches may change the document before they
    // refuse, since Run restores it on any nonzero exit code.
    const std::string& verb = a[1];
    std::map<std::string, std::string> f;
    auto usage = [&](const char* text) { return Fail(2, fmt::format("usage: zstackctl {} {}", verb, text)); };

    // Placed before the root check, as this verb only reads. Its answer is built by hand because
    // Ok would mark the document as changed.
    if (verb == "scrub-stat") {
      if (!ParseFlags(a, 2, {"--volume"}, f) || !f.count("--volume")) return usage("--volume DEVICE");
      // Zeros are the base, and the device's entry in "scrub_stats" overrides or adds single keys.
      // Entries are looked up by bare name, so "md1" and not "/dev/md1".
      json stats = {{"discovered_mismatch_bytes", 0}, {"uncorrectable_mismatch_bytes", 0}};
      const json& all = Field("scrub_stats");
      std::string device = BareDevice(f["--volume"]);
      if (all.is_object() && all.contains(device) && all[device].is_object()) stats.update(all[device]);
      LvmAnswer answer;
      answer.out = stats.dump() + "\n";
      return answer;
    }
    if (!as_root) return Fail(1, fmt::format("zstackctl: {}: permission denied (run as root)", verb));

    if (verb == "deploy") {
      if (!ParseFlags(a, 2, {"--disks", "--level"}, f) || f.size() != 2) return usage("--disks SLOTS --level LEVEL");
      json raid;
      if (auto refused = NewGroup(verb, f["--level"], f["--disks"], raid)) return *refused;
      // The volume group has its own counter, so its number can differ from the group's: after one
      // deploy and one extend-pool, the next deploy makes md3 in vg2.
      std::string vg = NextDevice("next_vg", "vg");
      std::string uuid = NewUUID();
      json space = {{"vg", vg},
                    {"vg_uuid", NewUUID()},
                    {"volume", vg + "-volume_1"},
                    {"uuid", uuid},
                    {"mount_point", "/volume/" + uuid},
                    {"mounted", true},
                    {"used_bytes", 0},
                    {"raids", json::array({raid})}};
      Spaces().push_back(space);
      // Printed one "key: value" to a line, with the same names and UUIDs that were just stored,
      // so a caller can find the new space again.
      LvmAnswer answer = Ok(fmt::format("raid-node: {}\nraid-uuid: {}\nvg-node: {}\nvolume-node: {}\nvolume-uuid: {}\n",
                                        raid["device"].get<std::string>(), raid["uuid"].get<std::string>(), vg,
                                        space["volume"].get<std::string>(), uuid));
      // Tells the caller of Run about the new mount. The flag is true here and false in the entry
      // for a cleaned space.
      answer.mounts.push_back({true, uuid, space["mount_point"]});
      return answer;
    }
    if (verb == "extend-pool") {
      if (!ParseFlags(a, 2, {"--disks", "--level", "--pool"}, f) || f.size() != 3) {
        return usage("--disks SLOTS --level LEVEL --pool VG");
      }
      // Compared as given, without BareDevice: "vg1" is found, "/dev/vg1" is not. The pointer
      // survives NewGroup, which adds keys to the document but no element to the list of spaces.
      json* space = SpaceBy("vg", f["--pool"]);
      if (!space) return Fail(1, "zstackctl: extend-pool: no volume group " + f["--pool"]);
      json raid;
      if (auto refused = NewGroup(verb, f["--level"], f["--disks"], raid)) return *refused;
      (*space)["raids"].push_back(raid);
      return Ok(fmt::format("raid-node: {}\nraid-uuid: {}\n", raid["device"].get<std::string>(),
                            raid["uuid"].get<std::string>()));
    }
    if (verb == "update-raid" || verb == "grow-raid") {
      bool grow = verb == "grow-raid";
      if (!ParseFlags(a, 2, grow ? std::set<std::string>{"--raid", "--disks"} : std::set<std::string>{"--level", "--raid"},
                      f) ||
          f.size() != 2) {
        return usage(grow ? "--raid DEVICE --disks SLOTS" : "--level LEVEL --raid DEVICE");
      }
      json* raid = RaidBy(f["--raid"]);
      if (!raid) return Fail(1, fmt::format("zstackctl: {}: no raid group {}", verb, f["--raid"]));
      // One action record per group means one process at a time; starting another would overwrite
      // the running one.
      if (std::string busy = Action(*raid); !busy.empty()) {
        return Fail(1, fmt::format("zstackctl: {}: {} is busy ({})", verb, f["--raid"], busy));
      }
      std::string level_name = raid->value("level", "");
      // A copy, because TakeSlots appends before it has checked every slot. The group itself is
      // written only after all checks, below. Slots already in the group are refused too, as
      // SlotUse finds them there.
      json members = (*raid)["members"];
      if (grow) {
        if (std::string e = TakeSlots(SplitList(f["--disks"]), members); !e.empty()) {
          return Fail(1, "zstackctl: grow-raid: " + e);
        }
      } else {
        const Level* level = FindLevel(f["--level"]);
        if (!level) return Fail(2, "zstackctl: update-raid: unknown level " + f["--level"]);
        // The member count is the only condition: a raid1 of two disks cannot become raid5, one of
        // three can.
        if (members.size() < level->min_members) {
          return Fail(1, fmt::format("zstackctl: update-raid: {} needs at least {} disks", level->name,
                                     level->min_members));
        }
        level_name = level->name;
      }
      (*raid)["members"] = members;
      (*raid)["level"] = level_name;
      (*raid)["action"] = {{"kind", "expand"}, {"start_ms", now}, {"duration_ms", Setting("expand_ms", kDefaultProcessMs)}};
      return Ok();
    }
    if (verb == "assign-hotspare" || verb == "remove-hotspare") {
      if (!ParseFlags(a, 2, {"--disk"}, f) || f.size() != 1) return usage("--disk SLOT");
      const std::string& slot = f["--disk"];
      if (!disks->count(slot)) return Fail(1, fmt::format("zstackctl: {}: no disk in slot {}", verb, slot));
      bool spare = Contains(Field("spares"), slot);
      if (verb == "remove-hotspare") {
        if (!spare) return Fail(1, "zstackctl: remove-hotspare: disk " + slot + " is not a hot spare");
        Remove(doc["spares"], slot);
        return Ok();
      }
      // SlotUse also reports spares, so assigning the same disk twice is refused.
      if (std::string use = SlotUse(slot); !use.empty()) {
        return Fail(1, "zstackctl: assign-hotspare: disk " + slot + " is " + use);
      }
      AddOnce(doc["spares"], slot);
      // The disk is in use again, so it leaves the wiped list.
      Remove(doc["wiped"], disks->at(slot).serial);
      return Ok();
    }
    if (verb == "add-cache") {
      if (!ParseFlags(a, 2, {"--volume", "--cache-mode"}, f) || f.size() != 2) {
        return usage("--volume VOLUME --cache-mode writeback|writethrough");
      }
      const std::string& mode = f["--cache-mode"];
      if (mode != "writeback" && mode != "writethrough") return Fail(2, "zstackctl: add-cache: unknown cache mode " + mode);
      json* space = SpaceByVolume(f["--volume"]);
      if (!space) return Fail(1, "zstackctl: add-cache: no volume " + f["--volume"]);
      // One cache for the whole model, not one per volume. repair-cache relies on this when it
      // takes the space with a cache without asking which.
      for (auto& s : Spaces()) {
        if (s.contains("cache")) return Fail(1, "zstackctl: add-cache: " + s.value("volume", "") + " already has a cache");
      }
      json members = json::array();
      std::string lines;
      std::set<std::string> used = CacheSlotsInUse();
      // Takes every cache disk not yet in use; the caller cannot choose. The output names each of
      // them on a line of its own.
      for (const auto& [slot, disk] : *cache_slots) {
        if (used.count(slot)) continue;
        members.push_back({{"slot", slot}, {"serial", disk.serial}, {"device", disk.device}});
        lines += "cache-disk-init-node: " + slot + "\n";
        Remove(doc["wiped"], disk.serial);
      }
      if (members.empty()) return Fail(1, "zstackctl: add-cache: no free cache disk");
      // Two or more disks are mirrored, so three give the room of one and can lose two. A single
      // disk becomes raid0 and has no redundancy.
      std::string level = members.size() >= 2 ? "raid1" : "raid0";
      // A duration of 0 means no sync. The start-up of a cache is shown through created_ms
      // instead, which ViewSpace turns into a creating state.
      json raid = NewRaid(level, std::move(members), 0);
      (*space)["cache"] = {{"raid", raid},
                           {"mode", mode},
                           {"configured_mode", mode},
                           {"policy", "smq"},
                           {"created_ms", now},
                           {"dirty_kb", 0},
                           {"used_kb", 0}};
      return Ok("Cache creation initiated for volume " + space->value("volume", "") + "\n" + lines);
    }
    if (verb == "repair-cache") {
      if (!ParseFlags(a, 2, {"--cache_disk"}, f) || f.size() != 1) return usage("--cache_disk SLOT");
      const std::string& slot = f["--cache_disk"];
      auto disk = cache_slots->find(slot);
      if (disk == cache_slots->end()) return Fail(1, "zstackctl: repair-cache: no disk in cache slot " + slot);
      json* space = nullptr;
      for (auto& s : Spaces()) {
        if (s.contains("cache")) space = &s;
      }
      if (!space) return Fail(1, "zstackctl: repair-cache: no cache");
      json& raid = (*space)["cache"]["raid"];
      // A member recorded for this very slot comes first, which covers a disk swapped in place.
      // Otherwise the search below looks for a member to replace, for a new disk in another slot.
      json* target = nullptr;
      for (auto& m : raid["members"]) {
        if (m.value("slot", "") == slot) target = &m;
      }
      if (!target) {
        // The new disk takes the place of a member that is gone.
        for (auto& m : raid["members"]) {
          // A member is gone when its slot is empty, when the slot holds another serial, or when
          // its serial has been wiped.
          auto held = cache_slots->find(m.value("slot", ""));
          if (held == cache_slots->end() || held->second.serial != m.value("serial", "") || Wiped(m.value("serial", ""))) {
            target = &m;
            break;
          }
        }
      }
      if (!target) return Fail(1, "zstackctl: repair-cache: the cache is not degraded");
      *target = {{"slot", slot}, {"serial", disk->second.serial}, {"device", disk->second.device}};
      // Without this a wiped disk put back into the cache would still count as missing.
      Remove(doc["wiped"], disk->second.serial);
      raid["action"] = {{"kind", "repair"}, {"start_ms", now}, {"duration_ms", Setting("repair_ms", kDefaultProcessMs)}};
      return Ok();
    }
    if (verb == "remove-cache") {
      if (!ParseFlags(a, 2, {"--volume"}, f) || f.size() != 1) return usage("--volume VOLUME");
      json* space = SpaceByVolume(f["--volume"]);
      if (!space) return Fail(1, "zstackctl: remove-cache: no volume " + f["--volume"]);
      if (!space->contains("cache")) return Fail(1, "zstackctl: remove-cache: " + f["--volume"] + " has no cache");
      // Data not yet written back is lost with the cache, and the loss is added up over all
      // removals. Removing a cache with 500 KB dirty adds 500; once the cleaner has drained it,
      // nothing is added.
      long long dirty = DirtyKB((*space)["cache"]);
      if (dirty > 0) doc["lost_dirty_kb"] = doc.value("lost_dirty_kb", 0LL) + dirty;
      space->erase("cache");
      return Ok();
    }
    if (verb == "change-cache-policy") {
      if (!ParseFlags(a, 2, {"--volume", "--policy"}, f) || f.size() != 2 ||
          (f["--policy"] != "smq" && f["--policy"] != "cleaner")) {
        return Fail(2, "zstackctl: change-cache-policy: --volume and --policy smq|cleaner are required");
      }
      json* space = SpaceByVolume(f["--volume"]);
      // Without a space the change is only recorded, as callers that play
      // the firmware's spaces themselves expect.
      if (!space) return LvmAnswer{};
      if (!space->contains("cache")) return Fail(1, "zstackctl: change-cache-policy: no cache on " + f["--volume"]);
      json& cache = (*space)["cache"];
      // Has to come before the policy changes, since DirtyKB reads the old policy and its start
      // time. Coming from the cleaner, 4194304 KB after one second at the default rate is stored
      // as 3145728. With the policy switched to smq first, the drained part would be dirty again.
      cache["dirty_kb"] = DirtyKB(cache);
      cache["policy"] = f["--policy"];
      if (f["--policy"] == "cleaner") {
        cache["cleaner_since_ms"] = now;
      } else {
        cache.erase("cleaner_since_ms");
      }
      return Ok();
    }
    if (verb.rfind("scrub-", 0) == 0) {
      if (!ParseFlags(a, 2, {"--volume"}, f) || f.size() != 1) return usage("--volume DEVICE");
      json* raid = RaidBy(f["--volume"]);
      if (!raid) return Fail(1, fmt::format("zstackctl: {}: no raid group {}", verb, f["--volume"]));
      std::string scrub = Scrub(*raid);
      if (verb == "scrub-start") {
        if (std::string busy = Action(*raid); !busy.empty()) {
          return Fail(1, fmt::format("zstackctl: scrub-start: {} is busy ({})", f["--volume"], busy));
        }
        // Starting a running or paused scrub succeeds and changes nothing. A finished one reads as
        // "" and is replaced by a fresh record.
        if (scrub.empty()) {
          (*raid)["scrub"] = {{"state", "running"}, {"since_ms", now}, {"done_ms", 0},
                              {"duration_ms", Setting("scrub_ms", kDefaultProcessMs)}};
        }
        return Ok();
      }
      if (verb == "scrub-pause") {
        if (scrub != "running") return Fail(1, "zstackctl: scrub-pause: no scrub running on " + f["--volume"]);
        json& s = (*raid)["scrub"];
        // Banks the time run so far, as since_ms means nothing while paused. A resume then sets
        // since_ms to its own time, which keeps the pause out of the progress.
        s["done_ms"] = s.value("done_ms", 0LL) + now - s.value("since_ms", now);
        s["state"] = "paused";
        return Ok();
      }
      if (verb == "scrub-resume") {
        if (scrub != "paused") return Fail(1, "zstackctl: scrub-resume: no scrub paused on " + f["--volume"]);
        (*raid)["scrub"]["state"] = "running";
        (*raid)["scrub"]["since_ms"] = now;
        return Ok();
      }
      if (verb == "scrub-stop") {
        // Succeeds without a scrub as well, and drops the progress, so the next start begins at 0.
        raid->erase("scrub");
        return Ok();
      }
    }
    return Fail(2, "zstackctl: unknown verb " + verb);
  }

  // --- the disk tool

  LvmAnswer Storage(const std::vector<std::string>& a, bool as_root) {
    const std::string& what = a[1];
    if (!as_root) return Fail(1, fmt::format("zstorage: {} clean: permission denied (run as root)", what));
    if (what == "space") {
      if (a.size() != 4) return Fail(2, "usage: zstorage space clean DEVICE");
      std::string device = BareDevice(a[3]);
      json& spaces = Spaces();
      // Any name of the space will do: its volume, its volume group or one of its data groups.
      // "/dev/md1" therefore removes the whole space, with its other groups and its cache.
      for (auto it = spaces.begin(); it != spaces.end(); ++it) {
        bool match = it->value("volume", "") == device || it->value("vg", "") == device;
        for (auto& r : it->value("raids", json::array())) match = match || r.value("device", "") == device;
        if (!match) continue;
        // The answer copies what it needs from the space first, because the erase ends the
        // iterator.
        LvmAnswer answer = Ok();
        answer.mounts.push_back({false, it->value("uuid", ""), it->value("mount_point", "")});
        spaces.erase(it);
        return answer;
      }
      return Fail(1, "zstorage: space clean: no space " + a[3]);
    }
    if (what == "cache_disk") {
      if (a.size() != 4) return Fail(2, "usage: zstorage cache_disk clean SLOT");
      auto disk = cache_slots->find(a[3]);
      if (disk == cache_slots->end()) return Fail(1, "zstorage: no disk in cache slot " + a[3]);
      AddOnce(doc["wiped"], disk->second.serial);
      Remove(doc["foreign"], disk->second.serial);
      return Ok();
    }
    std::vector<std::string> slots;
    std::string enclosure;
    // The enclosure may stand anywhere among the slots and counts once. A second "--enclosure" is
    // taken for a slot and refused below as a slot without a disk.
    for (std::size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--enclosure" && i + 1 < a.size() && enclosure.empty()) {
        enclosure = a[++i];
      } else {
        slots.push_back(a[i]);
      }
    }
    if (slots.empty()) return Fail(2, "usage: zstorage disk clean SLOT... [--enclosure N]");
    // Rewrites the slots in place, so "4" with enclosure 1 becomes "exp-1-4", and checks them all
    // before any is marked. The next loop can then use at() without a check.
    for (auto& slot : slots) {
      if (!enclosure.empty()) slot = "exp-" + enclosure + "-" + slot;
      auto disk = disks->find(slot);
      if (disk == disks->end()) return Fail(1, "zstorage: disk clean: no disk in slot " + slot);
    }
    for (const auto& slot : slots) {
      const Disk& disk = disks->at(slot);
      // Wiped and foreign go by serial, as they belong to the disk, while spares go by slot. Group
      // records keep the disk as a member, but ViewRaid now counts it as missing.
      AddOnce(doc["wiped"], disk.serial);
      Remove(doc["foreign"], disk.serial);
      Remove(doc["spares"], slot);
    }
    return Ok();
  }

  // --- the firmware's view

  RaidView ViewRaid(const json& raid, const Disks& slots, int part) const {
    // Computes a group's state from its recorded members and the disks in `slots`. The caller
    // picks the map that fits the group, bays or cache slots, and the partition number used in
    // member names.
    RaidView v;
    std::string level = raid.value("level", "raid0");
    const json& members = raid.contains("members") ? raid["members"] : json::array();
    json names = json::array();
    std::uint64_t smallest = 0;
    bool any = false;
    for (const auto& m : members) {
      auto it = slots.find(m.value("slot", ""));
      // A member is present only if the recorded disk itself sits in the recorded slot, is not
      // wiped and is not broken. Another disk in the same slot does not stand in for it.
      bool here = it != slots.end() && it->second.serial == m.value("serial", "") && !Wiped(m.value("serial", "")) &&
                  it->second.health != "broken";
      if (!here) {
        ++v.missing;
        continue;
      }
      if (it->second.health == "atRisk") v.at_risk_disk = true;
      names.push_back(PartitionName(it->second.device, part));
      smallest = any ? std::min(smallest, it->second.size) : it->second.size;
      any = true;
    }
    // Three raid5 disks of 4 TB with one missing: parity 1, so the group is degraded and keeps 4 *
    // 2 = 8 TB. A raid0 with one missing has parity 0, so it has failed and its size is 0.
    v.parity = Parity(level, members.size());
    v.failed = v.missing > v.parity;
    v.degraded = !v.failed && v.missing > 0;
    // The factor uses all recorded members, not just those present, so losing a disk within the
    // parity does not shrink the group.
    v.size_bytes = v.failed ? 0 : smallest * DataMembers(level, members.size());

    // There is one sync_action field, so a sync, growth or repair hides a scrub that is under way
    // at the same time.
    std::string action = Action(raid);
    double progress = 0;
    std::string scrub = Scrub(raid, &progress);
    json info = {{"uuid", raid.value("uuid", "")},
                 {"current_level", FindLevel(level) ? FindLevel(level)->proto : "RAID_LEVEL_UNSPECIFIED"},
                 {"configured_level", FindLevel(level) ? FindLevel(level)->proto : "RAID_LEVEL_UNSPECIFIED"},
                 {"expected_parity_count", v.parity},
                 {"size_kilobytes", v.size_bytes / 1024}};
    if (!action.empty()) {
      const json& a = raid["action"];
      long long start = a.value("start_ms", 0LL), duration = std::max(1LL, a.value("duration_ms", 1LL));
      info["sync_action"] = action == "sync"     ? "RAID_SYNC_ACTION_SYNCING"
                            : action == "expand" ? "RAID_SYNC_ACTION_EXPANDING"
                                                 : "RAID_SYNC_ACTION_REPAIRING";
      // Whole percents and seconds: the state changes (and goes out) at most
      // once a second of sandbox time.
      info["action_progress_percent"] = (now - start) * 100 / duration;
      // Rounds up, so it does not reach 0 while time is left: 12500 ms into 60000 ms gives 20
      // percent and 48499 / 1000 = 48 seconds.
      info["action_complete_estimate_seconds"] = (start + duration - now + 999) / 1000;
    } else if (scrub == "running") {
      info["sync_action"] = "RAID_SYNC_ACTION_CHECKING";
      info["action_progress_percent"] = progress;
    } else if (scrub == "paused") {
      info["sync_action"] = "RAID_SYNC_ACTION_SCRUB_PAUSED";
      info["action_progress_percent"] = progress;
    } else {
      info["sync_action"] = "RAID_SYNC_ACTION_NONE";
    }
    // "names" lists the members present, "expected_count" all that are recorded. The remaining
    // parity is 0 for a failed group, since the unsigned subtraction would wrap.
    v.record = {{"device", raid.value("device", "")},
                {"state", v.failed ? "RAID_STATE_FAILED" : v.degraded ? "RAID_STATE_DEGRADED" : "RAID_STATE_HEALTHY"},
                {"info", info},
                {"members",
                 {{"size", smallest},
                  {"names", names},
                  {"expected_count", members.size()},
                  {"max_configured_count", members.size()},
                  {"parity_count", v.missing > v.parity ? 0 : v.parity - v.missing}}}};
    return v;
  }

  // Builds the record of one space from its data groups, then adds the cache if there is one. The
  // size is the sum over the data groups; a failed one adds 0.
  json ViewSpace(const json& s, const Disks& bays, const Disks& caches) const {
    json raids = json::array();
    json issues = json::array();
    bool failed = false, at_risk = false;
    std::uint64_t total = 0;
    for (const auto& r : s.value("raids", json::array())) {
      RaidView v = ViewRaid(r, bays, 3);
      failed = failed || v.failed;
      // A disk in atRisk health puts the space at risk without an entry in the issue list, which
      // names only failed and degraded groups.
      at_risk = at_risk || v.degraded || v.at_risk_disk;
      total += v.size_bytes;
      if (v.failed) issues.push_back({{"severity", "SPACE_ISSUE_SEVERITY_FAILED"}, {"type", "SPACE_ISSUE_TYPE_SPACE_FAILED"}});
      if (v.degraded) {
        issues.push_back({{"severity", "SPACE_ISSUE_SEVERITY_AT_RISK"}, {"type", "SPACE_ISSUE_TYPE_SPACE_DEGRADED"}});
      }
      raids.push_back(std::move(v.record));
    }
    json info = {{"filesystem",
                  {{"uuid", s.value("uuid", "")},
                   {"type", "FILESYSTEM_TYPE_BTRFS"},
                   {"mount_point", s.value("mount_point", "")},
                   {"mount_status", s.value("mounted", true) ? "FILESYSTEM_MOUNT_STATUS_MOUNTED"
                                                             : "FILESYSTEM_MOUNT_STATUS_UNMOUNTED"},
                   {"total_bytes", total},
                   {"used_bytes", s.value("used_bytes", 0ULL)},
                   {"system_reserved_bytes", 0}}},
                 {"pool", {{"name", s.value("vg", "")}, {"type", "POOL_TYPE_LVM"},
                           {"lvm", {{"uuid", s.value("vg_uuid", "")}, {"total_size", total}}}}}};
    if (s.contains("cache") && s["cache"].is_object()) {
      const json& c = s["cache"];
      RaidView v = ViewRaid(c.value("raid", json::object()), caches, 1);
      auto mode = [](const std::string& m) {
        return m == "writeback" ? "CACHE_MODE_WRITE_BACK" : m == "writethrough" ? "CACHE_MODE_WRITE_THROUGH"
                                                                                : "CACHE_MODE_UNSPECIFIED";
      };
      // Decided by rank: a failed group beats "removing", which beats the creating state of the
      // first cache_ms after created_ms. With the default of 5000 ms, a cache is creating at 4999
      // ms and active at 5000.
      std::string state = "CACHE_STATE_ACTIVE";
      if (v.failed) {
        state = "CACHE_STATE_FAILED";
      } else if (c.value("removing", false)) {
        state = "CACHE_STATE_REMOVING";
      } else if (now < c.value("created_ms", 0LL) + Setting("cache_ms", kDefaultCacheMs)) {
        state = "CACHE_STATE_CREATING";
      }
      // Cache trouble is reported as an issue only; the flags that set the state of the space stay
      // as the data groups left them.
      if (v.failed) {
        issues.push_back({{"severity", "SPACE_ISSUE_SEVERITY_FAILED"}, {"type", "SPACE_ISSUE_TYPE_CACHE_MISSING"}});
      } else if (v.degraded) {
        issues.push_back({{"severity", "SPACE_ISSUE_SEVERITY_AT_RISK"}, {"type", "SPACE_ISSUE_TYPE_CACHE_DEGRADED"}});
      }
      info["cache"] = {{"state", state},
                       {"type", "CACHE_TYPE_LVM_CACHE_POOL"},
                       {"cache_info",
                        {{"mode", mode(c.value("mode", ""))},
                         {"configured_mode", mode(c.value("configured_mode", c.value("mode", "")))},
                         {"devices", json::array({c["raid"].value("device", "")})},
                         {"policy", c.value("policy", "smq") == "cleaner" ? "CACHE_POLICY_LVM_CLEANER" : "CACHE_POLICY_LVM_SMQ"},
                         {"usage",
                          {{"total_size_kilobytes", v.size_bytes / 1024},
                           {"used_size_kilobytes", c.value("used_kb", 0LL)},
                           {"dirty_size_kilobytes", DirtyKB(c)}}},
                         {"stats", {{"read_hit_rate_percentage", 0}}}}}};
      // The cache group goes last in the same list, after the data groups.
      raids.push_back(std::move(v.record));
    }
    info["raid"] = std::move(raids);
    info["issues"] = std::move(issues);
    std::string state = failed ? "SPACE_STATE_FAILED" : at_risk ? "SPACE_STATE_AT_RISK" : "SPACE_STATE_HEALTHY";
    // A "state" text in the space's own record overrides the computed one, while groups and issues
    // are still reported as computed.
    if (s.contains("state") && s["state"].is_string()) state = s["state"].get<std::string>();
    return {{"device", s.value("volume", "")},
            {"state", state},
            {"type", "SPACE_TYPE_DATA"},
            {"info", std::move(info)},
            {"stats", {{"io", SpaceIO(s)}}}};
  }

  // How the firmware sees one disk of a slot.
  json ViewDisk(const Disk& d, const std::string& slot, bool cache) {
    // Later checks overwrite earlier ones: membership in a group, then spare, then foreign, so a
    // foreign disk shows as foreign whatever else is recorded for it.
    bool nvme = d.device.rfind("nvme", 0) == 0;
    bool ssd = d.type == "SSD";
    std::string raid_state = "DISK_RAID_STATE_NOT_IN_RAID";
    std::string assignment = "DISK_ASSIGNMENT_STATE_UNASSIGNED";
    for (const auto& s : Spaces()) {
      // Pointers and not copies, because the loop below tells the cache group from the data groups
      // by its address.
      std::vector<const json*> groups;
      if (s.contains("raids")) {
        for (const auto& r : s["raids"]) groups.push_back(&r);
      }
      if (s.contains("cache")) groups.push_back(&s["cache"]["raid"]);
      for (const json* r : groups) {
        bool cache_group = s.contains("cache") && r == &s["cache"]["raid"];
        // Bays and cache slots both have a "1", so only groups of the asked family may match.
        if (cache_group != cache) continue;
        for (const auto& m : r->value("members", json::array())) {
          // The serial has to match as well, so a new disk in a member's old slot shows as
          // unassigned.
          if (m.value("slot", "") == slot && m.value("serial", "") == d.serial && !Wiped(d.serial)) {
            raid_state = "DISK_RAID_STATE_ACTIVE";
            assignment = "DISK_ASSIGNMENT_STATE_ASSIGNED";
          }
        }
      }
    }
    if (!cache && Contains(Field("spares"), slot)) {
      raid_state = "DISK_RAID_STATE_GLOBAL_SPARE";
      assignment = "DISK_ASSIGNMENT_STATE_ASSIGNED";
    }
    if (Contains(Field("foreign"), d.serial)) {
      raid_state = "DISK_RAID_STATE_FOREIGN";
      assignment = "DISK_ASSIGNMENT_STATE_DIRTY";
    }
    json smart_info = {{"type", ssd ? "DISK_TYPE_SSD" : "DISK_TYPE_HDD"},
                       {"protocol", nvme ? "DISK_PROTOCOL_NVME" : "DISK_PROTOCOL_SATA"},
                       {"model", d.model},
                       {"serial", d.serial},
                       {"firmware", d.firmware},
                       {"sector_format", "DISK_SECTOR_FORMAT_512E"},
                       {"size_bytes", d.size}};
    if (ssd) {
      smart_info["ssd"] = json::object();
    } else {
      smart_info["hdd"] = {{"rpm", d.rpm}};
    }
    if (nvme) {
      smart_info["nvme"] = {{"version", "1.4"}};
    } else {
      smart_info["sata"] = {{"version", "SATA 3.3"}, {"ata_version", "ACS-4"}};
    }
    // The attributes in the firmware's form, with the part of the disk's type
    // only (the two are one choice in the schema).
    json attr = ToJSON(d)["smart"];
    attr.erase(ssd ? "hdd" : "ssd");
    // When the record has no part for the disk's own type, one is added: an empty one for an SSD,
    // a bad sector count of 0 for an HDD.
    if (!attr.contains(ssd ? "ssd" : "hdd")) attr[ssd ? "ssd" : "hdd"] = ssd ? json::object() : json{{"bad_sector_count", 0}};
    if (nvme) {
      attr["nvme"] = json::object();
    } else {
      attr["sata"] = {{"version", "SATA 3.3"}};
    }
    json disk = {{"device", d.device},
                 {"status", d.health == "broken"   ? "DEVICE_HEALTH_STATUS_BROKEN"
                            : d.health == "atRisk" ? "DEVICE_HEALTH_STATUS_AT_RISK"
                                                   : "DEVICE_HEALTH_STATUS_HEALTHY"},
                 {"info",
                  {{"smart_info", smart_info},
                   {"smart_attr", attr},
                   {"raid_state", raid_state},
                   {"abnormal_info", {{"risk_reasons", d.risk_reasons}}},
                   {"assignment_state", assignment}}},
                 {"stats", {{"io", json::object()}}}};
    if (!d.by_id.empty()) disk["identifier"] = {{"by_id", d.by_id}};
    return disk;
  }
};

// Works on its own copy of the document. Anything but an object, such as null, starts as an empty
// model.
LvmSpaceModel::LvmSpaceModel(const json& doc) : impl_(std::make_unique<Impl>()) {
  impl_->doc = doc.is_object() ? doc : json::object();
}
// Defined here because destroying the unique_ptr needs the complete Impl.
LvmSpaceModel::~LvmSpaceModel() = default;

// A reference to the live document, so a later Run changes what it shows.
const json& LvmSpaceModel::Doc() const { return impl_->doc; }

LvmAnswer LvmSpaceModel::Run(const std::vector<std::string>& argv, bool as_root,
                             std::chrono::system_clock::time_point now, const Disks& disks, const Disks& cache_slots) {
  // Has to come first: the verb methods read argv by index and trust this check.
  if (!IsLvmToolRun(argv)) return Fail(127, (argv.empty() ? std::string("?") : argv[0]) + ": not an LVM/Btrfs verb");
  impl_->now = Millis(now);
  impl_->disks = &disks;
  impl_->cache_slots = &cache_slots;
  // The copy makes each run all or nothing, which lets verbs take numbers and clear lists before
  // their last check.
  json before = impl_->doc;
  LvmAnswer answer = argv[0] == "zstackctl" ? impl_->Stack(argv, as_root) : impl_->Storage(argv, as_root);
  if (answer.exit_code != 0) {
    impl_->doc = std::move(before);
    answer.changed = false;
    answer.mounts.clear();
    return answer;
  }
  // A failure after the work is done, as a tool that dies before it ends.
  const json& fail_after = impl_->doc.contains("settings") ? impl_->doc["settings"].value("fail_after", json()) : json();
  // The key in "fail_after" is the plain verb for zstackctl and two words for zstorage, such as
  // "disk clean". With {"deploy": 5} the space is created and stays, yet the run exits with 5.
  std::string verb = argv[0] == "zstackctl" ? argv[1] : argv[1] + " " + argv[2];
  if (fail_after.is_object() && fail_after.contains(verb) && fail_after[verb].is_number_integer()) {
    answer.exit_code = fail_after[verb].get<int>();
    answer.err += argv[0] + ": " + verb + ": failed after its changes\n";
  }
  return answer;
}

json LvmSpaceModel::Spaces(std::chrono::system_clock::time_point now, const Disks& disks,
                           const Disks& cache_slots) const {
  // This const method still moves the model's clock, since const does not reach through the
  // unique_ptr. Calls on one model must not overlap.
  impl_->now = Millis(now);
  json out = json::array();
  for (const auto& s : impl_->Spaces()) out.push_back(impl_->ViewSpace(s, disks, cache_slots));
  return out;
}

json LvmSpaceModel::Slots(std::chrono::system_clock::time_point now, const Disks& disks, const Disks& cache_slots,
                          bool cache) const {
  impl_->now = Millis(now);
  const Disks& family = cache ? cache_slots : disks;
  std::map<long long, std::string> numbered;
  for (const auto& [id, _] : family) {
    // Keeps plain numbers, so expansion slots such as "exp-0-1" are left out. The length limit
    // keeps stoll in range, and numeric keys put 10 after 9.
    if (!id.empty() && id.size() < 10 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); })) {
      numbered.emplace(std::stoll(id), id);
    }
  }
  long long last = numbered.empty() ? 0 : numbered.rbegin()->first;
  // Bays are listed up to the "bays" setting or the highest disk, whichever is greater. With bays
  // 6 and disks in 2 and 4, six entries come out and 1, 3, 5 and 6 are empty. Cache slots end at
  // the highest disk, so without disks the list is empty.
  if (!cache) last = std::max(last, impl_->Setting("bays", 0));
  json out = json::array();
  for (long long index = 1; index <= last; ++index) {
    auto it = numbered.find(index);
    if (it == numbered.end()) {
      out.push_back({{"index", index}, {"state", "SLOT_STATE_EMPTY_SLOT"}});
      continue;
    }
    out.push_back({{"index", index},
                   {"state", "SLOT_STATE_PRESENT"},
                   {"disk", impl_->ViewDisk(family.at(it->second), it->second, cache)}});
  }
  return out;
}

}  // namespace sundrel::platform::control
