/*
 * Turns file-system watcher events and share-link changes into the JSON events a session receives,
 * with RegisterFileEvents as the entry point for both. On the folder side, Subscribe checks the
 * user's permission, starts a watch and files its descriptor in three maps. Recv later uses those
 * maps to tie an event back to a drive, then looks at the file itself to choose between "changed"
 * and "removed". The share-link side keeps no such tables: it reads a feed and passes on the
 * changes its user may view.
 */
#include "internal/api/events/file_events.h"

#include <fcntl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/drives/drive.h"
#include "internal/drives/file_ops.h"
#include "internal/fswatcher/fswatcher.h"
#include "internal/model/basic.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/error.h"

namespace sundrel::api::events {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

struct FileChangeEvent {
  std::string type;  // "changed" or "removed"
  std::string path;  // within the drive
  // Set exactly when type is "changed"; ToJSON then adds the "file" key, and otherwise leaves it
  // out instead of writing null.
  std::optional<drivefiles::FileResponse> file;
};

nlohmann::json ToJSON(const FileChangeEvent& e) {
  nlohmann::json j = {{"type", e.type}, {"path", e.path}};
  if (e.file) j["file"] = *e.file;
  return j;
}

std::optional<boost::uuids::uuid> ParseUUID(const std::string& text) {
  // The generator also accepts forms without dashes or with braces; 36 characters leaves the plain
  // dashed form.
  if (text.size() != 36) return std::nullopt;
  try {
    return boost::uuids::string_generator()(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

orvane::auth::User UserOf(const vask::ctx::Context& ctx) {
  // A context without a login user yields a default User, so the permission check still runs and
  // decides.
  return frame::GetLoginUser(ctx).value_or(orvane::auth::User{});
}

// mu_ guards the three maps, which must change together. Recv waits for events without holding it,
// so that Subscribe, Unsubscribe and Close can run during the wait.
class FileChangeManager final : public SessionSubscriptionTypeHandler {
 public:
  FileChangeManager(FileEventDeps deps, std::shared_ptr<fswatcher::Subscription> sub)
      : deps_(std::move(deps)), sub_(std::move(sub)), ns_(boost::uuids::random_generator()()) {}

  // Once the maps are empty, an event that Recv had already taken finds no root and is skipped.
  void Close() override {
    std::lock_guard lock(mu_);
    sub_->Close();
    ids_.clear();
    roots_.clear();
    drives_.clear();
  }

  bool HasSubscription(const std::string& subscription_id) override {
    std::lock_guard lock(mu_);
    auto id = ParseUUID(subscription_id);
    // A malformed id is simply not found here, whereas Unsubscribe throws for it.
    return id && ids_.contains(*id);
  }

  std::string Subscribe(const vask::ctx::Context& ctx, const nlohmann::json& condition) override {
    // Held until the maps are filled: an event that arrives right after AddFolder makes Recv wait
    // at this lock, where it would otherwise be dropped as unknown.
    std::lock_guard lock(mu_);
    std::string drive_id, path;
    try {
      if (!condition.is_object()) throw Error(Kind::kInvalid, "condition is not an object");
      drive_id = condition.at("driveId").get<std::string>();
      // Without "path" the string stays empty and the drive's data root is watched. A missing
      // "driveId" or a value that is not a string throws and is reported as kInvalid.
      if (condition.contains("path")) path = condition.at("path").get<std::string>();
    } catch (const std::exception& e) {
      throw Error(Kind::kInvalid, "unmarshal file change subscription condition failed", Error(Kind::kInvalid, e.what()));
    }
    const orvane::auth::User user = UserOf(ctx);
    const auto& drives = deps_.drives;
    if (!drives) throw Error(Kind::kUnavailable, "no drive registry");
    bool allowed = false;
    try {
      allowed = drives->CheckUserPermission(user.unique_id, drive_id, user.is_owner, model::PermissionView);
    } catch (const std::exception& e) {
      throw Error("check user permission failed", e);
    }
    if (!allowed) throw Error(Kind::kForbidden, std::string(kMsgPermissionDenied));
    drives::Drive drive;
    try {
      drive = drives->GetDrive(drive_id);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get drive '{}' failed", drive_id), e);
    }
    // Under a leading "/" no ".." climbs above the drive's data root.
    if (!deps_.services) throw Error(Kind::kInternal, "no service paths");
    const zdpath::DrivePathPtr drive_path = drive.DrivePath(deps_.services->Paths());
    // For example, "../../Docs" becomes "/../../Docs" and cleans to "/Docs".
    const zdpath::DriveFilePath folder = drive_path->GetDataPath(zdpath::Clean("/" + path));
    const std::string root = drive_path->GetDataPath("").String();
    std::uint32_t wd;
    try {
      // O_DIRECTORY refuses anything but a folder, and together with O_NOFOLLOW also a symlink as
      // the last component. The handle is held just for this block, long enough for AddFolder.
      zdpath::UniqueFd fd = zdpath::OpenInDrive(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      wd = sub_->AddFolder(fd.Get(), folder.String());
    } catch (const std::exception& e) {
      throw Error("subscribe to file change events failed", e);
    }
    // The id follows from wd, so a descriptor that is already held gives the same id and the maps
    // keep one entry for it; emplace then leaves the drive loaded first in place.
    const boost::uuids::uuid id = IDOf(wd);
    ids_[id] = wd;
    roots_[wd] = root;
    drives_.emplace(wd, std::move(drive));
    return boost::uuids::to_string(id);
  }

  void Unsubscribe(const std::string& subscription_id) override {
    std::lock_guard lock(mu_);
    UnsubscribeLocked(subscription_id);
  }

  Received Recv(const vask::ctx::Context& ctx) override {
    for (;;) {
      fswatcher::Event ev;
      try {
        ev = sub_->Recv(ctx);
      } catch (const std::exception& e) {
        throw Error("receive file change event failed", e);
      }
      const std::string id = boost::uuids::to_string(IDOf(ev.wd));
      std::optional<std::string> root;
      std::optional<drives::Drive> drive;
      {
        // Root and drive are copied out because the stat below runs without the lock, and because
        // the kIgnored branch erases the entries while this last event must still be delivered.
        std::lock_guard lock(mu_);
        if (auto r = roots_.find(ev.wd); r != roots_.end()) root = r->second;
        if (auto d = drives_.find(ev.wd); d != drives_.end()) drive = d->second;
        // The kernel ended the watch: the subscription ends with this event.
        if (ev.op == fswatcher::Op::kIgnored) {
          // A failure is just logged, so it does not cost the session the event itself.
          try {
            UnsubscribeLocked(id);
          } catch (const std::exception& e) {
            deps_.log.Errorf("unsubscribe unwatched event failed: {}", e.what());
          }
        }
      }
      // Reached by events still queued when their subscription was removed.
      if (!root || !drive) {
        deps_.log.Infof("skip unknown event: {{Wd:{} Path:{} Op:{}}}", ev.wd, ev.path, static_cast<int>(ev.op));
        continue;
      }
      if (ev.path.compare(0, root->size(), *root) != 0) {
        deps_.log.Infof("skip invalid prefix event: {{Wd:{} Path:{} Op:{}}}", ev.wd, ev.path, static_cast<int>(ev.op));
        continue;
      }
      // With root "/data/d1", the path "/data/d1/Docs/a.txt" becomes "/Docs/a.txt". The type stays
      // "removed" unless the stat below finds the file.
      FileChangeEvent out{.type = "removed", .path = ev.path.substr(root->size()), .file = std::nullopt};
      std::optional<drives::FileInfo> fi;
      try {
        // A watched folder's subscription found the services present.
        fi = drives::StatFile(deps_.services->Paths(), *drive, {}, out.path.empty() ? "/" : out.path);
      } catch (const Error& e) {
        // Not found is an answer, not a failure. As the type comes from this stat and not from
        // ev.op, a file created and deleted again before this point is reported as "removed".
        if (!e.Has("ENOENT") && e.kind() != Kind::kNotFound) {
          throw Error(fmt::format("stat file '{}' for event failed", ev.path), e);
        }
      }
      if (fi) {
        model::OwnerMap names;
        try {
          if (deps_.services) names = deps_.services->GetUserFullNameMap();
        } catch (const std::exception& e) {
          throw Error("get users map from nlpgo failed", e);
        }
        std::string account;
        try {
          account = fi->GetUsername();
        } catch (const std::exception& e) {
          throw Error(fmt::format("get owner username for file '{}' failed", ev.path), e);
        }
        auto owner = names.find(account);
        // An owner missing from the directory map gets an empty full name; the event is still
        // sent.
        out.type = "changed";
        out.file = drivefiles::DriveFileResponse(drive->id, *fi,
                                                 owner == names.end() ? model::UserFullName{} : owner->second);
      }
      return {id, EventValue(ToJSON(out))};
    }
  }

 private:
  // Derives the id from the descriptor, so Recv can name the subscription without a reverse map.
  // The bytes are laid out low to high whatever the host's order: wd 258 gives 2, 1, 0, 0.
  boost::uuids::uuid IDOf(std::uint32_t wd) const {
    const unsigned char bytes[4] = {static_cast<unsigned char>(wd), static_cast<unsigned char>(wd >> 8),
                                    static_cast<unsigned char>(wd >> 16), static_cast<unsigned char>(wd >> 24)};
    return boost::uuids::name_generator_sha1(ns_)(bytes, sizeof bytes);
  }

  // The caller must hold mu_. The mutex is not recursive, which is why Recv calls this and not
  // Unsubscribe. A malformed id throws, while a well-formed but unknown one returns quietly, so
  // removing twice is harmless.
  void UnsubscribeLocked(const std::string& subscription_id) {
    auto id = ParseUUID(subscription_id);
    if (!id) throw Error(Kind::kInvalid, std::string(kMsgInvalidSubscriptionID));
    auto it = ids_.find(*id);
    if (it == ids_.end()) return;
    const std::uint32_t wd = it->second;
    ids_.erase(it);
    roots_.erase(wd);
    drives_.erase(wd);
    sub_->Remove(wd);
  }

  const FileEventDeps deps_;
  const std::shared_ptr<fswatcher::Subscription> sub_;
  // Random for each manager, so equal descriptors in two sessions give different ids.
  const boost::uuids::uuid ns_;
  std::mutex mu_;
  std::map<boost::uuids::uuid, std::uint32_t> ids_;
  std::map<std::uint32_t, std::string> roots_;      // the drive's data root
  std::map<std::uint32_t, drives::Drive> drives_;  // as loaded when subscribing
};

// Needs no lock of its own, since its members are fixed at construction and it keeps no state
// between events.
class ShareLinkSubscription final : public Subscription {
 public:
  ShareLinkSubscription(FileEventDeps deps, std::shared_ptr<LinkChangeFeed> sub,
                        orvane::auth::User user)
      : deps_(std::move(deps)), sub_(std::move(sub)), user_(std::move(user)) {}

  void Close() override { sub_->Close(); }

  EventValue NextEvent(const vask::ctx::Context& ctx) override {
    for (;;) {
      LinkChangeFeed::Change ev;
      try {
        ev = sub_->Next(ctx);
      } catch (const std::exception& e) {
        throw Error("receive event failed", e);
      }
      // Roles are read again for every event: they may have changed.
      bool allowed = false;
      try {
        // Without a drive registry this is false for every change, so the loop keeps reading and
        // ends only when Next throws.
        allowed = deps_.drives && deps_.drives->CheckUserPermission(user_.unique_id, ev.drive_id, user_.is_owner,
                                                                    model::PermissionView);
      } catch (const std::exception& e) {
        throw Error("check user permission failed", e);
      }
      if (!allowed) continue;
      // A resource "Docs/a.txt" is sent as "/Docs/a.txt".
      return EventValue(nlohmann::json{{"path", "/" + ev.path}});
    }
  }

 private:
  const FileEventDeps deps_;
  const std::shared_ptr<LinkChangeFeed> sub_;
  const orvane::auth::User user_;
};

}  // namespace

std::shared_ptr<SessionSubscriptionTypeHandler> NewFileChangeEventManager(const FileEventDeps& deps) {
  std::shared_ptr<fswatcher::Subscription> sub;
  try {
    // Thrown inside the try so that a missing watcher gets the same message prefix as a failed
    // Subscribe.
    if (!deps.watcher) throw Error(Kind::kUnavailable, "no file-system watcher");
    sub = deps.watcher->Subscribe();
  } catch (const std::exception& e) {
    throw Error("subscribe to file change events failed", e);
  }
  return std::make_shared<FileChangeManager>(deps, std::move(sub));
}

std::shared_ptr<Subscription> SubscribeFileSharedLinkEvents(const FileEventDeps& deps, const vask::ctx::Context& ctx,
                                                            const nlohmann::json&) {
  if (!deps.link_changes) throw Error(Kind::kUnavailable, "no share-link changes");
  // The user is fixed here for the subscription's lifetime; only the permission is looked up anew.
  return std::make_shared<ShareLinkSubscription>(deps, deps.link_changes(kShareLinkQueueSize), UserOf(ctx));
}

void RegisterFileEvents(Registry& registry, FileEventDeps deps) {
  // Both lambdas hold their own copy of deps, whose shared pointers keep the services alive as
  // long as the registry holds the lambdas. This one makes a manager per session, the other a
  // subscription per call.
  registry.RegisterSubscriptionManager(std::string(kFileChangeEventType),
                                       [deps](Session&) { return NewFileChangeEventManager(deps); });
  registry.RegisterSubscribeFunc(std::string(kFileShareLinkChangeEventType),
                                 [deps](const vask::ctx::Context& ctx, const nlohmann::json& condition) {
                                   return SubscribeFileSharedLinkEvents(deps, ctx, condition);
                                 });
}

}  // namespace sundrel::api::events
