#include "internal/api/policyapi/policyapi.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/model/policy.h"
#include "internal/model/store.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::policyapi {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;

// A profile with its assignment lists; a list that could not be read
// answers null.
struct Loaded {
  model::Policy policy;
  bool users_read = true;
  bool groups_read = true;

  model::View ToBrief() const { return policy.ToBrief(); }
  model::View ToDetail() const {
    model::View v = policy.ToDetail();
    if (!users_read) v["userIds"] = nullptr;
    if (!groups_read) v["groupIds"] = nullptr;
    return v;
  }
};

std::vector<model::Uuid> Column(vask::database::DB& db, std::string_view sql, const model::Uuid& policy_id,
                                std::string_view column) {
  std::vector<model::Uuid> out;
  for (const auto& row : db.Query(sql, {policy_id.String()})) {
    out.push_back(model::Uuid::MustParse(row.Get<std::string>(std::string(column))));
  }
  return out;
}

// Fills the two lists; failures are logged with the texts of `one` (a
// single profile) or of the list.
Loaded WithAssignments(vask::database::DB& db, const vask::logger::Logger& log, model::Policy p, bool one) {
  Loaded out{.policy = std::move(p)};
  try {
    out.policy.user_ids = Column(db, "SELECT user_id::text AS user_id FROM policies_users WHERE policy_id = $1",
                                 out.policy.basic.id, "user_id");
  } catch (const std::exception& e) {
    log.Errorf("{}: {}", one ? "find policy users in db err" : "find policies users in db err", e.what());
    out.users_read = false;
  }
  try {
    out.policy.group_ids = Column(db, "SELECT group_id::text AS group_id FROM policies_groups WHERE policy_id = $1",
                                  out.policy.basic.id, "group_id");
  } catch (const std::exception& e) {
    log.Errorf("{}: {}", one ? "find policy groups in db err" : "find policies groups in db err", e.what());
    out.groups_read = false;
  }
  return out;
}

std::shared_ptr<vask::database::DB> Handle(const std::function<std::shared_ptr<vask::database::DB>()>& raw_db) {
  auto db = raw_db ? raw_db() : nullptr;
  if (!db) throw Error(Kind::kUnavailable, "no database handle");
  return db;
}

}  // namespace

void PolicyAPIHandler::GetPolicy(vask::http::router::Context& c) const {
  const auto& log = base_->logger;
  const std::string id = c.Req().vars[std::string(kStorageProfileIDVar)];
  std::optional<Loaded> loaded;
  try {
    auto db = Handle(raw_db_);
    model::Policy p;
    db->First(model::PoliciesTable(), p, {"id = $1", {id}});
    loaded = WithAssignments(*db, log, std::move(p), /*one=*/true);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      log.Warnf("get policy {} err: {}", id, e.what());
      return c.NotFound("storage profile not found");
    }
    log.Errorf("get policy {} err: {}", id, e.what());
    return c.InternalError(e);
  }
  try {
    c.JSON(200, resp::NewSingleResponse(*loaded, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void PolicyAPIHandler::GetPolicies(vask::http::router::Context& c) const {
  const auto& log = base_->logger;
  std::string user_id;
  try {
    user_id = frame::ParseAuthUser(c).first.unique_id;
  } catch (const std::exception&) {
    return;  // answered
  }
  std::vector<Loaded> list;
  try {
    auto db = Handle(raw_db_);
    std::vector<model::Policy> policies;
    db->Find(model::PoliciesTable(), policies);
    for (auto& p : policies) list.push_back(WithAssignments(*db, log, std::move(p), /*one=*/false));
  } catch (const std::exception& e) {
    log.Errorf("get policies for user {} err: {}", user_id, e.what());
    return c.InternalError(e);
  }
  try {
    c.JSON(200, resp::NewCollectionResponse(list, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

}  // namespace sundrel::api::policyapi
