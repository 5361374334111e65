#include "internal/api/storagev2/request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::storagev2 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
// Document order matters: of two keys naming the same field, the later wins.
using Json = nlohmann::ordered_json;

[[noreturn]] void Bad(const std::string& detail) {
  throw Error(Kind::kInvalid, "invalid request body: " + detail, std::string(kErrInvalidRequestBody));
}

Json ParseObject(std::string_view body) {
  if (std::all_of(body.begin(), body.end(), [](unsigned char ch) { return std::isspace(ch); })) Bad("empty body");
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) Bad("malformed JSON");
  if (j.is_null()) return Json::object();
  if (!j.is_object()) Bad(fmt::format("cannot decode a JSON {} into an object", j.type_name()));
  return j;
}

// Calls fn(index, value) for every key of `obj` that names one of `names`:
// an exact match first, else one that differs only in letter case.
template <std::size_t N, class F>
void ForFields(const Json& obj, const std::array<std::string_view, N>& names, F&& fn) {
  for (const auto& [key, value] : obj.items()) {
    auto exact = std::find(names.begin(), names.end(), key);
    auto it = exact != names.end()
                  ? exact
                  : std::find_if(names.begin(), names.end(), [&](std::string_view n) { return vask::strings::EqualFoldAscii(n, key); });
    if (it != names.end()) fn(static_cast<std::size_t>(it - names.begin()), value);
  }
}

void Text(const Json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) Bad(fmt::format("{}: cannot decode a JSON {} into a text", field, v.type_name()));
  out = v.get<std::string>();
}

void Bool(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Bad(fmt::format("{}: cannot decode a JSON {} into a boolean", field, v.type_name()));
  out = v.get<bool>();
}

void Texts(const Json& v, std::vector<std::string>& out, std::string_view field) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) Bad(fmt::format("{}: cannot decode a JSON {} into a list", field, v.type_name()));
  for (const auto& e : v) {
    std::string s;
    Text(e, s, field);
    out.push_back(std::move(s));
  }
}

// A list of records; a null element is a record at its zero value.
template <class T, class Decode>
void Records(const Json& v, std::vector<T>& out, std::string_view field, Decode&& decode) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) Bad(fmt::format("{}: cannot decode a JSON {} into a list", field, v.type_name()));
  for (const auto& e : v) {
    T rec;
    if (!e.is_null()) {
      if (!e.is_object()) Bad(fmt::format("{}: cannot decode a JSON {} into an object", field, e.type_name()));
      decode(e, rec);
    }
    out.push_back(std::move(rec));
  }
}

void DecodeRaidGroup(const Json& j, RaidGroupReq& out) {
  ForFields(j, std::array<std::string_view, 2>{"isSSDCache", "slotIds"}, [&](std::size_t i, const Json& v) {
    if (i == 0) Bool(v, out.is_ssd_cache, "isSSDCache");
    if (i == 1) Texts(v, out.slot_ids, "slotIds");
  });
}

void DecodeMetadataGroup(const Json& j, MetadataGroupReq& out) {
  ForFields(j, std::array<std::string_view, 1>{"slotIds"},
            [&](std::size_t, const Json& v) { Texts(v, out.slot_ids, "slotIds"); });
}

void DecodeAssignDisks(const Json& j, AssignDisksReq& out) {
  ForFields(j, std::array<std::string_view, 3>{"slotIds", "raidGroupId", "metadataGroupId"},
            [&](std::size_t i, const Json& v) {
              if (i == 0) Texts(v, out.slot_ids, "slotIds");
              if (i == 1) Text(v, out.raid_group_id, "raidGroupId");
              if (i == 2) Text(v, out.metadata_group_id, "metadataGroupId");
            });
}

bool OneOf(std::string_view level, std::initializer_list<std::string_view> levels) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

Error Refused(std::string text) { return Error(Kind::kInvalid, std::move(text)); }

void Append(std::vector<std::string>& out, const std::vector<std::string>& ids) {
  out.insert(out.end(), ids.begin(), ids.end());
}

}  // namespace

