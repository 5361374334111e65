/*
 * Turns storage events into notifications for the drive administrators. Register attaches
 * subscribers to the storage topics; a subscriber passes the event, still inside its std::any, to
 * a Manager builder, which wraps a copy of it and a closure in a StorageNotification. Push asks
 * that object for its events and hands them to NotifyClients. Collect looks up the administrators
 * first and then runs the closure, which picks the event name and JSON body or declines. Disk
 * rates differ: NewDiskIOStatSubscriber drops repeats under a lock, and their body is encoded up
 * front. Pool initialisation states arrive through a provisioning callback, not a topic.
 */
#include "internal/notification/storage.h"

#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "internal/storage/lvm_cache.h"
#include "internal/storage/service.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;
namespace st = sundrel::storage;

// The body of a record written with its own field keys.
template <class T>
std::string Encoded(const T& v) {
  return vask::meta::Marshal(v);
}

// An empty list is written as null, not []: {} gives null and {1, 2} gives [1,2]. Clients reading
// these keys have to accept both forms.
json IntsOrNull(const std::vector<int>& v) { return v.empty() ? json(nullptr) : json(v); }
json TextsOrNull(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

// The first payload type of Ts that `event` holds, encoded by `fn`; none
// when it holds another.
template <class... Ts, class Fn>
std::optional<std::string> BodyOf(const std::any& event, Fn&& fn) {
  // The fold runs the lambda once per type in Ts, left to right. The pointer form of any_cast
  // yields null on a mismatch instead of throwing, and it matches the exact stored type, so a
  // payload held as a derived type is not found under its base. fn has to accept each type listed,
  // hence the generic lambdas at the call sites.
  std::optional<std::string> out;
  (
      [&] {
        if (out) return;
        if (const auto* v = std::any_cast<Ts>(&event)) out = fn(*v);
      }(),
      ...);
  return out;
}

// Shared by the disk-state and the cache-slot-state notifications, so a key changed here changes
// in both.
json DiskStateBody(const st::DiskStateChangedEvent& e) {
  return {{"slotId", e.slot_id},
          {"oldState", e.old_state},
          {"newState", e.new_state},
          {"isGlobalHotSpare", e.is_global_hot_spare},
          {"type", e.type},
          {"riskReasons", TextsOrNull(e.risk_reasons)},
          {"poolNumber", e.pool_number},
          {"recommendedDiskSize", e.recommended_disk_size},
          {"size", e.size}};
}

// The pool keys common to the cache added, updated and removed bodies; the caller adds the mode
// and status keys to the object returned.
json CacheBody(int pool_number, const std::vector<int>& pool_numbers, const std::string& pool_id,
               const std::vector<std::string>& pool_ids) {
  return {{"poolNumber", pool_number}, {"poolNumbers", IntsOrNull(pool_numbers)}, {"poolId", pool_id},
          {"poolIds", TextsOrNull(pool_ids)}};
}

// Serves both the offlined and the onlined event. The slot and type come from the nested disk
// name, while the status is the event's own.
json DiskPoolChangeBody(const st::DiskPoolChangeEvent& e) {
  return {{"poolId", e.pool_id}, {"slotId", e.disk_name.slot_id}, {"type", e.disk_name.type}, {"status", e.status}};
}

// A state outside the three cases becomes "unknown" and is still sent, so a new provisioning state
// reaches clients under that word until a case is added.
std::string InitializingStatus(int state) {
  switch (state) {
    case storage::multipool::kProvisionInProgress:
      return "inProgress";
    case storage::multipool::kProvisioned:
      return "successful";
    case storage::multipool::kProvisionFailed:
      return "failed";
    default:
      return "unknown";
  }
}

// One event to the drive administrators as read (not de-duplicated), its
// name and body chosen from the payload; nothing when `choose` gives none.
using Choice = std::optional<std::pair<std::string, std::string>>;

// Owns all it needs: a share of the database and a closure over copied values. It can therefore be
// collected after the publishing call that created it has returned.
class StorageNotification : public BaseNotification {
 public:
  StorageNotification(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                      std::function<Choice()> choose)
      : BaseNotification(std::move(logger)), db_(std::move(db)), choose_(std::move(choose)) {}

 protected:
  // Without the administrators there is nobody to send to, so a failed lookup logs one line and
  // leaves the notification without an event; the closure is not run at all in that case. The
  // closure itself runs outside the try, so an exception from encoding a body is not caught here.
  void Collect() override {
    std::vector<std::string> admins;
    try {
      // Thrown inside the try so that a missing database takes the same log-and-return path as a
      // failed query.
      if (!db_) throw vask::errors::Unavailable("no database");
      admins = drive::AdminUserIDs(*db_);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get drive admin IDs: {}", e.what());
      return;
    }
    auto choice = choose_();
    if (!choice) return;
    // The false is the event's to_all flag: delivery is limited to the administrator IDs listed.
    Append({std::move(choice->first), false, std::move(admins), std::move(choice->second)});
  }

 private:
  std::shared_ptr<vask::database::DB> db_;
  std::function<Choice()> choose_;
};

// Carries "no body" through as "no choice", so a payload of an unexpected type ends in Collect
// without an event and without an error line.
Choice Named(std::string name, std::optional<std::string> body) {
  if (!body) return std::nullopt;
  return std::make_pair(std::move(name), std::move(*body));
}

// Dereferences n, so the caller must pass a notification and not null. The `on` helper checks for
// that; the cache builder returns one for any payload.
void Push(Manager& m, NotificationPtr n) { m.NotifyClients(n->Events()); }

// The subscribers of both backends in their registration order; `zfs`
// picks the ZFS column. Each subscriber holds the manager the builders
// reach by reference.
StorageSubscriptions Register(const std::shared_ptr<Manager>& held, st::Service& s, bool zfs) {
  using vask::observer::subject::Registrations;
  // The builders below capture m by reference. That stays valid because each runs inside a
  // subscriber closure that also captures `held`, and capturing that reference parameter by name
  // copies the shared_ptr.
  Manager& m = *held;
  // Ends up with 15 registrations when zfs is false (13 common topics, RAID group removal and
  // cache status) and 19 when it is true (the same 13, three disk topics and three expansion
  // topics).
  StorageSubscriptions out;
  auto subscribe = [&](std::string_view topic, std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber) {
    // The registrations keep the topic's observable, which may be a
    // detached one nobody else holds, until they have taken theirs back.
    out.push_back(std::make_shared<Registrations>(s.EventObservable(topic)));
    out.back()->Register(std::move(subscriber));
  };
  // A builder may return null to say the event is of no interest; nothing is then pushed and the
  // administrators are not looked up.
  auto on = [&](std::string_view topic, std::function<NotificationPtr(const std::any&)> build) {
    subscribe(topic, vask::observer::subscriber::New([held, build = std::move(build)](const std::any& v) {
                if (auto n = build(v)) Push(*held, std::move(n));
              }));
  };
  // For the pool topics the event name is fixed by the topic, while the builder accepts any of the
  // three pool payloads and uses the payload just for the body.
  on(st::kEventPoolAdded, [&m](const std::any& v) { return m.NewStoragePoolNotification("STORAGE_POOL_ADDED", v); });
  on(st::kEventPoolUpdated, [&m](const std::any& v) { return m.NewStoragePoolNotification("STORAGE_POOL_UPDATED", v); });
  on(st::kEventPoolRemoved, [&m](const std::any& v) { return m.NewStoragePoolNotification("STORAGE_POOL_REMOVED", v); });
  if (!zfs) {
    on(st::kEventRaidGroupRemoved,
       [&m](const std::any& v) { return m.NewStorageRaidGroupNotification("STORAGE_RAID_GROUP_REMOVED", v); });
  }
  on(st::kEventDiskHotSpareUpdated, [&m](const std::any& v) -> NotificationPtr {
    const auto* e = std::any_cast<st::DiskHotSpareUpdatedEvent>(&v);
    if (!e) return nullptr;
    // One topic carries three actions, each with an event name of its own: "assigned" becomes
    // STORAGE_DISK_HOT_SPARE_ASSIGNED. An action not in the table is dropped. The map is built
    // once, on first use, and is only read afterwards, so concurrent publishers can share it.
    static const std::map<std::string, std::string> kNames = {{"removed", "STORAGE_DISK_HOT_SPARE_REMOVED"},
                                                              {"assigned", "STORAGE_DISK_HOT_SPARE_ASSIGNED"},
                                                              {"converted", "STORAGE_DISK_HOT_SPARE_CONVERTED"}};
    auto it = kNames.find(e->action);
    if (it == kNames.end()) return nullptr;
    return m.NewStorageDiskHotSpareNotification(it->second, v);
  });
  on(st::kEventPoolStatusChanged, [&m](const std::any& v) { return m.NewStoragePoolStatusUpdateNotification(v); });
  on(st::kEventDiskStateChanged, [&m](const std::any& v) { return m.NewStorageDiskStateUpdateNotification(v); });
  if (zfs) {
    on(st::kEventDiskReplaced,
       [&m](const std::any& v) { return m.NewStorageDiskReplacedNotification("STORAGE_DISK_REPLACED", v); });
    on(st::kEventDiskOfflined,
       [&m](const std::any& v) { return m.NewStorageDiskOfflinedNotification("STORAGE_DISK_OFFLINED", v); });
    on(st::kEventDiskOnlined,
       [&m](const std::any& v) { return m.NewStorageDiskOnlinedNotification("STORAGE_DISK_ONLINED", v); });
  }
  // One subscriber for the three cache topics.
  auto cache =
      vask::observer::subscriber::New([held](const std::any& v) { Push(*held, held->NewStorageCacheNotification(v)); });
  // The same subscriber object goes to all three topics, because NewStorageCacheNotification
  // derives the event name from the payload type and not from the topic.
  for (auto topic : {st::kEventCacheAdded, st::kEventCacheUpdated, st::kEventCacheRemoved}) subscribe(topic, cache);
  if (!zfs) {
    on(st::kEventCacheStatusChanged, [&m](const std::any& v) { return m.NewStorageCacheStatusUpdateNotification(v); });
  }
  // This topic's builder expects the same payload type as the disk-state topic, so the two are
  // told apart by the topic alone and need separate builders for their event names.
  on(st::kEventCacheSlotStateChanged,
     [&m](const std::any& v) { return m.NewStorageCacheSlotStateUpdateNotification(v); });
  if (zfs) {
    on(st::kEventExpansionConnected,
       [&m](const std::any& v) { return m.NewStorageExpansionNotification("STORAGE_EXPANSION_CONNECTED", v); });
    on(st::kEventExpansionDisconnected,
       [&m](const std::any& v) { return m.NewStorageExpansionNotification("STORAGE_EXPANSION_DISCONNECTED", v); });
    on(st::kEventExpansionStatusChanged,
       [&m](const std::any& v) { return m.NewStorageExpansionNotification("STORAGE_EXPANSION_STATUS_CHANGED", v); });
  }
  on(st::kEventDiskSmartTestUpdated,
     [&m](const std::any& v) { return m.NewStorageDiskSmartTestUpdatedNotification(v); });
  on(st::kEventPoolActionCompleted, [&m](const std::any& v) -> NotificationPtr {
    const auto* e = std::any_cast<st::PoolActionCompletedEvent>(&v);
    // Other completed pool actions share this topic; only a finished expansion is announced. The
    // type test has to come first, as e is null for another payload.
    if (!e || e->pool_action != st::kRaidSyncActionExpanding) return nullptr;
    return m.NewStoragePoolExpandedNotification(e->pool_number, e->pool_id);
  });
  // The rates' filter reaches the manager by reference: the subscriber holds it.
  subscribe(st::kEventDiskStatUpdated,
            vask::observer::subscriber::New([held, rates = NewDiskIOStatSubscriber(m)](const std::any& v) { rates(v); }));
  return out;
}

}  // namespace

