// The OneDrive restoration handlers: start a restoration, list a task's
// restorations, cancel one, and download the error log of one.
#include "internal/api/m365backupapi/restoration_handlers.h"

#include <fcntl.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/zdpath/beneath.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/restore/errors.h"
#include "internal/protect/m365backup/service/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace restore = protect::m365backup::restore;
namespace model = protect::m365backup::model;
using nlohmann::json;
using nlohmann::ordered_json;

// Errors are told apart by their code and not by their C++ type, so one catch of std::exception is
// enough in each handler below.
bool Has(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

// An ordered_json keeps its keys in the order of these assignments, so moving a line changes the
// text of the answer.
ordered_json UserInfo(const model::User& u) {
  ordered_json out;
  out["id"] = u.user_id;
  out["displayName"] = u.display_name;
  out["email"] = u.user_principal_name;
  return out;
}

// The request after its types are checked but before its values are. Optional texts that were
// absent stay empty, and the handler reads an empty text as "not given".
struct CreateBody {
  std::string source_email, target_email, version;
  std::vector<std::string> item_ids;
  std::string conflict_resolution, restore_path;
  bool restore_permissions = false;
};

// The body's members by the binding rules; none on any mismatch.
std::optional<CreateBody> BindCreateBody(const std::string& text) {
  // Parsing does not throw; broken JSON gives a discarded value, which is no object and so is
  // refused together with arrays and plain values.
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  CreateBody out;
  // Returns whether the member is acceptable. Null counts as absent, which only a required member
  // refuses. A wrong type fails even for an optional member, and a required text must not be
  // empty. The contains check comes first because reading an absent key of a const json is
  // undefined.
  auto text_member = [&](const char* key, std::string& into, bool required) {
    if (!body.contains(key) || body[key].is_null()) return !required;
    if (!body[key].is_string()) return false;
    into = body[key].get<std::string>();
    return !required || !into.empty();
  };
  if (!text_member("sourceEmail", out.source_email, true) || !text_member("targetEmail", out.target_email, true) ||
      !text_member("version", out.version, true) ||
      !text_member("conflictResolution", out.conflict_resolution, false) ||
      !text_member("restorePath", out.restore_path, false)) {
    return std::nullopt;
  }
  // At least one item is needed: an absent key, null and [] all fail. An empty string inside the
  // array passes here and is left to the check of item ids in the handler.
  if (!body.contains("itemIds") || !body["itemIds"].is_array() || body["itemIds"].empty()) return std::nullopt;
  for (const auto& v : body["itemIds"]) {
    if (!v.is_string()) return std::nullopt;
    out.item_ids.push_back(v.get<std::string>());
  }
  // Absent and null both leave the default of false; the text "yes" is refused and not converted.
  if (body.contains("restorePermissions") && !body["restorePermissions"].is_null()) {
    if (!body["restorePermissions"].is_boolean()) return std::nullopt;
    out.restore_permissions = body["restorePermissions"].get<bool>();
  }
  return out;
}

// The answer of a static file server for a path that names no file.
void NoFile(GroupContext& c) {
  c.Writer().Header().Set("Content-Type", "text/plain; charset=utf-8");
  c.Writer().WriteHeader(404);
  c.Writer().Write("404 page not found\n");
}

}  // namespace

