/*
 * Answers the `zstgcore` verbs for disk replacement, spares, cache devices and disk labels by
 * reading and editing one JSON document instead of touching real disks. ZfsSpareCacheVerb is the
 * way in for commands: it picks out the verbs it knows, demands root and hands the argument vector
 * to one handler. Handlers check the argument shape first (exit code 2 on bad usage), then the
 * state in the document (exit code 1 on refusal), and edit last. Nothing here loads or saves the
 * document; the answer's `changed` flag tells the caller whether a verb counts as a modification.
 */
#include "platform/control/zfs_cache_spares.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

namespace sundrel::platform::control {

using nlohmann::json;
using Disks = std::map<std::string, Disk>;

namespace {

ZfsAnswer Fail(int code, const std::string& err) {
  ZfsAnswer a;
  a.exit_code = code;
  a.err = err + "\n";
  return a;
}

// `changed` is false for verbs that only print. `out` is passed on as given, so callers add their
// own newline, unlike with Fail.
ZfsAnswer Done(bool changed, std::string out = {}) {
  ZfsAnswer a;
  a.changed = changed;
  a.out = std::move(out);
  return a;
}

// Zero is drawn again, so a new guid never equals the 0 that DiskSuper reports for a pool without
// one.
std::uint64_t NewGUID() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t g = 0;
  while (g == 0) g = gen();
  return g;
}

// The pointer leads into `doc`, so edits through it change the document itself. The checks come
// first because indexing an unknown name would create that pool.
json* Pool(json& doc, const std::string& name) {
  if (!doc.contains("pools") || !doc["pools"].is_object() || !doc["pools"].contains(name)) return nullptr;
  return &doc["pools"][name];
}

// The pool that holds `key` in one of `families` ("members" stands for the
// data and special vdevs).
std::string Holder(const json& doc, const std::string& key, const std::vector<std::string>& families) {
  // Gives the first matching pool's name, or "" when there is none, which is why callers test the
  // result with `empty()`. The choice of families decides what counts as taken: leaving out
  // "spares" lets a standby disk pass.
  if (!doc.contains("pools") || !doc["pools"].is_object()) return "";
  for (const auto& [name, pool] : doc["pools"].items()) {
    for (const auto& family : families) {
      if (family == "members") {
        for (const char* f : {"vdevs", "special"}) {
          for (const auto& v : pool.value(f, json::array())) {
            for (const auto& m : v.value("members", json::array())) {
              if (m.value("key", "") == key) return name;
            }
          }
        }
        continue;
      }
      // The other families are flat lists with the key on the entry itself, without the vdev level
      // that members have.
      for (const auto& d : pool.value(family, json::array())) {
        if (d.value("key", "") == key) return name;
      }
    }
  }
  return "";
}

// The partitions of a cache disk (an empty object when it has none).
json Partitions(const json& doc, const std::string& device) {
  if (doc.contains("cache_disks") && doc["cache_disks"].contains(device)) {
    return doc["cache_disks"][device].value("partitions", json::object());
  }
  return json::object();
}

// True for a word that cannot be an operand: an empty one or one starting with a dash. A flag in
// the place of a pool or device name thus ends in a usage answer.
bool Option(const std::string& v) { return v.empty() || v[0] == '-'; }

// The member of `pool` listed under `key`, or null.
json* Member(json& pool, const std::string& key) {
  // Searches data and special vdevs only, so a spare or cache device is not found here. The result
  // points into `pool` and lets callers edit the member in place.
  for (const char* family : {"vdevs", "special"}) {
    if (!pool.contains(family)) continue;
    for (auto& v : pool[family]) {
      for (auto& m : v["members"]) {
        if (m.value("key", "") == key) return &m;
      }
    }
  }
  return nullptr;
}

// Nothing runs in the background: a rebuild is in progress purely by comparing `now_ms` with the
// stored scan. With a start of 1000000 and a duration of 60000 it is running at 1059999 and over
// at 1060000. A `stopped_at_ms` entry ends it early, whatever the time.
bool Resilvering(const json& pool, long long now_ms) {
  if (!pool.contains("scan") || !pool["scan"].is_object()) return false;
  const json& scan = pool["scan"];
  return scan.value("function", "") == "RESILVER" && !scan.contains("stopped_at_ms") &&
         now_ms < scan.value("start_ms", 0LL) + scan.value("duration_ms", 0LL);
}

// The document can set its own rebuild time; a missing or non-integer setting gives one minute.
// The lower bound turns 0 or -5 into 1, so a rebuild is still in progress at the very moment it
// starts.
long long ResilverMs(const json& doc) {
  if (doc.contains("settings") && doc["settings"].is_object() && doc["settings"].contains("resilver_ms") &&
      doc["settings"]["resilver_ms"].is_number_integer()) {
    return std::max(1LL, doc["settings"]["resilver_ms"].get<long long>());
  }
  return 60'000;
}

// Swaps OLD for NEW in the member list and starts a timed rebuild. The member object is
// overwritten as a whole, so an OFFLINE state of the old disk does not pass to the new one.
ZfsAnswer ReplaceDisk(json& doc, const std::vector<std::string>& a, long long now_ms) {
  if (a.size() != 6 || Option(a[3]) || Option(a[4]) || Option(a[5])) {
    return Fail(2, "usage: zstgcore pool replace-disk POOL OLD NEW");
  }
  json* pool = Pool(doc, a[3]);
  if (pool == nullptr) return Fail(1, "cannot open '" + a[3] + "': no such pool");
  json* member = Member(*pool, a[4]);
  if (member == nullptr) return Fail(1, "cannot replace " + a[4] + ": no such device in pool");
  const std::string& key = a[5];
  if (!doc.contains("initialized") || !doc["initialized"].contains(key)) {
    return Fail(1, "cannot open '" + key + "': no such device (not initialised for ZFS)");
  }
  // Naming the same disk as OLD and NEW is refused here, since it is still a member. Spares are
  // not searched, so a disk standing by as a spare may be used as the replacement.
  if (std::string owner = Holder(doc, key, {"members", "l2cache"}); !owner.empty()) {
    return Fail(1, key + " is part of active pool '" + owner + "'");
  }
  *member = {{"key", key}, {"guid", NewGUID()}};
  // The amount to examine is the sum over the data vdevs: allocations of 300 and 200 give 500. The
  // new scan record takes the place of any earlier one, so a second replacement restarts the
  // clock.
  std::uint64_t alloc = 0;
  for (const auto& v : pool->value("vdevs", json::array())) alloc += v.value("alloc", std::uint64_t{0});
  (*pool)["scan"] = {{"function", "RESILVER"},
                     {"start_ms", now_ms},
                     {"duration_ms", ResilverMs(doc)},
                     {"to_examine", alloc},
                     {"errors", 0}};
  (*pool)["txg"] = pool->value("txg", std::uint64_t{4}) + 1;
  return Done(true);
}

// Handles both directions, as they share the argument checks and the member lookup. Either one
// raises the pool's `txg`, which goes from an assumed 4 to 5 when the pool has none yet.
ZfsAnswer Activate(json& doc, const std::vector<std::string>& a, bool activate, long long now_ms) {
  const std::string verb = activate ? "activate-disk" : "deactivate-disk";
  // The flag only makes the sixth argument acceptable, and only when deactivating; the rebuild
  // check below applies with or without it.
  const bool forced = !activate && a.size() == 6 && a[5] == "-f";
  if ((a.size() != 5 && !forced) || Option(a[3]) || Option(a[4])) {
    return Fail(2, "usage: zstgcore pool " + verb + " POOL DEVICE" + (activate ? "" : " [-f]"));
  }
  json* pool = Pool(doc, a[3]);
  if (pool == nullptr) return Fail(1, "cannot open '" + a[3] + "': no such pool");
  json* member = Member(*pool, a[4]);
  if (member == nullptr) return Fail(1, "cannot " + verb + " " + a[4] + ": no such device in pool");
  if (activate) {
    // A member without a `state` entry is an active one, so activating a disk that is already
    // active succeeds as well.
    member->erase("state");
  } else {
    // Another member is being rebuilt: taking this one out would leave no
    // copy of some data.
    if (Resilvering(*pool, now_ms)) return Fail(1, "cannot offline " + a[4] + ": no valid replicas");
    (*member)["state"] = "OFFLINE";
  }
  (*pool)["txg"] = pool->value("txg", std::uint64_t{4}) + 1;
  return Done(true);
}

ZfsAnswer Spare(json& doc, const std::vector<std::string>& a, bool add) {
  const std::string verb = add ? "add-spare" : "remove-spare";
  if (a.size() != 5 || Option(a[3]) || Option(a[4])) return Fail(2, "usage: zstgcore pool " + verb + " POOL DEVICE");
  json* pool = Pool(doc, a[3]);
  if (pool == nullptr) return Fail(1, "cannot open '" + a[3] + "': no such pool");
  const std::string& key = a[4];
  // Indexing a pool without spares yields null, so it is made an array before the search and the
  // `push_back` below rely on it.
  if (!(*pool)["spares"].is_array()) (*pool)["spares"] = json::array();
  json& spares = (*pool)["spares"];
  // One search serves both directions: removing needs a hit, adding needs a miss.
  auto it = std::find_if(spares.begin(), spares.end(), [&](const json& s) { return s.value("key", "") == key; });
  if (!add) {
    if (it == spares.end()) return Fail(1, "cannot remove " + key + ": no such device in pool");
    if (it->value("state", "") == "INUSE") return Fail(1, "cannot remove " + key + ": the spare is in use");
    spares.erase(it);
    return Done(true);
  }
  if (it != spares.end()) return Fail(1, "cannot add " + key + " to '" + a[3] + "': the device is already a spare");
  if (!doc.contains("initialized") || !doc["initialized"].contains(key)) {
    return Fail(1, "cannot open '" + key + "': no such device (not initialised for ZFS)");
  }
  // A spare may stand by for several pools, but a member is no spare.
  if (std::string owner = Holder(doc, key, {"members", "l2cache"}); !owner.empty()) {
    return Fail(1, key + " is part of active pool '" + owner + "'");
  }
  spares.push_back({{"key", key}, {"guid", NewGUID()}});
  return Done(true);
}

ZfsAnswer AddCache(json& doc, const std::vector<std::string>& a) {
  if (a.size() != 6 || a[4] != "--dev" || Option(a[3]) || Option(a[5])) {
    return Fail(2, "usage: zstgcore pool add-cache POOL --dev PARTITION");
  }
  json* pool = Pool(doc, a[3]);
  if (pool == nullptr) return Fail(1, "cannot open '" + a[3] + "': no such pool");
  const std::string& part = a[5];
  std::string disk;
  if (doc.contains("cache_disks")) {
    // The command names only the partition, so every cache disk is searched for the one that
    // contains it.
    for (const auto& [dev, d] : doc["cache_disks"].items()) {
      if (d.value("partitions", json::object()).contains(part)) disk = dev;
    }
  }
  if (disk.empty()) return Fail(1, "cannot open '" + part + "': no such partition");
  const json info = doc["cache_disks"][disk]["partitions"][part];
  // The label was written by CacheDiskInit from the pool name in `--part POOL:RATIO`. A partition
  // cut for "tank" can therefore not be added to "backup".
  if (info.value("part_label", "") != a[3]) {
    return Fail(1, "cannot add " + part + " to '" + a[3] + "': the partition belongs to '" +
                       info.value("part_label", "") + "'");
  }
  // Catches a second add of the same partition, to this pool as well, because partitions in use
  // stay listed under their disk.
  if (std::string owner = Holder(doc, part, {"l2cache"}); !owner.empty()) {
    return Fail(1, part + " is part of active pool '" + owner + "'");
  }
  if (!(*pool)["l2cache"].is_array()) (*pool)["l2cache"] = json::array();
  (*pool)["l2cache"].push_back(
      {{"key", part}, {"guid", NewGUID()}, {"state", "ONLINE"}, {"size", info.value("size", std::uint64_t{0})}});
  return Done(true);
}

ZfsAnswer RemoveCache(json& doc, const std::vector<std::string>& a) {
  if (a.size() < 6 || Option(a[3])) return Fail(2, "usage: zstgcore pool remove-cache POOL --dev DEVICE ...");
  json* pool = Pool(doc, a[3]);
  if (pool == nullptr) return Fail(1, "cannot open '" + a[3] + "': no such pool");
  std::vector<std::string> devices;
  // Arguments from index 4 on come in pairs of `--dev` and a name; a trailing `--dev` without a
  // name is a usage error.
  for (std::size_t i = 4; i < a.size(); i += 2) {
    if (a[i] != "--dev" || i + 1 >= a.size() || Option(a[i + 1])) {
      return Fail(2, "usage: zstgcore pool remove-cache POOL --dev DEVICE ...");
    }
    devices.push_back(a[i + 1]);
  }
  json& l2 = (*pool)["l2cache"];
  // Every device is checked before any is removed, so one unknown name leaves the list as it was.
  // This also rejects a pool whose cache list is missing, before the loop below walks it.
  for (const auto& d : devices) {
    bool found =
        l2.is_array() && std::any_of(l2.begin(), l2.end(), [&](const json& c) { return c.value("key", "") == d; });
    if (!found) return Fail(1, "cannot remove " + d + ": no such device in pool");
  }
  json kept = json::array();
  for (const auto& c : l2) {
    if (std::find(devices.begin(), devices.end(), c.value("key", "")) == devices.end()) kept.push_back(c);
  }
  l2 = kept;
  return Done(true);
}

ZfsAnswer CacheDiskInit(json& doc, const std::vector<std::string>& a, const Disks* cache_slots) {
  if (a.size() < 6 || Option(a[3])) return Fail(2, "usage: zstgcore cache-disk init DEVICE --part POOL:RATIO ...");
  const std::string& device = a[3];
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  for (std::size_t i = 4; i < a.size(); i += 2) {
    if (a[i] != "--part" || i + 1 >= a.size())
      return Fail(2, "usage: zstgcore cache-disk init DEVICE --part POOL:RATIO ...");
    const std::string& spec = a[i + 1];
    // Split at the last colon, so "a:b:30" means pool "a:b" with ratio 30. Without a colon the
    // ratio stays empty and is refused below.
    const auto colon = spec.rfind(':');
    const std::string ratio = colon == std::string::npos ? "" : spec.substr(colon + 1);
    // At most nine digits are let through, which keeps `stoull` within range and the sum of the
    // ratios far from overflowing.
    if (colon == 0 || ratio.empty() || ratio.size() > 9 ||
        !std::all_of(ratio.begin(), ratio.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return Fail(2, "bad partition spec: " + spec);
    }
    parts.emplace_back(spec.substr(0, colon), std::stoull(ratio));
  }
  std::uint64_t size = 0;
  std::string kernel;
  // A null `cache_slots` means there is no disk list to check against: any device name is
  // accepted, and its partitions get size 0 and an empty `dev_name`.
  bool known = cache_slots == nullptr;
  if (cache_slots != nullptr) {
    for (const auto& [slot, disk] : *cache_slots) {
      if (disk.by_id != device) continue;
      known = true;
      size = disk.size;
      kernel = disk.device;
    }
  }
  if (!known) return Fail(1, "zstgcore: cache-disk init: no cache disk " + device);
  if (ZfsCacheDiskInUse(doc, device)) return Fail(1, "zstgcore: cache-disk init: " + device + " is in use by a pool");
  std::uint64_t total = 0;
  for (const auto& [pool, ratio] : parts) total += ratio;
  json partitions = json::object();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // Ratios are weights, not percentages: 1 and 3 on a disk of size 1000 give 250 and 750.
    // Fractions are cut off, so 1 and 2 give 333 and 666. The product is formed in floating point
    // because size times ratio could overflow 64 bits, and a total of 0 is handled apart to avoid
    // dividing by it.
    const std::uint64_t share =
        total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<long double>(size) * parts[i].second / total);
    partitions[device + "-part" + n] = {
        {"part_label", parts[i].first}, {"size", share}, {"dev_name", kernel.empty() ? "" : kernel + n}};
  }
  // The disk's entry is replaced whole, so partitions from an earlier init disappear.
  doc["cache_disks"][device] = {{"partitions", partitions}};
  return Done(true);
}