// The [=] closure copies the name and the event. deps_ is read here, while building, and not
// inside the closure, so the closure does not capture the manager. The builders below that use [=]
// follow the same pattern; keep member access out of their closures to preserve it.
NotificationPtr Manager::NewStoragePoolNotification(std::string event_type, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named(event_type, BodyOf<st::PoolAddedEvent, st::PoolUpdatedEvent, st::PoolRemovedEvent>(
                                 event, [](const auto& e) { return Encoded(e); }));
  });
}

NotificationPtr Manager::NewStorageRaidGroupNotification(std::string event_type, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named(event_type, BodyOf<st::RaidGroupRemovedEvent>(event, [](const auto& e) {
                   return json{{"poolId", e.pool_id}, {"raidGroupId", e.raid_group_id},
                               {"raidGroupNumber", e.raid_group_number}, {"status", e.status}}
                       .dump();
                 }));
  });
}

// The action is not part of the body: clients learn it from the event name, which the subscriber
// chose.
NotificationPtr Manager::NewStorageDiskHotSpareNotification(std::string event_type, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named(event_type, BodyOf<st::DiskHotSpareUpdatedEvent>(event, [](const auto& e) {
                   return json{{"slotId", e.slot_id}, {"type", e.type}, {"status", e.status}}.dump();
                 }));
  });
}

