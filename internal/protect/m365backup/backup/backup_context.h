#pragma once

// The progress sink of one Microsoft 365 backup run: the run's cancellable
// context and two counters. The backup service implements it per task run;
// engines call it from several item workers at once, so implementations must
// be safe for concurrent use.
//
//   void Engine::Run(backup::BackupContext& ctx, std::uint64_t version) {
//     if (ctx.Context().Done()) return;
//     ...
//     ctx.IncrementItems(1);
//   }

#include <cstdint>

#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::backup {

class BackupContext {
 public:
  virtual ~BackupContext() = default;
  // Ends (its stop token is requested, or its deadline passes) when the run
  // is cancelled.
  virtual const vask::ctx::Context& Context() const = 0;
  // Items backed up (or recorded deleted) by the run so far.
  virtual void IncrementItems(std::int64_t n) = 0;
  // Items the run could not back up and left for a later run.
  virtual void IncrementErrors(std::int64_t n) = 0;
};

}  // namespace sundrel::protect::m365backup::backup
