/*
 * Keeps the alarm tables and works out which triggers a console without certain hardware cannot
 * raise. The path runs from a missing feature to its general event names, from those to legacy
 * event types, and from the types to trigger ids, grouped by manifest category. FilterManifest
 * then removes these ids from the manifest text, and FilteredTriggerIDsByHardwareFeatures gives
 * the same ids as a flat set. The tables are function-local statics, built on first use and not
 * changed afterwards, so references, views and pointers into them hold for the rest of the
 * program.
 */
#include "internal/alarm/triggers.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::alarm {

const std::vector<Trigger>& Triggers() {
  // Ids stand here without the "drive:" prefix. The order has to follow the manifest, activity
  // first, then storage, then settings, because a test compares the two lists element by element.
  // The views point at string literals, so a copied Trigger stays valid.
  static const std::vector<Trigger> table = {
      {"activity.web.access.unauthenticated", "Sundrel Access Failed", true},
      {"activity.shared.link.access.failed", "Shared Link Access Failed", true},
      {"activity.shared.link.removed.due.to.too.many.failed.attempts", "Shared Link Removed After Failed Attempts", true},
      {"activity.my.drive.activated", "Personal Drive Activated", false},
      {"activity.my.drive.deleted", "Personal Drive Deleted", false},
      {"activity.my.drive.limit.changed", "Personal Drive Storage Size Changed", false},
      {"activity.my.drive.storage.usage.approaching.limit", "Personal Drive Almost Full", true},
      {"activity.my.drive.storage.usage.limit.reached", "Personal Drive Full", true},
      {"activity.shared.drive.added", "Shared Drive Created", false},
      {"activity.shared.drive.deleted", "Shared Drive Deleted", false},
      {"activity.shared.drive.limit.changed", "Shared Drive Storage Size Changed", false},
      {"activity.shared.drive.storage.usage.approaching.limit", "Shared Drive Almost Full", true},
      {"activity.shared.drive.storage.usage.limit.reached", "Shared Drive Full", true},
      {"activity.iscsi.lun.created", "LUN Created", false},
      {"activity.iscsi.lun.unmapped.from.host.group", "LUN Unmapped from Host Group", true},
      {"activity.iscsi.lun.size.changed", "LUN Size Changed", false},
      {"activity.iscsi.lun.removed", "LUN Removed", true},
      {"activity.iscsi.host.group.created", "Host Group Created", false},
      {"activity.iscsi.host.group.deleted", "Host Group Deleted", true},
      {"activity.iscsi.host.group.disabled", "Host Group Disabled", true},
      {"storage.pool.expanded", "Storage Pool Expanded", true},
      {"storage.pool.failed", "Storage Pool Array Failed", true},
      {"storage.pool.at.risk", "Storage Pool Array at Risk", true},
      {"storage.pool.usage.approaching.limit", "Storage Pool Almost Full", true},
      {"storage.pool.usage.limit.reached", "Storage Pool Full", true},
      {"storage.pool.no.data.protection", "Storage Pool Lacks Data Protection", true},
      {"storage.pool.not.found", "Storage Pool Not Found", true},
      {"storage.pool.removed", "Storage Pool Removed", true},
      {"storage.pool.suspended", "Storage Pool Suspended", true},
      {"storage.pool.cache.removed", "Storage Pool and SSD Cache Removed", true},
      {"storage.drive.at.risk", "Drive at Risk", true},
      {"storage.drive.failed", "Drive Failed", true},
      {"storage.drive.removed", "Drive Removed", true},
      {"storage.global.spare.at.risk", "Global Hot Spare at Risk", true},
      {"storage.global.spare.failed", "Global Hot Spare Failed", true},
      {"storage.global.spare.removed", "Global Hot Spare Removed", true},
      {"storage.cache.removed", "SSD Cache Removed", true},
      {"storage.cache.not.found", "SSD Cache Not Found", true},
      {"storage.disk.enclosure.disconnected", "Disk Enclosure Disconnected", true},
      {"settings.remote.backup.task.run.partially.successful", "Backup Task Partially Completed", true},
      {"settings.remote.backup.task.run.conn.failed", "Backup Task Failed - Backup Destination Server Inaccessible", true},
      {"settings.remote.backup.task.run.rsync.src.server.inaccessible", "Backup Task Failed - Rsync Backup Source Server Inaccessible", true},
      {"settings.remote.backup.task.run.dst.not.found", "Backup Task Failed - Backup Destination Folder Doesn't Exist", true},
      {"settings.remote.backup.task.run.src.not.found", "Backup Task Failed - Backup Source Folder Doesn't Exist", true},
      {"settings.remote.backup.task.run.failed", "Backup Task Failed - Other Failed Reasons", true},
      {"settings.remote.backup.task.run.multi.errors", "Backup Task Failed - Multiple Issues Occurred", true},
      {"settings.remote.backup.task.run.dst.storage.full", "Backup Task Failed - Destination Storage Full", true},
      {"settings.remote.backup.task.run.drives.locked", "Backup Task Failed - Some Drives Locked", true},
      {"settings.remote.backup.task.run.drives.nfs.isolated", "Backup Task Failed - Source Folder(s) in an Isolated Drive", true},
      {"settings.remote.backup.task.run.dst.drive.nfs.isolated", "Backup Task Failed - Destination Folder is in an Isolated Drive", true},
      {"settings.remote.backup.task.run.auth.failed", "Backup Task Failed - Authorization Failed", true},
      {"settings.remote.backup.task.run.invalid.cloud.credentials", "Backup Task Failed - Invalid Cloud Credentials", true},
      {"settings.remote.backup.task.run.invalid.server.credentials", "Backup Task Failed - Invalid Server Credentials", true},
      {"settings.remote.backup.dst.dir.conflict.detected", "Backup Task Paused - Console Rename Detected", true},
      {"settings.remote.backup.dst.dir.rename.failed", "Backup Task Paused - Destination Directory Rename Failed", true},
      {"settings.remote.backup.task.run.b2.limit.exceeded", "Backup Task Failed - Backblaze B2 Transaction Or Storage Cap Exceeded", true},
      {"settings.remote.backup.task.run.rate.limit.exceeded", "Backup Task Failed - Google Drive Rate Limit Exceeded", true},
      {"settings.shared.drive.snapshot.generation.failed", "Shared Drive Snapshot Creation Failed", false},
      {"settings.scheduled.drive.snapshot.failed.storage.full", "Scheduled Snapshot Creation Failed - Console Storage Full", false},
      {"settings.scheduled.drive.snapshot.failed.all.locked", "Scheduled Snapshot Creation Failed - Locked Snapshot Reached Retention Limit", false},
      {"settings.shared.drive.snapshot.restored", "Shared Drive Snapshot Restored", false},
      {"settings.shared.drive.snapshot.restoration.failed", "Shared Drive Snapshot Restoration Failed", false},
      {"settings.smb.connectivity.disabled", "SMB Connectivity Disabled", true},
      {"settings.nfs.connectivity.disabled", "NFS Connectivity Disabled", true},
      {"settings.nfs.shared.drive.squash.option.changed", "NFS Shared Drive Squash Option Changed", true},
      {"settings.drives.encrypted", "Drive Encrypted", false},
      {"settings.drives.encryption.failed.file.name.too.long", "Drive Encryption Failed - File Name Is Too Long", false},
      {"settings.drives.encryption.failed.not.enough.storage.space", "Drive Encryption Failed - Not Enough Storage Space", false},
      {"settings.drives.encryption.failed.not.enough.drive.space", "Drive Encryption Failed - Not Enough Drive Space", false},
      {"settings.drives.encryption.failed.other.failed.reason", "Drive Encryption Failed - Other Failed Reason", false},
      {"settings.drives.decrypted", "Drive Decrypted", false},
      {"settings.drives.decryption.failed.not.enough.storage.space", "Drive Decryption Failed - Not Enough Storage Space", false},
      {"settings.drives.decryption.failed.not.enough.drive.space", "Drive Decryption Failed - Not Enough Drive Space", false},
      {"settings.drives.decryption.failed.other.failed.reason", "Drive Decryption Failed - Other Failed Reason", false},
      {"settings.all.drives.decrypted", "Drive Encryption Disabled", false},
      {"settings.all.encrypted.drives.locked", "Encrypted Drives Locked", false},
      {"settings.all.encrypted.drives.unlocked", "Encrypted Drives Unlocked", false},
      {"settings.encryption.key.updated", "Encryption Key Updated", false},
      {"settings.m365.backup.task.failed.storage.full", "Microsoft 365 Backup Task Failed - Destination Storage Full", true},
      {"settings.m365.backup.task.failed.storage.locked", "Microsoft 365 Backup Task Failed - Some Drives Locked", true},
      {"settings.m365.backup.task.failed.other", "Microsoft 365 Backup Task Failed - Other Failed Reasons", true},
  };
  return table;
}

