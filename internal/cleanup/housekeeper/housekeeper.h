#pragma once

// The house keepers of the data-retention cleanup: each owner of derived or
// temporary data on the pools (streaming caches, thumbnails, download
// archives, unfinished uploads) measures its data per pool, removes what must
// go and hands out, one at a time, what may go when space is short.
//
//   auto keeper = NewHouseKeeper("thumbnail", pool_ids, list, remove);
//   auto usage = keeper->Usage();          // pool id -> bytes
//   auto cleaned = keeper->Clean();        // removes the items of state 1
//   if (auto p = keeper->Prune(pool)) for (auto r = p->Next(); !r.Done() && r.Err().empty(); r = p->Next()) ...

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sundrel::cleanup::housekeeper {

// What happens to an item.
using State = int;
inline constexpr State kKept = 0;      // counted in the usage only
inline constexpr State kRemove = 1;    // removed by Clean
inline constexpr State kOptional = 2;  // removed by pruning, in list order

struct Item {
  std::string name;  // as its keeper understands it, such as a path
  std::int64_t size = 0;
  bool operator==(const Item&) const = default;
};
using ItemMap = std::map<State, std::vector<Item>>;
using PoolBytes = std::map<std::string, std::int64_t>;
// The items of each pool; throws when they cannot be listed.
using ListFunc = std::function<std::map<std::string, ItemMap>(const std::vector<std::string>& pool_ids)>;
// Removes one item; throws on failure.
using DeleteFunc = std::function<void(const Item& item)>;

// One removal of a pruner.
class Result {
 public:
  static Result Finished() { return Result(true, 0, {}); }
  static Result Freed(std::int64_t bytes) { return Result(false, bytes, {}); }
  static Result Failed(std::string error) { return Result(false, 0, std::move(error)); }
  bool Done() const { return done_; }             // nothing left
  const std::string& Err() const { return err_; }  // the removal failed (empty: it did not)
  std::int64_t Val() const { return val_; }        // bytes freed by this removal

 private:
  Result(bool done, std::int64_t val, std::string err) : done_(done), val_(val), err_(std::move(err)) {}
  bool done_;
  std::int64_t val_;
  std::string err_;
};

class Pruner {
 public:
  virtual ~Pruner() = default;
  virtual Result Next() = 0;
};

// What Clean freed per pool, and the error that stopped it (empty: none).
struct Cleaned {
  PoolBytes freed;
  std::string error;
};

class HouseKeeper {
 public:
  virtual ~HouseKeeper() = default;
  virtual std::string Name() const = 0;
  // Bytes of the keeper's data on each pool; throws when they cannot be measured.
  virtual PoolBytes Usage() = 0;
  virtual Cleaned Clean() = 0;
  // The optional removals on the pool; null when there are none.
  virtual std::unique_ptr<Pruner> Prune(const std::string& pool_id) = 0;
};

// An owner of retained data: a fresh house keeper over these pools for each run.
class CleanService {
 public:
  virtual ~CleanService() = default;
  virtual std::unique_ptr<HouseKeeper> NewHouseKeeper(const std::vector<std::string>& pool_ids) = 0;
};

// Removes the items in order; Val of each result is the item's size.
std::unique_ptr<Pruner> NewPruner(std::vector<Item> items, DeleteFunc remove);

// The generic keeper: Usage lists the items and keeps them, Clean removes the
// state-1 items of what Usage found (nothing when Usage was not called or
// failed), Prune hands out the state-2 items of the pool.
std::unique_ptr<HouseKeeper> NewHouseKeeper(std::string name, std::vector<std::string> pool_ids, ListFunc collect,
                                            DeleteFunc remove);

// A clean service whose keepers are generic keepers over these functions.
std::shared_ptr<CleanService> NewGenericService(std::string name, ListFunc collect, DeleteFunc remove);

// A clean service handing out keepers made by `make`.
std::shared_ptr<CleanService> NewServiceFunc(
    std::function<std::unique_ptr<HouseKeeper>(const std::vector<std::string>& pool_ids)> make);

}  // namespace sundrel::cleanup::housekeeper
