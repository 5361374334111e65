// The tree's waits are blocking calls: each one stops a Debug build when an
// I/O thread makes it, whether or not it would have had to wait.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "pkg/singleflight/singleflight.h"
#include "vask/keylock/keylock.h"
#include "vask/threads/io_thread.h"
#include "vask/workers/task_group.h"

namespace vask::threads {
namespace {

#ifndef NDEBUG

struct WaitCase {
  const char* name;
  const char* message;
  std::function<void()> wait;
};

TEST(BlockingWaits, EachAbortsOnAnIoThreadAndRunsElsewhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WaitCase cases[] = {
      {"keyed lock", "blocking call keyed lock wait",
       [] {
         keylock::KeyedLock locks;
         auto guard = locks.Lock("pool-1");
       }},
      {"keyed lock with a limit", "blocking call keyed lock wait",
       [] {
         keylock::KeyedLock locks;
         auto guard = locks.LockFor("pool-1", std::chrono::milliseconds(10));
       }},
      {"shared call", "blocking call shared call wait",
       [] {
         sundrel::singleflight::Group<std::string, int> calls;
         calls.Do("key", [] { return 1; });
       }},
      {"task group idle", "blocking call task group wait",
       [] {
         workers::TaskGroup group(1);
         group.WaitIdle(std::chrono::milliseconds(10));
       }},
      {"task group join", "blocking call task group join",
       [] {
         workers::TaskGroup group(1);
         group.Start([](std::stop_token) {});
         group.Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.wait();  // an unmarked thread may wait
    EXPECT_DEATH(
        {
          IoThreadScope io;
          c.wait();
        },
        c.message);
  }
}

#endif

}  // namespace
}  // namespace vask::threads