const std::map<std::string, model::SysEventType, std::less<>>& GeneralEventNameToSysEventType() {
  // A name listed here need not lead to a trigger: "UsbDriveMounted" has a legacy type, but that
  // type has no trigger id, so the conversion below drops it. std::less<> allows lookup by
  // std::string_view or literal without building a std::string.
  static const std::map<std::string, model::SysEventType, std::less<>> table = {
      {"DiskEnclosureDisconnected", "storageDiskEnclosureDisconnected"},
      {"SSDCacheAssigned", "storageCacheAssignedWith1"},
      {"SSDCacheUpdated", "storageCacheModeUpdated"},
      {"SSDCacheRemoved", "storageCacheRemoved"},
      {"StoragePoolAndSsdCacheRemoved", "storagePoolCacheRemoved"},
      {"GlobalHotSpareAssigned", "storageGlobalSpareAssigned"},
      {"GlobalHotSpareAtRisk", "storageGlobalSpareAtRisk"},
      {"GlobalHotSpareFailed", "storageGlobalSpareFailed"},
      {"GlobalHotSpareSwipedIn", "storageGlobalSpareSwipedIn"},
      {"GlobalHotSpareRemoved", "storageGlobalSpareRemoved"},
      {"UsbDriveMounted", "usbDriveMounted"},
      {"UsbDriveEjected", "usbDriveEjected"},
      {"UsbDriveRemovedUnsafely", "usbDriveRemovedUnsafely"},
      {"UsbDriveNotRecognized", "usbDriveNotRecognized"},
      {"LunCreated", "iscsiLunCreated"},
      {"LunUnmappedFromHostGroup", "iscsiLunUnmappedFromHostGroup"},
      {"LunSizeChanged", "iscsiLunSizeChanged"},
      {"LunRemoved", "iscsiLunRemoved"},
      {"HostGroupCreated", "iscsiHostGroupCreated"},
      {"HostGroupDeleted", "iscsiHostGroupDeleted"},
      {"HostGroupDisabled", "iscsiHostGroupDisabled"},
  };
  return table;
}