PoolCreateReq DecodePoolCreateReq(std::string_view body) {
  const Json j = ParseObject(body);
  PoolCreateReq req;
  bool has_raid_groups = false;
  ForFields(j, std::array<std::string_view, 4>{"preferLevel", "raidGroups", "metadataGroups", "isForce"},
            [&](std::size_t i, const Json& v) {
              switch (i) {
                case 0: Text(v, req.prefer_level, "preferLevel"); break;
                case 1:
                  Records(v, req.raid_groups, "raidGroups", DecodeRaidGroup);
                  has_raid_groups = !v.is_null();
                  break;
                case 2: Records(v, req.metadata_groups, "metadataGroups", DecodeMetadataGroup); break;
                case 3: Bool(v, req.is_force, "isForce"); break;
              }
            });
  if (req.prefer_level.empty()) Bad("preferLevel is required");
  if (!has_raid_groups) Bad("raidGroups is required");
  return req;
}

PoolUpdateReq DecodePoolUpdateReq(std::string_view body) {
  const Json j = ParseObject(body);
  PoolUpdateReq req;
  ForFields(j, std::array<std::string_view, 4>{"preferLevel", "newRaidGroups", "newMetadataGroups", "assignDisks"},
            [&](std::size_t i, const Json& v) {
              switch (i) {
                case 0:
                  if (v.is_null()) {
                    req.prefer_level.reset();
                  } else {
                    std::string level;
                    Text(v, level, "preferLevel");
                    req.prefer_level = std::move(level);
                  }
                  break;
                case 1: Records(v, req.new_raid_groups, "newRaidGroups", DecodeRaidGroup); break;
                case 2: Records(v, req.new_metadata_groups, "newMetadataGroups", DecodeMetadataGroup); break;
                case 3: Records(v, req.assign_disks, "assignDisks", DecodeAssignDisks); break;
              }
            });
  return req;
}

RaidGroupUpdateReq DecodeRaidGroupUpdateReq(std::string_view body) {
  const Json j = ParseObject(body);
  RaidGroupUpdateReq req;
  ForFields(j, std::array<std::string_view, 1>{"preferLevel"},
            [&](std::size_t, const Json& v) { Text(v, req.prefer_level, "preferLevel"); });
  return req;
}

CacheUpdateReq DecodeCacheUpdateReq(std::string_view body) {
  const Json j = ParseObject(body);
  CacheUpdateReq req;
  ForFields(j, std::array<std::string_view, 1>{"mode"}, [&](std::size_t, const Json& v) { Text(v, req.mode, "mode"); });
  return req;
}

ZFSCacheReq DecodeZFSCacheReq(std::string_view body) {
  const Json j = ParseObject(body);
  ZFSCacheReq req;
  ForFields(j, std::array<std::string_view, 1>{"poolIds"},
            [&](std::size_t, const Json& v) { Texts(v, req.pool_ids, "poolIds"); });
  if (req.pool_ids.empty()) Bad("poolIds needs at least one pool");
  return req;
}

DiskReplaceReq DecodeDiskReplaceReq(std::string_view body) {
  const Json j = ParseObject(body);
  DiskReplaceReq req;
  bool has_replace = false;
  ForFields(j, std::array<std::string_view, 1>{"replace"}, [&](std::size_t, const Json& v) {
    Records(v, req.replace, "replace", [](const Json& e, storage::DiskReplaceOpts& out) {
      ForFields(e, std::array<std::string_view, 2>{"oldSlotId", "newSlotId"}, [&](std::size_t i, const Json& f) {
        Text(f, i == 0 ? out.old_slot_id : out.new_slot_id, i == 0 ? "oldSlotId" : "newSlotId");
      });
    });
    has_replace = !v.is_null();
  });
  if (!has_replace) Bad("replace is required");
  return req;
}

SmartTestReq DecodeSmartTestReq(std::string_view body) {
  const Json j = ParseObject(body);
  SmartTestReq req;
  ForFields(j, std::array<std::string_view, 1>{"type"}, [&](std::size_t, const Json& v) { Text(v, req.type, "type"); });
  if (req.type.empty()) Bad("type is required");
  return req;
}

