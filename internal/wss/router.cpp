/*
 * Serves streaming calls over websocket messages: a request starts a thread that looks up the
 * handler by action, runs it and sends the closing response. Running calls are kept in a map by
 * client and call id, so that a cancel message can reach one through its stop source. One mutex
 * guards the handlers, calls, task list and closed flag; it is not held while a handler runs or a
 * response is sent. Closing stops the running calls and joins their threads.
 */
#include "internal/wss/router.h"

#include <atomic>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/errors/error.h"

namespace sundrel::wss {

using nlohmann::json;
namespace ncp = orvane::ncpv4;
namespace seg = orvane::vodor::segment;

namespace {

constexpr std::string_view kMetadataKey = "wss.metadata";

// The parameters of a request body; throws StatusError for a body that is
// not JSON.
json Params(const seg::Content& body) {
  // With exceptions turned off, bad text yields a discarded value, which is turned into a
  // StatusError here. A json exception would instead be answered with kCodeInternal.
  auto parse = [](std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) throw StatusError(kCodeInvalidArgument, "parameters are not JSON");
    return v;
  };
  switch (body.kind()) {
    case seg::Content::Kind::kNull:
    case seg::Content::Kind::kJSON:
    case seg::Content::Kind::kEncodedJSON:
      return body.JSON();
    case seg::Content::Kind::kText:
      return parse(body.Text());
    case seg::Content::Kind::kBytes: {
      const auto& b = body.Bytes();
      return parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case seg::Content::Kind::kMalformed:
      break;
  }
  throw StatusError(kCodeInvalidArgument, "parameters are not JSON");
}

// Takes what stands before the first underscore: "42_ab" gives "42". Without one, find returns
// npos and the whole key is the result.
std::string UserOfKey(const std::string& key) { return key.substr(0, key.find('_')); }

}  // namespace

const Metadata* FromIncomingContext(const vask::ctx::Context& ctx) { return ctx.Get<Metadata>(kMetadataKey); }

// A missing key, an empty list and an empty first value all give "", so the caller cannot tell
// them apart.
std::string FirstValue(const Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() || it->second.empty() ? std::string() : it->second.front();
}

// Lives apart from Router so that each task can hold a shared_ptr to it for as long as its thread
// runs.
struct Router::Core : std::enable_shared_from_this<Core> {
  Core(vask::logger::Logger l, orvane::notification::WebsocketServer& s) : log(std::move(l)), server(s) {}

  struct Call {
    // Copies of a stop_source share one state, so a stop requested through the map reaches the
    // context and the stream of the running call.
    std::stop_source stop;
  };
  struct Task {
    std::thread thread;
    // Set as the last step of the thread's function and shared with it; once true, a join no
    // longer waits for a handler.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Created on the stack of Run for one call, so a handler must not keep the reference after it
  // returns.
  class ClientStream : public Stream {
   public:
    ClientStream(Core& core, std::string key, std::string id, std::stop_source stop)
        : core_(core), key_(std::move(key)), id_(std::move(id)), stop_(std::move(stop)) {}
    void Send(const json& value) override {
      auto r = ncp::message::response::New(id_, 0, "");
      r.SetHeader(std::string(kStreamKey), std::string(kStreamData));
      r.SetResult(seg::Content(value));
      try {
        core_.server.Send(key_, r.Build());
      } catch (const std::exception& e) {
        // Nobody is left to read the rest.
        stop_.request_stop();
        throw vask::errors::Error("send stream item failed", e);
      }
    }

   private:
    Core& core_;
    std::string key_;
    std::string id_;
    std::stop_source stop_;
  };

  void Handle(const std::string& key, std::string_view data) {
    auto msg = ncp::CreateMessage(data);
    if (!msg || msg->Header() == nullptr) {
      log.Warnf("unrecognizable rpc message from {}, skip it", key);
      return;
    }
    const ncp::Header& h = *msg->Header();
    if (h.GetType() == ncp::kTypeCancel) {
      Cancel(key, h.ID());
      return;
    }
    if (h.GetType() != ncp::kTypeRequest) {
      log.Warnf("rpc message of type {:?} from {} is not served", h.GetType(), key);
      return;
    }
    // `h` points into the message, so it must not be used once the message has been moved into the
    // request.
    Start(key, ncp::message::request::Request(std::move(*msg)));
  }

  void Cancel(const std::string& key, const std::string& id) {
    // An unknown or finished id is ignored. A cancelled call keeps its entry until its own thread
    // removes it, so the id stays taken until the handler has returned.
    std::lock_guard lock(mu);
    auto it = calls.find(CallKey(key, id));
    if (it != calls.end()) it->second.stop.request_stop();
  }

