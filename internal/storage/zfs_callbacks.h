#pragma once

// The ZFS backend listening to its own bus: sub-tasks announce their
// progress with internal events, the task engine publishes each task's
// outcome, and the disk caches publish state changes; these callbacks keep
// the caches, the stored pools and groups and the optional managers in
// step, most of them ending with a pool refresh.
//
//   SubscribeZfsEvents(svc);          // once, when the service is built
//   PromotePool(svc, tmp_id, id);     // a finished creation
//
// Every callback runs on the publishing task, never throws into it and
// holds no cache or pool lock while it publishes or refreshes.

#include <string>
#include <vector>

namespace sundrel::storage {

class ZfsService;

// Registers the backend's own subscribers with its bus, in their fixed
// order.
void SubscribeZfsEvents(ZfsService& svc);

// Moves a temporary pool to the established ones under `pool_id`, after
// renaming its stored row. "tmp pool %s not found", "update pool id err:
// ...", "promote pool err: ...".
void PromotePool(ZfsService& svc, const std::string& tmp_pool_id, const std::string& pool_id);

// Marks the pool, the disks of the group being expanded (exactly one of the
// two group IDs is given) and the new disks "expanding".
void HandleGroupExpanding(ZfsService& svc, const std::string& pool_id, const std::string& raid_group_id,
                          const std::string& metadata_group_id, const std::vector<std::string>& new_slot_ids);

}  // namespace sundrel::storage
