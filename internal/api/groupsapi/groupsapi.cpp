/*
 * Serves the group routes of both API versions. The v1 changes pass one manager check, validate
 * their input, write through SQL or the model helpers, and only then reapply the storage profiles
 * of the users concerned and tell the group service. The v2 handlers go through the group service
 * and join groups with their drive roles by id. Most helpers throw and the handlers turn that into
 * an answer; ManagerCaller and PathGroup answer by themselves, and after their false or none the
 * handler must return without answering again.
 */
#include "internal/api/groupsapi/groupsapi.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/api/frame/errors.h"
#include "internal/group/grouptypes/errors.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/basic.h"
#include "internal/model/store.h"
#include "internal/strchecker/strchecker.h"
#include "internal/nlpgo/client.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::groupsapi {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using vask::http::router::GroupContext;
namespace resp = vask::http::responses;

namespace {

bool Carries(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

// Group names are unique among the console's groups: the name is claimed
// under a transaction-wide lock, so that two requests naming one group
// cannot both pass. Groups the directory brought in keep their names as
// they are; only the routes' creations and renames are refused.
void ClaimGroupName(vask::database::Executor& tx, const std::string& name, const std::string& except_id) {
  // Taken before the SELECT: a second request waits here until the first one's transaction ends,
  // and then its SELECT can see the name just committed. Postgres frees the lock at commit or
  // rollback, so this has to run in the same transaction as the write it protects.
  tx.Exec("SELECT pg_advisory_xact_lock(hashtext('sundrel.groups.name'))", {});
  // Ids are compared as text so that a create can pass "" for except_id, which equals no id and
  // leaves every group in the search. A rename passes its own id, so a group may keep the name it
  // has.
  if (tx.QueryRow("SELECT 1 FROM groups WHERE name = $1 AND id::text <> $2 LIMIT 1", {name, except_id})) {
    // Carries the code of a database unique violation, so the handlers' one check for that code
    // covers this refusal as well as one raised by the database itself.
    throw vask::errors::Conflict("group name already exists", std::string(vask::database::kSqlUniqueViolation));
  }
}

// Lets the model code drive the daemon client through the narrow PolicyDaemon interface. It does
// not own the client, and the kill lists travel as a client option.
class DaemonPolicies final : public model::PolicyDaemon {
 public:
  explicit DaemonPolicies(client::Daemon& zdc) : zdc_(&zdc) {}
  void DriveQuotaSet(const std::string& path, const std::string& limit) override { zdc_->DriveQuotaSet(path, limit); }
  void SambaDriveOn(const std::string& username, const std::vector<std::string>& kill) override {
    zdc_->SambaDriveOn(username, {client::WithAdditionalUsernamesForSMBSessionKill(kill)});
  }
  void SambaDriveOff(const std::string& username, const std::vector<std::string>& kill) override {
    zdc_->SambaDriveOff(username, {client::WithAdditionalUsernamesForSMBSessionKill(kill)});
  }

 private:
  client::Daemon* zdc_;
};

// The body of a create or an edit: keys match in any letter case.
struct GroupReq {
  // Both members stay unset when their key is missing or null. For an edit that differs from an
  // empty list: unset user_ids keeps the members, while [] removes them all.
  std::optional<std::string> name;
  std::optional<std::vector<Uuid>> user_ids;
};

GroupReq BindGroupReq(const std::string& body, bool name_required) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line refuses together with arrays and bare values.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw Error(Kind::kInvalid, "invalid request body");
  GroupReq r;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Keys that differ only in case land on the same member and the last one visited wins. The
    // JSON object iterates in byte order, so of "Name" and "name" the value of "name" is kept.
    const std::string key = vask::strings::ToLowerAscii(it.key());
    // Null counts as not given, so a create with "name": null fails the required check at the end.
    if (it->is_null()) continue;
    if (key == "name") {
      if (!it->is_string()) throw Error(Kind::kInvalid, "name: not a string");
      const std::string v = it->get<std::string>();
      // all_of is true for an empty range, so "" is refused here along with "  ". The unsigned
      // char parameter matters because isspace is undefined for negative values, which bytes of
      // UTF-8 text can be.
      if (std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isspace(ch) != 0; })) {
        throw Error(Kind::kInvalid, "Key: 'name' Error:Field validation for 'name' failed on the 'notblank' tag");
      }
      r.name = v;
    } else if (key == "userids") {
      if (!it->is_array()) throw Error(Kind::kInvalid, "userIds: not a list");
      std::vector<Uuid> ids;
      for (const auto& el : *it) {
        // One element that is no string or no UUID refuses the whole list; nothing is skipped
        // silently.
        auto id = el.is_string() ? Uuid::Parse(el.get<std::string>()) : std::nullopt;
        if (!id) throw Error(Kind::kInvalid, "userIds: not a list of UUIDs");
        ids.push_back(*id);
      }
      r.user_ids = std::move(ids);
    }
  }
  if (name_required && !r.name) {
    throw Error(Kind::kInvalid, "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag");
  }
  return r;
}

