#pragma once

// Client-side call helpers for the console-service stubs: the generated stubs
// do the work; these add the project's error type, cancellation through the
// context's stop token and deadline, and a reader whose end of stream is an
// empty result rather than an error.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::contracts {

// The name of a status code as peers print it ("Canceled", "Unimplemented").
std::string_view StatusCodeName(grpc::StatusCode code);

// A failed call as a project error: the message reads
// "rpc error: code = <name> desc = <message>", the code is StatusCodeName and
// the kind follows the status (Canceled gives kCanceled, Unavailable
// kUnavailable, Unimplemented kUnsupported, DeadlineExceeded kTimeout, ...).
vask::errors::Error StatusError(const grpc::Status& status);

// The gRPC status code behind an error made by StatusError (also when it was
// wrapped), or nothing for any other error.
std::optional<grpc::StatusCode> StatusCodeOf(const std::exception& e) noexcept;

namespace detail {
// Applies the context's deadline to `client`.
void ApplyDeadline(grpc::ClientContext& client, const vask::ctx::Context& ctx);
}  // namespace detail

// The reading side of a server stream. Recv returns the next reply, or nothing
// once the server has ended the stream cleanly; a failed or cancelled stream
// throws StatusError. Destroying an unfinished reader cancels the call.
template <typename Reply>
class StreamReader {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReaderInterface<Reply>>(grpc::ClientContext*)>;

  StreamReader(const vask::ctx::Context& ctx, const Open& open)
      : client_(std::make_unique<grpc::ClientContext>()) {
    detail::ApplyDeadline(*client_, ctx);
    reader_ = open(client_.get());
    if (ctx.StopToken().stop_possible()) {
      grpc::ClientContext* client = client_.get();
      on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          ctx.StopToken(), std::function<void()>([client] { client->TryCancel(); }));
    }
  }

  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      StreamReader old(std::move(*this));  // cancels and finishes the call it held
      client_ = std::move(other.client_);
      reader_ = std::move(other.reader_);
      on_stop_ = std::move(other.on_stop_);
      status_ = std::move(other.status_);
      finished_ = other.finished_;
    }
    return *this;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  ~StreamReader() {
    if (reader_ == nullptr || finished_) return;
    on_stop_.reset();
    client_->TryCancel();
    Reply discard;
    while (reader_->Read(&discard)) {
    }
    (void)reader_->Finish();
  }

  std::optional<Reply> Recv() {
    if (finished_) return Finish();
    Reply reply;
    if (reader_->Read(&reply)) return reply;
    finished_ = true;
    status_ = reader_->Finish();
    return Finish();
  }

  // Ends the call from this side; a later Recv throws Canceled.
  void Cancel() { client_->TryCancel(); }

  // The call's client context: server header metadata (after the first reply),
  // trailer metadata (after the end) and peer.
  grpc::ClientContext& context() { return *client_; }

 private:
  std::optional<Reply> Finish() {
    if (status_.ok()) return std::nullopt;
    throw StatusError(status_);
  }

  std::unique_ptr<grpc::ClientContext> client_;
  std::unique_ptr<grpc::ClientReaderInterface<Reply>> reader_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
  grpc::Status status_;
  bool finished_ = false;
};

namespace detail {
template <typename T>
struct StreamReply;
template <typename R>
struct StreamReply<std::unique_ptr<grpc::ClientReaderInterface<R>>> {
  using type = R;
};
template <typename R>
struct StreamReply<std::unique_ptr<grpc::ClientReader<R>>> {
  using type = R;
};
}  // namespace detail

// Opens a server stream: OpenStream(stub, &Stub::FileServiceEvent, request, ctx).
// The call ends when the context's stop token is asked to stop or its
// deadline passes. gRPC reports a stream that cannot be opened at the first
// Recv, as that call's status.
template <typename Stub, typename Method, typename Request>
auto OpenStream(Stub& stub, Method method, const Request& request,
                const vask::ctx::Context& ctx = vask::ctx::Background()) {
  using ReaderPtr = std::invoke_result_t<Method, Stub&, grpc::ClientContext*, const Request&>;
  using Reply = typename detail::StreamReply<ReaderPtr>::type;
  return StreamReader<Reply>(
      ctx, [&](grpc::ClientContext* client) { return std::invoke(method, stub, client, request); });
}

// Makes a unary call: Call(stub, &Stub::TramelSystemLogs, request, ctx). Returns
// the reply, or throws StatusError and hands out no reply.
template <typename Reply, typename Stub, typename Method, typename Request>
Reply Call(Stub& stub, Method method, const Request& request,
           const vask::ctx::Context& ctx = vask::ctx::Background()) {
  grpc::ClientContext client;
  detail::ApplyDeadline(client, ctx);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (ctx.StopToken().stop_possible()) {
    on_stop.emplace(ctx.StopToken(), std::function<void()>([&client] { client.TryCancel(); }));
  }
  Reply reply;
  grpc::Status status = std::invoke(method, stub, &client, request, &reply);
  if (!status.ok()) throw StatusError(status);
  return reply;
}

}  // namespace sundrel::contracts
