// A server for side-by-side measurements with another web server: it answers
// every request with a fixed "ok", or with the bytes of one file.
//
//   http_fixed_server ok PORT [IO_THREADS]                GET /public/api/ok
//   http_fixed_server file PORT PATH [IO_THREADS]         file body (sendfile)
//   http_fixed_server file-write PORT PATH [IO_THREADS]   file through Write
//
// The "ok" answer takes the path the program's own answers take: a route of
// a router under the public prefix, served by a server with the options the
// program starts its servers with. The route is marked as never blocking,
// as a fixed answer is, so it answers on the connection's I/O thread.
// Runs until SIGINT or SIGTERM; prints "listening on ADDR" once ready.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vask/http/router/router.h"
#include "vask/http/server/server.h"

namespace {

using vask::http::server::Request;
using vask::http::server::ResponseWriter;

int Usage() {
  std::fprintf(stderr,
               "usage: http_fixed_server ok PORT [IO_THREADS]\n"
               "       http_fixed_server file|file-write PORT PATH [IO_THREADS]\n");
  return 2;
}

void ServeByWrites(ResponseWriter& w, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    w.WriteHeader(404);
    return;
  }
  struct stat st {};
  ::fstat(fd, &st);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  std::vector<char> buf(256 << 10);
  ssize_t n;
  try {
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  std::string path;
  int next = 3;
  if (mode == "file" || mode == "file-write") {
    if (argc < 4) return Usage();
    path = argv[3];
    next = 4;
  } else if (mode != "ok") {
    return Usage();
  }
  int io_threads = argc > next ? std::atoi(argv[next]) : 2;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vask::logger::Logger log;
  vask::http::server::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = static_cast<std::uint16_t>(port);
  opts.logger = log;
  opts.io_threads = io_threads;
  vask::http::server::Handler handler;
  auto router = vask::http::router::New("/public/api", {vask::http::router::WithLogger(log)});
  if (mode == "ok") {
    router->GET("/ok", vask::http::router::NeverBlocks([](vask::http::router::Context& c) { c.Writer().Write("ok"); }));
    // As the program starts its servers: the router tells per request
    // whether its route may block.
    opts.may_block = router->Router().MayBlockFn();
    handler = router->Router().AsHandler();
  } else if (mode == "file") {
    handler = [path](ResponseWriter& w, Request&) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        w.WriteHeader(404);
        return;
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      w.WriteFile(vask::http::server::FileBody(fd, 0, static_cast<std::uint64_t>(st.st_size)));
    };
  } else {
    handler = [path](ResponseWriter& w, Request&) { ServeByWrites(w, path); };
  }
  vask::http::server::Server srv(opts, handler);
  srv.Start();
  std::printf("listening on %s\n", srv.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  srv.Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  return 0;
}