// One insert of the members (nothing for none).
void InsertMembers(vask::database::Executor& tx, const Uuid& group_id, const std::vector<Uuid>& user_ids) {
  // A VALUES clause without rows is not valid SQL, so an empty list must not reach the statement.
  if (user_ids.empty()) return;
  std::string sql = "INSERT INTO groups_users (group_id, user_id, created_at, updated_at) VALUES ";
  std::vector<vask::database::Value> args{group_id.String()};
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (i) sql += ", ";
    // $1 is the group id shared by all rows, so the user at index i is bound to $(i + 2). Two
    // users give "($1, $2, now(), now()), ($1, $3, now(), now())" with three arguments.
    sql += fmt::format("($1, ${}, now(), now())", i + 2);
    args.emplace_back(user_ids[i].String());
  }
  tx.Exec(sql, args);
}

// The v1 error envelope as a v2 answer.
json V1Error(std::string_view message) {
  return json{{"type", resp::kSingle},
              {"data", nullptr},
              {"err", {{"msg", message}, {"data", json::array()}, {"metadata", nullptr}}}};
}

json DrivePermissions(const std::vector<group::grouptypes::DriveRoleItem>* roles) {
  json out = json::array();
  // A null list stands for a group without an entry in the roles map and still yields [], so
  // clients find an array in either case.
  if (!roles) return out;
  for (const auto& r : *roles) {
    out.push_back({{"drive", {{"id", r.drive.id.String()}, {"name", r.drive.name}, {"type", r.drive.type}}},
                   {"role", r.role}});
  }
  return out;
}

json GroupElement(const model::Group& g, const group::grouptypes::GroupDriveRolesMap& roles) {
  // The map is keyed by the id's text form, hence String() for the lookup.
  auto it = roles.find(g.basic.id.String());
  return {{"id", g.basic.id.String()},
          {"name", g.name},
          {"drivePermissions", DrivePermissions(it == roles.end() ? nullptr : &it->second)}};
}

}  // namespace

std::shared_ptr<model::PolicyDaemon> PolicyDaemonOf(client::Daemon& zdc) {
  return std::make_shared<DaemonPolicies>(zdc);
}

std::shared_ptr<GroupsAPI> NewGroupsAPI(frame::API& api, Deps d) {
  const auto& c = api.Deps();
  // The logger is replaced even if the caller set one; the members below are filled only where the
  // caller left them empty.
  d.log = api.Base()->logger;
  if (!d.base) d.base = api.Base();
  if (!d.db) d.db = c.raw_db;
  if (!d.str_checkers) d.str_checkers = c.str_checker_factory;
  if (!d.policy_daemon && c.zdc) d.policy_daemon = PolicyDaemonOf(*c.zdc);
  if (!d.directory_user && c.nlpgo) {
    // The closure keeps its own copy of the client handle and asks the directory anew on each
    // call.
    d.directory_user = [dir = c.nlpgo](const std::string& id) { return dir->GetUser(id); };
  }
  return std::make_shared<GroupsAPI>(std::move(d));
}

GroupsAPI::GroupsAPI(Deps deps) : deps_(std::move(deps)) {
  // The v2 handlers use base without testing it, so a default one is put in place here.
  if (!deps_.base) deps_.base = std::make_shared<frame::ApiBase>();
}

std::shared_ptr<vask::database::DB> GroupsAPI::DB() const {
  // The handle is fetched anew on each call, and a missing provider and a null handle fail alike.
  // Since this throws, handlers call it inside their try blocks.
  auto db = deps_.db ? deps_.db() : nullptr;
  if (!db) throw Error(Kind::kUnavailable, "no database handle");
  return db;
}

bool GroupsAPI::IsManager(const std::string& id) const {
  // The cast makes Postgres reject an id that is no UUID, so such an id ends in an exception
  // rather than in false; both callers answer it as an internal error.
  return DB()
      ->QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2::uuid",
                 {model::ManagerGroupID.String(), id})
      .has_value();
}

