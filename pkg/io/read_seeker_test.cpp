/*
 * Tests seeking over an in-memory stream of 100 bytes in which each byte equals its offset, so
 * that one byte read after a seek proves the position. The fixture counts how often the factory
 * runs, which separates forward seeks from reopened streams.
 */
#include "pkg/io/read_seeker.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace sundrel::io {
namespace {

// A stream over bytes 0..size-1 that hands out at most `chunk` bytes a read.
class CountingStream : public Stream {
 public:
  CountingStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // at_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which means
    // end of stream.
    std::size_t k = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  void Close() override { closed_ = true; }
  bool closed_ = false;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

std::string Content() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>(i));
  return s;
}

class ReadSeekerTest : public ::testing::Test {
 protected:
  ReadSeekerWrapper Make(bool with_factory) {
    StreamFactory factory;
    if (with_factory) {
      factory = [this] {
        ++opened_;
        return std::make_unique<CountingStream>(Content(), 7);
      };
    }
    // Reads of at most 7 bytes force the skip loop to repeat: reaching 50 takes seven full reads
    // and one byte.
    return ReadSeekerWrapper(std::make_unique<CountingStream>(Content(), 7), 100, factory);
  }
  int opened_ = 0;
};

TEST_F(ReadSeekerTest, SeeksAsRangeRequestsNeedThem) {
  ReadSeekerWrapper r = Make(true);
  EXPECT_EQ(r.Seek(0, 2), 100);  // the size, without reading
  char c = 0;
  ASSERT_EQ(r.Read(&c, 1), 1u);
  EXPECT_EQ(c, 0);  // still at the start

  EXPECT_EQ(r.Seek(50, 0), 50);
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(r.Seek(10, 0), 10);  // backwards: opened again
  EXPECT_EQ(opened_, 1);
  ASSERT_EQ(r.Read(&c, 1), 1u);
  EXPECT_EQ(c, 10);

  // From 11 the skip finds 89 more bytes and then the end, so the answer is 100.
  EXPECT_EQ(r.Seek(150, 0), 100);  // stops at the real end, no error
  // 100 - 1 = 99 lies behind the position 100, so this seek opens the stream again.
  EXPECT_EQ(r.Seek(-1, 2), 99);
  ASSERT_EQ(r.Read(&c, 1), 1u);
  EXPECT_EQ(c, 99);
  EXPECT_EQ(r.Seek(-10, 1), 90);
  EXPECT_THROW(r.Seek(-200, 2), std::exception);
  EXPECT_THROW(r.Seek(0, 3), std::exception);
}

TEST_F(ReadSeekerTest, WithoutAFactoryOnlyForwardSeeksWork) {
  ReadSeekerWrapper r = Make(false);
  EXPECT_EQ(r.Seek(20, 0), 20);
  EXPECT_EQ(r.Seek(5, 1), 25);
  try {
    r.Seek(3, 0);
    FAIL() << "backward seek succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot seek backward: reader factory not available");
  }
  // The refused seek must leave the stream at 25.
  char c = 0;
  ASSERT_EQ(r.Read(&c, 1), 1u);
  EXPECT_EQ(c, 25);
}

TEST_F(ReadSeekerTest, AFailingReopenIsReported) {
  ReadSeekerWrapper r(std::make_unique<CountingStream>(Content(), 100), 100,
                      []() -> std::unique_ptr<Stream> { throw std::runtime_error("link expired"); });
  r.Seek(30, 0);
  try {
    r.Seek(0, 0);
    FAIL() << "reopen did not fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "re-acquire reader: link expired");
  }
  // The failed reopen must not reset the position to 0.
  EXPECT_EQ(r.Position(), 30);
}

}  // namespace
}  // namespace sundrel::io
