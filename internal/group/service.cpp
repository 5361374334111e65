/*
 * Keeps the cached groups and the drive roles they hold in step, and passes changes on to the SMB
 * shares and the directory's assignments. SyncGroups, OnGroupUpdated and OnUserChanged share one
 * pattern: read the state, refresh the cache, read again and act on the difference, so the first
 * read has to come before the cache is touched. A full refresh also deletes the role rows of
 * groups it no longer finds. Event handlers run on the service's lifetime token, while several
 * caller-driven methods join that token to the caller's context through BoundContext. Close stops
 * the token before the tasks started by Spawn.
 */
#include "internal/group/service.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <nlohmann/json.hpp>

#include "internal/group/drive_roles.h"
#include "internal/group/grouptypes/errors.h"
#include "internal/group/service_impl.h"
#include "internal/shareddriveevent/event.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::group {

using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

std::string ListText(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

std::vector<std::string> Texts(const std::vector<model::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

// The user id of a "userChanged" body: none when it cannot be decoded.
std::optional<std::string> ChangedUserID(const std::any& body, std::string& problem) {
  const auto* j = std::any_cast<nlohmann::json>(&body);
  if (j == nullptr) {
    problem = fmt::format("unexpected event data of type {}", body.type().name());
    return std::nullopt;
  }
  // The order of the tests matters: operator[] on a const json object must not be given a missing
  // key, so contains comes before it.
  if (!j->is_object() || !j->contains("user") || !(*j)["user"].is_object()) {
    problem = "no user in the event";
    return std::nullopt;
  }
  const auto& user = (*j)["user"];
  auto it = user.find("id");
  // A user without a text id yields an empty string, not nullopt: the body itself was readable, so
  // problem stays unset and OnUserChanged judges the id when it parses it.
  if (it == user.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// The console's own groups: rows of table groups with their members, in
// creation order. The built-in managers group is the manager right rather
// than a group that holds drive roles, so it is left out.
ConsoleGroupsFn ConsoleGroupsOf(std::shared_ptr<vask::database::Service> db) {
  if (!db) return {};
  return [db = std::move(db)] {
    auto raw = vask::database::postgres::RawDB(*db);
    const std::string managers = model::ManagerGroupID.String();
    std::vector<model::Group> groups;
    // Maps a group's id to its position in groups rather than to its address, as push_back may
    // move the elements. The position is taken before the push, so the first group gets 0 and the
    // second 1.
    std::map<model::Uuid, std::size_t> index;
    for (const auto& row : raw->Query("SELECT id, COALESCE(name, '') AS name FROM groups WHERE id <> $1 "
                                      "ORDER BY created_at, id",
                                      {managers})) {
      model::Group g;
      g.basic.id = row.Get<model::Uuid>("id");
      g.name = row.Get<std::string>("name");
      g.type = std::string(model::kGroupTypeCustom);
      index.emplace(g.basic.id, groups.size());
      groups.push_back(std::move(g));
    }
    if (groups.empty()) return groups;
    for (const auto& row : raw->Query("SELECT group_id, user_id FROM groups_users WHERE group_id <> $1 "
                                      "ORDER BY created_at, user_id",
                                      {managers})) {
      auto it = index.find(row.Get<model::Uuid>("group_id"));
      if (it != index.end()) groups[it->second].user_ids.push_back(row.Get<model::Uuid>("user_id"));
    }
    for (auto& g : groups) g.member_count = static_cast<std::int64_t>(g.user_ids.size());
    return groups;
  };
}

}  // namespace

// Joins two stop sources into one: a stop of the caller's token or of the lifetime token stops
// source_, whose token ctx_ carries. If either was stopped before, its callback runs right here in
// the constructor. The initialiser of ctx_ reads source_, so source_ has to be declared ahead of
// it in the class.
BoundContext::BoundContext(const vask::ctx::Context& caller, const std::stop_token& lifetime)
    : ctx_(caller.WithStopToken(source_.get_token())) {
  auto stop = [this] { source_.request_stop(); };
  if (caller.StopToken().stop_possible()) on_caller_.emplace(caller.StopToken(), stop);
  on_lifetime_.emplace(lifetime, stop);
}

BoundContext::~BoundContext() {
  // The callbacks go first: destroying a stop callback waits for one that is running on another
  // thread, so neither can reach source_ afterwards. The last stop request then ends whatever
  // still watches the bound context.
  on_caller_.reset();
  on_lifetime_.reset();
  source_.request_stop();
}

Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) {
    return Error(vask::errors::Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
  }
  return Error(vask::errors::Kind::kTimeout, "context deadline exceeded");
}

void ThrowJoined(const std::vector<Error>& errors) {
  if (errors.empty()) return;
  // A lone error goes out as it is. With A, B and C, the joined text is "B; C" and A is handed
  // over whole as the base, so its own text is left out of the join.
  if (errors.size() == 1) throw errors.front();
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.emplace_back(e.what());
  // The first error keeps its codes (a partial success stays recognisable).
  throw Error(fmt::format("{}", fmt::join(std::vector<std::string>(texts.begin() + 1, texts.end()), "; ")),
              errors.front());
}

// Gives the ids found in just one of the lists: [a, b] and [b, c] give a and c. The sets are
// needed because set_symmetric_difference wants sorted ranges, and they drop duplicates as well.
std::vector<std::string> FindAffectedUserIDs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> sa(a.begin(), a.end());
  const std::set<std::string> sb(b.begin(), b.end());
  std::vector<std::string> out;
  std::set_symmetric_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out));
  return out;
}

