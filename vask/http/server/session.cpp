#include "vask/http/server/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/hex.h"

namespace vask::http::server {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsInet(int family) { return family == AF_INET || family == AF_INET6; }

// "ip:port" for TCP peers; UNIX peers are unnamed, shown as "@".
std::string FormatEndpoint(const stream_protocol::endpoint& ep) {
  if (!IsInet(ep.protocol().family())) return "@";
  tcp::endpoint t;
  std::memcpy(t.data(), ep.data(), ep.size());
  t.resize(ep.size());
  return FormatEndpoint(t);
}

// Splits a request target into raw path and raw query. Accepts the origin
// form ("/p?q"), the absolute form ("http://host/p?q") and "*".
// helpers-check: allow cuts a request target into its path and its query, no list split
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (target.empty()) return false;
  if (target == "*") {
    raw_path.assign("*");
    raw_query.clear();
    return true;
  }
  if (target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      target = "/";
    } else if (rest[slash] == '?') {
      raw_path.assign("/");
      raw_query.assign(rest.substr(slash + 1));
      return true;
    } else {
      target = rest.substr(slash);
    }
  }
  auto q = target.find('?');
  raw_path.assign(target.substr(0, q));
  if (q == std::string_view::npos) {
    raw_query.clear();
  } else {
    raw_query.assign(target.substr(q + 1));
  }
  return true;
}

bool IsQuietNetError(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == bhttp::error::partial_message ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

}  // namespace

Session::Session(Server::Impl& srv, stream_protocol::socket socket)
    : srv_(srv), stream_(std::move(socket)), file_timer_(stream_.get_executor()), idle_timer_(stream_.get_executor()) {
  beast::error_code ec;
  // The next request's first bytes are read once the socket is readable,
  // by a read that must not wait.
  stream_.socket().non_blocking(true, ec);
  auto local = stream_.socket().local_endpoint(ec);
  if (!ec) family_ = local.protocol().family();
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(ep);
}

Session::~Session() {
  if (state_ != State::kClosed && state_ != State::kHijacked) Report(ConnState::kClosed);
}

bool Session::IsUnix() const { return !IsInet(family_); }

void Session::Report(ConnState state) {
  if (!srv_.options_.conn_state) return;
  try {
    srv_.options_.conn_state(this, state);
  } catch (...) {
    // A failing observer must not take the connection down.
  }
}

void Session::Begin() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->Step("start", [&] {
      self->WatchIdle(std::chrono::steady_clock::now() + self->IdleCheckEvery());
      self->DoIdle();
    });
  });
}

void Session::Fault(const char* where, const char* what) noexcept {
  try {
    srv_.options_.logger.Errorf("http: connection of {} failed ({}): {}; closing it", remote_, where, what);
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
  }
}

void Session::Notify(bool cancel, bool force) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), cancel, force] {
    self->Step("notify", [&] {
      if (cancel) self->request_stop_.request_stop();
      const State state = self->state_.load();
      if (state == State::kIdle || (cancel && state == State::kReading) || (force && state != State::kHijacked)) {
        self->Close();
      }
    });
  });
}

