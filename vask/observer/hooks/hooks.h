#pragma once

// A list of callbacks another object registers with, and the handle that
// takes a registration back.
//
//   class Pools {
//    public:
//     [[nodiscard]] vask::observer::hooks::Handle AddOnReady(std::function<void(const Pool&)> fn) {
//       return on_ready_.Add(std::move(fn));
//     }
//    private:
//     void Ready(const Pool& p) { on_ready_.Call(p); }
//     vask::observer::hooks::List<void(const Pool&)> on_ready_;
//   };
//
//   struct Program {
//     std::shared_ptr<Pools> pools;
//     std::shared_ptr<Cache> cache;
//     vask::observer::hooks::Handle cache_on_ready;  // after both: goes first
//   };
//   p.cache_on_ready = p.pools->AddOnReady([c = p.cache.get()](const Pool& x) { c->Forget(x); });
//
// Hooks run in registration order. A call works on a snapshot of the list
// taken under its lock and runs the hooks with no lock held, so a hook may
// register or unregister (itself or another) while it runs.
//
// A handle's destruction (or Reset) unregisters: once it returns, the hook
// never runs again, and a call of it under way on another thread has ended.
// A hook that resets its own handle does not wait for itself. The handle
// holds only weak references to the list's state and to its hooks, so it may
// outlive the list's owner, and a list that drops its hooks (Clear) releases
// what they capture at once. Unregistering releases the hook unless a call
// under way still holds it; it then goes when that call's snapshot does.
//
// An exception thrown by a hook reaches the caller of the hook (Call ends
// there; a loop over Snapshot decides for itself).

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "vask/observer/subscriber/subscriber.h"

namespace vask::observer::hooks {

namespace detail {

using Entry = std::shared_ptr<subscriber::Closable>;

// The shared state of one list, typeless: entries carry their hook behind
// the closable subscriber's gate.
class Registry {
 public:
  void Append(std::vector<Entry> entries);
  // Removes the entry (by id); an unknown one changes nothing.
  void Remove(const Entry& entry);
  std::vector<Entry> Snapshot() const;
  // Takes every entry out; the caller releases them outside the lock.
  std::vector<Entry> TakeAll();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace detail

// A move-only set of registrations, possibly in several lists. Empty when
// default-built, moved from or reset.
class [[nodiscard]] Handle {
 public:
  Handle() = default;
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept = default;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Unregisters every hook of the handle, the latest first. Idempotent.
  void Reset();
  // Takes over the other handle's registrations; they go with this one.
  void Adopt(Handle&& other);
  bool Empty() const { return registrations_.empty(); }

 private:
  template <typename Signature>
  friend class List;
  // Weak both ways: a list that drops its hooks (Clear) releases them even
  // while their handles live, and a call under way holds its hook itself.
  struct Registration {
    std::weak_ptr<detail::Registry> list;
    std::weak_ptr<subscriber::Closable> entry;
  };
  std::vector<Registration> registrations_;
};

template <typename Signature>
class List;

template <typename... Args>
class List<void(Args...)> {
 public:
  using Fn = std::function<void(Args...)>;

  // One hook of a snapshot; calling it does nothing once it is unregistered.
  class Hook {
   public:
    void operator()(Args... args) const {
      Packed packed(args...);
      entry_->Invoke(std::any(&packed));
    }

   private:
    friend class List;
    explicit Hook(detail::Entry entry) : entry_(std::move(entry)) {}
    detail::Entry entry_;
  };

  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Appends each function, in order, to the end of the list; one handle
  // takes them all back. An empty function is kept and does nothing.
  template <typename... F>
  Handle Add(F&&... fns) {
    std::vector<detail::Entry> entries;
    entries.reserve(sizeof...(F));
    (entries.push_back(Wrap(Fn(std::forward<F>(fns)))), ...);
    Handle h;
    for (const auto& e : entries) h.registrations_.push_back({registry_, e});
    registry_->Append(std::move(entries));
    return h;
  }

  // Calls every hook of a snapshot in order; a hook's exception ends the
  // call and reaches the caller.
  void Call(Args... args) const {
    for (const auto& hook : Snapshot()) hook(args...);
  }

  std::vector<Hook> Snapshot() const {
    std::vector<Hook> out;
    for (auto& e : registry_->Snapshot()) out.push_back(Hook(std::move(e)));
    return out;
  }

  // Drops every hook (their handles then unregister nothing). Calls under
  // way finish with their snapshot.
  void Clear() {
    auto dropped = registry_->TakeAll();
  }  // the entries go outside the list's lock

  std::size_t Size() const { return registry_->Size(); }

 private:
  // The arguments of one call, handed through the subscriber's value.
  using Packed = std::tuple<Args&...>;

  static detail::Entry Wrap(Fn fn) {
    return subscriber::NewClosable([fn = std::move(fn)](const std::any& value) {
      if (fn) std::apply(fn, *std::any_cast<Packed*>(value));
    });
  }

  std::shared_ptr<detail::Registry> registry_ = std::make_shared<detail::Registry>();
};

}  // namespace vask::observer::hooks
