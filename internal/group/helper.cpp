/*
 * Answers questions about groups while keeping most failures away from the caller. The helper
 * forwards to the group service and turns its exceptions into a warning and an empty answer,
 * GetGroup excepted; drive expansion also reads the database and falls back to the caller's own
 * list. HelperSlot sits in front: for each question it loads the current helper from an atomic
 * pointer, and it warns and answers empty while there is none. Its calls without a context go
 * through the overloads that take one.
 */
#include "internal/group/helper.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join

#include "vask/database/postgres/postgres.h"

namespace sundrel::group {
namespace {

// A list of ids as the logs print it: "[a b c]".
std::string ListText(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

// db_ is dereferenced only by ExpandDriveUserIDsWithGroup, so a helper that is not asked that
// question works with a null database; the service is needed by every method.
class Helper final : public GroupHelper {
 public:
  Helper(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db,
         std::shared_ptr<grouptypes::Service> service)
      : logger_(std::move(logger)), db_(std::move(db)), group_service_(std::move(service)) {}

  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) override {
    try {
      return group_service_->GetGroupIDsByUserID(ctx, user_id);
    } catch (const std::exception& e) {
      logger_.Warnf("get group ids by user id: {} failed: {}", user_id, e.what());
      return {};
    }
  }

  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                const std::vector<std::string>& group_ids) override {
    try {
      return group_service_->GetUserIDsByGroupIDs(ctx, group_ids);
    } catch (const std::exception& e) {
      logger_.Warnf("get user ids by group ids: {} failed: {}", ListText(group_ids), e.what());
      return {};
    }
  }

  UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) override {
    try {
      return group_service_->GetUserGroupMap(ctx, user_ids);
    } catch (const std::exception& e) {
      logger_.Warnf("get user map by user ids: {} failed: {}", ListText(user_ids), e.what());
      return {};
    }
  }

  std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) override {
    try {
      return group_service_->GetAllGroups(ctx);
    } catch (const std::exception& e) {
      logger_.Warnf("get all groups failed: {}", e.what());
      return {};
    }
  }

  // Has no catch: an empty Group would look like an answer, so the service's exception goes on to
  // the caller.
  model::Group GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) override {
    return group_service_->GetGroup(ctx, id);
  }

  std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context& ctx, const std::string& drive_id,
                                                       const std::vector<std::string>& user_ids) override {
    // The set drops duplicates and sorts as text, so "u10" comes before "u2".
    std::set<std::string> ids;
    for (const auto& id : user_ids) {
      if (!id.empty()) ids.insert(id);
    }
    std::vector<std::string> group_ids;
    try {
      auto raw = vask::database::postgres::RawDB(*db_);
      for (const auto& row : raw->Query(ctx, "SELECT DISTINCT group_id::text AS group_id FROM groups_drives_roles "
                                             "WHERE drive_id = $1", {drive_id})) {
        group_ids.push_back(row.Get<std::string>("group_id"));
      }
    } catch (const std::exception& e) {
      logger_.Warnf("get group ids by drive id: {} failed: {}", drive_id, e.what());
      // A failure returns the argument untouched, while success returns it cleaned. For {"u3", "",
      // "u1", "u3"} this gives back the same four entries; a successful run that finds no members
      // gives {"u1", "u3"}.
      return user_ids;
    }
    std::vector<std::string> members;
    try {
      // Also reached with an empty list, when no group has a role on the drive; the result then
      // rests on the service naming no members for it.
      members = group_service_->GetUserIDsByGroupIDs(ctx, group_ids);
    } catch (const std::exception& e) {
      logger_.Warnf("get user ids by group ids: {} failed: {}", ListText(group_ids), e.what());
      // ids already holds the cleaned users, but the raw list goes back so that both failures give
      // the same answer.
      return user_ids;
    }
    for (auto& id : members) {
      if (!id.empty()) ids.insert(std::move(id));
    }
    return {ids.begin(), ids.end()};
  }

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::Service> db_;
  std::shared_ptr<grouptypes::Service> group_service_;
};

vask::logger::Logger StandardErrorLogger() {
  return vask::logger::Logger(vask::logger::Level::kInfo, std::make_shared<vask::logger::FdWriter>(2),
                              std::make_shared<vask::logger::LogFormatter>());
}

}  // namespace

std::shared_ptr<GroupHelper> NewGroupHelper(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db,
                                            std::shared_ptr<grouptypes::Service> service) {
  return std::make_shared<Helper>(std::move(logger), std::move(db), std::move(service));
}

HelperSlot::HelperSlot() : HelperSlot(StandardErrorLogger()) {}

HelperSlot::HelperSlot(vask::logger::Logger log) : log_(std::move(log)) {}

// Swaps the pointer without waiting for questions under way; those hold their own shared_ptr, so
// the old helper lives at least until they return.
void HelperSlot::Set(std::shared_ptr<GroupHelper> helper) { helper_.store(std::move(helper)); }

std::shared_ptr<GroupHelper> HelperSlot::Get() const { return helper_.load(); }

std::shared_ptr<GroupHelper> HelperSlot::HelperOrWarn() const {
  // Loaded once into a local: a second load after the check could see null if Set(nullptr) ran in
  // between.
  auto helper = helper_.load();
  if (!helper) {
    // The mutex guards the use of log_, not the pointer, and is taken only when there is no
    // helper, so normal questions do not wait on each other here.
    std::lock_guard lock(log_mu_);
    log_.Warnf("group helper not initialized");
  }
  return helper;
}

std::vector<std::string> HelperSlot::GetGroupIDsByUserID(const vask::ctx::Context& ctx,
                                                         const std::string& user_id) const {
  auto helper = HelperOrWarn();
  return helper ? helper->GetGroupIDsByUserID(ctx, user_id) : std::vector<std::string>{};
}

std::vector<std::string> HelperSlot::ExpandDriveUserIDsWithGroup(const vask::ctx::Context& ctx,
                                                                 const std::string& drive_id,
                                                                 const std::vector<std::string>& user_ids) const {
  auto helper = HelperOrWarn();
  // Without a helper even the given users are left out: {"u1", "u2"} gives an empty list, unlike
  // the helper's own fallback, which returns them.
  return helper ? helper->ExpandDriveUserIDsWithGroup(ctx, drive_id, user_ids) : std::vector<std::string>{};
}

UserGroupMap HelperSlot::GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) const {
  auto helper = HelperOrWarn();
  return helper ? helper->GetUserGroupMap(ctx, user_ids) : UserGroupMap{};
}

std::vector<model::Group> HelperSlot::GetAllGroups(const vask::ctx::Context& ctx) const {
  auto helper = HelperOrWarn();
  return helper ? helper->GetAllGroups(ctx) : std::vector<model::Group>{};
}

// Implements drives::GroupLookup, whose signature has no context; the extra argument picks the
// other overload, so this does not call itself.
std::vector<std::string> HelperSlot::GetGroupIDsByUserID(const std::string& user_id) {
  return GetGroupIDsByUserID(vask::ctx::Background(), user_id);
}
std::vector<std::string> HelperSlot::ExpandDriveUserIDsWithGroup(const std::string& drive_id,
                                                                 const std::vector<std::string>& user_ids) {
  return ExpandDriveUserIDsWithGroup(vask::ctx::Background(), drive_id, user_ids);
}
UserGroupMap HelperSlot::GetUserGroupMap(const std::vector<std::string>& user_ids) const {
  return GetUserGroupMap(vask::ctx::Background(), user_ids);
}
std::vector<model::Group> HelperSlot::GetAllGroups() const { return GetAllGroups(vask::ctx::Background()); }

}  // namespace sundrel::group