std::optional<tcp::socket> Session::Hijack() {
  if (inline_) return HijackHere();
  std::promise<std::optional<tcp::socket>> done;
  auto fut = done.get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), &done] {
    try {
      done.set_value(self->HijackHere());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  try {
    return fut.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Session::EndStreamed() {
  body_.reset();
  if (!body_reading_) parser_.reset();
}

std::optional<tcp::socket> Session::HijackHere() {
  if (state_ != State::kHandling) return std::nullopt;
  stream_.expires_never();
  idle_timer_.cancel();
  auto generic = stream_.release_socket();
  beast::error_code ec;
  tcp::socket sock(generic.get_executor());
  auto fd = generic.release(ec);
  if (!ec) sock.assign(family_ == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  {
    std::lock_guard lock(out_mu_);
    state_ = State::kHijacked;
  }
  Report(ConnState::kHijacked);
  srv_.Unregister(this);
  if (ec) return std::nullopt;
  return sock;
}

void Session::DoIdle() {
  if (state_ == State::kClosed) return;
  if (srv_.shutting_down_) {
    Close();
    return;
  }
  BecomeIdle();
  if (!first_) {
    Report(ConnState::kIdle);
    LetGoOfLastRequest();
  }
  if (buffer_.size() > 0) {
    DoReadHeader();
    return;
  }
  ReadNext();
}

void Session::LetGoOfLastRequest() {
  beast_req_ = {};
  if (buffer_.size() == 0 && buffer_.capacity() > kStreamReadRoom + kFirstRead) buffer_.shrink_to_fit();
}

void Session::BecomeIdle() {
  const auto limit = first_ ? srv_.options_.read_timeout : srv_.options_.idle_timeout;
  idle_deadline_.store((std::chrono::steady_clock::now() + limit).time_since_epoch().count());
  state_ = State::kIdle;
}

void Session::ReadNext() {
  stream_.socket().async_read_some(
      buffer_.prepare(kFirstRead),
      asio::bind_allocator(ReadRoomAllocator<void>(read_room_),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->Step("read", [&] { self->OnFirstBytes(ec, n); });
                           }));
}

void Session::OnFirstBytes(beast::error_code ec, std::size_t n) {
  if (ec || state_ == State::kClosed) {
    Close();
    return;
  }
  buffer_.commit(n);
  DoReadHeader();
}

std::chrono::steady_clock::duration Session::IdleCheckEvery() const {
  auto every = std::min(srv_.options_.read_timeout, srv_.options_.idle_timeout);
  return std::max<std::chrono::steady_clock::duration>(every, std::chrono::milliseconds(1));
}

void Session::WatchIdle(std::chrono::steady_clock::time_point at) {
  idle_timer_.expires_at(at);
  idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ == State::kClosed || self->state_ == State::kHijacked) return;
    self->Step("idle timer", [&] {
      const auto now = std::chrono::steady_clock::now();
      if (self->state_ == State::kIdle) {
        const std::chrono::steady_clock::time_point deadline(
            std::chrono::steady_clock::duration(self->idle_deadline_.load()));
        if (now >= deadline) {
          self->Close();
          return;
        }
        self->WatchIdle(deadline);
        return;
      }
      self->WatchIdle(now + self->IdleCheckEvery());
    });
  });
}

void Session::DoReadHeader() {
  state_ = State::kReading;
  Report(ConnState::kActive);
  first_ = false;
  if (ReadHeadInPlace()) return;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(srv_.options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // A streamed body has no limit; OnHeader sets it for every other one.
  parser_->body_limit(StreamsBodies() ? std::numeric_limits<std::uint64_t>::max()
                                      : srv_.options_.max_body_bytes);
  read_deadline_ = std::chrono::steady_clock::now() + srv_.options_.read_timeout;
  // A head that is here whole (the usual case) is parsed without a read.
  if (ParseBuffered(false)) return;
  ReadMore(false);
}

void Session::ReadMore(bool whole) {
  stream_.expires_at(read_deadline_);
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                          [self = shared_from_this(), whole](beast::error_code ec, std::size_t n) {
                            self->Step("read", [&] { self->OnMore(ec, n, whole); });
                          });
}

void Session::OnMore(beast::error_code ec, std::size_t n, bool whole) {
  if (state_ == State::kClosed) return;
  buffer_.commit(n);
  if (n > 0 && ParseBuffered(whole)) return;
  if (!ec) {
    ReadMore(whole);
    return;
  }
  if (ec == asio::error::eof) ec = parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
  if (whole) {
    OnBody(ec);
  } else {
    OnHeader(ec);
  }
}

void Session::OnHeader(beast::error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  auto& msg = parser_->get();
  if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
    ReplyAndClose(400, "400 Bad Request: missing required Host header");
    return;
  }
  if (StreamsBodies() && !parser_->is_done()) {
    Request head;
    if (!FillRequest(msg, head)) {
      ReplyAndClose(400, "400 Bad Request");
      return;
    }
    if (CallStreamBody(head)) {
      ContinueThen([self = shared_from_this(), head = std::move(head)]() mutable {
        self->StartStreamed(std::move(head));
      });
      return;
    }
  }
  if (auto len = parser_->content_length(); len && *len > srv_.options_.max_body_bytes) {
    ReplyAndClose(413, "413 Request Entity Too Large");
    return;
  }
  parser_->body_limit(srv_.options_.max_body_bytes);
  if (!WantsContinue()) {
    DoReadBody();
    return;
  }
  ContinueThen([self = shared_from_this()] { self->DoReadBody(); });
}