NotificationPtr Manager::NewStorageExpansionNotification(std::string event_type, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named(event_type,
                 BodyOf<st::ExpansionConnectedEvent, st::ExpansionDisconnectedEvent, st::ExpansionStatusChangedEvent>(
                     event, [](const auto& e) { return Encoded(e); }));
  });
}

NotificationPtr Manager::NewStorageDiskReplacedNotification(std::string, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_DISK_REPLACED", BodyOf<st::DiskReplacedEvent>(event, [](const auto& e) {
                   // Starts as an explicit array so that an event without replacements gives
                   // "replaces": []; a default-constructed json would give null. The type in each
                   // entry is that of the new disk.
                   json replaces = json::array();
                   for (const auto& r : e.replaces) {
                     replaces.push_back({{"poolId", r.pool_id}, {"oldSlotId", r.old_disk_name.slot_id},
                                         {"newSlotId", r.new_disk_name.slot_id}, {"type", r.new_disk_name.type},
                                         {"status", r.status}});
                   }
                   return json{{"status", e.status}, {"replaces", replaces}}.dump();
                 }));
  });
}

NotificationPtr Manager::NewStorageDiskOfflinedNotification(std::string, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_DISK_OFFLINED",
                 BodyOf<st::DiskOfflinedEvent>(event, [](const auto& e) { return DiskPoolChangeBody(e).dump(); }));
  });
}