ServiceImpl::ServiceImpl(vask::logger::Logger logger, ServiceDeps deps, ServiceConfig cfg)
    : logger_(std::move(logger)),
      deps_(std::move(deps)),
      cfg_(std::move(cfg)),
      changes_(grouptypes::DriveGroupRoleChangedValue{}) {}

ServiceImpl::~ServiceImpl() { Close(); }

std::shared_ptr<Service> New(vask::logger::Logger logger, ServiceDeps deps, std::vector<ServiceOption> options) {
  ServiceConfig cfg{NewGroupDriveRoleDBHelper(logger, deps.db),
                    NewGroupCacheManager(logger, deps.nlp, ConsoleGroupsOf(deps.db)),
                    NewDriveDBHelper(logger, deps.db)};
  // Options run after the defaults are in place, so they can replace them. The subscribe function
  // is copied next because deps is moved into the service before the subscription is made.
  for (const auto& option : options) option(cfg);
  auto subscribe = deps.subscribe_user_changed;
  auto service = std::make_shared<ServiceImpl>(std::move(logger), std::move(deps), std::move(cfg));
  // OnSharedDriveChanged copies self into its handler, so it has to be set before the service is
  // handed out. Being weak, it does not make the object own itself.
  service->self = service;
  if (subscribe) {
    // The subscription holds the service weakly too: it does not keep the service alive, and an
    // event that comes after its end is dropped.
    subscribe([weak = std::weak_ptr<ServiceImpl>(service)](const std::any& body) {
      if (auto s = weak.lock()) s->OnUserChanged(body);
    });
  }
  return service;
}

void ServiceImpl::Start() {
  // The directory's group events reach the service once their message-box
  // source exists; until then the scheduled sync catches their changes.
}

void ServiceImpl::Close() {
  // The lifetime stops first, so that calls and tasks watching a context tied to it can wind up
  // before the tasks themselves are stopped.
  lifetime_.request_stop();
  tasks_.Stop();
}

void ServiceImpl::Spawn(std::function<void()> fn) {
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) {
    // A std::exception from fn ends here as a log line, since no caller waits for it. The task's
    // own stop token is not passed on; work that has to stop early watches lifetime_ instead.
    try {
      fn();
    } catch (const std::exception& e) {
      logger_.Errorf("group service task failed: {}", e.what());
    }
  });
}

std::vector<model::Group> ServiceImpl::GetAllGroups(const vask::ctx::Context& ctx) {
  return *cfg_.cache->GetAllGroups(ctx);
}

model::Group ServiceImpl::GetGroup(const vask::ctx::Context& caller, const model::Uuid& id) {
  BoundContext bound(caller, lifetime_.get_token());
  const auto& ctx = bound.ctx();
  try {
    return *cfg_.cache->GetGroup(ctx, id);
  } catch (const std::exception& e) {
    // Just a missing group leads on to AddGroup and a second read; other errors go straight to the
    // caller.
    if (!grouptypes::IsGroupNotFound(e)) throw;
  }
  logger_.Debugf("GetGroup: {} not found in cache, try to fetch from the console's groups and nlp", id.String());
  try {
    cfg_.cache->AddGroup(ctx, id);
  } catch (const std::exception& e) {
    logger_.Errorf("add group {} to cache failed: {}", id.String(), e.what());
    throw;
  }
  return *cfg_.cache->GetGroup(ctx, id);
}

