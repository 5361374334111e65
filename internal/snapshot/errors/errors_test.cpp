/*
 * Pins down how errors translate to client codes and that identity rests on the code, not on kind
 * or text. The first test sends a table of exception pointers through ToErrCode; the second checks
 * texts and HasCode directly.
 */
#include "internal/snapshot/errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sundrel::snapshot::errors {
namespace {

using vask::errors::Error;

// The rows cover wrapping at different depths, errors with no snapshot code, and snapshot errors
// that have a code but no translation, such as the two limits, which must give E_UNKNOWN.
TEST(ToErrCodeTest, CodesThroughWrapping) {
  struct Case {
    const char* name;
    std::exception_ptr err;
    std::string want;
  } cases[] = {
      {"no error", nullptr, ""},
      {"plain unknown error", std::make_exception_ptr(std::runtime_error("boom")), "E_UNKNOWN"},
      {"unrelated project error", std::make_exception_ptr(vask::errors::NotFound("not found")), "E_UNKNOWN"},
      {"not found wrapped twice",
       std::make_exception_ptr(Error("get snapshot setting", Error("load drive", ErrNotFound()))), "E_NOT_FOUND"},
      {"timeout", std::make_exception_ptr(Error("take", ErrTimeout())), "E_SNAPSHOT_TIMEOUT"},
      {"concurrent", std::make_exception_ptr(ErrConcurrent()), "E_CONCURRENT_SNAPSHOT"},
      {"retention", std::make_exception_ptr(ErrFailedRetentionCond()), "E_FAILED_RETENTION_COND"},
      {"pool full", std::make_exception_ptr(ErrStoragePoolFull()), "E_STORAGE_POOL_FULL"},
      {"limit exceeded", std::make_exception_ptr(ErrLimitExceeded()), "E_UNKNOWN"},
      {"total limit", std::make_exception_ptr(ErrTotalLimitReached()), "E_UNKNOWN"},
      // A not-found around a timeout: the timeout comes first in the order.
      {"several values", std::make_exception_ptr(Error(vask::errors::Kind::kNotFound, "x", ErrTimeout(),
                                                       std::string(kCodeNotFound))),
       "E_SNAPSHOT_TIMEOUT"},
  };
  // Goes through the exception_ptr overload, so the rethrow is covered too; the null row returns
  // before it.
  for (const auto& c : cases) EXPECT_EQ(ToErrCode(c.err), c.want) << c.name;
}

TEST(SnapshotErrorsTest, TextsAndIdentity) {
  EXPECT_STREQ(ErrFailedRetentionCond().what(), "snapshot retention can't be performed");
  EXPECT_STREQ(ErrTotalLimitReached().what(), "total snapshot limit reached");
  EXPECT_STREQ(ErrTimeout().what(), "snapshot operation timeout");
  // Same text, another value: not recognised as the snapshot's not found.
  Error other(vask::errors::Kind::kNotFound, "not found");
  // Kind and text equal those of ErrNotFound, but no code was given, so the match must fail. The
  // next check finds the code beneath an outer error that has none itself.
  EXPECT_FALSE(vask::errors::HasCode(other, kCodeNotFound));
  EXPECT_TRUE(vask::errors::HasCode(Error("ctx", ErrNotFound()), kCodeNotFound));
}

}  // namespace
}  // namespace sundrel::snapshot::errors
