#pragma once

// What a test controls of one stand-in RPC. A StreamHub plays one server
// stream: the state it holds, the replies it pushes, and the end or failure
// of the streams that are open. A UnaryHub plays one unary method. The
// serving side (StreamHub::Serve) is in hub_serve.h, for the server alone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContext;
template <class W>
class ServerWriter;
}  // namespace grpc

namespace sundrel::platform::contracts {

template <typename Request, typename Reply>
class StreamHub {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Makes `reply` the current state: every open stream receives it, and every
  // stream opened later receives it first.
  void Set(Reply reply) {
    std::lock_guard lock(mu_);
    set_by_hand_ = true;
    state_ = reply;
    Broadcast(std::move(reply));
  }

  // Like Set, for a state computed from a model: ignored once a state was Set
  // by hand since the last reset, so that a test that feeds the stream itself
  // keeps it.
  void Feed(Reply reply) {
    std::lock_guard lock(mu_);
    if (set_by_hand_) return;
    state_ = reply;
    Broadcast(std::move(reply));
  }
  bool HasState() const {
    std::lock_guard lock(mu_);
    return state_.has_value();
  }

  // Shapes every reply for the stream that receives it, from that stream's
  // request (for instance by its field mask). Kept across resets.
  void SetShaper(std::function<void(const Request&, Reply&)> shaper) {
    std::lock_guard lock(mu_);
    shaper_ = std::move(shaper);
  }

  // While stalled, open streams stay open and send nothing; what they were
  // given waits and goes out once the stall ends (an end drops it).
  void SetStalled(bool stalled) {
    std::lock_guard lock(mu_);
    stalled_ = stalled;
    wakeup_.notify_all();
  }

  // Forgets the current state; open streams are not told.
  void ClearState() {
    std::lock_guard lock(mu_);
    state_.reset();
  }

  // Sends `reply` to every open stream without keeping it as state. With no
  // stream open, it waits for the next stream that opens, so that nothing a
  // test feeds is lost while a client is reconnecting.
  void Push(Reply reply) {
    std::lock_guard lock(mu_);
    if (streams_.empty()) {
      backlog_.push_back(std::move(reply));
      return;
    }
    Broadcast(std::move(reply));
  }

  // Ends every open stream cleanly once it has sent what it was given.
  void End() { Close(grpc::Status::OK); }

  // Ends every open stream with `status` once it has sent what it was given.
  void Fail(grpc::Status status) { Close(std::move(status)); }

  // While set, every stream that opens fails at once with `status`
  // (for instance UNIMPLEMENTED for a firmware without the method). With
  // `after_headers` the stream first sends its headers, so that the client
  // sees the failure on its first read rather than at the open.
  void SetOpenError(std::optional<grpc::Status> status, bool after_headers = false) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(status);
    open_error_after_headers_ = after_headers;
  }

  // Back to a fresh hub: no state, no backlog, no open error, no recorded
  // requests; open streams are ended cleanly.
  void Reset() {
    std::lock_guard lock(mu_);
    state_.reset();
    backlog_.clear();
    open_error_.reset();
    open_error_after_headers_ = false;
    set_by_hand_ = false;
    stalled_ = false;
    requests_.clear();
    for (auto& s : streams_) {
      if (!s.end) s.end = grpc::Status::OK;
    }
    wakeup_.notify_all();
  }

  // Streams open now, and streams opened since the start (failed opens count).
  std::size_t OpenStreams() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  std::size_t TimesOpened() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // Waits until `count` streams have been opened since the start.
  bool WaitOpened(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  // Waits until exactly `count` streams are open.
  bool WaitOpen(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return streams_.size() == count; });
  }

  // The request of every stream opened so far, in order.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Serves one stream until it is ended by the hub, cancelled by the client,
  // or `stopping` turns true. Called by the generated service's handler.
  template <typename Stopping>
  grpc::Status Serve(grpc::ServerContext* context, const Request& request, grpc::ServerWriter<Reply>* writer,
                     Stopping stopping);

 private:
  struct Stream {
    Request request;
    std::deque<Reply> queue;
    std::optional<grpc::Status> end;
  };

  template <typename Stopping>
  grpc::Status Drain(grpc::ServerContext* context, grpc::ServerWriter<Reply>* writer,
                     typename std::list<Stream>::iterator me, Stopping& stopping);

  void Broadcast(Reply reply) {
    for (auto& s : streams_) {
      if (!s.end) s.queue.push_back(reply);
    }
    wakeup_.notify_all();
  }

  void Close(grpc::Status status) {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) {
      if (!s.end) s.end = status;
    }
    wakeup_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // streams opened or closed
  std::condition_variable wakeup_;           // replies or ends for open streams
  std::list<Stream> streams_;
  std::optional<Reply> state_;
  std::deque<Reply> backlog_;
  std::optional<grpc::Status> open_error_;
  bool open_error_after_headers_ = false;
  bool set_by_hand_ = false;
  bool stalled_ = false;
  std::function<void(const Request&, Reply&)> shaper_;
  std::vector<Request> requests_;
};

template <typename Request, typename Reply>
class UnaryHub {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The reply to every later call (an empty reply until set).
  void SetReply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    error_.reset();
  }
  // While set, every call fails with `status`.
  void SetError(std::optional<grpc::Status> status) {
    std::lock_guard lock(mu_);
    error_ = std::move(status);
  }
  // Fails the next `count` calls with `status`, then answers again.
  void FailNext(std::size_t count, grpc::Status status) {
    std::lock_guard lock(mu_);
    fail_next_ = count;
    fail_status_ = std::move(status);
  }

  // Back to an empty reply, no errors, no recorded requests.
  void Reset() {
    std::lock_guard lock(mu_);
    reply_ = Reply();
    error_.reset();
    fail_next_ = 0;
    requests_.clear();
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitCalls(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  grpc::Status Serve(const Request& request, Reply* reply) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    called_.notify_all();
    if (fail_next_ > 0) {
      --fail_next_;
      return fail_status_;
    }
    if (error_) return *error_;
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  Reply reply_;
  std::optional<grpc::Status> error_;
  std::size_t fail_next_ = 0;
  grpc::Status fail_status_;
  std::vector<Request> requests_;
};

}  // namespace sundrel::platform::contracts
