#include "vask/files/fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace vask::files {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathOwnershipTakes) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fa(a);
    UniqueFd moved(std::move(fa));
    EXPECT_FALSE(fa.Valid());
    EXPECT_EQ(moved.Get(), a);
    UniqueFd fb(b);
    fb = std::move(moved);  // closes b, takes a
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    fb = std::move(fb);  // self-move keeps it
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_FALSE(IsOpen(a));

  int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd fc(c);
  int raw = fc.Release();
  EXPECT_FALSE(fc);
  EXPECT_TRUE(IsOpen(raw));
  fc.Reset(raw);
  fc.Reset(raw);  // the same descriptor again is not closed
  EXPECT_TRUE(IsOpen(raw));
  fc.Reset();
  EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
}  // namespace vask::files
