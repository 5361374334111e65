#pragma once

// A list of callbacks that other managers hang on a user or personal-drive
// change. Appends may come from any task at any time (the Active Directory
// integration appends after set-up while operations run): they take the
// list's lock, and a run calls a copy taken under it, so a callback may
// itself append without deadlock.
//
//   HookList<model::PostUserDeleteFn> post_delete;
//   post_delete.Add(drop_encryption, drop_backups);
//   if (auto err = post_delete.Run(user)) log.Errorf("...: {}", err->what());

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/model/combined_error.h"
#include "vask/errors/error.h"

namespace sundrel::userservice {

template <typename Fn>
class HookList {
 public:
  template <typename... F>
  void Add(F&&... fns) {
    std::lock_guard lock(mu_);
    (fns_.emplace_back(std::forward<F>(fns)), ...);
  }

  std::vector<Fn> Snapshot() const {
    std::lock_guard lock(mu_);
    return fns_;
  }

  // Calls every callback in registration order, each with its own copy of
  // the arguments, even after one failed; the failures joined, or none.
  template <typename... Args>
  std::optional<vask::errors::Error> Run(const Args&... args) const {
    model::ErrorList errs;
    for (const Fn& fn : Snapshot()) {
      try {
        fn(Args(args)...);
      } catch (const std::exception& e) {
        errs.Add(e);
      }
    }
    if (errs.Empty()) return std::nullopt;
    if (errs.Errors().size() == 1) return errs.Errors().front();
    return model::CombinedError(errs.Errors());
  }

 private:
  mutable std::mutex mu_;
  std::vector<Fn> fns_;
};

}  // namespace sundrel::userservice
