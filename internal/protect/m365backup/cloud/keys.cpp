/*
 * Builds the object keys of the cloud copy by plain formatting, without touching the storage. The
 * KeyBuilder methods extend one prefix made of task, entity and service, and the free functions
 * make the keys that lie outside such a unit. Parts go in unescaped, so a slash in an id would add
 * a level to the key.
 */
#include "internal/protect/m365backup/cloud/keys.h"

#include <fmt/format.h>

namespace sundrel::protect::m365backup::cloud {

std::string KeyBuilder::EntityServicePrefix() const {
  return fmt::format("m365backup/tasks/{}/{}/{}/services/{}/", task_id_, model::Plural(type_), entity_id_,
                     model::String(service_));
}

std::string KeyBuilder::DataVersionPrefix(std::uint64_t version) const {
  return fmt::format("{}data/versions/{}/", EntityServicePrefix(), version);
}

std::string KeyBuilder::SnapshotVersionMetaKey(std::uint64_t version) const {
  return fmt::format("{}{}.json", SnapshotVersionsPrefix(), version);
}

// Also the last part of the task's backup-state key. The bars keep it a single name there, as long
// as the entity id has no slash.
std::string MetadataBackupStateKey(model::EntityType type, const std::string& entity_id, model::M365Service service) {
  return fmt::format("{}|{}|{}.json", model::String(type), entity_id, model::String(service));
}

std::string MetadataTaskBackupStateKey(const std::string& task_id, model::EntityType type,
                                       const std::string& entity_id, model::M365Service service) {
  return fmt::format("m365backup/tasks/{}/metadata/backup-states/{}", task_id,
                     MetadataBackupStateKey(type, entity_id, service));
}

std::string MetadataTaskKey(const std::string& task_id) {
  return fmt::format("m365backup/metadata/tasks/{}.json", task_id);
}

std::string TaskEntitiesPrefix(const std::string& task_id, model::EntityType type) {
  return fmt::format("m365backup/tasks/{}/{}/", task_id, model::Plural(type));
}

}  // namespace sundrel::protect::m365backup::cloud