ZfsAnswer DiskSuper(json& doc, const std::vector<std::string>& a, const Disks* disks) {
  const bool expansion = a.size() == 8 && a[6] == "--enclosure";
  if ((a.size() != 6 && !expansion) || a[4] != "--type" || a[5] != "disk" || Option(a[3])) {
    return Fail(2, "usage: zstgcore disk super SLOT --type disk [--enclosure N]");
  }
  // Slots in an expansion enclosure use a combined name: slot 5 with `--enclosure 2` becomes
  // "exp-2-5", both in the stored labels and in `disks`.
  const std::string slot = expansion ? "exp-" + a[7] + "-" + a[3] : a[3];
  // A label stored for the slot wins over anything derived from the pools, and is found even when
  // `disks` is null.
  if (doc.contains("labels") && doc["labels"].contains(slot)) return Done(false, doc["labels"][slot].dump() + "\n");
  if (disks != nullptr) {
    auto it = disks->find(slot);
    if (it == disks->end()) return Fail(1, "zstgcore: disk super: no disk in slot " + slot);
    // Pools list a data disk by its fifth partition, so the suffix is needed for the key to match.
    // When a pool holds it as member or spare, a label is put together from that pool's name and
    // guid.
    const std::string key = it->second.by_id + "-part5";
    if (std::string owner = Holder(doc, key, {"members", "spares"}); !owner.empty()) {
      json label = {
          {"name", owner}, {"hostname", "sandbox"}, {"pool_guid", doc["pools"][owner].value("guid", std::uint64_t{0})}};
      return Done(false, label.dump() + "\n");
    }
  }
  return Fail(1, "zstgcore: disk super: no ZFS label found on slot " + slot);
}

}  // namespace

