#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

extern char** environ;

namespace sundrel::platform::testing {

// For a test that has hung in a test run without telling where: when the
// test is still running after `limit`, the stacks of all of its threads are
// written to its standard error (gdb attached to the process) and the
// process aborts, so the run's log shows where it waited. Ends quietly when
// destroyed before that.
class HangReport {
 public:
  explicit HangReport(std::chrono::seconds limit)
      : thread_([limit](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) return;
          std::fprintf(stderr, "test still running after %lld s; the stacks of its threads:\n",
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          const std::string pid = std::to_string(::getpid());
          const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-ex", "thread apply all bt", nullptr};
          pid_t child = 0;
          if (::posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
          } else {
            std::fprintf(stderr, "(gdb could not be started)\n");
          }
          std::fflush(stderr);
          std::abort();
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace sundrel::platform::testing
