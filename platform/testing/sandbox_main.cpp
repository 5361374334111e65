#include <gtest/gtest.h>

#include "platform/testing/sandbox_env.h"

// The main of sandboxed test binaries: the sandbox must be entered before any
// thread starts, so it comes before GoogleTest's own set-up.
int main(int argc, char** argv) {
  sundrel::platform::testing::EnterForTests();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
