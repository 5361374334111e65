#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace sundrel::cmd {

// A collaborator that is built after the managers that call it. The family
// that builds it sets it once it exists and clears it before it goes; a call
// made before it is set or after it is cleared gets the caller's fallback.
// Clearing waits for the calls in progress, so none of them reaches a
// collaborator that is being destroyed.
template <class T>
class Late {
 public:
  Late() = default;
  Late(const Late&) = delete;
  Late& operator=(const Late&) = delete;

  void Set(T* target) {
    std::unique_lock lock(mu_);
    target_ = target;
  }
  void Clear() { Set(nullptr); }

  // f(T&) while the collaborator is set, else the fallback.
  template <class F, class R>
  R With(F&& f, R fallback) const {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return fallback;
    return std::forward<F>(f)(*target_);
  }

  // f(T&) while the collaborator is set; nothing otherwise. True when it
  // ran.
  template <class F>
  bool Call(F&& f) const {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return false;
    std::forward<F>(f)(*target_);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  T* target_ = nullptr;
};

}  // namespace sundrel::cmd