NotificationPtr Manager::NewStorageDiskOnlinedNotification(std::string, std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_DISK_ONLINED",
                 BodyOf<st::DiskOnlinedEvent>(event, [](const auto& e) { return DiskPoolChangeBody(e).dump(); }));
  });
}

NotificationPtr Manager::NewStoragePoolStatusUpdateNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_POOL_STATUS_UPDATED", BodyOf<st::PoolStatusChangedEvent>(event, [](const auto& e) {
                   return json{{"poolId", e.pool_id}, {"poolNumber", e.pool_number}, {"status", e.status}}.dump();
                 }));
  });
}

NotificationPtr Manager::NewStorageDiskStateUpdateNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_DISK_STATE_UPDATED",
                 BodyOf<st::DiskStateChangedEvent>(event, [](const auto& e) { return DiskStateBody(e).dump(); }));
  });
}

NotificationPtr Manager::NewStorageCacheSlotStateUpdateNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_CACHE_SLOT_STATE_UPDATED",
                 BodyOf<st::DiskStateChangedEvent>(event, [](const auto& e) { return DiskStateBody(e).dump(); }));
  });
}

NotificationPtr Manager::NewStorageCacheNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    // An any holds a single type, so at most one of these branches matches and their order does
    // not matter. A payload of some other type falls through to no event.
    if (const auto* e = std::any_cast<st::CacheAddedEvent>(&event)) {
      json b = CacheBody(e->pool_number, e->pool_numbers, e->pool_id, e->pool_ids);
      b["mode"] = e->mode;
      b["status"] = e->status;
      return std::make_pair(std::string("STORAGE_CACHE_ADDED"), b.dump());
    }
    if (const auto* e = std::any_cast<st::CacheUpdatedEvent>(&event)) {
      json b = CacheBody(e->pool_number, e->pool_numbers, e->pool_id, e->pool_ids);
      b["mode"] = e->mode;
      b["status"] = e->status;
      return std::make_pair(std::string("STORAGE_CACHE_UPDATED"), b.dump());
    }
    if (const auto* e = std::any_cast<st::CacheRemovedEvent>(&event)) {
      json b = CacheBody(e->pool_number, e->pool_numbers, e->pool_id, e->pool_ids);
      // A removed cache reports its former mode and status under keys of their own, beside the
      // current status; there is no "mode" key as in the other two bodies.
      b["cacheOldMode"] = e->cache_old_mode;
      b["cacheOldStatus"] = e->cache_old_status;
      b["status"] = e->status;
      return std::make_pair(std::string("STORAGE_CACHE_REMOVED"), b.dump());
    }
    return std::nullopt;
  });
}