bool IsCreateLevel(std::string_view level) {
  return OneOf(level, {"raid1", "raid5", "raid6", "raid10", "mirror", "raidz1", "raidz2", "raidz3"});
}

bool IsUpdateLevel(std::string_view level) {
  return OneOf(level, {"raid5", "raid6", "raid10", "mirror", "raidz1", "raidz2", "raidz3"});
}

bool IsKelvo2UpdateLevel(std::string_view level) { return OneOf(level, {"raid5", "raid6", "raid10"}); }

bool IsRaidGroupLevel(std::string_view level) {
  return OneOf(level, {"raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3"});
}

void ValidatePoolCreateReq(const PoolCreateReq& req) {
  if (!IsCreateLevel(req.prefer_level)) throw Refused("invalid raid type");
  if (req.raid_groups.empty()) throw Refused("raidGroups is required");
  for (const auto& g : req.raid_groups) {
    if (g.slot_ids.empty()) throw Refused("slotIds is required");
  }
}

void ValidateFields(const PoolUpdateReq& req) {
  for (const auto& g : req.new_raid_groups) {
    if (g.slot_ids.empty()) throw Refused("slotIds is required to add new raid group");
  }
  for (const auto& g : req.new_metadata_groups) {
    if (g.slot_ids.empty()) throw Refused("slotIds is required to add new metadata group");
  }
  for (const auto& a : req.assign_disks) {
    if (a.raid_group_id.empty() && a.metadata_group_id.empty()) {
      throw Refused("raidGroupId or metadataGroupId is required to assign disk");
    }
    if (a.slot_ids.empty()) throw Refused("slotIds is required to assign disk");
  }
}

std::vector<std::string> SlotIDsOf(const PoolCreateReq& req) {
  std::vector<std::string> ids;
  for (const auto& g : req.raid_groups) Append(ids, g.slot_ids);
  for (const auto& g : req.metadata_groups) Append(ids, g.slot_ids);
  return ids;
}

std::vector<std::string> SlotIDsOf(const PoolUpdateReq& req) {
  std::vector<std::string> ids;
  for (const auto& g : req.new_raid_groups) Append(ids, g.slot_ids);
  for (const auto& g : req.new_metadata_groups) Append(ids, g.slot_ids);
  for (const auto& a : req.assign_disks) Append(ids, a.slot_ids);
  return ids;
}

storage::PoolCreateOpts ToPoolCreateOpts(const PoolCreateReq& req) {
  storage::PoolCreateOpts opts;
  opts.prefer_level = req.prefer_level;
  for (const auto& g : req.raid_groups) opts.raid_groups.push_back({.is_ssd_cache = false, .slot_ids = g.slot_ids});
  for (const auto& g : req.metadata_groups) opts.metadata_groups.push_back({.slot_ids = g.slot_ids});
  opts.is_force = req.is_force;
  return opts;
}

storage::PoolUpdateOpts ToPoolUpdateOpts(const std::string& pool_id, const PoolUpdateReq& req) {
  storage::PoolUpdateOpts opts;
  opts.pool_id = pool_id;
  opts.prefer_level = req.prefer_level;
  for (const auto& g : req.new_raid_groups) {
    opts.new_raid_groups.push_back({.is_ssd_cache = false, .slot_ids = g.slot_ids});
  }
  for (const auto& g : req.new_metadata_groups) opts.new_metadata_groups.push_back({.slot_ids = g.slot_ids});
  for (const auto& a : req.assign_disks) {
    if (!a.metadata_group_id.empty()) {
      opts.expand_metadata_groups.push_back({.metadata_group_id = a.metadata_group_id, .slot_ids = a.slot_ids});
    } else if (!a.raid_group_id.empty()) {
      opts.expand_raid_groups.push_back({.raid_group_id = a.raid_group_id, .slot_ids = a.slot_ids});
    }
  }
  return opts;
}

}  // namespace sundrel::api::storagev2
