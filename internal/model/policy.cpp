/*
 * Renders profiles and groups as views, picks the best profile offered to a user and puts it into
 * effect. CalcBestPolicy loads the user's own and group profiles and passes them to AddPolicy,
 * which keeps the winner in updated_policy. PolicyChanged compares that winner with
 * applied_policy, and ApplyNewPolicy hands it to the daemon and the users row. Both treat a
 * missing updated_policy as the empty profile, so CalcBestPolicy has to run before them.
 */
#include "internal/model/policy.h"

#include "internal/model/store.h"
#include "internal/model/user.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"

namespace sundrel::model {

View Policy::ToBrief() const {
  return View{{"id", IdOrNull(basic.id)},
              {"name", name},
              {"quota", quota},
              {"storagePoolId", storage_pool_id},
              {"enable", enable}};
}

View Policy::ToDetail() const {
  View v = ToBrief();
  v["default"] = type == kPolicyTypeDefault;
  v["userIds"] = IdTexts(user_ids);
  v["groupIds"] = IdTexts(group_ids);
  return v;
}

Policy GenUserPolicy(const std::string& name, std::int64_t quota) {
  Policy p;
  p.basic.id = Uuid::NewRandom();
  p.name = name;
  p.quota = quota;
  p.enable = quota != 0;
  return p;
}

View Group::ToBrief() const { return View{{"id", IdOrNull(basic.id)}, {"name", name}}; }
View Group::ToDetail() const {
  return View{{"id", IdOrNull(basic.id)}, {"name", name}, {"type", type}, {"userIds", IdTexts(user_ids)}};
}

// Keeps the larger quota, with a negative one (unlimited) beating every number. Offers of 100, 50,
// -1 and 200 leave 100, 100, -1 and -1. On a tie the earlier offer stays.
void User::AddPolicy(Policy candidate) {
  if (!candidate.enable) return;
  if (!updated_policy) updated_policy = std::make_shared<Policy>();
  if (updated_policy->quota < 0) return;
  if (candidate.quota < 0 || candidate.quota > updated_policy->quota) {
    updated_policy = std::make_shared<Policy>(std::move(candidate));
  }
}

void User::CalcBestPolicy(const vask::logger::Logger& log, vask::database::Executor& db) {
  // Starting from an empty profile gives a user without a usable one a nil id, for which
  // ApplyNewPolicy switches the drive off.
  updated_policy = std::make_shared<Policy>();
  auto offer = [&](const Uuid& id, const char* what) {
    try {
      Policy p;
      db.First(PoliciesTable(), p, {"id = $1", {id.String()}});
      AddPolicy(std::move(p));
    } catch (const std::exception& e) {
      // A failed lookup is logged and skipped, so the remaining profiles still compete.
      log.Errorf("find {} policy {} in db err: {}", what, id.String(), e.what());
    }
  };
  for (const auto& id : policy_ids) offer(id, "user");
  for (const auto& id : group_policy_ids) offer(id, "group");
}

bool User::PolicyChanged() const {
  // Absent profiles count as the empty profile.
  static const Policy kEmpty;
  const Policy& best = updated_policy ? *updated_policy : kEmpty;
  const Policy& applied = applied_policy ? *applied_policy : kEmpty;
  // The quota is compared too, because a profile can be edited under the same id.
  if (best.basic.id != applied.basic.id || best.quota != applied.quota) return true;
  return best.enable != applied.enable;
}

void User::ApplyNewPolicy(const zdpath::ServicePaths& paths, vask::database::Executor& db, PolicyDaemon& daemon) {
  static const Policy kEmpty;
  const Policy& best = updated_policy ? *updated_policy : kEmpty;
  zdpath::DrivePathPtr drive;
  try {
    drive = zdpath::NewPersonalDrivePathByName(paths, username);
  } catch (const std::exception& e) {
    throw vask::errors::Error("get personal drive path failed", e);
  }
  // The daemon goes first: if it throws, the row still names the old profile.
  daemon.DriveQuotaSet(drive->String(), zdchelper::QuotaFormat(best.quota));
  db.Exec("UPDATE users SET applied_policy_id = $1, updated_at = now() WHERE id = $2",
          {best.basic.id.String(), basic.id.String()});
  applied_policy_id = best.basic.id;
  std::vector<std::string> kill = {GenShadowUsername(basic.id)};
  if (best.basic.id.IsNil()) {
    daemon.SambaDriveOff(username, kill);
  } else {
    daemon.SambaDriveOn(username, kill);
  }
}

}  // namespace sundrel::model