bool ZfsCacheDiskInUse(const json& doc, const std::string& device) {
  for (const auto& [part, info] : Partitions(doc, device).items()) {
    if (!Holder(doc, part, {"l2cache"}).empty()) return true;
  }
  return false;
}

std::optional<ZfsAnswer> ZfsSpareCacheVerb(json& doc, const std::vector<std::string>& a, bool as_root, long long now_ms,
                                           const Disks* disks, const Disks* cache_slots) {
  // An empty result means the command is not one of these verbs, which differs from a failed
  // answer. The verb is looked up before the root check, so an unknown verb gives an empty result
  // for non-root callers too.
  if (a.size() < 3 || a[0] != "zstgcore") return std::nullopt;
  const std::string key = a[1] + " " + a[2];
  // This list and the branches below must stay in step: a verb added here without a branch of its
  // own would fall through to the "cache-disk clean" code at the end.
  static const std::vector<std::string> verbs = {
      "pool replace-disk",        "pool deactivate-disk", "pool activate-disk", "pool add-spare",
      "pool remove-spare",        "pool add-cache",       "pool remove-cache",  "cache-disk init",
      "cache-disk get-partition", "cache-disk clean",     "disk super"};
  if (std::find(verbs.begin(), verbs.end(), key) == verbs.end()) return std::nullopt;
  if (!as_root) return Fail(1, "zstgcore: " + key + ": permission denied (run as root)");
  if (key == "pool replace-disk") return ReplaceDisk(doc, a, now_ms);
  if (key == "pool deactivate-disk" || key == "pool activate-disk") {
    return Activate(doc, a, key == "pool activate-disk", now_ms);
  }
  if (key == "pool add-spare") return Spare(doc, a, true);
  if (key == "pool remove-spare") return Spare(doc, a, false);
  if (key == "pool add-cache") return AddCache(doc, a);
  if (key == "pool remove-cache") return RemoveCache(doc, a);
  if (key == "cache-disk init") return CacheDiskInit(doc, a, cache_slots);
  if (key == "disk super") return DiskSuper(doc, a, disks);
  // Only "cache-disk get-partition" and "cache-disk clean" get this far, and both take exactly one
  // device.
  if (a.size() != 4 || Option(a[3])) return Fail(2, "usage: zstgcore " + key + " DEVICE");
  // A disk without partitions, or an unknown one, prints an empty object and still succeeds.
  if (key == "cache-disk get-partition") return Done(false, Partitions(doc, a[3]).dump() + "\n");
  // "cache-disk clean": the partitions go, unless a pool still reads one.
  if (ZfsCacheDiskInUse(doc, a[3])) return Fail(1, a[3] + " is in use by a pool");
  // Looks for the given name itself in the pools, in addition to the partitions recorded under it.
  if (std::string owner = Holder(doc, a[3], {"members", "spares", "l2cache"}); !owner.empty()) {
    return Fail(1, a[3] + " is in use by pool '" + owner + "'");
  }
  // Erasing a disk that has no entry does nothing, so cleaning an unknown or already cleaned disk
  // succeeds and still reports a change.
  if (doc.contains("cache_disks")) doc["cache_disks"].erase(a[3]);
  return Done(true);
}

}  // namespace sundrel::platform::control
