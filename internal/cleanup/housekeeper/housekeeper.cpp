/*
 * Implements the keeper that works from a listing. Usage stores what the list function returned,
 * and Clean and Prune then act on that stored listing alone, so Usage has to come first. Prune
 * gives the caller a pruner with its own copy of one pool's optional items, which removes one item
 * for each Next. The service classes wrap these keepers, so that each request gets a new one with
 * an empty listing.
 */
#include "internal/cleanup/housekeeper/housekeeper.h"

#include <exception>
#include <utility>

namespace sundrel::cleanup::housekeeper {
namespace {

class ListPruner final : public Pruner {
 public:
  ListPruner(std::vector<Item> items, DeleteFunc remove) : items_(std::move(items)), remove_(std::move(remove)) {}
  Result Next() override {
    if (next_ >= items_.size()) return Result::Finished();
    // The index moves on before the removal is tried, so an item that fails is passed over and the
    // next call takes the one after it.
    const Item& item = items_[next_++];
    try {
      remove_(item);
    } catch (const std::exception& e) {
      return Result::Failed(e.what());
    }
    return Result::Freed(item.size);
  }

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
  DeleteFunc remove_;
};

class StaticHouseKeeper final : public HouseKeeper {
 public:
  StaticHouseKeeper(std::string name, std::vector<std::string> pool_ids, ListFunc collect, DeleteFunc remove)
      : name_(std::move(name)),
        pool_ids_(std::move(pool_ids)),
        collect_(std::move(collect)),
        remove_(std::move(remove)) {}

  std::string Name() const override { return name_; }

  PoolBytes Usage() override {
    // Emptied before listing: if collect_ throws, Clean and Prune find nothing instead of acting
    // on an older listing.
    items_.clear();
    items_ = collect_(pool_ids_);
    PoolBytes out;
    for (const auto& [pool, states] : items_) {
      std::int64_t sum = 0;
      // Sizes listed under another state number are left out of the sum.
      for (State s : {kKept, kRemove, kOptional}) {
        auto it = states.find(s);
        if (it == states.end()) continue;
        for (const Item& item : it->second) sum += item.size;
      }
      out[pool] = sum;
    }
    return out;
  }

  Cleaned Clean() override {
    Cleaned out;
    for (const auto& [pool, states] : items_) {
      // The lookup creates the pool's entry at 0, so a pool with nothing to remove still appears
      // in the result, while pools after a failure do not.
      std::int64_t& freed = out.freed[pool];
      auto it = states.find(kRemove);
      if (it == states.end()) continue;
      for (const Item& item : it->second) {
        try {
          remove_(item);
        } catch (const std::exception& e) {
          // The first failure also ends the work on later pools, in id order. Bytes freed up to
          // then stay in the result.
          out.error = e.what();
          return out;
        }
        freed += item.size;
      }
    }
    return out;
  }

  // Needs an earlier Usage. An optional list that is present but empty gives a pruner whose first
  // Next is already finished, not null.
  std::unique_ptr<Pruner> Prune(const std::string& pool_id) override {
    auto pool = items_.find(pool_id);
    if (pool == items_.end()) return nullptr;
    auto it = pool->second.find(kOptional);
    if (it == pool->second.end()) return nullptr;
    return NewPruner(it->second, remove_);
  }

 private:
  std::string name_;
  std::vector<std::string> pool_ids_;
  ListFunc collect_;
  DeleteFunc remove_;
  std::map<std::string, ItemMap> items_;
};

class FuncService final : public CleanService {
 public:
  explicit FuncService(std::function<std::unique_ptr<HouseKeeper>(const std::vector<std::string>&)> make)
      : make_(std::move(make)) {}
  std::unique_ptr<HouseKeeper> NewHouseKeeper(const std::vector<std::string>& pool_ids) override {
    return make_(pool_ids);
  }

 private:
  std::function<std::unique_ptr<HouseKeeper>(const std::vector<std::string>&)> make_;
};

}  // namespace

std::unique_ptr<Pruner> NewPruner(std::vector<Item> items, DeleteFunc remove) {
  return std::make_unique<ListPruner>(std::move(items), std::move(remove));
}

std::unique_ptr<HouseKeeper> NewHouseKeeper(std::string name, std::vector<std::string> pool_ids, ListFunc collect,
                                            DeleteFunc remove) {
  return std::make_unique<StaticHouseKeeper>(std::move(name), std::move(pool_ids), std::move(collect),
                                             std::move(remove));
}

std::shared_ptr<CleanService> NewServiceFunc(
    std::function<std::unique_ptr<HouseKeeper>(const std::vector<std::string>& pool_ids)> make) {
  return std::make_shared<FuncService>(std::move(make));
}

std::shared_ptr<CleanService> NewGenericService(std::string name, ListFunc collect, DeleteFunc remove) {
  return NewServiceFunc([name = std::move(name), collect = std::move(collect),
                         remove = std::move(remove)](const std::vector<std::string>& pool_ids) {
    // Copies the captured name and functions instead of moving them, because the service calls
    // this again for later keepers.
    return NewHouseKeeper(name, pool_ids, collect, remove);
  });
}

}  // namespace sundrel::cleanup::housekeeper
