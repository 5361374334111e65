#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/websocket/conn/conn.h"

namespace vask::http::server {

// Header names compare without regard to letter case; values keep their order.
class Headers {
 public:
  // "content-type" -> "Content-Type": the first letter and every letter after
  // a dash upper case, the rest lower case. Names with characters outside
  // letters, digits and dashes are returned unchanged.
  static std::string CanonicalKey(std::string_view name);

  // The first value under the name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Every (name, values) pair, names in canonical form, in byte order.
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }
  // Removes every header but keeps their room, so that the next Add and
  // Set reuse it (a connection's next request) instead of allocating.
  void Recycle();

 private:
  using Map = std::map<std::string, std::vector<std::string>>;
  // The list of a name, made when absent.
  std::vector<std::string>& Slot(std::string_view name);
  // Entries taken out by Recycle; never copied with the headers.
  struct Spare {
    std::vector<Map::node_type> nodes;
    Spare() = default;
    Spare(const Spare&) {}
    Spare& operator=(const Spare&) { return *this; }
    Spare(Spare&&) = default;
    Spare& operator=(Spare&&) = default;
  };
  Map values_;  // keyed by canonical name
  Spare spare_;
};

// The body of a request that the server streams (ServerOptions::
// stream_body): read in pieces as the client sends it, never held whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `size` bytes into `data`, waiting for the client when nothing is
  // buffered; 0 once the body has ended. Throws vask::errors::Error (kind
  // unavailable) when the client is gone or stops sending for the read
  // time-out, and (kind invalid) when the body is malformed.
  virtual std::size_t Read(char* data, std::size_t size) = 0;
};

// What the server's per-request choice of thread (ServerOptions::may_block)
// found out about a request, kept with it for the handler that serves it,
// so that a router matches the request once. Only the router that wrote it
// reads it, and only for the method and path it was written for.
struct RouteNote {
  const void* by = nullptr;  // the router that matched, or null
  std::size_t key = 0;       // of the method and path it matched
  const void* found = nullptr;
  int result = 0;
  std::map<std::string, std::string> vars;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as received: path and query
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as received (still escaped)
  std::string raw_query;  // after the "?", as received, without the "?"
  Headers headers;
  std::string host;         // the Host header
  std::string remote_addr;  // peer as "ip:port"
  std::string body;         // the whole body (bounded by the server's limit)
  // Set instead of `body` for a streamed request body; owned by the server
  // and valid while the handler runs.
  BodyReader* body_reader = nullptr;
  vask::ctx::Context context;
  // Variables of the matched route, filled by the path-pattern router.
  std::map<std::string, std::string> vars;
  // The template of the route that serves the request, as its router has it
  // ("/api/v1/files/{urlPath:.*}", "/api/v2/drives/:driveId"), for
  // middleware that looks at the request once it is answered. A router sets
  // it before the route's handler runs and empties it when none of its
  // routes matched; a router mounted in another's route overwrites it. The
  // text is the router's, valid while the router is.
  std::string_view route;
  // Written while the choice of thread looks at the request (through a
  // const reference: it changes nothing the request says).
  mutable RouteNote route_note;
};

// A piece of a response body that is a range of an open file: `length`
// bytes from `offset`. The body owns the descriptor and closes it.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) noexcept
      : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(FileBody&& other) noexcept;
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // Moves the start forward by n bytes (n <= length).
  void Advance(std::uint64_t n) {
    offset_ += n;
    length_ -= n;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// Where a handler writes its answer. Header() may be changed until the status
// is written; Write without WriteHeader writes 200 first. Several Writes
// stream the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Writes the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Throws vask::errors::Error when the client is gone.
  virtual void Write(std::string_view data) = 0;
  // Write of a text the writer may take over: a whole answer written in
  // one piece then leaves without being copied. This default calls Write.
  virtual void WriteOwned(std::string data) { Write(data); }
  // Writes the file range as the next piece of the body, under the same
  // rules as Write. The server sends it from the descriptor (sendfile),
  // without copying it through memory; a range longer than the file cuts
  // the answer short. This default reads it and calls Write.
  virtual void WriteFile(FileBody body);
  virtual bool HeaderWritten() const = 0;
  // Sends the status, headers and whatever is buffered now, so that a
  // streaming handler's first bytes reach the client without waiting for
  // its next Write. A no-op for writers that do not buffer.
  virtual void Flush() {}
  // The status written so far (0 before WriteHeader).
  virtual int Status() const = 0;
  // Takes the connection over as a websocket, answering 101 with the
  // response headers; nothing else may be written afterwards. The websocket
  // runs on I/O threads that every accepted websocket shares and outlives
  // the server; through its asynchronous calls it holds no thread while
  // open, so the handler may return at once. Throws vask::errors::Error
  // (kind invalid) when the request is not an upgrade.
  virtual std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(
      const Headers& response_headers = {}) = 0;
};

// Writes a whole answer: the Content-Type, the status and the body in one
// piece. A client gone during the write is not an error (nobody is left to
// answer, and the handler's work after its answer still runs).
void WriteWhole(ResponseWriter& w, int status, std::string_view content_type, std::string body);

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace vask::http::server
