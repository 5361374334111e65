/*
 * Keeps the merged group list in memory as an immutable snapshot behind an atomic pointer. Lookups
 * load the pointer once and answer from that snapshot, with no lock and no request. A writer takes
 * write_mu_, copies the current list, changes the copy and stores a new snapshot; a refresh builds
 * its list from the two sources instead. The store comes after the sources are read, so a source
 * that throws leaves the old snapshot in place. The id index is rebuilt with each snapshot and so
 * fits the list beside it.
 */
#include "internal/group/cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/group/grouptypes/errors.h"
#include "pkg/singleflight/singleflight.h"
#include "vask/errors/error.h"

namespace sundrel::group {
namespace {

const std::vector<std::string> kGroupExpand = {"users", "user_count"};

// One published state of the cache; never changed once published.
struct CachedGroupsData {
  std::vector<model::Group> groups;
  std::map<model::Uuid, std::size_t> group_by_id;  // index into groups

  // emplace keeps the first index of a repeated id: a list with ids A, B, A gives A -> 0 and B ->
  // 1. Lookups then see the first A, while walks over groups see both.
  explicit CachedGroupsData(std::vector<model::Group> list) : groups(std::move(list)) {
    for (std::size_t i = 0; i < groups.size(); ++i) group_by_id.emplace(groups[i].basic.id, i);
  }
};
using Snapshot = std::shared_ptr<const CachedGroupsData>;

std::vector<model::Group> ToGroups(const std::vector<model::NosGroup>& nos) {
  std::vector<model::Group> groups;
  groups.reserve(nos.size());
  for (const auto& g : nos) groups.push_back(g.ToGroup());
  return groups;
}

// The directory's groups, then the console's groups of ids the directory
// does not list.
std::vector<model::Group> Merged(std::vector<model::Group> directory, std::vector<model::Group> console) {
  std::set<model::Uuid> listed;
  for (const auto& g : directory) listed.insert(g.basic.id);
  for (auto& g : console) {
    // The insert reports true only for an id not seen so far, so a repeated console id is taken
    // once as well. Directory {staff, ops} with console {crew, ops} gives {staff, ops, crew}.
    if (listed.insert(g.basic.id).second) directory.push_back(std::move(g));
  }
  return directory;
}

class GroupCache final : public GroupCacheManager {
 public:
  // Publishes an empty snapshot at once, so readers may dereference cache_ before the first
  // refresh.
  GroupCache(vask::logger::Logger logger, std::shared_ptr<nlpgo::Client> nlp_client, ConsoleGroupsFn console_groups)
      : logger_(std::move(logger)),
        nlp_client_(std::move(nlp_client)),
        console_groups_(std::move(console_groups)),
        cache_(std::make_shared<const CachedGroupsData>(std::vector<model::Group>{})) {}

  GroupList GetAllGroups(const vask::ctx::Context&) override { return ListOf(cache_.load()); }

  GroupRef GetGroup(const vask::ctx::Context&, const model::Uuid& id) override {
    Snapshot snap = cache_.load();
    auto it = snap->group_by_id.find(id);
    if (it == snap->group_by_id.end()) throw grouptypes::GroupNotFound(id);
    // Shares ownership of the whole snapshot while pointing at one group, so the record stays
    // valid after a newer snapshot is published.
    return GroupRef(snap, &snap->groups[it->second]);
  }

  GroupList RefreshCache(const vask::ctx::Context& ctx) override {
    std::vector<model::NosGroup> nos;
    try {
      // All callers use one key, so those arriving during a request wait for its result; the
      // request runs with the context of the caller that started it. Each caller then still merges
      // and publishes on its own.
      nos = load_group_.Do("refresh", [&] { return nlp_client_->GetAllUserGroups(ctx, kGroupExpand); });
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get groups failed");
    }
    std::vector<model::Group> console = ConsoleGroups();
    std::lock_guard lock(write_mu_);
    auto snap = std::make_shared<const CachedGroupsData>(Merged(ToGroups(nos), std::move(console)));
    logger_.Infof("refresh group cache with {} groups", snap->groups.size());
    cache_.store(snap);
    return ListOf(snap);
  }

  void AddGroup(const vask::ctx::Context& ctx, const model::Uuid& id) override {
    // The console's own groups are a local read: looked at first.
    for (auto& g : ConsoleGroups()) {
      if (g.basic.id == id) return Append(std::move(g));
    }
    std::vector<model::NosGroup> nos;
    try {
      nos = nlp_client_->GetAllUserGroups(ctx, kGroupExpand);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get all user groups failed");
    }
    const model::NosGroup* found = nullptr;
    for (const auto& g : nos) {
      if (g.id == id) {
        found = &g;
        break;
      }
    }
    if (found == nullptr) throw grouptypes::GroupNotFound(id);
    Append(found->ToGroup());
  }

