/*
 * Gives a forward-only stream a position that can be moved both ways. Seek turns its arguments
 * into an absolute target, then reads and discards up to it, or first replaces the stream through
 * the factory when the target lies behind. Read and SkipForward advance pos_ by the bytes really
 * delivered, and Seek compares its target with that value.
 */
#include "pkg/io/read_seeker.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::io {

namespace {
constexpr std::size_t kSkipChunk = 8192;
}

ReadSeekerWrapper::ReadSeekerWrapper(std::unique_ptr<Stream> reader, std::int64_t size, StreamFactory factory)
    : reader_(std::move(reader)), size_(size), factory_(std::move(factory)) {}

std::size_t ReadSeekerWrapper::Read(char* buf, std::size_t n) {
  if (!reader_) throw vask::errors::Internal("read from a closed stream");
  std::size_t got = reader_->Read(buf, n);
  pos_ += static_cast<std::int64_t>(got);
  return got;
}

std::int64_t ReadSeekerWrapper::Seek(std::int64_t offset, int whence) {
  std::int64_t target = 0;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      target = pos_ + offset;
      break;
    case 2:
      // The position does not move here, so a caller can ask for the size and then read from where
      // it was.
      if (offset == 0) return size_;
      target = size_ + offset;
      if (target < 0) throw vask::errors::Invalid("seek position before start of file");
      break;
    default:
      throw vask::errors::Invalid(fmt::format("invalid whence: {}", whence));
  }
  if (target == pos_) return pos_;
  if (target > pos_) {
    SkipForward(target - pos_);
    return pos_;
  }
  // Checked before the old stream is closed, so a refused seek leaves it readable.
  if (!factory_) throw vask::errors::Invalid("cannot seek backward: reader factory not available");
  if (reader_) {
    try {
      reader_->Close();
    } catch (const std::exception&) {
      // The old stream is dropped either way.
    }
  }
  std::unique_ptr<Stream> fresh;
  try {
    fresh = factory_();
  } catch (const std::exception& e) {
    throw vask::errors::Error("re-acquire reader", e);
  }
  // Done only after the factory has succeeded; if it throws, pos_ keeps its old value.
  reader_ = std::move(fresh);
  pos_ = 0;
  if (target > 0) SkipForward(target);
  return pos_;
}

void ReadSeekerWrapper::SkipForward(std::int64_t n) {
  if (!reader_) throw vask::errors::Internal("read from a closed stream");
  std::vector<char> buf(kSkipChunk);
  while (n > 0) {
    // For n = 10000 the first round wants 8192 bytes and the second 1808.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, kSkipChunk));
    std::size_t filled = 0;
    while (filled < want) {
      std::size_t got = reader_->Read(buf.data() + filled, want - filled);
      if (got == 0) return;  // end of content: the position stops there
      filled += got;
      // Updated after each read, so pos_ still counts the bytes consumed if a later read throws.
      pos_ += static_cast<std::int64_t>(got);
      n -= static_cast<std::int64_t>(got);
    }
  }
}

void ReadSeekerWrapper::Close() {
  if (reader_) reader_->Close();
}

}  // namespace sundrel::io
