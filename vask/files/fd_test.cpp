#include "vask/files/fd.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <thread>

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

  int d = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd fd_d(d);
  EXPECT_EQ(fd_d.Close(), 0);
  EXPECT_FALSE(IsOpen(d));
  EXPECT_FALSE(fd_d);
  EXPECT_EQ(fd_d.Close(), 0);  // none held
  // A descriptor closed behind the owner's back: close's failure comes back.
  UniqueFd stale(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::close(stale.Get());
  EXPECT_EQ(stale.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

// A pipe holds far less than this, so the writer sees short writes while the
// reader drains it in pieces.
TEST(ReadWriteAllTest, MovesEveryByteThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd in(p[0]), out(p[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

  std::size_t written = 0;
  std::thread writer([&] {
    written = WriteAll(out.Get(), data);
    out.Reset();
  });
  std::string got(data.size() + 10, '\0');
  ssize_t n = ReadFull(in.Get(), got.data(), got.size());  // ends at end of file
  writer.join();
  ASSERT_EQ(written, data.size());
  ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, data);
}

TEST(ReadWriteAllTest, StopsAtTheSizeAsked) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd in(p[0]), out(p[1]);
  ASSERT_EQ(WriteAll(out.Get(), "abcdef"), 6u);
  char buf[4];
  EXPECT_EQ(ReadFull(in.Get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(ReadWriteAllTest, FailuresSayWhy) {
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only && write_only);
  errno = 0;
  EXPECT_EQ(WriteAll(read_only.Get(), "x"), 0u);
  EXPECT_EQ(errno, EBADF);
  char buf[1];
  errno = 0;
  EXPECT_EQ(ReadFull(write_only.Get(), buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WriteAll(read_only.Get(), ""), 0u);  // nothing to write is no failure
}

}  // namespace
}  // namespace vask::files
