#pragma once

// The embedded durable message stream: work that must survive a restart
// (share-link token revocations, folder renames) is published on a subject
// and handled by one durable consumer per service, one message at a time.
// Nothing listens on the network; messages live in a RocksDB folder until
// their consumer acknowledges them.
//
//   auto stream = zdstream::Stream::Open(cfg.dir, logger);
//   auto client = zdstream::RegisterService<zdstream::RevokeTokensRequest>(
//       stream.get(), logger, "FILESHARING-TOKEN-REVOKER",
//       [&](const vask::ctx::Context& ctx, const auto& req) { revoke(ctx, req); });
//   client.Publish(ctx, request);
//
// A handler failure is delivered again after a growing delay, up to
// Redelivery::max_deliveries times, then logged and dropped; a message that
// does not decode as the handler's type is logged and dropped at once. When
// there is no durable stream (null), RegisterService falls back to an
// in-memory queue of 64 messages that does not survive a restart.
//
// Errors are vask::errors::Error.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/zdstream/errors.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::zdstream {

inline constexpr std::string_view kSubjectPrefix = "SUNDREL.DEFAULT.";

inline constexpr std::size_t kMemStreamCapacity = 64;
inline constexpr std::chrono::seconds kMemPublishTimeout{5};

// How a message whose handler failed is delivered again.
struct Redelivery {
  int max_deliveries = 5;  // the first delivery included
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{8000};  // the delay doubles up to this
};

// Receives the bytes of one message. Throws Error with code kErrUndecodable
// for bytes it cannot decode; any other throw is a handler failure.
using RawHandler = std::function<void(const vask::ctx::Context& ctx, const std::string& payload)>;

// Publishes encoded messages on one subject.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(const vask::ctx::Context& ctx, const std::string& payload) = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Opens (creating when missing) the stream kept in `dir`. Throws kind
  // unavailable when the folder cannot be opened.
  static std::shared_ptr<Stream> Open(const std::string& dir, vask::logger::Logger logger);
  // Stops every consumer (waiting for a handler in progress) and closes the
  // folder. Messages not yet acknowledged are delivered after a reopen.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Stores `payload` on `subject`; it is on disk when this returns.
  void Publish(std::string_view subject, const std::string& payload);

  // Gets or creates the durable consumer `name` of `subject` and starts its
  // task. Refuses a consumer that is already consuming (kErrConsumerAlreadyExists).
  void Consume(const std::string& name, const std::string& subject, RawHandler handler, Redelivery redelivery,
               vask::logger::Logger logger);

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Registers the consumer of the service `name` (subject kSubjectPrefix + name)
// and returns the publishing side. `stream` null selects the in-memory queue.
std::shared_ptr<Publisher> RegisterRaw(Stream* stream, vask::logger::Logger logger, const std::string& name,
                                       RawHandler handler, Redelivery redelivery = {});

// The publishing side of a service, for messages of type T.
template <typename T>
class Client {
 public:
  explicit Client(std::shared_ptr<Publisher> publisher) : publisher_(std::move(publisher)) {}

  void Publish(const vask::ctx::Context& ctx, const T& message) const {
    std::string payload;
    if (!message.SerializeToString(&payload)) {
      throw vask::errors::Wrapf(vask::errors::Invalid("message cannot be serialised"), "encode payload failed");
    }
    publisher_->Publish(ctx, payload);
  }

 private:
  std::shared_ptr<Publisher> publisher_;
};

// Handles messages of the Protocol Buffers type T for the service `name`.
// The handler throws on failure.
template <typename T>
Client<T> RegisterService(Stream* stream, vask::logger::Logger logger, const std::string& name,
                          std::function<void(const vask::ctx::Context&, const T&)> handler, Redelivery redelivery = {}) {
  RawHandler raw = [handler = std::move(handler)](const vask::ctx::Context& ctx, const std::string& payload) {
    T message;
    if (!message.ParseFromString(payload)) {
      throw vask::errors::Wrapf(
          vask::errors::Error(vask::errors::Kind::kInvalid, "not a " + message.GetTypeName(), std::string(kErrUndecodable)),
          "unmarshal message failed");
    }
    try {
      handler(ctx, message);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "handle message failed");
    }
  };
  return Client<T>(RegisterRaw(stream, std::move(logger), name, std::move(raw), redelivery));
}

}  // namespace sundrel::zdstream
