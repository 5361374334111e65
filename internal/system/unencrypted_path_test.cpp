#include "internal/system/unencrypted_path.h"

#include <gtest/gtest.h>

namespace sundrel::system {
namespace {

TEST(GetUnencryptedPathTest, PutsTheLayerBeforeTheFirstKnownFolder) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"/vol/a/.data/x/.trashcan/y", "/vol/a/.unencrypted/.data/x/.trashcan/y"},
           Case{"/vol/a/.trashcan/y/.uploads", "/vol/a/.unencrypted/.trashcan/y/.uploads"},
           Case{"/vol/a/.uploads/b.bin", "/vol/a/.unencrypted/.uploads/b.bin"},
           Case{"/vol/a/plain/file", "/vol/a/plain/file"},
       }) {
    EXPECT_EQ(GetUnencryptedPath(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace sundrel::system