std::vector<std::string> ServiceImpl::GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) {
  const auto uid = model::Uuid::Parse(user_id);
  if (!uid) {
    throw Error(vask::errors::Kind::kInvalid, fmt::format("parse user id to uuid failed: invalid UUID {}", user_id));
  }
  std::set<std::string> ids;
  for (const auto& g : *cfg_.cache->GetAllGroups(ctx)) {
    if (std::find(g.user_ids.begin(), g.user_ids.end(), *uid) != g.user_ids.end()) ids.insert(g.basic.id.String());
  }
  return {ids.begin(), ids.end()};
}

grouptypes::UserGroupMap ServiceImpl::GetUserGroupMap(const vask::ctx::Context& ctx,
                                                      const std::vector<std::string>& user_ids) {
  return cfg_.cache->GetUserGroupMap(ctx, user_ids);
}

std::vector<std::string> ServiceImpl::GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                           const std::vector<std::string>& group_ids) {
  // Ids that match no group add nothing and raise no error, so an empty result can mean an unknown
  // group as well as one without members. A user in several wanted groups comes out once, in text
  // order.
  const std::set<std::string> wanted(group_ids.begin(), group_ids.end());
  std::set<std::string> users;
  for (const auto& g : *cfg_.cache->GetAllGroups(ctx)) {
    if (!wanted.contains(g.basic.id.String())) continue;
    for (const auto& uid : g.user_ids) users.insert(uid.String());
  }
  return {users.begin(), users.end()};
}

void ServiceImpl::UpdateGroupUsers(const vask::ctx::Context& caller, const model::Uuid& id) {
  BoundContext bound(caller, lifetime_.get_token());
  cfg_.cache->UpdateGroupUsers(bound.ctx(), id);
}

grouptypes::GroupDriveRolesMap ServiceImpl::GetAllGroupDriveRolesMap(const vask::ctx::Context&) {
  return cfg_.roles->LoadGroupDriveRoleData().all_roles;
}

grouptypes::GroupDriveRolesMap ServiceImpl::GetGroupDriveRolesMap(const vask::ctx::Context&,
                                                                  const std::vector<model::Uuid>& group_ids) {
  return GroupDriveRolesOf(cfg_.roles->LoadGroupDriveRoleData(), group_ids);
}

grouptypes::DriveGroupRolesMap ServiceImpl::GetDriveGroupRolesMap(const vask::ctx::Context& caller,
                                                                  const std::vector<model::Uuid>& drive_ids) {
  BoundContext bound(caller, lifetime_.get_token());
  return DriveGroupRolesOf(bound.ctx(), logger_, *cfg_.cache, cfg_.roles->LoadGroupDriveRoleData(), drive_ids);
}

std::vector<model::Group> ServiceImpl::RefreshGroups(const vask::ctx::Context& caller) {
  BoundContext bound(caller, lifetime_.get_token());
  return RefreshOn(bound.ctx());
}

// Refreshes the cache, then deletes the role rows of groups the new list lacks. A failed refresh
// throws before anything is compared, so groups that merely could not be listed keep their roles.
// A refresh that succeeds with no groups makes every holder orphaned. The context is used as
// given, for callers that have bound it already or run on the lifetime token.
std::vector<model::Group> ServiceImpl::RefreshOn(const vask::ctx::Context& ctx) {
  GroupList groups;
  try {
    groups = cfg_.cache->RefreshCache(ctx);
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to refresh group cache");
  }
  std::vector<model::Uuid> holders;
  try {
    holders = cfg_.roles->GetAllGroupIDsFromDB();
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to get group ids from groups_drives_roles");
  }
  std::set<model::Uuid> present;
  for (const auto& g : *groups) present.insert(g.basic.id);
  std::vector<model::Uuid> orphaned;
  for (const auto& id : holders) {
    if (!present.contains(id)) orphaned.push_back(id);
  }
  try {
    CleanupOrphanedGroups(orphaned);
  } catch (const std::exception& e) {
    throw Wrapf(e, "cleanup orphaned groups failed");
  }
  return *groups;
}