namespace {

// Returns a pointer into the static table, or nullptr for an id outside it. The id has to come
// without the prefix: "storage.pool.failed" is found, "drive:storage.pool.failed" is not.
const Trigger* FindTrigger(std::string_view trigger_id) {
  static const std::map<std::string_view, const Trigger*> index = [] {
    std::map<std::string_view, const Trigger*> m;
    for (const auto& t : Triggers()) m.emplace(t.id, &t);
    return m;
  }();
  auto it = index.find(trigger_id);
  return it == index.end() ? nullptr : it->second;
}


}  // namespace

std::string TriggerTitle(std::string_view trigger_id) {
  const auto* t = FindTrigger(trigger_id);
  return t ? std::string(t->title) : std::string();
}

bool IsEmailOnByDefault(std::string_view trigger_id) {
  const auto* t = FindTrigger(trigger_id);
  return t && t->email_by_default;
}

// Does two lookups per name. For {"LunRemoved", "NoSuchName", "UsbDriveMounted", "LunCreated"} the
// second name fails the first lookup and the third fails the second, which leaves
// "activity.iscsi.lun.removed" and "activity.iscsi.lun.created". Two names with the same trigger
// yield its id twice.
std::vector<std::string> ConvertGeneralEventNamesToTriggerIDs(const std::vector<std::string>& names) {
  // Held in one variable so that find and end below refer to the same map.
  const auto to_trigger = model::SysEventTypeToTriggerIDMap();
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto type = GeneralEventNameToSysEventType().find(name);
    if (type == GeneralEventNameToSysEventType().end()) continue;
    auto trigger = to_trigger.find(type->second);
    if (trigger == to_trigger.end()) continue;
    ids.push_back(trigger->second);
  }
  return ids;
}