// Reads through a handle of its own and not through a caller's transaction, so it must run after
// the membership change is committed; before that it would work from the old rows. It throws
// nothing for a user that fails, because the group change already stands and should still be
// answered as done.
void GroupsAPI::ReapplyProfiles(const std::vector<Uuid>& user_ids) const {
  for (const auto& id : user_ids) {
    model::User user;
    try {
      model::FirstUser(*DB(), user, {"id = $1", {id.String()}});
    } catch (const std::exception& e) {
      deps_.log.Errorf("get user {} in db err: {}", id.String(), e.what());
      // Without the user's row there is nothing to apply a policy to, so the second step is
      // skipped.
      continue;
    }
    try {
      // Thrown inside the loop's try, so a missing client or missing paths is logged for each user
      // and the request itself goes on.
      if (!deps_.policy_daemon) throw Error(Kind::kUnavailable, "no configuration daemon client");
      if (!deps_.service_paths) throw Error(Kind::kUnavailable, "no service paths");
      auto db = DB();
      // The policy has to be picked before it is applied: ApplyNewPolicy is called on the same
      // user object and is not handed the choice as an argument.
      user.CalcBestPolicy(deps_.log, *db);
      user.ApplyNewPolicy(*deps_.service_paths, *db, *deps_.policy_daemon);
    } catch (const std::exception& e) {
      deps_.log.Errorf("apply user {} new policy err: {}", user.username, e.what());
    }
  }
}

// --- v1 ----------------------------------------------------------------------