void ServiceImpl::CleanupOrphanedGroups(const std::vector<model::Uuid>& group_ids) {
  if (group_ids.empty()) return;
  try {
    cfg_.roles->DeleteGroupDriveRoles(group_ids);
  } catch (const std::exception& e) {
    throw Wrapf(e, "cleanupOrphanedGroups: delete group drive roles for groups {} failed", ListText(Texts(group_ids)));
  }
  logger_.Infof("cleanupOrphanedGroups: deleted group drive roles for {} groups: {}", group_ids.size(),
                ListText(Texts(group_ids)));
}

void ServiceImpl::SyncGroups(const vask::ctx::Context& caller) {
  BoundContext bound(caller, lifetime_.get_token());
  const auto& ctx = bound.ctx();
  GroupList before_groups;
  try {
    before_groups = cfg_.cache->GetAllGroups(ctx);
  } catch (const std::exception& e) {
    throw Wrapf(e, "SyncGroups: get current groups failed");
  }
  GroupDriveRoleData before_roles;
  try {
    before_roles = cfg_.roles->LoadGroupDriveRoleData();
  } catch (const std::exception& e) {
    throw Wrapf(e, "SyncGroups: load group drive role data (before) failed");
  }
  // The effective roles are worked out now, from the old list and the old rows, because RefreshOn
  // below renews the cache and may delete rows.
  const EffectiveRoles before = BuildEffectiveRoles(*before_groups, before_roles);

  std::vector<model::Group> after_groups;
  try {
    after_groups = RefreshOn(ctx);
  } catch (const std::exception& e) {
    throw Wrapf(e, "SyncGroups: refresh groups failed");
  }
  GroupDriveRoleData after_roles;
  try {
    // Loaded a second time because RefreshOn may have deleted rows of orphaned groups, and that
    // loss has to show up in the comparison.
    after_roles = cfg_.roles->LoadGroupDriveRoleData();
  } catch (const std::exception& e) {
    throw Wrapf(e, "SyncGroups: load group drive role data (after) failed");
  }
  const AffectedRoles affected = DiffEffectiveRoles(before, BuildEffectiveRoles(after_groups, after_roles));
  if (affected.drive_ids.empty() && affected.user_ids.empty()) return;
  logger_.Infof("SyncGroups: {} affected drives, {} affected users", affected.drive_ids.size(),
                affected.user_ids.size());

  std::vector<Error> errors;
  for (const auto& drive_id : affected.drive_ids) {
    // Checked before each drive so that a stop request or a deadline ends a long list early. The
    // assignments are not reported in that case.
    if (ctx.Done()) {
      logger_.Warn("SyncGroups: context cancelled, stopping samba config updates");
      throw ContextError(ctx);
    }
    try {
      TriggerSambaConfigUpdate(drive_id);
    } catch (const std::exception& e) {
      errors.push_back(Wrapf(e, "update samba config for drive {} failed", drive_id.String()));
    }
  }
  try {
    ReportAssignments(ctx, affected.user_ids);
  } catch (const std::exception& e) {
    errors.push_back(Wrapf(e, "update user assignments to nlp for users {} failed", ListText(affected.user_ids)));
  }
  ThrowJoined(errors);
}

void ServiceImpl::PostRestore() {
  try {
    RefreshOn(vask::ctx::Background().WithStopToken(lifetime_.get_token()));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to refresh groups after restore: {}", e.what());
  }
}

void ServiceImpl::TriggerSambaConfigUpdate(const model::Uuid& drive_id) {
  model::SharedDrive drive;
  try {
    // The drive is read first, even when no update_samba_config is set, so a drive that cannot be
    // read is an error either way.
    vask::database::postgres::RawDB(*deps_.db)
        ->First(model::SharedDrivesTable(), drive, vask::database::Where{"id = $1", {drive_id.String()}});
  } catch (const std::exception& e) {
    throw Wrapf(e, "get shared drive {}", drive_id.String());
  }
  if (!deps_.update_samba_config) return;
  try {
    deps_.update_samba_config(nullptr, drive);
  } catch (const std::exception& e) {
    logger_.Errorf("update samba config for drive {} failed: {}", drive.name, e.what());
    throw;
  }
}

void ServiceImpl::ReportAssignments(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) {
  if (user_ids.empty() || !deps_.report_assignments) return;
  try {
    deps_.report_assignments(ctx, logger_, user_ids);
  } catch (const std::exception& e) {
    throw Wrapf(e, "report user assignments to nlp failed");
  }
}

