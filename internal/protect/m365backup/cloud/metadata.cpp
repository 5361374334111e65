// The task and backup-state objects beside the cloud versions: what a
// console that never had the task needs to list it, rebuild its rows and
// restore from the cloud. Each write replaces the object; an object whose
// "content-sha256" metadata already names the bytes is not uploaded again.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::cloud {

namespace errs = vask::errors;
using nlohmann::ordered_json;

namespace {

constexpr const char* kContentSHA256 = "content-sha256";

// Gives two lowercase hex digits a byte, high half first: 0xA5 becomes "a5", and the 32 bytes of a
// SHA-256 become 64 characters. SyncMetadataObject compares the result as text, so another letter
// case would make each stored digest look changed.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    throw errs::Internal("sha-256 of a metadata object");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The stored forms of schedule and retention policy, keys in their order.
ordered_json ScheduleObject(const schedule::Schedule& s) {
  ordered_json j;
  j["type"] = s.type;
  // Empty days, a zero time and a missing window leave no key at all, so the stored form does not
  // tell a time of 0 from one that was never set.
  if (!s.days.empty()) j["days"] = s.days;
  if (s.time != 0) j["time"] = s.time;
  if (s.time_window) {
    ordered_json w;
    w["start"] = s.time_window->start;
    w["end"] = s.time_window->end;
    w["interval"] = s.time_window->interval;
    j["time_window"] = std::move(w);
  }
  return j;
}

ordered_json RetentionObject(const retention::RetentionPolicy& p) {
  ordered_json j;
  // Both limits are written even when they are zero; only "gfs" can be absent.
  j["keep_count"] = p.keep_count;
  j["keep_days"] = p.keep_days;
  if (p.gfs) {
    ordered_json g;
    g["days"] = p.gfs->days;
    g["weeks"] = p.gfs->weeks;
    g["months"] = p.gfs->months;
    g["years"] = p.gfs->years;
    j["gfs"] = std::move(g);
  }
  return j;
}

}  // namespace

// ordered_json keeps the order of assignment, so equal tasks give equal bytes, which the digest
// check in SyncMetadataObject depends on. Moving a line here changes the digest, and each task
// object is uploaded once more. ParseCloudTaskMetadata reads the same key names back.
std::string BuildTaskBody(const model::M365BackupTask& task, const model::M365Application& app) {
  ordered_json j;
  j["id"] = task.id;
  j["name"] = task.name;
  j["tenant_id"] = task.tenant_id;
  j["tenant_name"] = app.tenant_name;
  j["storage_pool_id"] = task.storage_pool_id;
  ordered_json services = ordered_json::array();
  // Services go out as numbers. ParseCloudTaskMetadata reads them as ints; names here would read
  // as an empty list there, and it rejects that.
  for (int s : task.services) services.push_back(s);
  j["services"] = std::move(services);
  if (task.schedule) j["schedule"] = ScheduleObject(*task.schedule);
  if (task.retention_policy) j["retention_policy"] = RetentionObject(*task.retention_policy);
  j["immutability_enabled"] = task.immutability_enabled;
  j["auto_enable_new_users"] = task.auto_enable_new_users;
  j["cloud_backup_enabled"] = task.cloud_backup_enabled;
  // A task without a creator gets an empty string, the same value the parser gives for an absent
  // key.
  j["created_by_user_id"] = task.created_by_user_id.value_or("");
  return j.dump();
}

// Unlike the task body, this one holds entity type and service as names. A null user, or an entity
// that is no user, gives a body without the "user" key, and the parser then leaves its user unset.
std::string BuildStateBody(const model::User* user, const model::BackupState& state) {
  ordered_json j;
  j["task_id"] = state.task_id;
  j["entity_type"] = model::String(state.entity_type);
  j["entity_id"] = state.entity_id;
  j["service"] = model::String(state.service);
  j["enabled"] = state.enabled;
  j["latest_version"] = state.latest_version;
  if (state.entity_type == model::EntityType::kUser && user != nullptr) {
    ordered_json u;
    u["user_principal_name"] = user->user_principal_name;
    u["display_name"] = user->display_name;
    u["deleted"] = user->deleted;
    j["user"] = std::move(u);
  }
  return j.dump();
}

// Costs one stat when nothing changed, and an upload when the object is missing or its digest
// differs. Errors of either call are wrapped with the key, so callers need not add it.
void CloudBackupService::SyncMetadataObject(const vask::ctx::Context& ctx, const std::string& key,
                                            const std::string& body) {
  const std::string digest = Sha256Hex(body);
  std::optional<ObjectInfo> info;
  try {
    info = storage_->StatObject(ctx, key);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("stat {}", key), e);
  }
  if (info) {
    auto it = info->FileInfo.find(kContentSHA256);
    // An object without the digest entry counts as changed and gets the entry through the upload
    // below.
    if (it != info->FileInfo.end() && it->second == digest) return;
  }
  try {
    // The digest travels with the bytes it was computed from, so the next run can compare without
    // a download.
    UploadBytes(ctx, *storage_, key, body, Metadata{{kContentSHA256, digest}});
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("upload {}", key), e);
  }
}

void CloudBackupService::SyncBackupState(const vask::ctx::Context& ctx, const model::M365BackupTask& task,
                                         const model::BackupState& state) {
  std::optional<model::User> user;
  // Only the state of a user carries details of its entity. When the lookup throws, the call ends
  // before anything is written.
  if (state.entity_type == model::EntityType::kUser) {
    try {
      user = store_.GetUser(ctx, task.tenant_id, state.entity_id);
    } catch (const std::exception& e) {
      throw errs::Error("get user for backup-state metadata", e);
    }
  }
  SyncMetadataObject(ctx, MetadataTaskBackupStateKey(task.id, state.entity_type, state.entity_id, state.service),
                     BuildStateBody(user ? &*user : nullptr, state));
}

