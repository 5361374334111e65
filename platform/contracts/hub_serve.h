/*
 * Records a stream's request, then either refuses the stream or lists it in the hub and writes its
 * queued replies until an end, a cancellation, a failed write or a stop. Serve adds and removes
 * the list entry, while Drain works on it through an iterator. Both share the hub's mutex, which
 * is released around each write so that a slow client does not block the hub.
 */
#pragma once

// The serving side of StreamHub: what the generated service's handler runs
// for one stream. Only the stand-in server needs it (and gRPC's server
// headers with it).

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "platform/contracts/hub.h"

namespace sundrel::platform::contracts {

template <typename Request, typename Reply>
template <typename Stopping>
grpc::Status StreamHub<Request, Reply>::Serve(grpc::ServerContext* context, const Request& request,
                                              grpc::ServerWriter<Reply>* writer, Stopping stopping) {
  typename std::list<Stream>::iterator me;
  std::optional<grpc::Status> refused;
  bool headers_first = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (open_error_) {
      changed_.notify_all();
      refused = *open_error_;
      headers_first = open_error_after_headers_;
    }
  }
  if (refused) {
    if (headers_first) writer->SendInitialMetadata();
    return *refused;
  }
  {
    std::lock_guard lock(mu_);
    // Listing the stream and copying the state happen under one lock, so a concurrent Set reaches
    // it exactly once, by state_ or by Broadcast.
    me = streams_.emplace(streams_.end());
    me->request = request;
    if (state_) me->queue.push_back(*state_);
    for (auto& r : backlog_) me->queue.push_back(std::move(r));
    backlog_.clear();
    changed_.notify_all();
  }
  grpc::Status result = Drain(context, writer, me, stopping);
  std::lock_guard lock(mu_);
  streams_.erase(me);
  changed_.notify_all();
  return result;
}

template <typename Request, typename Reply>
template <typename Stopping>
grpc::Status StreamHub<Request, Reply>::Drain(grpc::ServerContext* context, grpc::ServerWriter<Reply>* writer,
                                              typename std::list<Stream>::iterator me, Stopping& stopping) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    if (stopping()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
    if (!me->queue.empty() && !stalled_) {
      // Taken off the queue before unlocking, because Broadcast may append to it during the write.
      Reply next = std::move(me->queue.front());
      me->queue.pop_front();
      // Runs with the mutex held, so a shaper that calls back into this hub would deadlock.
      if (shaper_) shaper_(me->request, next);
      lock.unlock();
      bool written = writer->Write(next);
      lock.lock();
      if (!written) return grpc::Status::CANCELLED;
      continue;
    }
    // An end waits for the queue to empty, except during a stall, when the queued replies are
    // dropped.
    if (me->end && (me->queue.empty() || stalled_)) return *me->end;
    // The client's cancellation and the server's stop are polled: neither
    // signals this condition variable.
    wakeup_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace sundrel::platform::contracts
