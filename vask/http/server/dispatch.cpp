// From a request read whole or a streamed request's head to its handler:
// on the connection's I/O thread, or handed to a handler thread.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vask/http/server/conn_writer.h"
#include "vask/http/server/head_parser.h"
#include "vask/http/server/session.h"
#include "vask/threads/io_thread.h"

namespace vask::http::server {

namespace {

// Runs the handler and completes its answer; whether the connection may
// serve another request.
bool RunHandler(Session& session, Request& req, unsigned version, bool keep_alive) {
  auto& srv = session.Srv();
  ConnWriter writer(session, req.method == "HEAD", version, keep_alive);
  try {
    srv.handler_(writer, req);
    return writer.Finish();
  } catch (const std::exception& e) {
    if (!writer.hijacked()) {
      srv.options_.logger.Errorf("http: handler of {} {} failed: {}", req.method, req.target, e.what());
    }
  } catch (...) {
    srv.options_.logger.Errorf("http: handler of {} {} failed", req.method, req.target);
  }
  try {
    return writer.Fail();
  } catch (...) {
    return false;
  }
}

// Empties a request for the next one of its connection, keeping the room
// of its head's texts and headers (not of its body, which may be large),
// each text's only up to what an idle connection should hold: a long one
// gives its memory back. The kept room is wiped: an idle connection holds
// no earlier request's query tokens or credentials.
void EmptyKeepingRoom(Request& req) {
  Request next;
  const auto keep = [](std::string& from, std::string& to) {
    if (from.capacity() > kKeptRoom) {
      // Swapped out: a move assignment from a short text would keep the
      // long one's room.
      std::string().swap(from);
      return;
    }
    std::fill(from.begin(), from.end(), '\0');
    to = std::move(from);
    to.clear();
  };
  keep(req.method, next.method);
  keep(req.target, next.target);
  keep(req.path, next.path);
  keep(req.raw_path, next.raw_path);
  keep(req.raw_query, next.raw_query);
  keep(req.host, next.host);
  keep(req.remote_addr, next.remote_addr);
  next.headers = std::move(req.headers);
  next.headers.Recycle();
  req = std::move(next);
}

}  // namespace

// A request handed to a handler thread, with what its answer needs: the
// pool's task itself, so that the hand-off costs one allocation.
struct HandlerJob final : HandlerPool::Task {
  // The request is filled in place (by the reader of its head and body).
  HandlerJob(std::shared_ptr<Session> s, unsigned v, bool k, std::shared_ptr<BodyStream> b)
      : self(std::move(s)), version(v), keep_alive(k), body(std::move(b)) {}
  void Run() override;
  std::shared_ptr<Session> self;
  Request req;
  unsigned version;
  bool keep_alive;
  std::shared_ptr<BodyStream> body;
};

void HandlerJob::Run() {
  // Closed while it waited (the client left, or the server shut down).
  bool reuse = !self->Closed() && RunHandler(*self, req, version, keep_alive);
  // Unread body bytes would be taken for the next request.
  const bool unread = body && !body->Complete();
  if (unread) reuse = false;
  if (reuse && !body && self->HandBack()) return;
  asio::post(self->stream_.get_executor(), [self = self, reuse, unread, had_body = body != nullptr] {
    self->Step("answer", [&] {
      if (had_body) self->EndStreamed();
      self->unread_body_ = unread;
      self->OnResponseDone(reuse);
    });
  });
}

void Session::OnBody(beast::error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  beast_req_ = parser_->release();
  parser_.reset();

  auto job = NewJob(beast_req_.version(), beast_req_.keep_alive(), nullptr);
  if (!FillRequest(beast_req_, job->req)) {
    ReplyAndClose(400, "400 Bad Request");
    return;
  }
  job->req.body = std::move(beast_req_.body());
  Dispatch(std::move(job));
}

bool Session::ReadHeadInPlace() {
  const InPlaceHeads mode = InPlaceHeadsMode();
  if (mode == InPlaceHeads::kOff) return false;
  const auto data = buffer_.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  PlainHead head;
  const std::size_t length = ParseHeadInPlace(bytes, srv_.options_.max_header_bytes, head);
  if (length == 0) return false;
  if (mode == InPlaceHeads::kCounted) CountHeadReadInPlace();
  // What an upgrade would read is this request's head, which has none.
  beast_req_ = {};
  auto job = NewJob(head.version, head.keep_alive, nullptr);
  const bool filled = FillHead(head.method, head.target, head.host, job->req);
  if (filled) {
    for (const auto& [name, value] : head.fields) job->req.headers.Add(name, std::string(value));
  }
  buffer_.consume(length);
  if (!filled) {
    ReplyAndClose(400, "400 Bad Request");
    return true;
  }
  Dispatch(std::move(job));
  return true;
}

void Session::SpareJobDelete::operator()(HandlerJob* job) const noexcept { delete job; }

std::unique_ptr<HandlerJob> Session::NewJob(unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body) {
  if (!spare_job_) return std::make_unique<HandlerJob>(shared_from_this(), version, keep_alive, std::move(body));
  std::unique_ptr<HandlerJob> job(spare_job_.release());
  job->self = shared_from_this();
  job->version = version;
  job->keep_alive = keep_alive;
  job->body = std::move(body);
  return job;
}

void Session::Dispatch(Request&& req, unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body) {
  auto job = NewJob(version, keep_alive, std::move(body));
  job->req = std::move(req);
  Dispatch(std::move(job));
}

void Session::Dispatch(std::unique_ptr<HandlerJob> job) {
  Request& req = job->req;
  // Only a cancel triggers it (Session::Notify), so an untriggered one
  // serves the next request of the connection as well.
  if (request_stop_.stop_requested()) request_stop_ = std::stop_source();
  req.context = srv_.options_.base_context.WithStopToken(request_stop_.get_token());

  state_ = State::kHandling;
  stream_.expires_never();
  inline_ = !job->body && !srv_.MayBlock(req);
  if (inline_) {
    // The job holds the session: the handler may drop the server's hold.
    const vask::threads::ServingScope serving(&req.route);
    bool reuse = RunHandler(*this, req, job->version, job->keep_alive);
    OnResponseDone(reuse);
    // Kept for the next request without its hold on the session, which
    // goes last (it may be the session's last).
    const std::shared_ptr<Session> self = std::move(job->self);
    EmptyKeepingRoom(job->req);
    spare_job_.reset(job.release());
    return;
  }
  const bool head = req.method == "HEAD";
  const bool streamed = job->body != nullptr;
  const unsigned version = job->version;
  const bool keep_alive = job->keep_alive;
  bool queued = srv_.pool_.Submit(std::move(job));
  if (!queued) Overloaded(head, version, keep_alive, streamed);
}

// On the strand: every handler thread is busy and the queue is full.
void Session::Overloaded(bool head, unsigned version, bool keep_alive, bool streamed) {
  inline_ = true;
  bool reuse = false;
  try {
    // A streamed body is left unread: the connection cannot serve another request.
    ConnWriter writer(*this, head, version, keep_alive && !streamed);
    writer.Header().Set("Content-Type", srv_.options_.overload_content_type);
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(503);
    writer.Write(srv_.options_.overload_body);
    reuse = writer.Finish();
  } catch (const std::exception&) {
    reuse = false;
  }
  if (streamed) {
    EndStreamed();
    unread_body_ = true;
    reuse = false;
  }
  OnResponseDone(reuse);
}

}  // namespace vask::http::server
