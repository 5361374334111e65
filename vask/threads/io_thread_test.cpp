/*
 * Checks that the blocking-call check is silent in a Release build and, in a Debug build, aborts
 * on marked threads only.
 */
#include "vask/threads/io_thread.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

namespace vask::threads {
namespace {

#ifdef NDEBUG

TEST(IoThreadCheck, ReleaseBuildsCheckNothing) {
  IoThreadScope io;
  EXPECT_FALSE(OnIoThread());
  AssertMayBlock("database query");
}

#else

TEST(IoThreadCheck, BlockingCallOnAnIoThreadAbortsNamingTheCallAndRoute) {
  // The "threadsafe" style runs the death test in a freshly started process instead of continuing
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string_view route;
  EXPECT_DEATH(
      {
        IoThreadScope io;
        ServingScope serving(&route);
        route = "/api/v1/items/{id}";  // set once the router has matched
        AssertMayBlock("database query");
      },
      "blocking call database query on an I/O thread \\(route /api/v1/items/\\{id\\}\\)");
}

TEST(IoThreadCheck, OnlyMarkedThreadsAreChecked) {
  EXPECT_FALSE(OnIoThread());
  AssertMayBlock("sleep");  // an unmarked thread may block
  {
    IoThreadScope io;
    EXPECT_TRUE(OnIoThread());
    {
      // Ending the inner scope must restore the outer mark, not clear it.
      IoThreadScope nested;
      EXPECT_TRUE(OnIoThread());
    }
    EXPECT_TRUE(OnIoThread());
    bool other_marked = true;
    // The mark is thread-local, so a thread started from a marked one begins unmarked.
    std::thread([&] {
      other_marked = OnIoThread();
      AssertMayBlock("sleep");
    }).join();
    EXPECT_FALSE(other_marked);
  }
  EXPECT_FALSE(OnIoThread());
}

#endif

}  // namespace
}  // namespace vask::threads
