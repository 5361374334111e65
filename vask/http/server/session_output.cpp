#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "vask/http/server/session.h"
#include "vask/threads/io_thread.h"

namespace vask::http::server {

namespace {

std::string PlainError(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), body.size(), body);
}

}  // namespace

void BlockBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void DropPendingBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  if (::sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
  }
}

bool Session::Enqueue(OutPieces& pieces, PieceEnd end) {
  bool on_strand = inline_;
  bool kick = false;
  std::unique_lock lock(out_mu_);
  if (out_failed_) return false;
  for (auto& p : pieces) {
    out_bytes_ += p.Size();
    outbox_.push_back(std::move(p));
  }
  if (on_strand || end == PieceEnd::kHandlerDone) return true;
  if (!draining_) {
    draining_ = true;
    kick = true;
  }
  if (kick) {
    lock.unlock();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Step("write", [&] { self->Drain(); }); });
    lock.lock();
  }
  if (end == PieceEnd::kMore) {
    vask::threads::AssertMayBlock("wait for room in the answer");
    out_cv_.wait(lock, [this] { return out_failed_ || out_bytes_ <= kOutHighWater; });
  }
  return !out_failed_;
}

void Session::ReplyAndClose(int status, std::string_view body) {
  state_ = State::kReading;
  auto bytes = std::make_shared<std::string>(PlainError(status, body));
  stream_.expires_after(std::chrono::seconds(5));
  asio::async_write(stream_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](beast::error_code, std::size_t) {
                      self->Step("refusal", [&] { self->Close(); });
                    });
}

std::string Session::TakeAnswerRoom() {
  std::lock_guard lock(out_mu_);
  std::string room = std::move(answer_room_);
  answer_room_ = std::string();
  room.clear();
  return room;
}

void Session::KeepAnswerRoom(std::string& bytes) {
  if (bytes.capacity() > kKeptRoom || bytes.capacity() <= answer_room_.capacity()) return;
  // Wiped: an idle connection holds no earlier answer's cookies or tokens.
  std::fill(bytes.begin(), bytes.end(), '\0');
  answer_room_ = std::move(bytes);
  answer_room_.clear();
}

void Session::Drain() {
  {
    std::lock_guard lock(out_mu_);
    for (auto& p : inflight_) KeepAnswerRoom(p.bytes);
    inflight_.clear();
    while (!outbox_.empty()) {
      if (outbox_.front().file && !inflight_.empty()) break;
      inflight_.push_back(std::move(outbox_.front()));
      outbox_.pop_front();
      if (inflight_.back().file) break;
    }
    if (inflight_.empty()) draining_ = false;
  }
  if (state_ == State::kClosed || state_ == State::kHijacked) {
    inflight_.clear();
    return;
  }
  if (inflight_.empty()) {
    if (response_done_) Proceed();
    return;
  }
  if (inflight_.front().file) {
    SendFile();
    return;
  }
  buffers_.clear();
  for (const auto& p : inflight_) buffers_.emplace_back(p.bytes.data(), p.bytes.size());
  auto timeout = srv_.options_.write_timeout;
  if (timeout.count() > 0) {
    stream_.expires_after(timeout);
  } else {
    stream_.expires_never();
  }
  // The buffers stay in buffers_ until the write completes: the write
  // holds a view of them, not a copy.
  asio::async_write(stream_, std::span<const asio::const_buffer>(buffers_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                      self->Step("write", [&] {
                        self->Sent(n);
                        if (ec) {
                          self->FailOutput();
                          return;
                        }
                        self->Drain();
                      });
                    });
}

void Session::Sent(std::uint64_t n) {
  {
    std::lock_guard lock(out_mu_);
    out_bytes_ -= std::min(out_bytes_, n);
  }
  out_cv_.notify_all();
}

// Corks a connection for the length of a file piece and uncorks it after,
// so that the piece's last partial segment leaves at once. A socket that
// cannot be corked (a local one) sends as it is.
void Session::Cork(bool on) {
  if (corked_ == on) return;
  corked_ = on;
  int v = on ? 1 : 0;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void Session::SendFile() {
  auto& file = *inflight_.front().file;
  auto& sock = stream_.socket();
  beast::error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  Cork(true);
  std::uint64_t sent = 0;
  while (!ec && file.length() > 0) {
    off_t off = static_cast<off_t>(file.offset());
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.length(), 1u << 30));
    ssize_t n = ::sendfile(sock.native_handle(), file.fd(), &off, want);
    if (n > 0) {
      file.Advance(static_cast<std::uint64_t>(n));
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Sent(sent);
      WaitWritable();
      return;
    }
    // The client has gone. The file send cannot be told not to signal it,
    // so the I/O threads hold the signal blocked; the one it raised is
    // taken here, so that none stays pending.
    if (n < 0 && errno == EPIPE) DropPendingBrokenPipe();
    // Nothing more to read: the file is shorter than the range, and the
    // answer cannot be completed.
    if (n == 0) {
      srv_.options_.logger.Warnf("http: file body to {} ended {} bytes early", remote_, file.length());
    }
    ec = n == 0 ? asio::error::eof : beast::error_code(errno, beast::system_category());
  }
  Sent(sent);
  Cork(false);
  if (ec) {
    FailOutput();
    return;
  }
  Drain();
}

