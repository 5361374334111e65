/*
 * Checks that a missing-group error keeps both of its codes through wrapping, and that matching
 * goes by code and not by message text.
 */
#include "internal/group/grouptypes/errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace sundrel::group::grouptypes {
namespace {

TEST(GroupErrorsTest, MissingGroupMatchesBothSentinelsThroughItsChain) {
  const auto id = model::Uuid::MustParse("0b6f3b5e-2a55-4c2b-9a43-5d7a0f6e1c11");
  const vask::errors::Error missing = GroupNotFound(id);
  EXPECT_STREQ(missing.what(), "group 0b6f3b5e-2a55-4c2b-9a43-5d7a0f6e1c11: group not found");
  EXPECT_EQ(missing.kind(), vask::errors::Kind::kNotFound);

  // Wrapped once more by a caller, it is still recognised.
  const vask::errors::Error wrapped = vask::errors::Wrapf(missing, "get group failed");
  // The outer error adds only a text prefix, so the codes have to be found further down the chain.
  for (const vask::errors::Error* e : {&missing, &wrapped}) {
    EXPECT_TRUE(IsGroupNotFound(*e));
    EXPECT_TRUE(IsNotFound(*e));
  }

  EXPECT_STREQ(ErrNotFound().what(), "not found");
  EXPECT_STREQ(ErrGroupNotFound().what(), "group not found");
  EXPECT_TRUE(IsNotFound(ErrGroupNotFound()));
  // The relation runs one way: group-not-found also counts as not-found, but the plain sentinel
  // lacks the group code.
  EXPECT_FALSE(IsGroupNotFound(ErrNotFound()));

  // Other errors, the same text without the code included, match neither.
  const std::runtime_error text_only("group x: group not found");
  const vask::errors::Error other = vask::errors::NotFound("record not found");
  // The casts give both elements one pointer type, which the braced list needs for its deduction.
  for (const std::exception* e : {static_cast<const std::exception*>(&text_only), static_cast<const std::exception*>(&other)}) {
    EXPECT_FALSE(IsGroupNotFound(*e));
    EXPECT_FALSE(IsNotFound(*e));
  }
}

}  // namespace
}  // namespace sundrel::group::grouptypes
