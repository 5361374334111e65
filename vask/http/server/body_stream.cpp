/*
 * Hands a request body from the connection's strand to a blocking reader. Read copies out of data_
 * and, when that is empty, calls read_more_ and waits until Deliver or Fail clears reading_. mu_
 * guards the shared state, and reading_ keeps a second request from going out while one is open.
 */
#include "vask/http/server/body_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vask::http::server {

using vask::errors::Error;
using vask::errors::Kind;

std::size_t BodyStream::Read(char* out, std::size_t size) {
  if (size == 0) return 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (pos_ < data_.size()) {
      std::size_t n = std::min(size, data_.size() - pos_);
      std::memcpy(out, data_.data() + pos_, n);
      pos_ += n;
      if (pos_ == data_.size()) {
        data_.clear();
        pos_ = 0;
        // Read ahead: the next piece arrives while the handler stores
        // this one.
        if (!reading_ && !done_ && !error_) {
          reading_ = true;
          // Unlocked first, since an answer given from within read_more_ would need mu_ in Deliver
          // or Fail.
          lock.unlock();
          read_more_();
        }
      }
      return n;
    }
    // Reached only with no bytes left, so data that came before a failure is still handed out.
    if (error_) throw Error(error_kind_, *error_);
    if (done_) return 0;
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      read_more_();
      lock.lock();
    }
    cv_.wait(lock, [this] { return !reading_; });
  }
}

void BodyStream::Deliver(std::string piece, bool done) {
  {
    std::lock_guard lock(mu_);
    data_.append(piece);
    done_ = done_ || done;
    reading_ = false;
  }
  cv_.notify_all();
}

void BodyStream::Fail(Kind kind, std::string message) {
  {
    std::lock_guard lock(mu_);
    // The first error stays, and a failure after the body's end is ignored.
    if (!error_ && !done_) {
      error_kind_ = kind;
      error_ = std::move(message);
    }
    reading_ = false;
  }
  cv_.notify_all();
}

bool BodyStream::Complete() {
  std::lock_guard lock(mu_);
  return done_ && !error_;
}

}  // namespace vask::http::server