void Session::WaitWritable() {
  auto timeout = srv_.options_.write_timeout;
  if (timeout.count() > 0) {
    file_timer_.expires_after(timeout);
    file_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the socket became writable in time
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }
  stream_.socket().async_wait(stream_protocol::socket::wait_write,
                              [self = shared_from_this()](beast::error_code ec) {
                                self->Step("file write", [&] {
                                  self->file_timer_.cancel();
                                  if (ec || self->state_ == State::kClosed) {
                                    self->FailOutput();
                                    return;
                                  }
                                  self->SendFile();
                                });
                              });
}

void Session::FailOutput() {
  {
    std::lock_guard lock(out_mu_);
    out_failed_ = true;
    outbox_.clear();
    out_bytes_ = 0;
    draining_ = false;
  }
  out_cv_.notify_all();
  inflight_.clear();
  if (response_done_) Close();
}

void Session::Proceed() {
  response_done_ = false;
  bool failed;
  {
    std::lock_guard lock(out_mu_);
    failed = out_failed_;
  }
  if (failed || !reuse_ || srv_.shutting_down_) {
    if (!failed && unread_body_ && !srv_.shutting_down_) {
      LingerClose();
      return;
    }
    Close();
    return;
  }
  // A next request already read (pipelined) is served from a fresh turn
  // of the strand, not from within the call that finished this answer (a
  // handler's, or a file's last send): a client that sends many at once
  // must not deepen the stack for each.
  if (buffer_.size() > 0) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Step("next request", [&] { self->DoIdle(); }); });
    return;
  }
  DoIdle();
}

void Session::LingerClose() {
  if (state_ == State::kClosed) return;
  lingering_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
  linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
  // A read of the body still in flight continues the lingering once done.
  if (!body_reading_) LingerRead();
}

void Session::LingerRead() {
  if (state_ == State::kClosed) return;
  const auto left = linger_until_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    Close();
    return;
  }
  stream_.expires_after(left);
  linger_buf_.resize(64 * 1024);
  stream_.async_read_some(asio::buffer(linger_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step("linger", [&] {
      if (ec || self->state_ == State::kClosed) {
        self->Close();
        return;
      }
      self->LingerRead();
    });
  });
}

bool Session::TrySendNow() {
  constexpr std::size_t kMaxPieces = 8;
  if (out_failed_ || outbox_.size() > kMaxPieces) return false;
  iovec iov[kMaxPieces];
  std::size_t n = 0;
  std::uint64_t total = 0;
  for (const auto& p : outbox_) {
    if (p.file) return false;
    iov[n].iov_base = const_cast<char*>(p.bytes.data());
    iov[n].iov_len = p.bytes.size();
    total += p.bytes.size();
    ++n;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  ssize_t sent;
  do {
    sent = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;  // full, or failed: the strand's write reports it
  auto left = static_cast<std::uint64_t>(sent);
  out_bytes_ -= std::min(out_bytes_, left);
  while (left > 0) {
    auto& front = outbox_.front().bytes;
    if (left < front.size()) {
      front.erase(0, left);
      break;
    }
    left -= front.size();
    KeepAnswerRoom(front);
    outbox_.pop_front();
  }
  return static_cast<std::uint64_t>(sent) == total;
}

bool Session::HandBack() {
  std::lock_guard lock(out_mu_);
  if (out_failed_ || draining_ || state_ != State::kHandling || outbox_.empty()) return false;
  if (!TrySendNow() || buffer_.size() > 0) return false;
  // Idle from here on, unless the server began to shut down: its Notify
  // either sees the connection idle and closes it, or ran before and the
  // strand closes it after this returns.
  BecomeIdle();
  if (srv_.shutting_down_) {
    state_ = State::kHandling;
    return false;
  }
  Report(ConnState::kIdle);
  LetGoOfLastRequest();
  ReadNext();
  return true;
}

void Session::OnResponseDone(bool keep_alive) {
  if (state_ == State::kHijacked || state_ == State::kClosed) return;
  response_done_ = true;
  reuse_ = keep_alive;
  bool start = false;
  {
    std::lock_guard lock(out_mu_);
    if (draining_) return;  // Drain proceeds when the queue is empty
    // What the socket takes at once goes now, before the next request is
    // read; the strand's write sends what it does not.
    if (!outbox_.empty() && !TrySendNow()) {
      draining_ = true;
      start = true;
    }
  }
  if (start) {
    Drain();
    return;
  }
  Proceed();
}

}  // namespace vask::http::server
