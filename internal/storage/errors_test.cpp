/*
 * Checks that the package errors are recognised by code and not by text, also after a detail or an
 * outer message is added. The "not found" errors must match themselves and ErrNotFound, but not
 * each other.
 */
#include "internal/storage/errors.h"

#include <gtest/gtest.h>

namespace sundrel::storage {
namespace {

TEST(StorageErrorsTest, NotFoundErrorsTestAsThemselvesAndAsNotFound) {
  struct Case {
    const vask::errors::Error& err;
    std::string text;
  };
  const Case cases[] = {
      {ErrPoolNotFound(), "pool not found: id-1"},
      {ErrRaidGroupNotFound(), "raid group not found: id-1"},
      {ErrDiskNotFound(), "disk not found: id-1"},
      {ErrCacheSlotNotFound(), "cache slot not found: id-1"},
  };
  for (const auto& c : cases) {
    const auto e = WrapDetail(c.err, "id-1");
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_TRUE(Is(e, c.err)) << c.text;
    EXPECT_TRUE(Is(e, ErrNotFound())) << c.text;
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
    for (const auto& other : cases) {
      // Each accessor returns the same static object on every call and Case keeps references, so
      // comparing addresses is enough to skip the error itself.
      if (&other.err != &c.err) {
        EXPECT_FALSE(Is(e, other.err)) << c.text << " is " << other.err.what();
      }
    }
    // A longer message around it keeps both.
    const vask::errors::Error outer("delete pool err", e);
    EXPECT_TRUE(Is(outer, c.err));
    EXPECT_TRUE(Is(outer, ErrNotFound()));
  }
}

TEST(StorageErrorsTest, TextsAndIdentity) {
  EXPECT_STREQ(ErrNotFound().what(), "not found");
  EXPECT_STREQ(ErrPoolNotFound().what(), "pool not found");
  EXPECT_STREQ(ErrCacheNotApplicable().what(), "cache not applicable: unsupported pool type");
  const auto busy = WrapDetail(ErrTaskIsProcessing(), "slot 3");
  EXPECT_TRUE(Is(busy, ErrTaskIsProcessing()));
  EXPECT_FALSE(Is(busy, ErrNotFound()));
  // The detail speaks of something in progress, yet the code is still that of a failed validation.
  EXPECT_FALSE(Is(WrapDetail(ErrValidationFailed(), "scrub already in progress"), ErrTaskIsProcessing()));
  // Same text, other origin: not the package error.
  EXPECT_FALSE(Is(vask::errors::Error(vask::errors::Kind::kNotFound, "not found"), ErrNotFound()));
  // The text is identical to the code, but a plain runtime_error carries no code to match.
  EXPECT_FALSE(Is(std::runtime_error("task is processing"), ErrTaskIsProcessing()));
}

}  // namespace
}  // namespace sundrel::storage
