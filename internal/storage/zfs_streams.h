#pragma once

// The ZFS backend's firmware state streams: the disk-slot and cache-slot
// watchers of the storage service and, once the console says it supports
// expansion units, the accessory service's expansion watcher. Each keeps
// its stream open for the whole connection, stamps its last message for a
// staleness monitor and hands every message to its update step.
//
//   StartZfsStateStreams(svc, channel, svc.ServiceContext());   // Connect
//   ...                                                          // Disconnect ends them

#include <memory>

#include "vask/ctx/context.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace sundrel::storage {

class ZfsService;

// Starts the disk-slot watcher, the cache-slot watcher and the one-shot
// expandability probe as background tasks of `svc`; all end with `ctx`.
// The cache-slot watcher also ends for good when the firmware lacks that
// stream.
void StartZfsStateStreams(ZfsService& svc, std::shared_ptr<grpc::Channel> channel, vask::ctx::Context ctx);

}  // namespace sundrel::storage
