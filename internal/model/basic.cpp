#include "internal/model/basic.h"

#include <ctime>

#include "vask/logger/logger.h"

namespace sundrel::model {

namespace {
Time Now() { return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()); }
}  // namespace

void Basic::BeforeCreate() {
  if (id.IsNil()) id = Uuid::NewRandom();
}
void Basic::BeforeSave() { updated_at = Now(); }
void JoinTimes::BeforeSave() { updated_at = Now(); }

std::string_view EncryptionStatusText(EncryptionStatus s) {
  switch (s) {
    case EncryptionStatus::kUnencrypted:
      return "unencrypted";
    case EncryptionStatus::kEncrypting:
      return "encrypting";
    case EncryptionStatus::kEncrypted:
      return "encrypted";
    case EncryptionStatus::kDecrypting:
      return "decrypting";
    case EncryptionStatus::kUnknown:
      return "unknown";
  }
  return "unknown";
}

// A malformed literal stops the process at start.
const Uuid ManagerGroupID = Uuid::MustParse("26e6e0b2-53fc-4b59-a5a3-01f644778383");
const Permission PermissionEditQuota{Uuid::MustParse("41853ab5-2e71-440e-9cf7-97d6614ceae8")};
const Permission PermissionDeleteDrive{Uuid::MustParse("f9b76e9b-8841-4979-b572-6e9c0df894e0")};
const Permission PermissionEditProperties{Uuid::MustParse("fa6452a0-a32b-4518-a94d-d9414b127f11")};
const Permission PermissionEditAdmins{Uuid::MustParse("72b1120b-0354-45b7-ae6e-2ff90c4a8ab1")};
const Permission PermissionEditMembers{Uuid::MustParse("98139261-041b-4d77-a9f0-08b9aeb9ebee")};
const Permission PermissionEditSecurity{Uuid::MustParse("6c2102e9-3528-401b-99be-252e2fc82933")};
const Permission PermissionView{Uuid::MustParse("eda2f3ad-90d4-458f-9004-26c311279fcf")};
const Permission PermissionEdit{Uuid::MustParse("e6ddf4fa-4ef4-47a7-a951-e0138a5019e4")};
const Permission PermissionDelete{Uuid::MustParse("f51cd412-484e-4bef-a591-76ca865dd404")};
const Permission PermissionUpload{Uuid::MustParse("1d58ff64-bc7f-4e57-8310-49a6305dd15f")};
const Permission PermissionDownload{Uuid::MustParse("73c275a2-499f-498b-992c-c7c12d0b7b4b")};
const Permission PermissionEditGroupPermissions{Uuid::MustParse("a1b2c3d4-e5f6-4789-a012-bcdef0123456")};
const Uuid RoleConsoleOwnerID = Uuid::MustParse("a66506d2-a4d0-4f8d-8df8-78f7f1109d9f");
const Uuid RoleAdminID = Uuid::MustParse("f22a210c-01ed-490f-abc8-86d26c0295a7");
const Uuid RoleOwnerID = Uuid::MustParse("c4657e88-ff2d-44f5-8c44-2d838bae7e49");
const Uuid RoleEditorID = Uuid::MustParse("9ffe20a8-70d1-4717-830a-5935c5737f3a");
const Uuid RoleViewerID = Uuid::MustParse("6b6a37e5-d7f6-4316-98d1-93dab88a9472");
const Uuid ServiceRsyncID = Uuid::MustParse("b1e2f3a4-5678-9abc-def0-123456789abc");
const Uuid ServiceSambaID = Uuid::MustParse("d0835270-4ff3-44b6-90a7-67215407bd1e");
const Uuid ServiceTimeMachineID = Uuid::MustParse("4fd39e9a-0e6d-4dc6-9cab-08487915cb95");
const Uuid ServiceNFSID = Uuid::MustParse("738fcc67-1b9c-4154-9ee0-8492a99d06ca");
const Uuid ServiceADIntegrationID = Uuid::MustParse("3fc987a0-146c-4bf1-a398-ca70f4dcad42");
const Uuid ServicePersonalDriveRecycleBinID = Uuid::MustParse("a1f4c8e2-7d3b-4e9a-b6c5-9f8a0d1e2c3b");
const Uuid RazivOduvaPasswordSecretID = Uuid::MustParse("b4b5fee1-5e53-446c-94e1-b96388eaf00e");
const Uuid LegacyRazivOduvaPasswordSecretID = Uuid::MustParse("c10aa30f-847b-4284-98ff-de0f095e44af");

vask::meta::Any IdOrNull(const Uuid& id) {
  if (id.IsNil()) return nullptr;
  return id.String();
}

vask::meta::Any TimeOrNull(Time t) {
  if (t == Time{}) return nullptr;
  return JSONTime(t);
}

std::string JSONTime(Time t) { return vask::logger::FormatTime(t); }

std::string RFC3339Seconds(Time t) {
  if (t == Time{}) return "";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::vector<std::string> IdTexts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

}  // namespace sundrel::model