void ServiceImpl::OnSharedDriveChanged(vask::observer::subject::Observable& changes) {
  // The handler holds a weak copy of self, which New fills in, so the subject does not keep the
  // service alive and an event after its end does nothing. Values of another type and actions
  // other than kDelete are passed over. A failed delete is logged, so it does not travel back into
  // the subject that is notifying.
  changes.Register(vask::observer::subscriber::New([weak = self](const std::any& value) {
    const auto* e = std::any_cast<shareddriveevent::Event>(&value);
    if (e == nullptr || e->action != shareddriveevent::Action::kDelete) return;
    auto s = weak.lock();
    if (!s) return;
    try {
      s->cfg_.roles->DeleteGroupDriveRolesByDriveIDs({e->shared_drive.basic.id});
    } catch (const std::exception& err) {
      s->logger_.Warnf("delete group drive roles of deleted drive {} failed: {}", e->shared_drive.basic.id.String(),
                       err.what());
    }
  }));
}

void ServiceImpl::OnGroupAdded(const model::Uuid& group_id) {
  const auto ctx = vask::ctx::Background().WithStopToken(lifetime_.get_token());
  logger_.Infof("onGroupAdded: {} start", group_id.String());
  try {
    // Serves as a test for presence: a return means the group is cached and nothing is left to do.
    // Any std::exception, not just a missing group, leads on to AddGroup, whose own failure is
    // then logged.
    cfg_.cache->GetGroup(ctx, group_id);
    logger_.Infof("onGroupAdded: {} already exists", group_id.String());
    return;
  } catch (const std::exception&) {
  }
  try {
    cfg_.cache->AddGroup(ctx, group_id);
  } catch (const std::exception& e) {
    logger_.Errorf("add group {} to cache failed: {}", group_id.String(), e.what());
    return;
  }
  logger_.Infof("onGroupAdded: {} done", group_id.String());
}

void ServiceImpl::OnGroupUpdated(const model::Uuid& group_id) {
  const auto ctx = vask::ctx::Background().WithStopToken(lifetime_.get_token());
  const std::string id = group_id.String();
  logger_.Infof("onGroupUpdated: {} start", id);
  std::vector<model::Uuid> drive_ids;
  try {
    // A failure here leaves the list empty: the SMB updates drop out, but members and assignments
    // are still brought up to date.
    drive_ids = cfg_.drives->GetDriveIDsByGroupIDs({id});
  } catch (const std::exception& e) {
    logger_.Warnf("get drive ids for group {} failed: {}", id, e.what());
  }
  std::vector<std::string> old_users;
  try {
    // Has to be read before UpdateGroupUsers renews the cached members. Without it there is no
    // difference to work out, so an error ends the handler.
    old_users = GetUserIDsByGroupIDs(ctx, {id});
  } catch (const std::exception& e) {
    logger_.Errorf("get old user ids for group {} failed: {}", id, e.what());
    return;
  }
  try {
    cfg_.cache->UpdateGroupUsers(ctx, group_id);
  } catch (const std::exception& e) {
    logger_.Errorf("update group users for group {} failed: {}", id, e.what());
    return;
  }
  for (const auto& drive_id : drive_ids) {
    try {
      TriggerSambaConfigUpdate(drive_id);
    } catch (const std::exception& e) {
      logger_.Warnf("update samba config for drive {} failed: {}", drive_id.String(), e.what());
    }
  }
  std::vector<std::string> new_users;
  try {
    new_users = GetUserIDsByGroupIDs(ctx, {id});
  } catch (const std::exception& e) {
    logger_.Errorf("get new user ids for group {} failed: {}", id, e.what());
    return;
  }
  const auto affected = FindAffectedUserIDs(old_users, new_users);
  try {
    ReportAssignments(ctx, affected);
  } catch (const std::exception& e) {
    logger_.Warnf("update user assignments to nlp for affected users {} failed: {}", ListText(affected), e.what());
  }
  logger_.Infof("onGroupUpdated: {} done", id);
}

