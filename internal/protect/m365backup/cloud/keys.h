#pragma once

// Object keys of the Microsoft 365 cloud copy, relative to the key prefix
// the cloud storage credentials give this console:
//
//   m365backup/tasks/<task>/<entity plural>/<entity>/services/<service>/   unit prefix
//     data/versions/<n>/                 data of cloud version n
//     snapshot_versions/<n>.json         version object of cloud version n
//   m365backup/metadata/tasks/<task>.json                                  task object
//   m365backup/tasks/<task>/metadata/backup-states/<type>|<entity>|<service>.json
//
// Version numbers are decimal without leading zeros; entity ids are used as
// they are.

#include <cstdint>
#include <string>

#include "internal/protect/m365backup/model/enums.h"

namespace sundrel::protect::m365backup::cloud {

class KeyBuilder {
 public:
  KeyBuilder(std::string task_id, model::EntityType type, std::string entity_id, model::M365Service service)
      : task_id_(std::move(task_id)), type_(type), entity_id_(std::move(entity_id)), service_(service) {}

  std::string EntityServicePrefix() const;
  std::string DataVersionPrefix(std::uint64_t version) const;
  std::string SnapshotVersionsPrefix() const { return EntityServicePrefix() + "snapshot_versions/"; }
  std::string SnapshotVersionMetaKey(std::uint64_t version) const;

 private:
  std::string task_id_;
  model::EntityType type_;
  std::string entity_id_;
  model::M365Service service_;
};

// "<type>|<entity>|<service>.json".
std::string MetadataBackupStateKey(model::EntityType type, const std::string& entity_id, model::M365Service service);
// "m365backup/tasks/<task>/metadata/backup-states/" + the key above.
std::string MetadataTaskBackupStateKey(const std::string& task_id, model::EntityType type,
                                       const std::string& entity_id, model::M365Service service);
// "m365backup/metadata/tasks/<task>.json".
std::string MetadataTaskKey(const std::string& task_id);
// "m365backup/tasks/<task>/<entity plural>/": its children are the entities
// with data in the cloud.
std::string TaskEntitiesPrefix(const std::string& task_id, model::EntityType type);

}  // namespace sundrel::protect::m365backup::cloud
