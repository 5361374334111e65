#pragma once

// The file event types of the event websocket:
//   "file.change"           live changes of the entries of chosen drive
//                           folders, one watcher subscription per session;
//   "file.shareLink.change" share links made, changed or removed on the
//                           drives the session's user may view.
//
//   events::RegisterFileEvents(events::DefaultRegistry(),
//                              {.log = log, .drives = registry, .watcher = watcher, .services = services,
//                               .link_changes = events::LinkChangesOf(link_events)});
//
// A "file.change" condition is {"driveId": "...", "path": "/Docs"}; the
// folder is opened beneath the drive's data root (".." cannot climb out and
// no link is followed out of it) and watched through that handle. Its
// events are {"type": "changed" | "removed", "path": "/Docs/a.txt",
// "file": item}; "file" comes with "changed" only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/events/session.h"
#include "internal/api/frame/base.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
}

namespace sundrel::api::events {

inline constexpr std::string_view kFileChangeEventType = "file.change";
inline constexpr std::string_view kFileShareLinkChangeEventType = "file.shareLink.change";
inline constexpr std::size_t kShareLinkQueueSize = 32;

// One reader of the share-link changes.
class LinkChangeFeed {
 public:
  struct Change {
    std::string drive_id;
    std::string path;  // the link's resource within its drive
  };
  virtual ~LinkChangeFeed() = default;
  // The next change. Throws once the reader was dropped or closed, and when
  // ctx ends.
  virtual Change Next(const vask::ctx::Context& ctx) = 0;
  virtual void Close() = 0;
};
// Opens a reader whose queue holds `queue` changes.
using OpenLinkChangeFeed = std::function<std::shared_ptr<LinkChangeFeed>(std::size_t queue)>;

// The readers of a broker of link events (each with drive_id and path).
template <class Broker>
OpenLinkChangeFeed LinkChangesOf(std::shared_ptr<Broker> broker) {
  return [broker](std::size_t queue) -> std::shared_ptr<LinkChangeFeed> {
    using Sub = decltype(broker->Subscribe(queue));
    struct Feed final : LinkChangeFeed {
      explicit Feed(Sub s) : sub(std::move(s)) {}
      Change Next(const vask::ctx::Context& ctx) override {
        auto e = sub->Recv(ctx);
        return {e.drive_id, e.path};
      }
      void Close() override { sub->Close(); }
      Sub sub;
    };
    return std::make_shared<Feed>(broker->Subscribe(queue));
  };
}

struct FileEventDeps {
  vask::logger::Logger log;
  // The drive registry that checks the user's view of a drive; without one
  // a "file.change" subscription fails and no share-link change reaches the
  // user.
  std::shared_ptr<::sundrel::drives::Drives> drives;
  // The file-system watcher; without one a "file.change" subscription fails.
  std::shared_ptr<fswatcher::Watcher> watcher;
  // The directory's full names of the entries' owners, and the service
  // paths where the drives lie (a "file.change" subscription fails without
  // them).
  std::shared_ptr<const shared::Services> services;
  // The share-link changes; null: "file.shareLink.change" is refused.
  OpenLinkChangeFeed link_changes;
};

// The per-session manager of the "file.change" subscriptions. Throws
// "subscribe to file change events failed: ..." while the watcher does not
// run.
std::shared_ptr<SessionSubscriptionTypeHandler> NewFileChangeEventManager(const FileEventDeps& deps);

// One "file.shareLink.change" subscription; the condition is ignored.
std::shared_ptr<Subscription> SubscribeFileSharedLinkEvents(const FileEventDeps& deps, const vask::ctx::Context& ctx,
                                                            const nlohmann::json& condition);

// Registers both types.
void RegisterFileEvents(Registry& registry, FileEventDeps deps);

}  // namespace sundrel::api::events
