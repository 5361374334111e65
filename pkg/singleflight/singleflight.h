#pragma once

// Duplicate-call suppression: concurrent calls with the same key share one
// execution and its result.
//
//   singleflight::Group<std::string, Row> loads;
//   Row row = loads.Do(name, [&] { return LoadRow(name); });
//
// The first caller of a key runs the function in its own thread; callers that
// arrive while it runs wait for it and receive a copy of its result, or its
// exception rethrown. Once it has finished the key is free again, so a later
// call runs the function anew: nothing is cached.

#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "vask/threads/io_thread.h"

namespace sundrel::singleflight {

template <typename Key, typename Value>
class Group {
 public:
  Value Do(const Key& key, const std::function<Value()>& fn) { return DoShared(key, fn).first; }

  // The result and whether it came from another caller's execution.
  std::pair<Value, bool> DoShared(const Key& key, const std::function<Value()>& fn) {
    vask::threads::AssertMayBlock("shared call wait");
    std::promise<Value> mine;
    std::shared_future<Value> result;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        result = it->second;
      } else {
        result = mine.get_future().share();
        calls_.emplace(key, result);
        leader = true;
      }
    }
    if (!leader) return {result.get(), true};
    try {
      mine.set_value(fn());
    } catch (...) {
      mine.set_exception(std::current_exception());
    }
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    return {result.get(), false};
  }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_future<Value>> calls_;
};

}  // namespace sundrel::singleflight