// Asks has about each feature definition and collects the triggers of those it denies. has needs a
// target: calling an empty std::function throws std::bad_function_call.
ManifestFilters BuildManifestFilters(const HasFeature& has) {
  ManifestFilters filters;
  for (const auto& [feature, definition] : features::HardwareRelatedSystemLogDefinitions()) {
    if (has(feature)) continue;
    auto ids = ConvertGeneralEventNamesToTriggerIDs(definition.general_event_names);
    // Has to come before filters[...], which would create an empty list for the category. The
    // result would then no longer be empty, and FilterManifest would parse and rewrite a manifest
    // from which nothing is to be dropped.
    if (ids.empty()) continue;
    // FilterManifest compares category ids exactly and the manifest writes them in lower case, so
    // "Storage" has to be filed under "storage".
    auto& list = filters[vask::strings::ToLowerAscii(definition.category)];
    // Appends, since several features can share a category. Without SSD cache and hot spare,
    // "storage" collects two ids from one and three from the other, five in all.
    list.insert(list.end(), ids.begin(), ids.end());
  }
  return filters;
}

std::set<std::string> FilteredTriggerIDsByHardwareFeatures(const HasFeature& has) {
  std::set<std::string> ids;
  for (const auto& [category, list] : BuildManifestFilters(has)) ids.insert(list.begin(), list.end());
  return ids;
}

std::string FilterManifest(const std::string& manifest, const ManifestFilters& filters) {
  // Hands back the very text that came in, so its layout survives and broken JSON goes unnoticed
  // here.
  if (filters.empty()) return manifest;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(manifest);
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "failed to unmarshal manifest", e);
  }
  // An array or a string parses well but has no members. find would merely return end for it, and
  // without this check the text would go back as if it were a manifest without categories.
  if (!doc.is_object()) {
    throw vask::errors::Invalid("failed to unmarshal manifest: manifest is not a JSON object");
  }
  auto categories = doc.find("trigger_categories");
  if (categories == doc.end() || !categories->is_array()) return manifest;
  for (auto& category : *categories) {
    if (!category.is_object()) continue;
    auto id = category.find("id");
    auto triggers = category.find("triggers");
    if (id == category.end() || !id->is_string() || triggers == category.end() || !triggers->is_array()) continue;
    // Matching is per category: with {"activity": ["a.drop"]} a trigger "a.drop" under "storage"
    // stays.
    auto drop = filters.find(id->get<std::string>());
    if (drop == filters.end()) continue;
    const std::set<std::string> dropped(drop->second.begin(), drop->second.end());
    // Starts as an explicit array, because a default json value is null and a category that loses
    // all its triggers has to end up as []. Appending the survivors one by one keeps their order.
    nlohmann::json kept = nlohmann::json::array();
    for (auto& trigger : *triggers) {
      if (trigger.is_object()) {
        auto tid = trigger.find("id");
        if (tid != trigger.end() && tid->is_string() && dropped.count(tid->get<std::string>())) continue;
      }
      // The move empties the element in the old list, which does no harm as the whole list is
      // replaced after the loop.
      kept.push_back(std::move(trigger));
    }
    *triggers = std::move(kept);
  }
  try {
    // dump writes the whole document anew: compact, with keys in alphabetical order and numbers in
    // their shortest form, so 1.50 comes back as 1.5. The text can thus differ from the input even
    // when no trigger was dropped.
    return doc.dump();
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInternal, "failed to marshal filtered manifest", e);
  }
}

std::string ReadManifestFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vask::errors::Unavailable("open alarm manifest " + path.string() + " failed");
  std::string data;
  char buf[64 * 1024];
  // The last read usually comes up short, which puts the stream in a failed state but still leaves
  // bytes in buf; gcount picks those up. A file of 100 KiB takes a full read of 64 KiB, a short
  // one of 36 KiB, and a third that gets nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked per chunk, so at most one chunk beyond the limit is held in memory. Exactly 1048576
    // bytes, 16 full chunks, pass; one byte more throws.
    if (data.size() > kMaxManifestBytes) {
      throw vask::errors::Invalid("alarm manifest " + path.string() + " is larger than 1 MiB");
    }
  }
  // Reaching the end sets eof and fail, not bad, so this catches only a real read error.
  if (in.bad()) throw vask::errors::Unavailable("read alarm manifest " + path.string() + " failed");
  return data;
}

}  // namespace sundrel::alarm