NotificationPtr Manager::NewStorageCacheStatusUpdateNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    const auto* e = std::any_cast<st::CacheStatusChangedEvent>(&event);
    // Drops a change without a new status, and one that goes to "removing" from no earlier status.
    // So "" to "removing" sends nothing, while a non-empty old status to "removing" is sent. The
    // null test must stay first, as the rest reads through e.
    if (!e || e->status.empty() || (e->old_status.empty() && e->status == "removing")) return std::nullopt;
    return std::make_pair(std::string("STORAGE_CACHE_STATUS_UPDATED"),
                          json{{"poolId", e->pool_id}, {"poolNumber", e->pool_number}, {"status", e->status}}.dump());
  });
}

NotificationPtr Manager::NewStorageDiskSmartTestUpdatedNotification(std::any event) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return Named("STORAGE_DISK_SMART_TEST_UPDATED", BodyOf<st::DiskSmartTestUpdatedEvent>(event, [](const auto& e) {
                   json b = {{"slotId", e.slot_id}, {"isCacheSlots", e.is_cache_slots}, {"type", e.type},
                             {"serial", e.serial}, {"smartTest", nullptr}};
                   // Encoded returns text, so it is parsed back to nest as JSON; assigning the
                   // text directly would send a quoted string. The key is present even without a
                   // test, holding the null set above.
                   if (e.smart_test) b["smartTest"] = json::parse(Encoded(*e.smart_test));
                   return b.dump();
                 }));
  });
}

// Takes plain values instead of an event, so the closure has no payload to reject and yields a
// choice each time it runs.
NotificationPtr Manager::NewStoragePoolExpandedNotification(int pool_number, std::string pool_id) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return std::make_pair(std::string("STORAGE_POOL_EXPANDED"),
                          json{{"poolNumber", pool_number}, {"poolId", pool_id}}.dump());
  });
}

// The pool's key here is "storagePoolId", where the other bodies in this group use "poolId";
// clients depend on the difference.
NotificationPtr Manager::NewStoragePoolInitStatusUpdateNotification(std::string pool_id, int state) {
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [=]() -> Choice {
    return std::make_pair(std::string("STORAGE_POOL_INIT_STATUS_UPDATED"),
                          json{{"storagePoolId", pool_id}, {"status", InitializingStatus(state)}}.dump());
  });
}

