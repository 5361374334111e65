/*
 * Keeps two marks per thread, the I/O flag and a pointer to the route being served, which
 * AssertMayBlock reads before it aborts. Each scope saves the previous mark and puts it back, so
 * scopes nest but must end in reverse order.
 */
#include "vask/threads/io_thread.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace vask::threads {

namespace {

thread_local bool io_thread = false;
thread_local const std::string_view* serving = nullptr;

}  // namespace

IoThreadScope::IoThreadScope() noexcept : was_(io_thread) { io_thread = true; }
IoThreadScope::~IoThreadScope() { io_thread = was_; }

ServingScope::ServingScope(const std::string_view* what) noexcept : was_(serving) { serving = what; }
ServingScope::~ServingScope() { serving = was_; }

bool OnIoThread() noexcept { return io_thread; }

void AssertMayBlock(const char* what) noexcept {
  if (!io_thread) return;
  // The pointer is followed only now, so the view it names must outlive its ServingScope.
  const std::string_view route = serving != nullptr ? *serving : std::string_view();
  std::fprintf(stderr, "blocking call %s on an I/O thread (route %.*s)\n", what, static_cast<int>(route.size()),
               route.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vask::threads

#endif
