#pragma once

// The LVM/Btrfs backend's own subscribers: they keep the caches and the
// database in step with what a running operation reports ("internal."
// events of its sub-tasks) and with how it ended (the public outcome
// events), switch temporary pool IDs to the firmware's, record why an
// operation left remnants, and hold the cache-status overrides and marks
// that the pool merge reads while a cache is added, formatted or removed.
//
//   LvmEventCallbacks callbacks(service);
//   callbacks.Subscribe(*bus);   // before any other component can reach the bus
//
// Subscribed first on each subject, they run before any outside subscriber
// of the same record, on the publisher's thread. A callback never throws
// into the publisher: a record of the wrong type, a pool or disk the caches
// lack and a database failure are logged, and cache changes made before a
// database failure stay.

#include <any>
#include <chrono>
#include <string_view>

#include "internal/storage/event_bus.h"
#include "internal/storage/model.h"

namespace sundrel::storage {

class LvmService;

// Remnant reason of a raid group that an expansion added only in part.
inline constexpr std::string_view kRemnantReasonExpansion = "expansion";

// How long after "internal.scrub.resuming" the merge reports a pool the
// firmware still calls fully operational as scrubbing.
inline constexpr std::chrono::seconds kScrubResumingWindow{10};

class LvmEventCallbacks {
 public:
  explicit LvmEventCallbacks(LvmService& service) : s_(service) {}

  // Registers the 22 subscriptions, each with a fresh subscriber.
  void Subscribe(EventBus& bus);

  // Pool task ends.
  void OnPoolAdded(const std::any& v);
  void OnPoolUpdated(const std::any& v);
  void OnPoolRemoved(const std::any& v);
  void OnDiskHotSpareUpdated(const std::any& v);
  void OnAnalyticsDiskStateChanged(const std::any& v);
  // Pool creation and growth.
  void OnPoolInitialized(const std::any& v);
  void OnPoolAddedInternal(const std::any& v);
  void OnRaidGroupAdded(const std::any& v);
  void OnRaidGroupLevelUpdated(const std::any& v);
  // Cache overrides.
  void OnCacheInitializingInternal(const std::any& v);
  void OnCacheAddedInternal(const std::any& v);
  void OnCacheFormattingInternal(const std::any& v);
  void OnCacheUpdated(const std::any& v);
  void OnCacheRemovingInternal(const std::any& v);
  void OnCacheRemoved(const std::any& v);
  // Dirty-data cleaning and scrub resume.
  void OnCacheDirtyCleaning(const std::any& v);
  void OnCacheDirtyCleaningFinished(const std::any& v);
  void OnScrubResumingInternal(const std::any& v);

 private:
  // Publishes "cache.status.changed" in a task of the service's wait group,
  // after the triggering callback has returned.
  void PublishCacheStatusLater(CacheStatusChangedEvent event);

  LvmService& s_;
};

}  // namespace sundrel::storage
