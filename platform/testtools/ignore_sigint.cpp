// testtool-ignore-sigint SECONDS: a child for tests of the tool runner that
// outlives SIGINT. It says "ready" once SIGINT is taken, keeps running for
// SECONDS whatever SIGINTs arrive, then reports how many it got and exits 0.
// Any other signal ends it as usual.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t interrupts = 0;

void CountInterrupt(int) { interrupts = interrupts + 1; }

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long seconds = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || end == argv[1] || *end != '\0' || seconds < 0 || seconds > 3600) {
    std::fprintf(stderr, "usage: testtool-ignore-sigint SECONDS (0 to 3600)\n");
    return 2;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = CountInterrupt;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    std::perror("sigaction");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // An absolute deadline, so that interrupted sleeps do not stretch the run.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  std::printf("sigint received %d\n", static_cast<int>(interrupts));
  return 0;
}
