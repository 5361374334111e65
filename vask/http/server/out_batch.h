#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vask/http/server/http.h"

namespace vask::http::server {

// Bytes or a file range waiting to go out on a connection.
struct OutPiece {
  std::string bytes;
  std::optional<FileBody> file;
  std::uint64_t Size() const { return file ? file->length() : bytes.size(); }
};

// The pieces of one write of a handler; most writes are one or two.
using OutPieces = boost::container::small_vector<OutPiece, 2>;

// The pieces waiting to go out on a connection, first in first out. Its
// room is kept once it empties, so that a connection's answers cost no
// allocation for their place in the queue.
class OutQueue {
 public:
  bool empty() const { return head_ == pieces_.size(); }
  std::size_t size() const { return pieces_.size() - head_; }
  OutPiece& front() { return pieces_[head_]; }
  void push_back(OutPiece&& p) { pieces_.push_back(std::move(p)); }
  void pop_front() {
    pieces_[head_] = OutPiece{};
    if (++head_ == pieces_.size()) {
      clear();
    } else if (head_ >= kCompactAt && head_ * 2 >= pieces_.size()) {
      // A queue that never empties (a long answer of many pieces) does not
      // keep the room of the pieces it sent.
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    pieces_.clear();
    head_ = 0;
  }
  auto begin() { return pieces_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return pieces_.end(); }

 private:
  static constexpr std::size_t kCompactAt = 64;
  std::vector<OutPiece> pieces_;
  std::size_t head_ = 0;
};

// The pieces of one write of a handler, adjacent bytes joined.
class OutBatch {
 public:
  void Bytes(std::string_view b) {
    if (b.empty()) return;
    if (pieces_.empty() || pieces_.back().file) pieces_.emplace_back();
    pieces_.back().bytes.append(b);
  }
  // An answer's head, taken over when it begins a piece, so that a small
  // body joins it without another copy.
  void Head(std::string&& b) {
    if (b.empty()) return;
    if (pieces_.empty() || pieces_.back().file) {
      pieces_.push_back(OutPiece{std::move(b), std::nullopt});
      return;
    }
    pieces_.back().bytes.append(b);
  }
  // A piece of its own, moved rather than copied: a whole answer body.
  void Take(std::string b) {
    if (b.empty()) return;
    pieces_.push_back(OutPiece{std::move(b), std::nullopt});
  }
  void File(FileBody f) {
    if (f.length() == 0) return;
    pieces_.push_back(OutPiece{{}, std::move(f)});
  }
  OutPieces& pieces() { return pieces_; }

 private:
  OutPieces pieces_;
};

// A handler on a handler thread waits while more than this much of its
// answer is still unsent.
constexpr std::uint64_t kOutHighWater = 1u << 20;

// What follows the pieces a handler hands over: more of the body, nothing
// (the declared length is complete), or nothing because the handler has
// returned.
enum class PieceEnd { kMore, kBodyComplete, kHandlerDone };

}  // namespace vask::http::server