std::optional<std::string> ValidateRestorePath(std::string_view path) {
  // An empty path means that no custom folder was asked for, so it is valid. It also guarantees
  // that front() and back() below have a character to read.
  if (path.empty()) return std::nullopt;
  // The limit counts bytes: 128 letters of two bytes each make 256 and are refused.
  if (path.size() > kMaxRestorePathBytes) {
    return fmt::format("folder name exceeds maximum length: {} characters (max {})", path.size(),
                       kMaxRestorePathBytes);
  }
  // Character by character as UTF-8; bytes that do not decode stand for the
  // replacement character, which is accepted.
  std::size_t i = 0;
  while (i < path.size()) {
    const unsigned char b = static_cast<unsigned char>(path[i]);
    std::size_t len = 1;
    // The first byte tells how long the character claims to be: 0xC3 opens one of two bytes, 0xE2
    // one of three.
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    // A lone byte decodes only as ASCII. A longer character must fit into what is left of the
    // path, which also keeps the loop below from reading past the end.
    bool decodes = len == 1 ? b < 0x80 : i + len <= path.size();
    for (std::size_t k = 1; decodes && k < len; ++k) {
      // Following bytes must have the form 10xxxxxx, which is what the mask 0xC0 compares.
      decodes = (static_cast<unsigned char>(path[i + k]) & 0xC0) == 0x80;
    }
    // A sequence that does not decode moves on by one byte only, so the bytes after it are still
    // checked. In "\xC3/" the slash is no following byte; the scan steps over 0xC3 and then
    // refuses the slash at position 1.
    if (!decodes) len = 1;
    if (len == 1 && b < 32) {
      return fmt::format("folder name contains invalid control character (0x{:02X}) at position {}", b, i);
    }
    // Only single bytes are compared. A byte from 0x80 up never equals one of these characters, so
    // undecodable bytes pass.
    if (len == 1 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(b)) != std::string_view::npos) {
      return fmt::format("folder name contains invalid character '{}' at position {}", static_cast<char>(b), i);
    }
    i += len;
  }
  // Comes after the scan, so "~a/b" is reported for its slash and not for its tilde.
  if (path.front() == '~') return std::string("folder name cannot begin with tilde (~)");
  // This also refuses "." and "..", which would name the parent's own directories instead of a new
  // folder.
  if (path.back() == '.') return std::string("folder name cannot end with period (.)");
  return std::nullopt;
}

// Shared by the create, list and cancel answers, so all three give a restoration the same form.
// Only the list ever passes a scope.
ordered_json RestorationListItem(const svc::RestorationWithUsers& w,
                                 const std::optional<restore::RestorationScope>& scope) {
  const model::Restoration& r = w.restoration;
  ordered_json out;
  out["id"] = r.id;
  out["status"] = model::String(r.status);
  out["createdAt"] = vask::timeutil::FormatRFC3339Nano(r.created_at);
  out["source"] = UserInfo(w.source_user);
  out["target"] = UserInfo(w.target_user);
  ordered_json progress;
  progress["totalItems"] = r.progress.total_items;
  progress["processedItems"] = r.progress.processed_items;
  progress["failedItems"] = r.progress.failed_items;
  out["progress"] = std::move(progress);
  // Without a scope the key is left out and not set to null; the same holds for fileName inside
  // it.
  if (scope) {
    ordered_json s;
    s["type"] = scope->type;
    s["userName"] = scope->user_name;
    if (scope->file_name) s["fileName"] = *scope->file_name;
    out["scope"] = std::move(s);
  }
  return out;
}

// All checks of the request come before the service call, so a refused request starts nothing.
// They run from cheap to specific, and the first that fails decides the message.
void M365BackupAPI::CreateOneDriveRestoration(GroupContext& c) {
  std::optional<CreateBody> body = BindCreateBody(c.Req().body);
  if (!body) return base_->AbortWithError(c, 400, "invalid request body", nullptr);
  // The answer's message stays general; the exact reason travels as the cause.
  if (auto why = ValidateRestorePath(body->restore_path)) {
    const vask::errors::Error cause = vask::errors::Invalid(*why);
    return base_->AbortWithError(c, 400, "invalid restore path", &cause);
  }
  std::string conflict = body->conflict_resolution;
  // A custom folder fixes the strategy to "overwrite", so even an explicit "overwrite" is refused
  // with it. Without a folder the client must choose: an empty value fails in the second branch.
  // After this block the strategy is "overwrite" or "skip".
  if (!body->restore_path.empty()) {
    if (!conflict.empty()) {
      return base_->AbortWithError(
          c, 400, "conflictResolution must be empty when restoring to custom path (overwrite strategy is used)",
          nullptr);
    }
    conflict = "overwrite";
  } else if (conflict != "overwrite" && conflict != "skip") {
    return base_->AbortWithError(c, 400, "conflictResolution must be 'overwrite' or 'skip'", nullptr);
  }
  // The version arrives as text: "2" becomes 2, while "-1" and "abc" give no value and end in a
  // 400.
  const std::optional<std::uint64_t> version = ParseVersion(body->version);
  if (!version) return base_->AbortWithError(c, 400, "invalid version format", nullptr);
  // Item ids name objects of the backup; nothing else gets near a reader.
  for (const std::string& id : body->item_ids) {
    if (!ValidItemID(id)) return base_->AbortWithError(c, 400, "invalid item id", nullptr);
  }
  svc::CreatedRestoration created;
  try {
    // The service looks up both users by email and throws if the task or a user is unknown, so the
    // handler does no lookup itself.
    created = service_->CreateOneDriveRestorationByEmail(c.Context(), c.Param("taskId"), body->source_email,
                                                         body->target_email, *version, body->item_ids, conflict,
                                                         body->restore_permissions, body->restore_path);
  } catch (const std::exception& e) {
    // Task and pool errors are tried first and are already answered when this returns true.
    // Writing another answer after that would be a second one for the same request.
    if (HandleRestorationTaskError(c, e)) return;
    if (Has(e, restore::kErrUserNotFound)) return base_->AbortWithError(c, 404, "user not found", &e);
    return base_->AbortWithInternalError(c, 500, "create restoration failed", &e);
  }
  // The restoration may not have started yet; the answer shows its state as the service returned
  // it.
  WriteOrderedJSON(c, 201,
            RestorationListItem({created.restoration, created.source_user, created.target_user}, std::nullopt));
}