namespace {

// The caller's manager test of the v1 changes; false when it has answered.
bool ManagerCaller(Context& c, const std::function<bool(const std::string&)>& is_manager,
                   const vask::logger::Logger& log) {
  std::string id;
  try {
    id = frame::ToModelUuid(frame::ParseAuthUser(c).second).String();
  } catch (const std::exception&) {
    return false;  // answered
  }
  // A failed lookup is answered as an internal error and not as forbidden, so a manager is not
  // told they lack the right when the database is down.
  try {
    if (!is_manager(id)) {
      c.Forbidden();
      return false;
    }
  } catch (const std::exception& e) {
    log.Errorf("check manager in db err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  return true;
}

}  // namespace

void GroupsAPI::GetGroups(Context& c) const {
  std::pair<orvane::auth::User, boost::uuids::uuid> caller;
  try {
    caller = frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return;  // answered
  }
  deps_.log.Infof("get groups by: {}", frame::ToModelUuid(caller.second).String());
  std::vector<model::Group> groups;
  try {
    auto db = DB();
    db->Find(model::GroupsTable(), groups);
    // Find is followed by GroupAfterFind for each row, within the same try, so one group that
    // fails turns the whole listing into an error and no partial list is sent.
    for (auto& g : groups) model::GroupAfterFind(*db, g);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get groups in db err: {}", e.what());
    return c.InternalError(e);
  }
  // Building the response has its own try because the handler must not throw, even once the data
  // is loaded.
  try {
    c.JSON(200, resp::NewCollectionResponse(groups, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void GroupsAPI::CheckName(const std::string& name) const {
  if (!deps_.str_checkers) throw Error(Kind::kUnavailable, "no string checker");
  // Callers tell the two failures apart by code: a refused name becomes a bad request, a missing
  // checker an internal error.
  if (!deps_.str_checkers->Get("GROUP_NAME")->Check(name)) throw frame::ErrInvalidName();
}

void GroupsAPI::CreateGroup(Context& c) const {
  if (!ManagerCaller(c, [this](const std::string& id) { return IsManager(id); }, deps_.log)) {
    return;
  }
  GroupReq req;
  try {
    req = BindGroupReq(c.Req().body, true);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  deps_.log.Infof("create group: {}", *req.name);
  try {
    CheckName(*req.name);
  } catch (const std::exception& e) {
    if (Carries(e, frame::kErrInvalidName)) return c.BadRequest(e);
    return c.InternalError(e);
  }
  model::Group group;
  group.name = *req.name;
  group.type = std::string(model::kGroupTypeCustom);
  const std::vector<Uuid> members = req.user_ids.value_or(std::vector<Uuid>{});
  try {
    // The name claim, the group row and its members share one transaction, so a failing member
    // insert does not leave a group behind without them. The group row goes in first because the
    // member rows carry its id.
    DB()->Transaction([&](vask::database::Executor& tx) {
      ClaimGroupName(tx, group.name, "");
      model::CreateGroup(tx, group);
      InsertMembers(tx, group.basic.id, members);
    });
  } catch (const std::exception& e) {
    deps_.log.Errorf("create group in db err: {}", e.what());
    // The claim and the inserts report a duplicate with the same code, which is the caller's
    // mistake and answered as a bad request. Other failures are internal errors.
    if (Carries(e, vask::database::kSqlUniqueViolation)) return c.BadRequest(frame::ErrNameAlreadyExists());
    return c.InternalError(e);
  }
  // Set by hand so that the answer lists the members, which were written separately from the group
  // object.
  group.user_ids = members;
  ReapplyProfiles(members);
  // The group service serves the group at once (drive roles, listings).
  if (deps_.groups) deps_.groups->OnGroupAdded(group.basic.id);
  try {
    c.JSON(201, resp::NewSingleResponse(group, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void GroupsAPI::EditGroup(Context& c) const {
  if (!ManagerCaller(c, [this](const std::string& id) { return IsManager(id); }, deps_.log)) {
    return;
  }
  GroupReq req;
  try {
    req = BindGroupReq(c.Req().body, false);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  // The id is checked after the body, so a request with both wrong is answered for its body.
  const std::string raw_id = c.Req().vars["groupId"];
  deps_.log.Infof("edit group: {}", raw_id);
  auto id = Uuid::Parse(raw_id);
  if (!id) return c.BadRequest(frame::ErrInvalidValue());
  // The parsed ids are compared and not the path text, so writing the managers group's id in
  // capitals does not get past this test.
  if (*id == model::ManagerGroupID) {
    deps_.log.Errorf("cannot edit manager group");
    return c.Forbidden();
  }
  // The name is always checked: a body without one is refused.
  try {
    CheckName(req.name.value_or(""));
  } catch (const std::exception& e) {
    if (Carries(e, frame::kErrInvalidName)) return c.BadRequest(e);
    return c.InternalError(e);
  }
  // The members are read before the transaction, because its DELETE would erase who used to
  // belong. Those who drop out need their profile applied again as much as those who join.
  std::vector<Uuid> former;
  try {
    for (const auto& row :
         DB()->Query("SELECT user_id::text AS user_id FROM groups_users WHERE group_id = $1", {id->String()})) {
      if (auto u = Uuid::Parse(row.Get<std::string>("user_id"))) former.push_back(*u);
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("get current group users err: {}", e.what());
    return c.InternalError(e);
  }
  // Set inside the transaction and read after it. Returning early from the callback leaves the
  // members untouched for an unknown id, and the 404 is sent once the transaction is over.
  bool found = true;
  try {
    DB()->Transaction([&](vask::database::Executor& tx) {
      // The group's own id is exempt, so an edit that only changes the members can send the
      // current name again.
      ClaimGroupName(tx, *req.name, id->String());
      // A group that does not exist is not answered as changed.
      found = tx.Exec("UPDATE groups SET name = $1, updated_at = now() WHERE id = $2", {*req.name, id->String()}) > 0;
      if (!found) return;
      // Members are replaced as a whole and not merged: the old rows go and the given list is
      // inserted, in the same transaction as the rename.
      if (req.user_ids) {
        tx.Exec("DELETE FROM groups_users WHERE group_id = $1", {id->String()});
        InsertMembers(tx, *id, *req.user_ids);
      }
    });
  } catch (const std::exception& e) {
    deps_.log.Errorf("update group in db err: {}", e.what());
    if (Carries(e, vask::database::kSqlUniqueViolation)) return c.BadRequest(frame::ErrNameAlreadyExists());
    return c.InternalError(e);
  }
  if (!found) return c.NotFound("Resource Not Found");
  // The set joins former and new members without repeats: former {A, B} and new {B, C} give {A, B,
  // C}, with B handled once. If the body names no users, the former members alone are handled.
  std::set<Uuid> affected(former.begin(), former.end());
  if (req.user_ids) affected.insert(req.user_ids->begin(), req.user_ids->end());
  ReapplyProfiles(std::vector<Uuid>(affected.begin(), affected.end()));
  // The group's drives' shares follow its new members.
  if (deps_.groups) deps_.groups->OnGroupUpdated(*id);
  c.Ok();
}

void GroupsAPI::DeleteGroup(Context& c) const {
  if (!ManagerCaller(c, [this](const std::string& id) { return IsManager(id); }, deps_.log)) {
    return;
  }
  const std::string raw_id = c.Req().vars["groupId"];
  deps_.log.Infof("delete group: {}", raw_id);
  auto id = Uuid::Parse(raw_id);
  if (!id) return c.BadRequest(frame::ErrInvalidValue());
  // Tested before anything is read or written, so the managers group is refused even if the
  // database cannot be reached.
  if (*id == model::ManagerGroupID) {
    deps_.log.Errorf("cannot delete default group");
    return c.Forbidden();
  }
  // Loaded before the delete because its user_ids are needed afterwards, when the row is gone.
  model::Group group;
  try {
    model::FirstGroup(*DB(), group, {"id = $1", {id->String()}});
  } catch (const std::exception& e) {
    deps_.log.Errorf("get group in db err: {}", e.what());
    if (Carries(e, vask::database::kErrRecordNotFound)) return c.NotFound("Resource Not Found");
    return c.NotFound(e.what());
  }
  try {
    DB()->Exec("DELETE FROM groups WHERE id = $1", {id->String()});
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete group in db err: {}", e.what());
    return c.InternalError(e);
  }
  // Runs after the delete, so the group's row no longer exists when each user's best policy is
  // picked.
  ReapplyProfiles(group.user_ids);
  // Its drive roles go with it, and its former members' access to them.
  if (deps_.groups) deps_.groups->OnGroupDeleted(*id);
  c.Ok();
}

// --- v2 ----------------------------------------------------------------------

void GroupsAPI::GetGroupsV2(GroupContext& c) const {
  if (!deps_.groups) {
    // The abort helper takes a pointer to an exception, so where none was caught a local one
    // supplies the cause.
    Error none(Kind::kUnavailable, "no group service");
    return deps_.base->AbortWithInternalError(c, 500, "get groups err", &none);
  }
  std::vector<model::Group> groups;
  try {
    groups = deps_.groups->GetAllGroups(c.Context());
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get groups err", &e);
  }
  group::grouptypes::GroupDriveRolesMap roles;
  try {
    // One call brings the roles of all groups, and GroupElement picks out each group's share,
    // which spares a call per group.
    roles = deps_.groups->GetAllGroupDriveRolesMap(c.Context());
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get group drive roles err", &e);
  }
  // Starts as an array so that no groups give "groups": [] and not null.
  json list = json::array();
  for (const auto& g : groups) list.push_back(GroupElement(g, roles));
  deps_.base->RespondJSON(c, 200, json{{"groups", list}});
}

// The group of the path; none when it has answered.
std::optional<model::Group> GroupsAPI::PathGroup(GroupContext& c) const {
  // An id that is no UUID answers 400, an unknown group 404, and any other failure 500, a missing
  // group service among them. A returned group therefore proves that deps_.groups is set, and the
  // v2 handlers calling this rely on it when they use the service without a test of their own.
  auto id = Uuid::Parse(c.Param("groupId"));
  if (!id) {
    Error bad(Kind::kInvalid, "invalid group id");
    deps_.base->AbortWithInternalError(c, 400, "invalid group id", &bad);
    return std::nullopt;
  }
  try {
    if (!deps_.groups) throw Error(Kind::kUnavailable, "no group service");
    return deps_.groups->GetGroup(c.Context(), *id);
  } catch (const std::exception& e) {
    if (group::grouptypes::IsGroupNotFound(e)) {
      // This answer has the v1 envelope, unlike the 400 and 500 beside it, which go through the
      // base.
      c.AbortWithStatusJSON(404, V1Error(e.what()));
    } else {
      deps_.base->AbortWithInternalError(c, 500, "get group err", &e);
    }
    return std::nullopt;
  }
}

void GroupsAPI::GetGroupV2(GroupContext& c) const {
  auto group = PathGroup(c);
  if (!group) return;
  group::grouptypes::GroupDriveRolesMap roles;
  try {
    // Asks for this one group only; if the map has no entry for it, the answer lists no drive
    // permissions.
    roles = deps_.groups->GetGroupDriveRolesMap(c.Context(), {group->basic.id});
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get group drive roles err", &e);
  }
  deps_.base->RespondJSON(c, 200, GroupElement(*group, roles));
}

void GroupsAPI::UpdateGroupDrivePermissions(GroupContext& c) const {
  // The checks run from caller to content: login, manager membership, directory record, group,
  // body shape, drive ids. The service is called once all have passed, so a refused request has
  // changed nothing.
  auto user = deps_.base->GetLoginUser(c);
  if (!user || user->unique_id.empty()) {
    Error none(Kind::kUnauthorized, "no login user");
    return deps_.base->AbortWithInternalError(c, 401, "get login user failed", &none);
  }
  try {
    if (!IsManager(user->unique_id)) {
      return c.AbortWithStatusJSON(403, V1Error("update drive permissions is restricted to system managers only"));
    }
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "check user is manager failed", &e);
  }
  // The service receives this record as the user making the change, so a failing directory lookup
  // stops the request.
  model::NosUser admin;
  try {
    if (!deps_.directory_user) throw Error(Kind::kUnavailable, "no directory client");
    admin = deps_.directory_user(user->unique_id);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get admin user from nlp failed", &e);
  }
  auto group = PathGroup(c);
  if (!group) return;
  // Unlike the v1 body, keys have to match exactly here: "DriveId" is not read as "driveId".
  json body = json::parse(c.Req().body, nullptr, false);
  std::vector<group::grouptypes::UpdateDriveRole> updates;
  std::vector<Uuid> revokes;
  // The raw texts are collected first and parsed as ids later, so a malformed body answers "bind
  // body err" and a bad UUID one of the two parse errors, naming the id.
  std::vector<std::pair<std::string, std::string>> raw_updates;
  std::vector<std::string> raw_revokes;
  try {
    if (body.is_discarded() || !body.is_object()) throw Error(Kind::kInvalid, "body is not a JSON object");
    if (auto it = body.find("drivePermissions"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) throw Error(Kind::kInvalid, "drivePermissions: not a list");
      for (const auto& el : *it) {
        if (!el.is_object()) throw Error(Kind::kInvalid, "drivePermissions: not a list of objects");
        // Gives a required text member of the current element; a missing, non-string or blank one
        // throws and ends as a 400.
        auto text = [&](const char* key) {
          auto v = el.find(key);
          if (v == el.end() || !v->is_string()) throw Error(Kind::kInvalid, fmt::format("{}: required", key));
          std::string s = v->get<std::string>();
          if (std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; })) {
            throw Error(Kind::kInvalid, fmt::format("{}: not blank", key));
          }
          return s;
        };
        // Read in a statement of its own because the order in which call arguments are evaluated
        // is not fixed. If both members are missing, the error thus names driveId.
        std::string drive = text("driveId");
        raw_updates.emplace_back(std::move(drive), text("role"));
      }
    }
    // Either list may be missing or null and then counts as empty, so a body of {} is accepted and
    // reaches the service with nothing to update or revoke.
    if (auto it = body.find("revokeDriveIds"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) throw Error(Kind::kInvalid, "revokeDriveIds: not a list");
      for (const auto& el : *it) {
        if (!el.is_string()) throw Error(Kind::kInvalid, "revokeDriveIds: not a list of texts");
        raw_revokes.push_back(el.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 400, "bind body err", &e);
  }
  for (const auto& [drive, role] : raw_updates) {
    auto id = Uuid::Parse(drive);
    if (!id) {
      Error bad(Kind::kInvalid, fmt::format("invalid drive id {}: invalid UUID", drive));
      return deps_.base->AbortWithInternalError(c, 400, "parse update drive roles err", &bad);
    }
    // The role is passed on as given; beyond not being blank it is not checked here.
    updates.push_back({*id, role});
  }
  for (const auto& drive : raw_revokes) {
    auto id = Uuid::Parse(drive);
    if (!id) {
      Error bad(Kind::kInvalid, fmt::format("invalid drive id {}: invalid UUID", drive));
      return deps_.base->AbortWithInternalError(c, 400, "parse revoke drive ids err", &bad);
    }
    revokes.push_back(*id);
  }
  try {
    deps_.groups->UpdateGroupDriveRoles(c.Context(), admin, *group, updates, revokes);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "update group drive roles failed", &e);
  }
  // Success has no body, only the status.
  c.AbortWithStatus(204);
}

// --- tables ------------------------------------------------------------------

void RegisterV2(vask::http::router::RouteGroup& r, vask::http::router::GroupHandler manager_only,
                std::shared_ptr<GroupsAPI> g) {
  // Each closure holds a share of g, so the handler object lives as long as the routes do.
  r.GET("", {[g](GroupContext& c) { g->GetGroupsV2(c); }});
  r.GET("/:groupId", {[g](GroupContext& c) { g->GetGroupV2(c); }});
  // The guard stands first in the chain, so it runs before the change. It is moved because no
  // other route here uses it.
  r.POST("/:groupId/drive-permissions",
         {std::move(manager_only), [g](GroupContext& c) { g->UpdateGroupDrivePermissions(c); }});
}

}  // namespace sundrel::api::groupsapi
