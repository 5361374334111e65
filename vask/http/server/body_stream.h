#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vask/errors/error.h"
#include "vask/http/server/http.h"

namespace vask::http::server {

// The body of a streamed request, between the strand that reads it and the
// handler thread that consumes it: the handler asks for the next piece when
// it has used the last, so at most one piece is held.
class BodyStream : public BodyReader {
 public:
  // Asks the connection for the next piece; Deliver or Fail answers.
  explicit BodyStream(std::function<void()> read_more) : read_more_(std::move(read_more)) {}

  std::size_t Read(char* out, std::size_t size) override;

  // From the strand: the next piece, and whether the body ended with it.
  void Deliver(std::string piece, bool done);

  void Fail(vask::errors::Kind kind, std::string message);

  // Whether the whole body was read from the connection without error.
  bool Complete();

 private:
  std::function<void()> read_more_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t pos_ = 0;
  bool reading_ = false;
  bool done_ = false;
  vask::errors::Kind error_kind_ = vask::errors::Kind::kUnavailable;
  std::optional<std::string> error_;
};

}  // namespace vask::http::server
