/*
 * Hands the code under test a live context and adds up what it reports, so a test can cancel the
 * run with Cancel() and read the totals.
 */
#pragma once

// Test support: a progress sink that counts, with a stop source for
// cancelling its run.

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "internal/protect/m365backup/backup/backup_context.h"

namespace sundrel::protect::m365backup::backup::testing {

class CountingContext : public BackupContext {
 public:
  CountingContext() : ctx_(vask::ctx::Background().WithStopToken(stop_.get_token())) {}
  const vask::ctx::Context& Context() const override { return ctx_; }
  void IncrementItems(std::int64_t n) override { items_ += n; }
  void IncrementErrors(std::int64_t n) override { errors_ += n; }

  std::int64_t Items() const { return items_; }
  std::int64_t Errors() const { return errors_; }
  void Cancel() { stop_.request_stop(); }

 private:
  // Must stay declared before ctx_: members are initialised in declaration order, and the
  // constructor takes the token for ctx_ from stop_.
  std::stop_source stop_;
  vask::ctx::Context ctx_;
  std::atomic<std::int64_t> items_{0};
  std::atomic<std::int64_t> errors_{0};
};

}  // namespace sundrel::protect::m365backup::backup::testing