// Reads the query first, then fetches the whole list of the task and filters it here, so the ids
// filter does not reduce what the service loads.
void M365BackupAPI::ListOneDriveRestorations(GroupContext& c) {
  std::set<std::string> ids;
  const std::string ids_text = c.Query("ids");
  for (std::string_view part : vask::strings::Split(ids_text, ',')) {
    // Parts are trimmed and empty ones dropped, so "a, b," selects "a" and "b".
    std::string id(vask::strings::Trim(part));
    if (!id.empty()) ids.insert(std::move(id));
  }
  // Only the exact text "true" turns the scope on; "1" or "True" leave it off.
  const bool with_scope = c.Query("includeScope") == "true";
  // When this gives no value the request has already been answered, so the handler only has to
  // return.
  const std::optional<std::string> task_id = TaskIDOrAnswer(c);
  if (!task_id) return;
  std::vector<svc::RestorationWithUsers> list;
  try {
    list = service_->ListOneDriveRestorationsWithUsers(c.Context(), *task_id);
  } catch (const std::exception& e) {
    if (HandleRestorationTaskError(c, e)) return;
    return base_->AbortWithInternalError(c, 500, "list restorations failed", &e);
  }
  ordered_json out = ordered_json::array();
  for (const svc::RestorationWithUsers& w : list) {
    // Tests the raw text and not the set. With "?ids=,," the set is empty but a filter was given,
    // so nothing matches; testing the set would return the whole list instead.
    if (!ids_text.empty() && !ids.contains(w.restoration.id)) continue;
    std::optional<restore::RestorationScope> scope;
    if (with_scope) {
      try {
        // A scope that cannot be read costs only its own key. The restoration is still listed, and
        // the reason goes to the log.
        scope = service_->GetRestorationScope(w.restoration);
      } catch (const std::exception& e) {
        base_->logger.Warnf("failed to get restoration scope for {}: {}", w.restoration.id, e.what());
      }
    }
    out.push_back(RestorationListItem(w, scope));
  }
  WriteOrderedJSON(c, 200, out);
}

// Works in two steps: cancel, then load the restoration again, so the answer carries the status
// after the cancellation and not the one before it.
void M365BackupAPI::CancelOneDriveRestoration(GroupContext& c) {
  const std::optional<std::string> known = TaskIDOrAnswer(c);
  if (!known) return;
  // Refers into the optional above, which lives until the function ends.
  const std::string& task_id = *known;
  const std::string id = c.Param("restorationId");
  try {
    service_->CancelOneDriveRestoration(c.Context(), task_id, id);
  } catch (const std::exception& e) {
    if (Has(e, restore::kErrRestorationNotFound)) return base_->AbortWithError(c, 404, "restoration not found", &e);
    // The restoration exists but its state does not allow a cancellation, for example because it
    // has succeeded. That is a 400, unlike the 404 for an unknown id.
    if (Has(e, restore::kErrRestorationCannotBeCancelled)) {
      return base_->AbortWithError(c, 400, "restoration cannot be cancelled", &e);
    }
    return base_->AbortWithInternalError(c, 500, "cancel restoration failed", &e);
  }
  svc::RestorationWithUsers w;
  try {
    w = service_->GetOneDriveRestorationWithUsers(c.Context(), task_id, id);
  } catch (const std::exception& e) {
    // The second call can fail on its own, so an unknown restoration is handled here again.
    if (Has(e, restore::kErrRestorationNotFound)) return base_->AbortWithError(c, 404, "restoration not found", &e);
    if (HandleRestorationTaskError(c, e)) return;
    return base_->AbortWithInternalError(c, 500, "failed to get restoration status", &e);
  }
  WriteOrderedJSON(c, 200, RestorationListItem(w, std::nullopt));
}

