/*
 * Turns changes to files and folders into client events. The methods that return events resolve a
 * drive from a path, take its user ids as recipients and serialize the resource as JSON; the
 * WithoutResource variants start from an OS path and look the resource up through GetResource. The
 * methods that return a notification wrap the same kind of work in an FnNotification callback,
 * which owns copies of its inputs. Transfers go to the administrators instead, and operation
 * results to the one user id given.
 */
#include "internal/notification/resource.h"

#include <nlohmann/json.hpp>

#include "internal/model/drivepath/path.h"
#include "internal/model/system/client_notification.h"
#include "internal/notification/manager.h"
#include "internal/notification/recipients.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "vask/strings/strings.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// The account of files written over NFS, shown as the "NFS User".
constexpr const char* kNFSAccount = "sundrel-nfs";

// A null resource is sent as a default-constructed one, so the event still goes out when the
// lookup found nothing.
std::string ResourceBody(const model::Resource* res, std::string old_path = {}) {
  return model::ResourceNotification::Of(res ? *res : model::Resource{}, std::move(old_path)).MarshalJSON();
}

// "/a/b.txt" gives "b.txt", a path without a slash is returned whole, and one ending in a slash
// gives an empty string.
std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Four parameters are plain strings, so a swapped pair still compiles; the last one is the path of
// the resource the attachment belongs to.
std::string AttachmentBody(std::string name, std::string path, std::string type, model::Time modify_time,
                           std::string resource_path) {
  model::ResourceAttachmentNotification a;
  a.name = std::move(name);
  a.path = std::move(path);
  a.type = std::move(type);
  a.modify_time = modify_time;
  a.resource_path = std::move(resource_path);
  return vask::meta::Marshal(vask::meta::Any(a.ToView()));
}

}  // namespace

// Code 0 means no error and leaves errorStatusCode out; 404 would be sent as a number next to
// asyncID.
event::Event ResOperationEvent(const std::string& user_id, const std::string& async_id, int err_status_code) {
  json body = {{"asyncID", async_id}};
  if (err_status_code != 0) body["errorStatusCode"] = err_status_code;
  return {"RESOURCE_OP_COMPLETED", false, {user_id}, body.dump()};
}

event::Event ResBatchOperationEvent(const std::string& user_id, const std::string& async_id, std::int64_t total_cnt,
                                    const std::vector<model::ResourceBatchOperationError>& failed) {
  // Created as an array so that a batch without failures sends `[]`; a default json value would be
  // sent as null.
  json list = json::array();
  for (const auto& f : failed) list.push_back({{"path", f.url_path}, {"errorCode", f.error_code}});
  return {"RESOURCE_BATCH_OP_COMPLETED",
          false,
          {user_id},
          json{{"asyncID", async_id}, {"totalCnt", total_cnt}, {"failed", std::move(list)}}.dump()};
}

event::Events Manager::NewResCreateEvents(const zdpath::DriveFilePath& path, const model::Resource* res) {
  auto audience = drive::NewWithZDFilePath(drive_deps_, path);
  return OneEvent(deps_.logger, "RESOURCE_CREATED", audience->UserIDs(), ResourceBody(res));
}

// Tries the path as a drive file first, then as an entry of the system trash. The first error is
// kept and logged when the second attempt yields no event either.
event::Events Manager::NewResCreateEventsWithoutResource(const std::string& os_path) {
  std::string parse_error;
  try {
    auto file = zdpath::ParseDriveFilePath(*deps_.service_paths, os_path);
    auto res = GetResource(os_path);
    // Inside the try, so an exception from building the event also leads on to the trash attempt.
    // The pointer is valid for this call, which serializes the resource before it returns.
    return NewResCreateEvents(file, res ? &*res : nullptr);
  } catch (const std::exception& e) {
    parse_error = e.what();
  }
  // The system trash of removed personal drives is no drive; its
  // administrators hear of what lands there.
  try {
    auto split = deps_.service_paths->ParseServicePath(os_path);
    // rfind with position 0 can match at the start alone, which makes this a prefix test:
    // "/.trashcan/x" passes once its slash is trimmed, "/a/.trashcan" doesn't.
    if (vask::strings::TrimLeft(split.rest, "/").rfind(".trashcan", 0) == 0) {
      auto audience = drive::New(drive_deps_, split.rest);
      auto res = GetResource(os_path);
      return OneEvent(deps_.logger, "RESOURCE_CREATED", audience->UserIDs(), ResourceBody(res ? &*res : nullptr));
    }
  } catch (const std::exception&) {
  }
  // Also reached when the trash attempt threw; that second error is dropped and the first one
  // reported.
  deps_.logger.Errorf("failed to parse path {}: {}", os_path, parse_error);
  return {};
}