// Reads all it needs from the store before the first upload, so a failed read leaves the cloud
// objects as they were. The task object goes first, then one object for each disabled state. A
// failure midway leaves the earlier ones written; a repeated run passes over those by their
// digest.
void CloudBackupService::SyncTaskMetadata(const vask::ctx::Context& ctx, const std::string& task_id) {
  model::M365BackupTask task;
  try {
    task = store_.GetTask(task_id);
  } catch (const std::exception& e) {
    throw errs::Error("get task", e);
  }
  model::M365Application app;
  try {
    app = store_.GetTenantApplication(task.tenant_id);
  } catch (const std::exception& e) {
    throw errs::Error("get tenant application", e);
  }
  std::pair<std::vector<model::BackupState>, std::map<std::string, model::User>> disabled;
  try {
    disabled = store_.ListDisabledBackupStatesWithEntities(ctx, task.id);
  } catch (const std::exception& e) {
    throw errs::Error("list disabled backup states with entities", e);
  }
  try {
    SyncMetadataObject(ctx, MetadataTaskKey(task.id), BuildTaskBody(task, app));
  } catch (const std::exception& e) {
    throw errs::Error("sync task-config", e);
  }
  for (const model::BackupState& s : disabled.first) {
    const model::User* user = nullptr;
    if (s.entity_type == model::EntityType::kUser) {
      // The users come in one map together with the states, which spares a lookup for each state.
      // A user who is not in the map gives a body without user details.
      auto it = disabled.second.find(s.entity_id);
      if (it != disabled.second.end()) user = &it->second;
    }
    const std::string key = MetadataTaskBackupStateKey(task.id, s.entity_type, s.entity_id, s.service);
    try {
      SyncMetadataObject(ctx, key, BuildStateBody(user, s));
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("sync backup-state {}", key), e);
    }
  }
}

namespace {

// Fields of the wrong type read as absent.
template <typename T>
T Field(const nlohmann::json& j, const char* name, T fallback) {
  // A null counts as absent too. get throws when it cannot convert, for example a string where a
  // bool is wanted, and the fallback is returned, so one odd field does not fail the object. The
  // parsers check their required fields afterwards.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Malformed text throws the exception of the JSON library; valid JSON of another shape, such as an
// array, gives the Invalid error. Callers can use find on the result without checking its type
// again.
nlohmann::json ParseObject(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json);
  if (!j.is_object()) throw errs::Invalid("invalid cloud metadata: not a JSON object");
  return j;
}

}  // namespace

CloudTaskMetadata ParseCloudTaskMetadata(std::string_view json) {
  const nlohmann::json j = ParseObject(json);
  CloudTaskMetadata m;
  m.id = Field<std::string>(j, "id", "");
  m.name = Field<std::string>(j, "name", "");
  m.tenant_id = Field<std::string>(j, "tenant_id", "");
  m.tenant_name = Field<std::string>(j, "tenant_name", "");
  m.storage_pool_id = Field<std::string>(j, "storage_pool_id", "");
  m.services = Field<std::vector<int>>(j, "services", {});
  // Anything but an object leaves the schedule unset. An object is turned back into text because
  // FromJSON takes text.
  if (auto it = j.find("schedule"); it != j.end() && it->is_object()) m.schedule = schedule::FromJSON(it->dump());
  if (auto it = j.find("retention_policy"); it != j.end() && it->is_object()) {
    m.retention_policy = retention::FromJSON(it->dump());
  }
  m.immutability_enabled = Field<bool>(j, "immutability_enabled", false);
  m.auto_enable_new_users = Field<bool>(j, "auto_enable_new_users", false);
  m.cloud_backup_enabled = Field<bool>(j, "cloud_backup_enabled", false);
  m.created_by_user_id = Field<std::string>(j, "created_by_user_id", "");
  // The checks follow the reading because Field has by now turned wrong types into empty values:
  // an "id" stored as the number 17 is refused here as missing.
  if (m.id.empty()) throw errs::Invalid("invalid cloud metadata: task metadata missing id");
  if (m.tenant_id.empty()) throw errs::Invalid("invalid cloud metadata: task metadata missing tenant_id");
  if (m.services.empty()) throw errs::Invalid("invalid cloud metadata: task metadata has empty services");
  return m;
}

// Entity type and service stay as the stored names; nothing here maps them to the enums. The task
// id is not among the required fields and may come back empty.
CloudBackupStateMetadata ParseCloudBackupStateMetadata(std::string_view json) {
  const nlohmann::json j = ParseObject(json);
  CloudBackupStateMetadata m;
  m.task_id = Field<std::string>(j, "task_id", "");
  m.entity_type = Field<std::string>(j, "entity_type", "");
  m.entity_id = Field<std::string>(j, "entity_id", "");
  m.service = Field<std::string>(j, "service", "");
  m.enabled = Field<bool>(j, "enabled", false);
  m.latest_version = Field<std::uint64_t>(j, "latest_version", 0);
  // Without a "user" object the optional stays unset, which differs from a user whose three fields
  // are all at their defaults.
  if (auto it = j.find("user"); it != j.end() && it->is_object()) {
    m.user = CloudStateUser{Field<std::string>(*it, "user_principal_name", ""),
                            Field<std::string>(*it, "display_name", ""), Field<bool>(*it, "deleted", false)};
  }
  if (m.entity_type.empty() || m.entity_id.empty() || m.service.empty()) {
    throw errs::Invalid("invalid cloud metadata: backup-state metadata missing entity_type/entity_id/service");
  }
  return m;
}

}  // namespace sundrel::protect::m365backup::cloud
