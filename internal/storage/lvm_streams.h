#pragma once

// The firmware's three state streams (spaces, disk bays, cache-disk bays)
// that keep the LVM/Btrfs backend's caches current, and the watchdog that
// warns when a stream has gone quiet.
//
//   LvmStateStreams streams(service, channel, service_ctx);
//   streams.Start();   // three observers, counted in the service's wait group
//   ...                // cancelling service_ctx ends them (Disconnect)
//
// Each observer opens its stream, hands every message synchronously to the
// reconciliation, and reopens the stream after the retry interval when it
// fails or ends. A failed or ended stream changes no cache state: the last
// message processed stays in force until the next one. The cache-slot
// observer stops for good when the firmware lacks that call.

#include <memory>

#include "internal/storage/firmware_streams.h"
#include "vask/ctx/context.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace sundrel::storage {

class LvmService;

// The three observers of one connection of the LVM/Btrfs backend.
class LvmStateStreams {
 public:
  LvmStateStreams(LvmService& service, std::shared_ptr<grpc::Channel> channel, vask::ctx::Context ctx);
  ~LvmStateStreams();
  // Starts the space, disk and cache-slot observers in the service's wait
  // group; each ends when the context is cancelled.
  void Start();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sundrel::storage