  void UpdateGroupUsers(const vask::ctx::Context& ctx, const model::Uuid& id) override {
    // Held through the source reads too, so no other writer's change can fall between the load and
    // the store and be lost. The console callback therefore must not call a writer of this cache:
    // the mutex is not recursive.
    std::lock_guard lock(write_mu_);
    Snapshot old = cache_.load();
    auto it = old->group_by_id.find(id);
    const bool cached = it != old->group_by_id.end();
    // An uncached id goes this way too, since only the console may add a group here; a cached
    // directory group skips to the member request.
    if (console_groups_ && (!cached || old->groups[it->second].type == model::kGroupTypeCustom)) {
      // A console group is reread whole, name included; one the cache has
      // not seen yet joins it, so that its drives' shares name its members.
      for (auto& g : ConsoleGroups()) {
        if (g.basic.id != id) continue;
        std::vector<model::Group> groups = old->groups;
        if (cached) {
          // The copy keeps the order of old, so the index found there still fits.
          groups[it->second] = std::move(g);
        } else {
          groups.push_back(std::move(g));
        }
        cache_.store(std::make_shared<const CachedGroupsData>(std::move(groups)));
        return;
      }
      return;  // not a console group (or gone from the table: its deletion drops it)
    }
    if (!cached) return;
    std::vector<std::string> texts;
    try {
      texts = nlp_client_->GetGroupUserIDs(ctx, id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get group user ids failed");
    }
    std::vector<model::Uuid> user_ids;
    user_ids.reserve(texts.size());
    for (const auto& t : texts) {
      auto uid = model::Uuid::Parse(t);
      if (!uid) {
        logger_.Warnf("group {} lists an invalid user id {}", id.String(), t);
        continue;
      }
      user_ids.push_back(*uid);
    }
    std::vector<model::Group> groups = old->groups;
    model::Group& g = groups[it->second];
    g.user_ids = std::move(user_ids);
    // Counts the ids kept, not those received: three texts with one invalid give 2.
    g.member_count = static_cast<std::int64_t>(g.user_ids.size());
    cache_.store(std::make_shared<const CachedGroupsData>(std::move(groups)));
  }

  void RemoveGroup(const model::Uuid& id) override {
    std::lock_guard lock(write_mu_);
    Snapshot old = cache_.load();
    if (!old->group_by_id.contains(id)) return;
    std::vector<model::Group> groups;
    // The id was found, so the list has at least one entry and size() - 1 cannot wrap.
    groups.reserve(old->groups.size() - 1);
    for (const auto& g : old->groups) {
      if (g.basic.id != id) groups.push_back(g);
    }
    cache_.store(std::make_shared<const CachedGroupsData>(std::move(groups)));
  }

  // Turns the group lists inside out: staff {alice, bob} and ops {bob} give alice -> {staff} and
  // bob -> {staff, ops}. Wanted ids are compared as text, so they match only when spelled as
  // Uuid::String() writes them.
  grouptypes::UserGroupMap GetUserGroupMap(const vask::ctx::Context&, const std::vector<std::string>& user_ids) override {
    const std::set<std::string> wanted(user_ids.begin(), user_ids.end());
    grouptypes::UserGroupMap out;
    Snapshot snap = cache_.load();
    for (const auto& g : snap->groups) {
      const std::string group_id = g.basic.id.String();
      for (const auto& uid : g.user_ids) {
        std::string text = uid.String();
        if (!wanted.empty() && !wanted.contains(text)) continue;
        out[std::move(text)].insert(group_id);
      }
    }
    return out;
  }

 private:
  static GroupList ListOf(const Snapshot& snap) { return GroupList(snap, &snap->groups); }

  std::vector<model::Group> ConsoleGroups() const {
    if (!console_groups_) return {};
    try {
      return console_groups_();
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get console groups failed");
    }
  }

  // Publishes the group appended unless its id is cached already.
  void Append(model::Group group) {
    std::lock_guard lock(write_mu_);
    Snapshot old = cache_.load();
    // Checked under the lock, as the id may have been cached while AddGroup was reading its
    // sources.
    if (old->group_by_id.contains(group.basic.id)) return;
    std::vector<model::Group> groups = old->groups;
    groups.push_back(std::move(group));
    cache_.store(std::make_shared<const CachedGroupsData>(std::move(groups)));
  }

  vask::logger::Logger logger_;
  std::shared_ptr<nlpgo::Client> nlp_client_;
  ConsoleGroupsFn console_groups_;
  // Serialises the writers; readers only load the snapshot pointer.
  std::mutex write_mu_;
  std::atomic<Snapshot> cache_;
  singleflight::Group<std::string, std::vector<model::NosGroup>> load_group_;
};

}  // namespace

std::shared_ptr<GroupCacheManager> NewGroupCacheManager(vask::logger::Logger logger,
                                                        std::shared_ptr<nlpgo::Client> nlp_client,
                                                        ConsoleGroupsFn console_groups) {
  return std::make_shared<GroupCache>(std::move(logger), std::move(nlp_client), std::move(console_groups));
}

}  // namespace sundrel::group
