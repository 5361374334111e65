#pragma once

// The request bodies of the pool and RAID-group changes, their decoding and
// the rules each change checks before the storage service sees it.
//
//   PoolCreateReq req = DecodePoolCreateReq(c.Req().body);  // throws: 400 "invalid request body"
//   ValidatePoolCreateReq(req);                             // throws: 400 with the error's text
//   storage::PoolCreateOpts opts = ToPoolCreateOpts(req);
//
// Decoding follows the v2 binder: the body must be a JSON object (the literal
// null reads as an empty one; an empty body is refused), keys match field
// names without regard to letter case, unknown keys are ignored, null leaves
// a field at its zero value, a value of the wrong type is refused. Binding
// rules: `required` on a text needs a non-empty text, on a list a present
// list that is not null (an empty one passes); rules of list elements are
// not checked. Every failure is a vask::errors::Error of kind invalid;
// decoding failures carry the code kErrInvalidRequestBody, and the texts of
// rule failures are what the client is answered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/storagev2/errors.h"
#include "internal/storage/service.h"

namespace sundrel::api::storagev2 {

struct RaidGroupReq {
  bool is_ssd_cache = false;          // "isSSDCache"
  std::vector<std::string> slot_ids;  // "slotIds"
};

struct MetadataGroupReq {
  std::vector<std::string> slot_ids;  // "slotIds"
};

struct AssignDisksReq {
  std::vector<std::string> slot_ids;  // "slotIds"
  std::string raid_group_id;          // "raidGroupId"
  std::string metadata_group_id;      // "metadataGroupId"
};

struct PoolCreateReq {
  std::string prefer_level;                       // "preferLevel", required
  std::vector<RaidGroupReq> raid_groups;          // "raidGroups", required
  std::vector<MetadataGroupReq> metadata_groups;  // "metadataGroups"
  bool is_force = false;                          // "isForce"
};

struct PoolUpdateReq {
  std::optional<std::string> prefer_level;           // "preferLevel"; null or absent keeps the level
  std::vector<RaidGroupReq> new_raid_groups;         // "newRaidGroups"
  std::vector<MetadataGroupReq> new_metadata_groups; // "newMetadataGroups"
  std::vector<AssignDisksReq> assign_disks;          // "assignDisks"
};

struct RaidGroupUpdateReq {
  std::string prefer_level;  // "preferLevel"
};

// The cache, disk-replacement and SMART-test bodies.
struct CacheUpdateReq {
  std::string mode;  // "mode"
};
struct ZFSCacheReq {
  std::vector<std::string> pool_ids;  // "poolIds", required, at least one
};
struct DiskReplaceReq {
  std::vector<storage::DiskReplaceOpts> replace;  // "replace" of {"oldSlotId", "newSlotId"}, required
};
struct SmartTestReq {
  std::string type;  // "type", required
};

PoolCreateReq DecodePoolCreateReq(std::string_view body);
PoolUpdateReq DecodePoolUpdateReq(std::string_view body);
RaidGroupUpdateReq DecodeRaidGroupUpdateReq(std::string_view body);
CacheUpdateReq DecodeCacheUpdateReq(std::string_view body);
ZFSCacheReq DecodeZFSCacheReq(std::string_view body);
DiskReplaceReq DecodeDiskReplaceReq(std::string_view body);
SmartTestReq DecodeSmartTestReq(std::string_view body);

// The RAID levels each change accepts.
bool IsCreateLevel(std::string_view level);
bool IsUpdateLevel(std::string_view level);        // general rules
bool IsKelvo2UpdateLevel(std::string_view level);  // without "raid1", which depends on the pool
bool IsRaidGroupLevel(std::string_view level);

// Level and lists of a creation: "invalid raid type", "raidGroups is
// required", "slotIds is required".
void ValidatePoolCreateReq(const PoolCreateReq& req);
// The list rules of an update shared by both rule sets, in order: new RAID
// groups, new metadata groups, then each disk assignment (a group id, then
// slot ids).
void ValidateFields(const PoolUpdateReq& req);

// The slot ids that go through the disk slot-ID check, in request order.
std::vector<std::string> SlotIDsOf(const PoolCreateReq& req);
std::vector<std::string> SlotIDsOf(const PoolUpdateReq& req);

// SSD-cache marks of requests never reach the service: RAID groups are
// always created as data groups here.
storage::PoolCreateOpts ToPoolCreateOpts(const PoolCreateReq& req);
// An assignment naming a metadata group expands that group (its RAID-group
// id is ignored); otherwise one naming a RAID group expands the RAID group.
storage::PoolUpdateOpts ToPoolUpdateOpts(const std::string& pool_id, const PoolUpdateReq& req);

}  // namespace sundrel::api::storagev2