bool Session::StreamsBodies() const { return srv_.options_.stream_body && srv_.options_.handler_may_block; }

bool Session::WantsContinue() const {
  return !parser_->is_done() && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
}

void Session::ContinueThen(std::function<void()> next) {
  if (!WantsContinue()) {
    next();
    return;
  }
  auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
  stream_.expires_at(read_deadline_);
  asio::async_write(stream_, asio::buffer(*cont),
                    [self = shared_from_this(), cont, next = std::move(next)](beast::error_code ec, std::size_t) {
                      self->Step("continue", [&] {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        next();
                      });
                    });
}

bool Session::CallStreamBody(const Request& head) {
  try {
    return srv_.options_.stream_body(head);
  } catch (const std::exception& e) {
    srv_.options_.logger.Errorf("http: stream_body of {} {} failed: {}", head.method, head.target, e.what());
    return false;
  }
}

bool Session::FillHead(std::string_view method, std::string_view target, std::string_view host, Request& req) const {
  req.method.assign(method);
  req.target.assign(target);
  if (!SplitTarget(req.target, req.raw_path, req.raw_query)) return false;
  // Only escapes change a path on decoding: one without is taken as it is,
  // into the room the request keeps.
  if (req.raw_path.find('%') == std::string::npos) {
    req.path.assign(req.raw_path);
  } else {
    auto path = vask::strings::PercentDecode(req.raw_path);
    if (!path) return false;
    req.path = std::move(*path);
  }
  req.host.assign(host);
  req.remote_addr = remote_;
  return true;
}

bool Session::FillRequest(const bhttp::request<bhttp::string_body>& m, Request& req) const {
  const auto method = m.method_string();
  const auto target = m.target();
  const auto host = m[bhttp::field::host];
  if (!FillHead(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()),
                std::string_view(host.data(), host.size()), req)) {
    return false;
  }
  for (const auto& field : m) {
    const auto name = field.name_string();
    req.headers.Add(std::string_view(name.data(), name.size()), std::string(field.value()));
  }
  return true;
}

void Session::StartStreamed(Request req) {
  if (state_ == State::kClosed) return;
  std::weak_ptr<Session> weak = weak_from_this();
  body_ = std::make_shared<BodyStream>([weak] {
    if (auto self = weak.lock()) {
      asio::post(self->stream_.get_executor(), [self] { self->Step("body read", [&] { self->ReadBodySome(); }); });
    }
  });
  req.body_reader = body_.get();
  Dispatch(std::move(req), parser_->get().version(), parser_->get().keep_alive(), body_);
}

void Session::ReadBodySome() {
  auto body = body_;
  if (!body) return;
  if (state_ == State::kClosed || !parser_) {
    body->Fail(Kind::kUnavailable, "http: client connection lost");
    return;
  }
  // A read takes what fits in the buffer's free room: keep it large, so
  // that a big body does not cross threads a few kilobytes at a time.
  if (buffer_.capacity() - buffer_.size() < kStreamReadRoom) buffer_.reserve(buffer_.size() + kStreamReadRoom);
  stream_.expires_after(srv_.options_.read_timeout);
  body_reading_ = true;
  ParseBodySome(body);
}