void M365BackupAPI::GetOneDriveRestorationErrors(GroupContext& c) {
  const std::optional<std::string> known = TaskIDOrAnswer(c);
  if (!known) return;
  const std::string& task_id = *known;
  svc::RestorationWithUsers w;
  try {
    // The lookup takes both ids, so a restoration of one task is not found under the path of
    // another.
    w = service_->GetOneDriveRestorationWithUsers(c.Context(), task_id, c.Param("restorationId"));
  } catch (const std::exception& e) {
    if (Has(e, restore::kErrRestorationNotFound)) return base_->AbortWithError(c, 404, "restoration not found", &e);
    if (HandleRestorationTaskError(c, e)) return;
    return base_->AbortWithInternalError(c, 500, "failed to get restoration", &e);
  }
  const model::Restoration& r = w.restoration;
  // The stored error text serves only as a sign that a log was written. Its content is not used to
  // find the file.
  if (r.error.empty()) {
    base_->logger.Warnf("restoration {} has {} failed items but no error file available", r.id,
                        r.progress.failed_items);
    return base_->AbortWithError(c, 404, "no error file available", nullptr);
  }
  // The log is found from the restoration's id in its task's pool, never
  // from the stored text, and opened without following any link.
  vask::files::UniqueFd fd;
  try {
    const model::M365BackupTask task = service_->GetTask(task_id);
    const std::string folder = service_->RestoreErrorLogFolder(task.storage_pool_id);
    // Throws for an id that cannot be a file name, and so ends in the same 404 as a log that does
    // not exist. It has to run before the id is joined into a name.
    zdpath::ValidateFileName(r.id);
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting for a writer if a FIFO has that name, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    fd = zdpath::OpenBeneathNoLinks(folder, r.id + ".log", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } catch (const std::exception& e) {
    // Each failure in the block, from the task lookup to the open, gives the client the same 404;
    // only the debug log tells them apart.
    base_->logger.Debugf("restoration {} error log not opened: {}", r.id, e.what());
    return NoFile(c);
  }
  // Looks at the descriptor and not at the path, so the file that is checked is the one that is
  // sent, even if the name is replaced in between.
  const filebrowser::OpenedFile file = filebrowser::StatOpened(std::move(fd));
  // A directory or a FIFO can be opened with the flags above, so the kind of file is checked here.
  if (!file.Regular()) return NoFile(c);
  const std::string name =
      ErrorListDownloadName(w.target_user.display_name, r.completed_at ? *r.completed_at : r.created_at);
  c.Writer().Header().Set("Content-Type", "text/plain; charset=utf-8");
  // The filename* form carries UTF-8 in percent-encoding, so a space in the user's name becomes
  // %20 and cannot break the header.
  c.Writer().Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + PathSegmentEscape(name));
  // Lends the descriptor without giving it up, so "file" must stay alive until the call returns.
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st,
                         [] { return std::string("text/plain; charset=utf-8"); });
}

// Returns true if it has answered the request, in which case the caller must return. False means
// that nothing was written and the caller still has to answer.
bool M365BackupAPI::HandleRestorationTaskError(GroupContext& c, const std::exception& e) {
  // Only these three codes are passed on. Any other error has to stay with the caller, which knows
  // the message for its own operation.
  if (!Has(e, protect::m365backup::service::kErrTaskNotFound) &&
      !Has(e, protect::m365backup::model::kErrStoragePoolLocked) &&
      !Has(e, protect::m365backup::service::kErrStoragePoolNotReady)) {
    return false;
  }
  return HandleOpenTaskError(c, &e);
}

}  // namespace sundrel::api::m365backupapi
