#pragma once

// A list of callbacks that other managers hang on a user or personal-drive
// change. Appends may come from any task at any time (the Active Directory
// integration appends after set-up while operations run), and a run calls a
// snapshot taken under the list's lock, so a callback may itself append
// without deadlock. Each append gives the handle that takes its callbacks
// back; once it is reset, they never run again.
//
//   HookList<model::PostUserDeleteFn> post_delete;
//   vask::observer::hooks::Handle h = post_delete.Add(drop_encryption, drop_backups);
//   if (auto err = post_delete.Run(user)) log.Errorf("...: {}", err->what());

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "internal/model/combined_error.h"
#include "vask/errors/error.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::userservice {

template <typename Fn>
class HookList;

template <typename... Params>
class HookList<std::function<void(Params...)>> {
 public:
  template <typename... F>
  [[nodiscard]] vask::observer::hooks::Handle Add(F&&... fns) {
    return list_.Add(std::forward<F>(fns)...);
  }

  // Calls every callback in registration order, each with its own copy of
  // the arguments, even after one failed; the failures joined, or none.
  template <typename... Args>
  std::optional<vask::errors::Error> Run(const Args&... args) const {
    model::ErrorList errs;
    for (const auto& fn : list_.Snapshot()) {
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
  vask::observer::hooks::List<void(Params...)> list_;
};

}  // namespace sundrel::userservice