void Session::ParseBodySome(const std::shared_ptr<BodyStream>& body) {
  if (buffer_.size() > 0 || parser_->is_done()) {
    beast::error_code ec;
    std::size_t used = 0;
    if (!parser_->is_done()) {
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception& e) {
        srv_.options_.logger.Warnf("http: body of a request from {} not read: {}", remote_, e.what());
        ec = bhttp::error::bad_chunk;
      }
      buffer_.consume(used);
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used > 0 || parser_->is_done()) {
      OnBodySome(ec, *body);
      return;
    }
  }
  // As much as the library's own reads take at once.
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                          [self = shared_from_this(), body](beast::error_code ec, std::size_t n) {
                            self->Step("body read", [&] {
                              self->buffer_.commit(n);
                              if (ec == asio::error::eof) ec = bhttp::error::partial_message;
                              if (ec || self->state_ == State::kClosed || !self->body_ || !self->parser_) {
                                self->OnBodySome(ec, *body);
                                return;
                              }
                              self->ParseBodySome(body);
                            });
                          });
}

void Session::OnBodySome(beast::error_code ec, BodyStream& body) {
  body_reading_ = false;
  stream_.expires_never();
  if (state_ == State::kClosed || !body_) {
    body.Fail(Kind::kUnavailable, "http: client connection lost");
    // The handler has gone: the parser was kept for this read only.
    if (!body_) parser_.reset();
    if (state_ != State::kClosed && lingering_) LingerRead();
    return;
  }
  std::string piece = std::move(parser_->get().body());
  parser_->get().body().clear();
  if (ec) {
    if (ec == beast::error::timeout) {
      body.Fail(Kind::kUnavailable, "http: reading the request body timed out");
    } else if (IsQuietNetError(ec) || ec == asio::error::operation_aborted) {
      body.Fail(Kind::kUnavailable, "http: client connection lost");
    } else {
      body.Fail(Kind::kInvalid, "http: bad request body: " + ec.message());
    }
    return;
  }
  body.Deliver(std::move(piece), parser_->is_done());
}

bool Session::ParseBuffered(bool whole) {
  parser_->eager(whole);
  auto complete = [&] { return whole ? parser_->is_done() : parser_->is_header_done(); };
  beast::error_code ec;
  try {
    while (!complete() && buffer_.size() > 0) {
      if (!parser_->is_header_done()) {
        const auto data = buffer_.data();
        if (HeadHasFoldedField(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
          parser_->Refuse(400, "Bad Request: header field folded over lines", ec);
          break;
        }
      }
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return false;
      if (ec) break;
      if (used == 0) return false;
    }
  } catch (const std::exception& e) {
    // The parser's own refusals come as errors; anything it throws ends
    // this request as malformed.
    srv_.options_.logger.Warnf("http: request from {} not read: {}", remote_, e.what());
    ec = bhttp::error::bad_field;
  }
  if (!ec && !complete()) return false;
  if (whole) {
    OnBody(ec);
  } else {
    OnHeader(ec);
  }
  return true;
}

void Session::DoReadBody() {
  if (ParseBuffered(true)) return;
  ReadMore(true);
}

void Session::OnReadError(const beast::error_code& ec) {
  if (parser_ && parser_->RefusedStatus() != 0) {
    const int status = parser_->RefusedStatus();
    ReplyAndClose(status, fmt::format("{} {}", status, parser_->RefusedReason()));
  } else if (ec == bhttp::error::body_limit) {
    ReplyAndClose(413, "413 Request Entity Too Large");
  } else if (ec == bhttp::error::header_limit) {
    ReplyAndClose(431, "431 Request Header Fields Too Large");
  } else if (IsQuietNetError(ec)) {
    Close();
  } else {
    ReplyAndClose(400, "400 Bad Request");
  }
}

void Session::Close() {
  {
    // Under the lock, so that a handler thread finishing the answer
    // (HandBack) either sees the connection closed or is done with the
    // socket before it closes.
    std::lock_guard lock(out_mu_);
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    state_ = State::kClosed;
    out_failed_ = true;
    outbox_.clear();
    out_bytes_ = 0;
  }
  closed_.store(true, std::memory_order_release);
  if (body_) body_->Fail(Kind::kUnavailable, "http: client connection lost");
  out_cv_.notify_all();
  beast::error_code ec;
  file_timer_.cancel();
  idle_timer_.cancel();
  stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
  stream_.close();
  // Reported before the server can see the connection gone, so that an
  // observer never hears of it after Shutdown returned.
  Report(ConnState::kClosed);
  srv_.Unregister(this);
}

}  // namespace vask::http::server