// Unlike the other builders, this one checks and encodes the event at once, and the closure keeps
// just the finished text. A wrong payload is logged and gives a plain BaseNotification instead of
// null, because the rate subscriber calls Events() on the result without a check.
NotificationPtr Manager::NewStorageDiskIOStatUpdatedNotification(std::any event) {
  const auto* e = std::any_cast<st::DiskStatUpdatedEvent>(&event);
  if (!e) {
    deps_.logger.Errorf("NewStorageDiskIOStatUpdatedNotification: unexpected event type {}", event.type().name());
    return std::make_unique<BaseNotification>(deps_.logger);
  }
  std::string body = json{{"slotId", e->slot_id},
                          {"type", e->type},
                          {"serial", e->serial},
                          {"readKBPS", e->io_stat.read_kbps},
                          {"writeKBPS", e->io_stat.write_kbps},
                          {"isCacheSlots", e->is_cache_slots}}
                         .dump();
  return std::make_unique<StorageNotification>(deps_.logger, deps_.db, [body]() -> Choice {
    return std::make_pair(std::string("STORAGE_DISK_IOSTAT_UPDATED"), body);
  });
}

vask::observer::subscriber::Callback NewDiskIOStatSubscriber(Manager& manager) {
  struct Filter {
    // Guards `last`, since the callback may run for several publishers at once.
    std::mutex mu;
    // Last pushed read and write rates by slot ID and cache flag. The flag is part of the key so
    // that a cache slot and an ordinary slot with the same ID do not overwrite each other's rates.
    std::map<std::pair<std::string, bool>, std::pair<double, double>> last;
  };
  // Held by shared_ptr so that copies of the callback compare against one common record; a Filter
  // captured by value would make the closure uncopyable because of its mutex.
  auto filter = std::make_shared<Filter>();
  return [&manager, filter](const std::any& v) {
    const auto* e = std::any_cast<st::DiskStatUpdatedEvent>(&v);
    // A default timestamp marks a reading without a time. It is left out before the record is
    // touched, so it cannot hide or cause a later push.
    if (!e || e->io_stat.timestamp == st::Time{}) return;
    {
      // Held for the compare and the store together, so two equal readings arriving at once give
      // one push. It is released before the notification is built, which keeps the administrator
      // lookup and the sending outside the lock.
      std::lock_guard lock(filter->mu);
      const auto key = std::make_pair(e->slot_id, e->is_cache_slots);
      const auto rates = std::make_pair(e->io_stat.read_kbps, e->io_stat.write_kbps);
      auto it = filter->last.find(key);
      // Compares both doubles exactly. A slot's first reading (0, 0) has no entry and is pushed, a
      // following (120.5, 0) differs and is pushed, and a second (120.5, 0) stops here.
      if (it != filter->last.end() && it->second == rates) return;
      // Stored before the push, so the next equal reading is dropped whatever became of this one.
      filter->last[key] = rates;
    }
    manager.NotifyClients(manager.NewStorageDiskIOStatUpdatedNotification(v)->Events());
  };
}

StorageSubscriptions OnStorageV2Changed(std::shared_ptr<Manager> manager, storage::Service& service) {
  return Register(manager, service, false);
}
StorageSubscriptions OnZFSStorageV2Changed(std::shared_ptr<Manager> manager, storage::Service& service) {
  return Register(manager, service, true);
}

// Each provisioning update is sent on, repeats included, since there is no filter here like the
// one for disk rates.
storage::multipool::OnProvisionStateUpdatedFn OnProvisionStateUpdated(Manager& manager) {
  return [&manager](const storage::multipool::Context&, const storage::multipool::ProvisionStateUpdateData& d) {
    manager.NotifyClients(manager.NewStoragePoolInitStatusUpdateNotification(d.id, d.state)->Events());
  };
}

}  // namespace sundrel::notification
