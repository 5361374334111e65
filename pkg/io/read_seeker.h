#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sundrel::io {

// A forward-only byte stream: a cloud object, a download.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes; 0 means the end of the stream. Throws on failure.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  virtual void Close() = 0;
};

// Opens the content again, positioned at byte 0. Throws on failure.
using StreamFactory = std::function<std::unique_ptr<Stream>()>;

// A seekable reader over a forward-only stream of known size: it seeks
// forward by reading and backward by opening the stream again, so that range
// requests can be answered from such streams. One consumer at a time.
class ReadSeekerWrapper {
 public:
  ReadSeekerWrapper(std::unique_ptr<Stream> reader, std::int64_t size, StreamFactory factory = {});

  // Reads from the current stream; the stream's result is returned unchanged.
  std::size_t Read(char* buf, std::size_t n);
  // whence 0: from the start, 1: from the current position, 2: from the end.
  // Seeking to the end (2, 0) answers the size without reading. Past the
  // end the position stops at the real end of the content.
  std::int64_t Seek(std::int64_t offset, int whence);
  void Close();

  std::int64_t Position() const { return pos_; }

 private:
  void SkipForward(std::int64_t n);

  std::unique_ptr<Stream> reader_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  StreamFactory factory_;
};

}  // namespace sundrel::io
