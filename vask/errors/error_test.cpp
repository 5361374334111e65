/*
 * Checks what survives wrapping: the joined text, the kind, and codes found through the chain. The
 * later cases cover foreign exceptions, an explicit kind, and the conversion of whatever is being
 * handled.
 */
#include "vask/errors/error.h"

#include <gtest/gtest.h>

namespace vask::errors {
namespace {

TEST(ErrorTest, WrapKeepsKindCodeAndCauseText) {
  Error base(Kind::kNotFound, "Resource Not Found", "ResourceNotFound");
  Error once = Wrapf(base, "get drive failed (pool {})", 3);
  // Makes a chain of three, so the code looked for below sits two steps down and the kind has
  // passed through two wraps.
  Error twice("create shared drive err", once);

  EXPECT_STREQ(twice.what(), "create shared drive err: get drive failed (pool 3): Resource Not Found");
  EXPECT_EQ(twice.kind(), Kind::kNotFound);
  EXPECT_TRUE(twice.Has("ResourceNotFound"));
  EXPECT_FALSE(twice.Has("Other"));
  // The code stays with the error that carries it: a wrapper has none of its
  // own, so a caller reading code() sees only what the top error is.
  EXPECT_EQ(twice.code(), "");
  // cause() is the next error inwards, not the innermost, so its text lacks only the outer
  // context.
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_STREQ(twice.cause()->what(), "get drive failed (pool 3): Resource Not Found");
}

TEST(ErrorTest, WrappingAForeignExceptionIsInternal) {
  std::runtime_error plain("disk on fire");
  Error wrapped("write file err", plain);
  EXPECT_EQ(wrapped.kind(), Kind::kInternal);
  EXPECT_STREQ(wrapped.what(), "write file err: disk on fire");
  // A plain exception has no chain to search, so the answer is false for any code.
  EXPECT_FALSE(HasCode(plain, "x"));
}

TEST(ErrorTest, ExplicitKindOverridesCause) {
  Error base(Kind::kInternal, "boom", "Boom");
  Error e(Kind::kUnavailable, "zdc request err", base, "Zdc");
  EXPECT_EQ(e.kind(), Kind::kUnavailable);
  // Both codes are found: "Zdc" on the wrapper itself, "Boom" on its cause.
  EXPECT_TRUE(e.Has("Zdc"));
  EXPECT_TRUE(e.Has("Boom"));
}

TEST(ErrorTest, FromCurrentConvertsAnything) {
  try {
    throw std::out_of_range("index 9");
  } catch (...) {
    Error e = FromCurrent();
    EXPECT_EQ(e.kind(), Kind::kInternal);
    EXPECT_STREQ(e.what(), "index 9");
  }
  try {
    // An int is no std::exception, so there is no text to take over and the fixed one is used.
    throw 42;
  } catch (...) {
    EXPECT_STREQ(FromCurrent().what(), "unknown error");
  }
}

}  // namespace
}  // namespace vask::errors