  void Start(const std::string& key, ncp::message::request::Request req) {
    std::string id = req.ID();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    // Held from the closed check until the task is listed, so Close either finds the new task or
    // has already made this return. It also makes the duplicate check and the insertion one step.
    std::lock_guard lock(mu);
    Reap();
    if (closed) return;
    bool running = calls.contains(CallKey(key, id));
    if (!running) calls[CallKey(key, id)] = Call{stop};
    // One task per message: the reading task of the connection never waits
    // for a call.
    std::thread t([self = shared_from_this(), key, id, req = std::move(req), stop, done, running]() mutable {
      // A duplicate id is only answered; the map entry belongs to the first call, which goes on
      // and must stay cancellable.
      if (running) {
        self->Finish(key, id, kCodeInvalidArgument, fmt::format("call {} is running already", id));
      } else {
        self->Run(key, id, req, stop);
      }
      done->store(true);
    });
    tasks.push_back(Task{std::move(t), std::move(done)});
  }

  void Run(const std::string& key, const std::string& id, const ncp::message::request::Request& req,
           std::stop_source stop) {
    int code = 0;
    std::string message;
    try {
      json action = req.Header()->Extra("action");
      // Checked before get<std::string>(), which throws a json exception for other types and would
      // turn a client's mistake into kCodeInternal.
      if (!action.is_string()) throw StatusError(kCodeInvalidArgument, "request names no action");
      StreamingHandler handler;
      {
        // Copies the handler so that the lock is free while it runs: cancels and other requests
        // get through, and a replaced registration affects later calls only.
        std::lock_guard lock(mu);
        auto it = handlers.find(action.get<std::string>());
        if (it != handlers.end()) handler = it->second;
      }
      if (!handler) throw StatusError(kCodeUnimplemented, fmt::format("unknown call {}", action.get<std::string>()));
      json params = Params(req.Payload());
      Metadata md{{std::string(kUserIDKey), {UserOfKey(key)}}};
      vask::ctx::Context ctx =
          vask::ctx::Background().WithValue(std::string(kMetadataKey), std::move(md)).WithStopToken(stop.get_token());
      ClientStream stream(*this, key, id, stop);
      handler(ctx, params, stream);
    } catch (const StatusError& e) {
      code = e.Code();
      message = e.what();
    } catch (const std::exception& e) {
      code = kCodeInternal;
      message = e.what();
    }
    if (code != 0) log.Warnf("rpc call {} of {} failed: {}", id, key, message);
    {
      // Gone before its end is sent: the client may reuse the id at once.
      std::lock_guard lock(mu);
      calls.erase(CallKey(key, id));
    }
    Finish(key, id, code, message);
  }

  // The last response of a call.
  void Finish(const std::string& key, const std::string& id, int code, const std::string& message) {
    auto r = ncp::message::response::New(id, code, message);
    r.SetHeader(std::string(kStreamKey), std::string(kStreamEnd));
    if (code != 0) r.SetHeader(std::string(kServiceErrCodeKey), code);
    // A client that has left is an ordinary end, hence the debug level. The exception has to stop
    // here, because one that escapes a thread's function terminates the process.
    try {
      server.Send(key, r.Build());
    } catch (const std::exception& e) {
      log.Debugf("rpc call {} of {} ended after its client left: {}", id, key, e.what());
    }
  }

  // Joins the tasks that have returned. Called under mu.
  void Reap() {
    // Joining under mu cannot deadlock, since a task whose flag is set takes the lock no more.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Close() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [k, call] : calls) call.stop.request_stop();
      // The tasks are moved out so that they are joined without mu: a running call still needs it
      // to remove its entry, and joining under the lock would wait forever.
      all = std::move(tasks);
    }
    for (auto& t : all) t.thread.join();
  }

  // The newline keeps the two parts apart: client "a" with id "bc" and client "ab" with id "c" get
  // different keys.
  static std::string CallKey(const std::string& key, const std::string& id) { return key + '\n' + id; }

  vask::logger::Logger log;
  orvane::notification::WebsocketServer& server;
  std::mutex mu;
  bool closed = false;
  std::map<std::string, StreamingHandler, std::less<>> handlers;
  std::map<std::string, Call> calls;  // running calls by client key and call id
  std::list<Task> tasks;
};

Router::Router(vask::logger::Logger logger, orvane::notification::WebsocketServer& server)
    : core_(std::make_shared<Core>(std::move(logger), server)) {
  // The server may hold a copy of the handler past the router's end: the
  // handler keeps the core alive and finds it closed.
  std::weak_ptr<Core> weak = core_;
  server.SetMessageHandleFunc([weak](const std::string& key, int, std::string_view data) {
    // lock() keeps the core alive for this one message; when the core is gone it gives null and
    // the message is dropped.
    if (auto core = weak.lock()) core->Handle(key, data);
  });
}

Router::~Router() { core_->Close(); }

void Router::HandleStreaming(std::string name, StreamingHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->handlers[std::move(name)] = std::move(handler);
}

}  // namespace sundrel::wss