// Recipients come from the drive of the new path. The old path is just data in the body, so the
// users of a former drive are not looked up.
event::Events Manager::NewResUpdateEvents(const std::string& old_path, const zdpath::DriveFilePath& path,
                                          const model::Resource* res) {
  auto audience = drive::NewWithZDFilePath(drive_deps_, path);
  return OneEvent(deps_.logger, "RESOURCE_UPDATED", audience->UserIDs(), ResourceBody(res, old_path));
}

event::Events Manager::NewResUpdateEventsWithoutResource(const std::string& old_os_path,
                                                         const std::string& new_os_path) {
  // Declared outside the try so that the catch covers the parse alone; exceptions from the steps
  // after it reach the caller.
  std::optional<zdpath::DriveFilePath> file;
  try {
    file = zdpath::ParseDriveFilePath(*deps_.service_paths, new_os_path);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("failed to parse path {}: {}", new_os_path, e.what());
    return {};
  }
  auto res = GetResource(new_os_path);
  // The old path is converted to a URL path and not parsed as a drive file, so it needn't lie in a
  // drive that still resolves.
  return NewResUpdateEvents(model::drivepath::FullPathToURLPath(*deps_.service_paths, deps_.root_dir, old_os_path), *file,
                            res ? &*res : nullptr);
}

// `file` picks the recipients and `path` goes into the body unchanged. No resource is looked up.
event::Events Manager::NewResDeleteEvents(const zdpath::DriveFilePath& file, const std::string& path) {
  auto audience = drive::NewWithZDFilePath(drive_deps_, file);
  model::ResourceDeletedNotification body{path};
  return OneEvent(deps_.logger, "RESOURCE_DELETED", audience->UserIDs(), vask::meta::Marshal(body));
}

// Both paths are sent as given, unlike in NewResAttchCreateNotification, which converts them; the
// caller must pass them in the form clients are to see.
event::Events Manager::NewResAttchCreateEvents(const zdpath::DriveFilePath& file, const std::string& resource_path,
                                               const std::string& attachment_path,
                                               const std::string& attachment_type, model::Time modify_time) {
  auto audience = drive::NewWithZDFilePath(drive_deps_, file);
  return OneEvent(deps_.logger, "RESOURCE_ATTACHMENT_CREATED", audience->UserIDs(),
                  AttachmentBody(BaseName(attachment_path), attachment_path, attachment_type, modify_time,
                                 resource_path));
}

NotificationPtr Manager::NewResAttchCreateNotification(std::string resource_path, std::string attachment_path,
                                                       std::string attachment_type, model::Time modify_time) {
  const std::string res_path = zdpath::ToAbsolute(resource_path);
  const std::string attch_path = zdpath::ToAbsolute(attachment_path);
  // The drive is resolved here, but its user ids are read when the callback runs. The shared_ptr
  // copied into the lambda keeps the drive alive until then.
  std::shared_ptr<drive::Drive> audience = drive::New(drive_deps_, res_path);
  return std::make_unique<FnNotification>(deps_.logger, [=](FnNotification& n) {
    n.AddEvent("RESOURCE_ATTACHMENT_CREATED", false, audience->UserIDs(),
               AttachmentBody(BaseName(attch_path), model::drivepath::FilePathToURLPath(attch_path), attachment_type,
                              modify_time, model::drivepath::FilePathToURLPath(res_path)));
  });
}