void ServiceImpl::OnGroupDeleted(const model::Uuid& group_id) {
  const auto ctx = vask::ctx::Background().WithStopToken(lifetime_.get_token());
  const std::string id = group_id.String();
  logger_.Infof("onGroupDeleted: {} start", id);
  std::vector<model::Uuid> drive_ids;
  // Drives and members are both read before the removal, as the cache can no longer name the
  // members after RemoveGroup. Either read may fail without stopping the handler; the group is
  // removed all the same, and the step that needs the list does nothing.
  try {
    drive_ids = cfg_.drives->GetDriveIDsByGroupIDs({id});
  } catch (const std::exception& e) {
    logger_.Warnf("onGroupDeleted: get drive ids for group {} failed: {}", id, e.what());
  }
  std::vector<std::string> members;
  try {
    members = GetUserIDsByGroupIDs(ctx, {id});
  } catch (const std::exception& e) {
    logger_.Errorf("onGroupDeleted: get user ids for group {} failed: {}", id, e.what());
  }
  cfg_.cache->RemoveGroup(group_id);
  try {
    CleanupOrphanedGroups({group_id});
  } catch (const std::exception& e) {
    logger_.Warnf("onGroupDeleted: {}", e.what());
  }
  for (const auto& drive_id : drive_ids) {
    try {
      TriggerSambaConfigUpdate(drive_id);
    } catch (const std::exception& e) {
      logger_.Warnf("onGroupDeleted: update samba config for drive {} failed: {}", drive_id.String(), e.what());
    }
  }
  try {
    ReportAssignments(ctx, members);
  } catch (const std::exception& e) {
    logger_.Warnf("onGroupDeleted: update user assignments to nlp for users {} failed: {}", ListText(members),
                  e.what());
  }
  logger_.Infof("onGroupDeleted: {} done", id);
}

void ServiceImpl::OnUserChanged(const std::any& body) {
  const auto ctx = vask::ctx::Background().WithStopToken(lifetime_.get_token());
  // The fallback when the user cannot be told: the groups are brought up to date, but no SMB or
  // assignment update follows, since those need to know whose groups changed.
  auto refresh_all = [&] {
    try {
      RefreshOn(ctx);
    } catch (const std::exception& e) {
      logger_.Warnf("refresh groups after user change failed: {}", e.what());
    }
  };
  std::string problem;
  const auto user_text = ChangedUserID(body, problem);
  if (!user_text) {
    logger_.Warnf("decode user change event failed: {}, will refresh all cache", problem);
    refresh_all();
    return;
  }
  const auto uid = model::Uuid::Parse(*user_text);
  if (!uid || uid->IsNil()) {
    logger_.Warn("user ID is nil in event, will refresh all cache");
    refresh_all();
    return;
  }
  const std::string user_id = uid->String();
  std::vector<std::string> before;
  try {
    // Read from the cache as it stood before the refresh. If this fails, before stays empty and
    // all of the user's present groups count as changed.
    before = GetGroupIDsByUserID(ctx, user_id);
  } catch (const std::exception& e) {
    logger_.Warnf("get original group ids for user {} failed: {}", user_id, e.what());
  }
  try {
    // The event names a user, not groups, so the whole list is refreshed. Without a fresh list the
    // comparison would have no meaning, and the handler stops.
    RefreshOn(ctx);
  } catch (const std::exception& e) {
    logger_.Warnf("refresh groups after user change failed: {}", e.what());
    return;
  }
  std::vector<std::string> after;
  try {
    after = GetGroupIDsByUserID(ctx, user_id);
  } catch (const std::exception& e) {
    logger_.Warnf("get new group ids for user {} failed: {}", user_id, e.what());
  }
  // Holds the groups the user left as well as those joined: g1 and g2 before and g2 and g3 after
  // give g1 and g3.
  const auto changed = FindAffectedUserIDs(before, after);
  if (!changed.empty()) {
    std::vector<model::Uuid> drive_ids;
    try {
      drive_ids = cfg_.drives->GetDriveIDsByGroupIDs(changed);
    } catch (const std::exception& e) {
      logger_.Warnf("get drive ids for changed group ids {} failed: {}", ListText(changed), e.what());
    }
    for (const auto& drive_id : drive_ids) {
      try {
        TriggerSambaConfigUpdate(drive_id);
      } catch (const std::exception& e) {
        logger_.Warnf("update samba config for drive {} failed: {}", drive_id.String(), e.what());
      }
    }
  }
  try {
    // Stands outside the check on changed groups, so the user is reported even when the
    // memberships stayed the same.
    ReportAssignments(ctx, {user_id});
  } catch (const std::exception& e) {
    logger_.Warnf("update user assignments to nlp for user {} failed: {}", user_id, e.what());
  }
}

}  // namespace sundrel::group
