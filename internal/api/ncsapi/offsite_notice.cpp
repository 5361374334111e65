// The offsite notice: after the console was restored from a console backup,
// whether the cloud storage still holds backup data of this console, and
// whether the user has closed the toast and the banner that say so.
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/ncsapi/backups.h"
#include "pkg/keyval/keyval.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::ncsapi {
namespace {

using nlohmann::json;
using vask::http::router::GroupContext;

bool Flag(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

bool IsMissing(const std::exception& e) { return vask::errors::HasCode(e, vask::database::kErrRecordNotFound); }

}  // namespace

OffsiteNoticeState LoadOffsiteNotice(const std::shared_ptr<vask::database::DB>& db) {
  if (!db) throw vask::errors::Unavailable("offsite notice: no database");
  json j;
  try {
    keyval::DBKeyVal(db).Get(kOffsiteNoticeKey, j);
  } catch (const std::exception& e) {
    if (IsMissing(e)) return {};
    throw;
  }
  if (!j.is_object()) return {};
  return {Flag(j, "hasOrphanedData"), Flag(j, "toastDismissed"), Flag(j, "bannerDismissed")};
}

void StoreOffsiteNotice(const std::shared_ptr<vask::database::DB>& db, const OffsiteNoticeState& s) {
  if (!db) throw vask::errors::Unavailable("offsite notice: no database");
  keyval::DBKeyVal(db).Store(kOffsiteNoticeKey, json{{"hasOrphanedData", s.has_orphaned_data},
                                                     {"toastDismissed", s.toast_dismissed},
                                                     {"bannerDismissed", s.banner_dismissed}});
}

void SetOffsiteNotice(const std::shared_ptr<vask::database::DB>& db, bool has_orphaned_data) {
  StoreOffsiteNotice(db, {has_orphaned_data, false, false});
}

void NCSBackupAPI::GetOffsiteNotice(GroupContext& c) const {
  OffsiteNoticeState s;
  try {
    s = LoadOffsiteNotice(d_.db);
  } catch (const std::exception& e) {
    d_.log.Warnf("load offsite notice state: {}", e.what());
    s = {};
  }
  c.JSON(200, json{{"hasOrphanedData", s.has_orphaned_data},
                   {"toastDismissed", s.toast_dismissed},
                   {"bannerDismissed", s.banner_dismissed}});
}

void NCSBackupAPI::DismissOffsiteNotice(GroupContext& c) const {
  const auto body = json::parse(c.Req().body, nullptr, false);
  std::optional<bool> toast, banner;
  const auto read = [&](const char* key, std::optional<bool>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!body.is_object() || !read("toastDismissed", toast) || !read("bannerDismissed", banner)) {
    return frame::RespondError(c, 400, "invalid request body");
  }
  if (!toast && !banner) return frame::RespondError(c, 400, "no field to update");
  OffsiteNoticeState s;
  try {
    s = LoadOffsiteNotice(d_.db);
  } catch (const std::exception& e) {
    d_.log.Errorf("load offsite notice state: {}", e.what());
    return frame::RespondError(c, 500, "Internal Server Error");
  }
  if (toast) s.toast_dismissed = *toast;
  if (banner) s.banner_dismissed = *banner;
  try {
    StoreOffsiteNotice(d_.db, s);
  } catch (const std::exception& e) {
    d_.log.Errorf("store offsite notice state: {}", e.what());
    return frame::RespondError(c, 500, "Internal Server Error");
  }
  c.JSON(200, json{{"toastDismissed", s.toast_dismissed}, {"bannerDismissed", s.banner_dismissed}});
}

}  // namespace sundrel::api::ncsapi
