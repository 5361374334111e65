#pragma once

// The threads that serve many connections at once (the HTTP server's I/O
// threads, the websocket connections' shared threads) must never block: a handler that waits there stalls every
// connection of the thread. A Debug build stops the process, naming the
// call, when a blocking call is made on such a thread, so that a route
// wrongly marked as never blocking fails its tests; a Release build checks
// nothing.
//
//   vask::threads::IoThreadScope io;  // for the life of the I/O thread
//   ...
//   vask::threads::AssertMayBlock("database query");  // where the tree blocks
//
// The checked calls are the tree's own choke points: database connections,
// tool runs, sleeps, the folder-handle opens of drives, and the waits of
// keyed locks, shared calls and task groups. What an I/O
// thread may do: socket I/O, sendfile from a descriptor already open, log
// writes, and memory work under locks that are never held across I/O.

#include <string_view>

namespace vask::threads {

#ifdef NDEBUG

class IoThreadScope {
 public:
  IoThreadScope() {}
  ~IoThreadScope() {}  // not trivial: a scope that holds nothing is no unused variable
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;
};

class ServingScope {
 public:
  explicit ServingScope(const std::string_view*) {}
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

inline bool OnIoThread() noexcept { return false; }
inline void AssertMayBlock(const char*) noexcept {}

#else

// Marks the current thread as an I/O thread while it lives.
class IoThreadScope {
 public:
  IoThreadScope() noexcept;
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  bool was_;
};

// Names what the current thread serves while it lives (the request's route,
// read when the check fires, so that it may be filled in meanwhile).
class ServingScope {
 public:
  explicit ServingScope(const std::string_view* what) noexcept;
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const std::string_view* was_;
};

// Whether the current thread is marked as an I/O thread.
bool OnIoThread() noexcept;

// On an I/O thread: writes "blocking call <what> on an I/O thread (route
// <route>)" to stderr and aborts. Elsewhere it does nothing.
void AssertMayBlock(const char* what) noexcept;

#endif

}  // namespace vask::threads