NotificationPtr Manager::NewResTransferNotification(std::string old_path, std::string new_path) {
  const std::string from = zdpath::ToAbsolute(old_path);
  const std::string to = zdpath::ToAbsolute(new_path);
  // The drive at the destination is used to name the new owner in the body, not to choose
  // recipients.
  std::shared_ptr<drive::Drive> audience = drive::New(drive_deps_, to);
  return std::make_unique<FnNotification>(
      deps_.logger, [audience, from, to, db = deps_.db, directory = deps_.directory_user](FnNotification& n) {
        auto admins = ReadRecipients(n.Logger(), "failed to get drive manager", [&] { return Admins(db.get()); });
        // A failed read ends here without an event; the reason has already been logged by
        // ReadRecipients.
        if (!admins) return;
        json body = json::object();
        // A drive whose type is no UserGetter gives null here, and the body then has no toUser.
        if (const auto* owner = dynamic_cast<const drive::UserGetter*>(audience.get())) {
          model::User u = owner->User();
          try {
            // Thrown to be caught just below, so a missing directory and a failing lookup end
            // alike: one log line, and toUser is still sent from the drive's own user data.
            if (!directory) throw vask::errors::Unavailable("identity directory not set up");
            u.MergeNosUser(directory(u.basic.id.String()));
          } catch (const std::exception& e) {
            n.Logger().Errorf("failed to get nos user: {}", e.what());
          }
          body["toUser"] = {{"id", u.basic.id.String()}, {"avatar", u.avatar},       {"firstName", u.first_name},
                            {"lastName", u.last_name},   {"fullName", u.full_name}, {"email", u.email},
                            {"username", u.username}};
        }
        // A path with an empty URL form is left out, not sent as "". If nothing at all is added
        // the body is `{}`, because it was created as an object.
        if (auto p = model::drivepath::FilePathToURLPath(to); !p.empty()) body["path"] = p;
        if (auto p = model::drivepath::FilePathToURLPath(from); !p.empty()) body["oldPath"] = p;
        n.AddEvent("RESOURCE_TRANSFERRED", false, std::move(*admins), body.dump());
      });
}

NotificationPtr Manager::NewResOperationNotification(std::string user_id, std::string async_id, int err_status_code) {
  return std::make_unique<FnNotification>(deps_.logger, [=](FnNotification& n) {
    // Built by the same function as the plain event, so both forms share name and body.
    auto e = ResOperationEvent(user_id, async_id, err_status_code);
    n.AddEvent(e.name, e.to_all, e.to, e.body);
  });
}

NotificationPtr Manager::NewResBatchOperationNotification(const model::Uuid& user_id, const model::Uuid& async_id,
                                                          std::int64_t total_cnt,
                                                          std::vector<model::ResourceBatchOperationError> failed) {
  // The ids are captured as strings and the failure list is moved into the closure. The callback
  // reads them without changing them, so running it again gives the same event.
  return std::make_unique<FnNotification>(
      deps_.logger, [user = user_id.String(), async = async_id.String(), total_cnt,
                     failed = std::move(failed)](FnNotification& n) {
        auto e = ResBatchOperationEvent(user, async, total_cnt, failed);
        n.AddEvent(e.name, e.to_all, e.to, e.body);
      });
}

// Gives nullopt when no reader is set or the read throws, and callers then send an empty resource.
// Trouble with owner names is milder: the resource is still returned, without the names that could
// not be filled in.
std::optional<model::Resource> Manager::GetResource(const std::string& os_path) {
  if (!deps_.file_resource) return std::nullopt;
  model::Resource res;
  try {
    res = deps_.file_resource(os_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (deps_.user_full_names) {
    std::optional<model::OwnerMap> owners;
    try {
      owners = deps_.user_full_names();
    } catch (const std::exception&) {
    }
    if (owners) {
      model::UserFullName nfs;
      nfs.first_name = "NFS";
      nfs.last_name = "User";
      nfs.full_name = "NFS User";
      // Overwrites any entry the name source has for this account, and must precede
      // FillOwnerInfoV2, which reads the map.
      owners->insert_or_assign(kNFSAccount, nfs);
      try {
        res.FillOwnerInfoV2(*owners);
      } catch (const std::exception& e) {
        deps_.logger.Warnf("[notification] fill owner info err: {}", e.what());
      }
    }
  }
  // Turns full paths into URL paths, and has to run before the check below, which compares the
  // path as clients will see it.
  res.MapPath([this](const std::string& p) { return model::drivepath::FullPathToURLPath(*deps_.service_paths, deps_.root_dir, p); });
  const auto& url = res.item.path;
  const auto& name = res.item.name;
  // Tests whether the path ends in the name. "/d/a.txt" with "a.txt" is left alone; with "b.txt"
  // the name and extension are set again from the path. The size comparison comes first because
  // the unsigned subtraction would wrap for a name longer than the path.
  if (url.size() < name.size() || url.compare(url.size() - name.size(), name.size(), name) != 0) {
    res.item.SetItemNameExtByPath();
  }
  return res;
}

}  // namespace sundrel::notification
