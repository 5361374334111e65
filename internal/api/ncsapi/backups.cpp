/*
 * Serves the HTTP routes of the cloud backup: browsing versions, drives and files, archives,
 * restorations and the removal of a task's data. Handlers parse the route first, then most ask
 * whether the task is being wiped, then read query or body, and at last call one part of the
 * service. Failures travel as exceptions to MapServiceError, which picks the status, so calls to
 * Svc() and Part() belong inside a try or one of the helpers Stream, Remove and Started. An answer
 * is sent once, so a helper that has answered makes its caller return.
 */
#include "internal/api/ncsapi/backups.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/ncsapi/errors.h"
#include "internal/api/ncsapi/ncsapi.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/ncs/ncs.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/strings/hex.h"

namespace sundrel::api::ncsapi {
namespace {

namespace nb = sundrel::remotebackup::ncsbackup;
namespace errs = vask::errors;
using nlohmann::json;
using vask::http::router::GroupContext;
using model::Uuid;

constexpr std::string_view kTaskBeingWiped = "task is being wiped";

// Successful JSON answers share this {"data": ...} envelope.
void Data(GroupContext& c, int status, json value) { c.JSON(status, json{{"data", std::move(value)}}); }

void BadRequest(GroupContext& c, std::string_view msg) { frame::RespondError(c, 400, msg); }

// The route's UUID variable; none after answering 400 with `invalid`.
std::optional<Uuid> Var(GroupContext& c, std::string_view name, std::string_view invalid) {
  auto id = Uuid::Parse(c.Param(name));
  if (!id) BadRequest(c, invalid);
  return id;
}

// The task, version and drive a route names.
struct DriveRoute {
  Uuid task, version, drive;
};

// The route's task, version and drive; none after answering 400.
std::optional<DriveRoute> DriveVars(GroupContext& c) {
  // Var has already answered when it gives none, so the first bad variable ends the parsing; going
  // on could answer a second time.
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return std::nullopt;
  const auto version = Var(c, "version", "invalid version");
  if (!version) return std::nullopt;
  const auto drive = Var(c, "driveId", "invalid driveId");
  if (!drive) return std::nullopt;
  return DriveRoute{*task, *version, *drive};
}

// The create handlers refuse with this 409, while the listing handlers answer a task being wiped
// with an empty result.
void Wiped(GroupContext& c) { frame::RespondErrorCode(c, 409, kTaskBeingWiped, kErrTaskInDeleteFlow, std::nullopt); }

// A drive that failed in a version has no data there: the browse service
// answers its items as not found; the client is told it is the drive.
void NoDriveData(GroupContext& c, const vask::logger::Logger& log, std::string_view operation,
                 const std::exception& e) {
  // The exception's text goes to the log alone; the client gets the operation's name with the 422.
  log.Errorf("{}: the drive failed in this version and has no data: {}", operation, e.what());
  frame::RespondErrorCode(c, 422, operation, frame::StatusToErrorCode(422), std::nullopt);
}

json DriveJSON(const nb::DriveSummary& d) {
  json j = {{"driveId", d.drive_id.String()}, {"driveName", d.drive_name}, {"driveType", d.drive_type},
            {"status", d.status},           {"rootFolderId", d.root_folder_id}, {"restorable", d.restorable}};
  // The key is left out when there is no backup time, so clients must not count on it.
  if (!d.backup_time.empty()) j["backupTime"] = d.backup_time;
  return j;
}

json EntryJSON(const nb::FileEntry& e) {
  return {{"itemId", e.item_id},
          {"name", e.name},
          {"extension", e.extension},
          {"isFile", e.is_file},
          {"isDir", e.is_dir},
          {"isSymlink", e.is_symlink},
          {"size", e.size},
          {"birthTime", e.birth_time},
          {"modifyTime", e.modify_time},
          {"type", e.type},
          {"version", e.version},
          {"hasThumbnail", e.has_thumbnail},
          {"hasPreview", e.has_preview},
          {"hasStreaming", e.has_streaming}};
}

// An empty folder gives "files": [], and nextToken appears only when the service returned one.
json PageJSON(const nb::FolderPage& p) {
  json files = json::array();
  for (const auto& e : p.files) files.push_back(EntryJSON(e));
  json j = {{"files", std::move(files)}};
  if (!p.next_token.empty()) j["nextToken"] = p.next_token;
  return j;
}

json InfoJSON(const nb::FileInfo& info) {
  json j = EntryJSON(info.entry);
  j["fullpath"] = info.fullpath;
  j["parentIds"] = info.parent_ids;
  if (!info.num_types.empty()) j["numTypes"] = info.num_types;
  return j;
}

// The part of the service a handler needs; a missing one fails as the
// unconfigured service does.
template <typename T>
T& Part(const std::shared_ptr<T>& p) {
  // Throws rather than answers, so the caller's error mapping handles a missing part like any
  // other service failure.
  if (!p) throw nb::ErrNotConfigured();
  return *p;
}

// A JSON list of texts, or none when the value is neither a list of texts
// nor absent (null reads as empty).
std::optional<std::vector<std::string>> Texts(const json& body, const char* key) {
  std::vector<std::string> out;
  const auto it = body.find(key);
  // An absent key gives an empty list, not none: callers treat none as a malformed body and an
  // empty list as no selection.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// One text that is no UUID rejects the whole list, so a request is not carried out on part of its
// selection.
std::optional<std::vector<Uuid>> Uuids(const json& body, const char* key) {
  auto texts = Texts(body, key);
  if (!texts) return std::nullopt;
  std::vector<Uuid> out;
  for (const auto& t : *texts) {
    auto id = Uuid::Parse(t);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// Item ids of the cloud backup: the drive's id and a path inside it.
bool ValidItemIds(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!nb::ParseItemID(id)) return false;
  }
  return true;
}

// A text field: absent or null is none; another type fails.
bool OptText(const json& body, const char* key, std::optional<std::string>& out) {
  // `out` stays untouched when the key is absent or null, so the caller can tell that from an
  // empty text.
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The body as a JSON object, or none.
std::optional<json> Object(const GroupContext& c) {
  // With exceptions turned off, malformed JSON gives a discarded value; that is no object, so it
  // ends as none like an array or a number.
  auto j = json::parse(c.Req().body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// The length in bytes of the UTF-8 character at `s[i]` and its code point;
// a byte that begins no valid character counts as one character of its own
// value.
std::pair<std::size_t, std::uint32_t> DecodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray
  // continuation byte gives 0 and is taken as one character, as is a sequence cut off by the end
  // of the text.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {1, b};
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) return {1, b};
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 =
    // 0xE9, returned with length 2.
    cp = (cp << 6) | (cb & 0x3F);
  }
  return {n, cp};
}

bool IsControl(std::uint32_t cp) { return cp < 32 || cp == 127; }

// Runs a call that streams its own answer; a failure before the answer
// began is mapped, one after it closes the connection before the declared
// length (the client never takes the part for the whole), and is logged.
template <typename Fn>
void Stream(GroupContext& c, const vask::logger::Logger& log, std::string_view operation, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Status and headers can still be chosen up to this point; once they are out, a second answer
    // would end up inside the body.
    if (!c.Writer().HeaderWritten()) {
      MapServiceError(c, log, operation, &e);
      return;
    }
    log.Errorf("{} after the answer began: {}", operation, e.what());
    // Passed on so that the layer above ends the connection; swallowing it here would make a
    // cut-off body look complete.
    throw;
  }
}

// Runs a removal that answers 204 also when the thing is gone already
// (`gone` names those failures).
template <typename Fn>
void Remove(GroupContext& c, const vask::logger::Logger& log, std::string_view operation,
            std::initializer_list<std::string_view> gone, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    bool tolerated = false;
    // A failure is tolerated when it carries at least one of the listed codes; others are mapped
    // and end the call before the 204.
    for (auto code : gone) tolerated = tolerated || errs::HasCode(e, code);
    if (!tolerated) {
      MapServiceError(c, log, operation, &e);
      return;
    }
  }
  c.AbortWithStatus(204);
}

// Starts a job of the service and answers 202 {"data": {key: its id}}.
template <typename Fn>
void Started(GroupContext& c, const vask::logger::Logger& log, std::string_view operation, const char* key, Fn&& fn) {
  try {
    // The id exists only once fn has returned, so a job that could not be started goes to the
    // error mapping instead of a 202.
    const Uuid id = fn();
    Data(c, 202, json{{key, id.String()}});
  } catch (const std::exception& e) {
    MapServiceError(c, log, operation, &e);
  }
}

}  // namespace

// Returns the reason for a refusal, or none for a valid name; an empty name passes. The limit
// counts bytes, so 128 two-byte characters (256 bytes) are too long.
std::optional<std::string> ValidateArchiveName(std::string_view name) {
  if (name.size() > 255) return "exceeds 255 bytes";
  for (std::size_t i = 0; i < name.size();) {
    // The checks look at the decoded code point, so a slash written in two bytes as C0 AF decodes
    // to 0x2F and is refused too.
    const auto [n, cp] = DecodeAt(name, i);
    if (IsControl(cp)) return "contains control byte";
    if (cp == '/' || cp == '\\') return "contains path separator";
    i += n;
  }
  if (name == "." || name == "..") return "reserved name";
  return std::nullopt;
}

// Returns the reason for a refusal, or none; an empty name passes. Positions are byte offsets from
// 0: "a:b" reports ':' at position 1, and a tab in the same place reports 0x09 at position 1. The
// forbidden characters are looked for first, so they are reported before a control character that
// stands earlier.
std::optional<std::string> ValidateRestoreFolderName(std::string_view name) {
  constexpr std::string_view kInvalid = "\"\\/:|<>*?";
  if (const auto at = name.find_first_of(kInvalid); at != std::string_view::npos) {
    return fmt::format("folder name contains invalid character '{}' at position {}", name[at], at);
  }
  for (std::size_t i = 0; i < name.size();) {
    const auto [n, cp] = DecodeAt(name, i);
    if (IsControl(cp)) return fmt::format("folder name contains control character (0x{:02X}) at position {}", cp, i);
    i += n;
  }
  if (name.starts_with('~')) return "folder name cannot begin with tilde (~)";
  if (name.ends_with('.')) return "folder name cannot end with period (.)";
  return std::nullopt;
}

// Logs the failure and answers it, returning false without an answer when there is none. The first
// matching branch wins, so the order decides for an error that fits several: an unreachable cloud
// comes before the access state, and the named codes of the earlier branches come before the
// general conflict kind.
bool MapServiceError(GroupContext& c, const vask::logger::Logger& log, std::string_view operation,
                     const std::exception* err) {
  if (err == nullptr) return false;
  const std::exception& e = *err;
  log.Errorf("{}: {}", operation, e.what());
  const auto answer = [&](int status, std::string_view msg, const std::optional<json>& meta = std::nullopt) {
    frame::RespondErrorCode(c, status, msg, frame::StatusToErrorCode(status), meta);
  };
  const auto has = [&](std::initializer_list<std::string_view> codes) {
    for (auto code : codes) {
      if (errs::HasCode(e, code)) return true;
    }
    return false;
  };
  if (ncs::IsCloudUnreachable(e)) {
    frame::RespondErrorCode(c, 503, operation, kErrCloudUnreachable, std::nullopt);
  } else if (auto state = NCSAccessStateRender(e)) {
    // The access state brings its own status, code and metadata, and the metadata is passed on so
    // the client can tell what the state is about.
    json meta = json::object();
    for (const auto& [k, v] : state->metadata) meta[k] = v;
    frame::RespondErrorCode(c, state->status, operation, state->code, meta);
  } else if (has({nb::kErrSnapshotNotFound, nb::kErrItemNotFound, nb::kErrArchiveNotFound, nb::kErrTaskNotFound})) {
    answer(404, operation);
  } else if (has({nb::kErrContentMismatch, nb::kErrNoStagingPool})) {
    // These failures, like the final 500, get a fixed text instead of the operation's name; the
    // detail stays in the log.
    answer(503, "Service Unavailable");
  } else if (has({nb::kErrStorageFull}) || osext::IsNoSpaceLeftOnDevice(&e)) {
    // A full disk can surface as the service's own code or as an operating system error, and both
    // become 507.
    answer(507, operation);
  } else if (errs::KindOf(e) == errs::Kind::kConflict) {
    answer(409, operation);
  } else if (has({nb::kErrNotRegularFile, nb::kErrInvalidScope})) {
    answer(400, operation);
  } else if (has({nb::kErrRestorationNotFound})) {
    answer(404, operation);
  } else {
    answer(500, "Internal Server Error");
  }
  return true;
}

NCSBackupAPI::NCSBackupAPI(BackupDeps deps) : d_(std::move(deps)) {}

// Throws when no service is configured, so callers need a try around it; InDeleteFlow runs outside
// one and tests d_.svc itself.
const nb::Service& NCSBackupAPI::Svc() const {
  if (!d_.svc) throw nb::ErrNotConfigured();
  return *d_.svc;
}

// Decides whether a "not found" is really a failed drive. It applies to that one code and to item
// ids that name a drive. If looking up the version fails as well, the answer is false and the
// caller maps the first error as usual.
bool NCSBackupAPI::DriveFailedIn(const GroupContext& c, const Uuid& task, const Uuid& version,
                                 const std::string& item_id, const std::exception& e) const {
  if (!errs::HasCode(e, nb::kErrItemNotFound)) return false;
  const auto parsed = nb::ParseItemID(item_id);
  if (!parsed) return false;
  try {
    const nb::VersionRecord v = Part(Svc().Browse()).FindSnapshot(c.Context(), task, version);
    // Null when the version does not list the drive; that stays an ordinary "not found".
    const nb::DriveRecord* d = v.Drive(parsed->drive_id);
    // A drive still in progress in a committed version was cut off: it is
    // listed as failed and holds no data either.
    return d != nullptr && (d->status == nb::kStatusFailed || d->status == nb::kStatusInProgress);
  } catch (const std::exception& lookup) {
    d_.log.Warnf("drive of item {} in version {}: {}", item_id, version.String(), lookup.what());
    return false;
  }
}

// Without a delete service, or when its lookup fails, the task counts as not being wiped and the
// request goes on. The id must be a valid UUID text; the handlers pass one they have parsed and
// printed again.
bool NCSBackupAPI::InDeleteFlow(const GroupContext& c, const std::string& task_id) const {
  if (!d_.svc || !d_.svc->Deletes()) return false;
  try {
    return d_.svc->Deletes()->IsTaskInDeleteFlow(c.Context(), Uuid::MustParse(task_id));
  } catch (const std::exception& e) {
    d_.log.Warnf("delete flow of task {}: {}", task_id, e.what());
    return false;
  }
}

void NCSBackupAPI::ListVersions(GroupContext& c) const {
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return;
  // A task being wiped shows no versions, and the service is not asked. This check comes before
  // the query's driveId is read, so a bad driveId is not reported then.
  if (InDeleteFlow(c, task->String())) return Data(c, 200, json::array());
  std::optional<Uuid> drive;
  if (const std::string q = c.Query("driveId"); !q.empty()) {
    drive = Uuid::Parse(q);
    if (!drive) return BadRequest(c, "invalid driveId");
  }
  try {
    json out = json::array();
    for (const auto& v : Part(Svc().Browse()).ListSnapshots(c.Context(), *task)) {
      // With a driveId in the query, versions that hold no record of that drive are left out.
      if (drive && !v.Drive(*drive)) continue;
      out.push_back({{"taskId", v.task_id.String()},
                     {"taskName", v.task_name},
                     {"version", v.snapshot_id.String()},
                     {"createdAt", v.created_at},
                     {"status", v.status}});
    }
    Data(c, 200, std::move(out));
  } catch (const std::exception& e) {
    MapServiceError(c, d_.log, "list snapshots", &e);
  }
}

void NCSBackupAPI::ListDrivesInVersion(GroupContext& c) const {
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return;
  const auto version = Var(c, "version", "invalid version");
  if (!version) return;
  if (InDeleteFlow(c, task->String())) return Data(c, 200, json::array());
  // Declared outside the try because the two lookups fail differently: without the drives there is
  // no answer to give, while a failed restore lookup is only logged and the list still goes out.
  std::vector<nb::DriveSummary> drives;
  try {
    drives = Part(Svc().Browse()).ListDrives(c.Context(), *task, *version);
  } catch (const std::exception& e) {
    MapServiceError(c, d_.log, "list drives", &e);
    return;
  }
  bool restoring = false;
  try {
    // d_.svc is not null here, since Svc() above would have thrown. The restore storage may be
    // missing, and then no restoration counts as active.
    if (const auto& store = d_.svc->RestoreStorage()) restoring = !store->ActiveRestoreStatusForTask(*task).empty();
  } catch (const std::exception& e) {
    d_.log.Warnf("active restoration of task {}: {}", task->String(), e.what());
  }
  json out = json::array();
  for (auto& d : drives) {
    // An active restoration of the task blocks all its drives, not just those being restored.
    if (restoring) d.restorable = false;
    out.push_back(DriveJSON(d));
  }
  Data(c, 200, std::move(out));
}

void NCSBackupAPI::ListFiles(GroupContext& c) const {
  const auto route = DriveVars(c);
  if (!route) return;
  const auto& [task, version, drive] = *route;
  // "files" is null here, while a page from the service carries an array, possibly empty.
  if (InDeleteFlow(c, task.String())) return Data(c, 200, json{{"files", nullptr}});
  nb::FolderQuery q;
  q.task_id = task;
  q.snapshot_id = version;
  q.search = c.Query("search");
  q.file_type = c.Query("fileType");
  q.order_by = c.Query("orderBy");
  q.cursor = c.Query("nextToken");
  if (c.HasQuery("limit")) {
    const std::string text = c.Query("limit");
    // Parsed wider than the int it ends in and then clamped: 3000000000 becomes 2147483647 instead
    // of wrapping to a negative limit.
    long long limit = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The whole text must be a number: "10x" stops at the x, "limit=" is empty, a value too large
    // for long long sets ec, and "-1" parses but is refused as negative. Without the parameter the
    // query keeps its default limit.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || limit < 0) {
      return BadRequest(c, "invalid limit");
    }
    // The service caps the page at 5000 entries.
    q.limit = static_cast<int>(std::min<long long>(limit, std::numeric_limits<int>::max()));
  }
  // An absent or empty parentId means "root", which the next step replaces by the drive's own root
  // id. DriveFailedIn later reads the drive from that id, so the replacement must come first.
  q.parent_id = c.HasQuery("parentId") && !c.Query("parentId").empty() ? c.Query("parentId") : "root";
  if (q.parent_id == "root") q.parent_id = nb::RootID(drive);
  try {
    Data(c, 200, PageJSON(Part(Svc().Browse()).GetFolder(c.Context(), q)));
  } catch (const std::exception& e) {
    if (DriveFailedIn(c, task, version, q.parent_id, e)) return NoDriveData(c, d_.log, "list files", e);
    MapServiceError(c, d_.log, "list files", &e);
  }
}

// The item id comes from the route variable here and from the raw path in ItemByEscapedPath; both
// ways meet in the same two ...Of methods.
void NCSBackupAPI::GetItem(GroupContext& c) const { GetItemOf(c, c.Param("itemId")); }
void NCSBackupAPI::DownloadFile(GroupContext& c) const { DownloadFileOf(c, c.Param("itemId")); }

void NCSBackupAPI::ItemByEscapedPath(GroupContext& c) const {
  // The raw path after ".../drives/<drive id>/files/": the item id, escaped
  // or not, optionally followed by "/content".
  const std::string& raw = c.Req().raw_path;
  // "/files/" is looked for from "/drives/" onwards, so the same text earlier in the path does not
  // count.
  const auto drives = raw.find("/drives/");
  const auto files = drives == std::string::npos ? drives : raw.find("/files/", drives);
  std::optional<std::string> item;
  bool content = false;
  if (files != std::string::npos) {
    // Skips the 7 characters of "/files/"; the 8 removed below are those of "/content".
    std::string_view rest = std::string_view(raw).substr(files + 7);
    if (rest.ends_with("/content")) {
      content = true;
      rest.remove_suffix(8);
    }
    // Decoded after the suffix is cut: "x%2Fy/content" asks for the content of "x/y", while
    // "x%2Fcontent" ends in no literal "/content" and asks for the item "x/content".
    item = vask::strings::PercentDecode(rest);
  }
  if (!item || item->empty()) return frame::RespondError(c, 404, "route not found");
  content ? DownloadFileOf(c, *item) : GetItemOf(c, *item);
}

// Takes the id by value because "root" is replaced by the drive's root id, which the error path
// needs as well.
void NCSBackupAPI::GetItemOf(GroupContext& c, std::string item) const {
  const auto route = DriveVars(c);
  if (!route) return;
  const auto& [task, version, drive] = *route;
  if (InDeleteFlow(c, task.String())) return frame::RespondError(c, 404, "item not found");
  if (item == "root") item = nb::RootID(drive);
  try {
    Data(c, 200, InfoJSON(Part(Svc().Browse()).GetItem(c.Context(), task, version, item)));
  } catch (const std::exception& e) {
    if (DriveFailedIn(c, task, version, item, e)) return NoDriveData(c, d_.log, "get item", e);
    MapServiceError(c, d_.log, "get item", &e);
  }
}

void NCSBackupAPI::DownloadFileOf(GroupContext& c, const std::string& item) const {
  const auto route = DriveVars(c);
  if (!route) return;
  const auto& [task, version, drive] = *route;
  if (InDeleteFlow(c, task.String())) return frame::RespondError(c, 404, "file not found");
  // An item of another drive than the route's is not this drive's file.
  const auto parsed = nb::ParseItemID(item);
  // An id that cannot be parsed passes this check and is left to the service to judge.
  if (parsed && parsed->drive_id != drive) {
    const auto e = nb::ErrItemNotFound();
    MapServiceError(c, d_.log, "serve file content", &e);
    return;
  }
  // The inner catch turns a failed drive into the 422 while no header is out. Other failures are
  // rethrown to Stream, which maps them or, once the answer has begun, logs them and passes them
  // on.
  Stream(c, d_.log, "serve file content", [&] {
    try {
      Part(Svc().Browse()).ServeFileContent(c.Context(), task, version, item, c.Req(), c.Writer());
    } catch (const std::exception& e) {
      if (c.Writer().HeaderWritten() || !DriveFailedIn(c, task, version, item, e)) throw;
      NoDriveData(c, d_.log, "serve file content", e);
    }
  });
}

void NCSBackupAPI::CreateArchive(GroupContext& c) const {
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return;
  const auto version = Var(c, "version", "invalid version");
  if (!version) return;
  // The wipe is checked before the body is read, so such a task gets the 409 even with a malformed
  // body.
  if (InDeleteFlow(c, task->String())) return Wiped(c);
  const auto body = Object(c);
  std::optional<std::string> algo, name;
  // None marks a list that is missing its body or is malformed; an absent key gives an empty list.
  // The test below relies on this to tell the two apart.
  std::optional<std::vector<Uuid>> drives;
  std::optional<std::vector<std::string>> items;
  if (body) {
    drives = Uuids(*body, "driveIds");
    items = Texts(*body, "itemIds");
  }
  // The tests run left to right: the body is known to exist before it is dereferenced, and the
  // item list before its ids are checked.
  if (!body || !OptText(*body, "algo", algo) || !OptText(*body, "archiveName", name) || !drives || !items ||
      !ValidItemIds(*items)) {
    return BadRequest(c, "invalid archive request body");
  }
  if (algo && !algo->empty() && *algo != "zip") return BadRequest(c, "unsupported algo (only zip)");
  // Both lists may be empty; the request then goes to the service without a selection.
  if (!drives->empty() && !items->empty()) return BadRequest(c, "driveIds and itemIds are mutually exclusive");
  if (name && !name->empty()) {
    if (auto why = ValidateArchiveName(*name)) {
      // The reason is logged, while the client gets a general message.
      d_.log.Warnf("create archive: invalid archiveName: {}", *why);
      return BadRequest(c, "invalid archiveName");
    }
  }
  nb::ArchiveRequest req;
  req.task_id = *task;
  req.snapshot_id = *version;
  req.drive_ids = std::move(*drives);
  req.item_ids = std::move(*items);
  // An absent and an empty name look the same to the service.
  req.name = name.value_or("");
  req.user_id = frame::GetUserID(c.Context());
  Started(c, d_.log, "create archive", "archiveId",
          [&] { return Part(Svc().Archives()).CreateArchive(c.Context(), req); });
}

void NCSBackupAPI::DownloadArchive(GroupContext& c) const {
  const auto id = Var(c, "archiveId", "invalid archiveId");
  if (!id) return;
  // The service writes the archive straight to the response, so a failure part-way ends in
  // Stream's rethrow and not in an error body.
  Stream(c, d_.log, "download archive",
         [&] { Part(Svc().Archives()).DownloadArchive(c.Context(), *id, c.Req(), c.Writer()); });
}

void NCSBackupAPI::DeleteArchive(GroupContext& c) const {
  const auto id = Var(c, "archiveId", "invalid archiveId");
  if (!id) return;
  // An archive that no longer exists also answers 204, so the client can repeat the request.
  Remove(c, d_.log, "delete archive", {nb::kErrArchiveNotFound},
         [&] { Part(Svc().Archives()).CancelArchive(c.Context(), *id); });
}

void NCSBackupAPI::DeleteAllData(GroupContext& c) const {
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return;
  try {
    // There is no InDeleteFlow check here, so a repeated request reaches the service, which
    // decides what it means.
    Part(Svc().Deletes()).DeleteAllData(c.Context(), *task);
  } catch (const std::exception& e) {
    MapServiceError(c, d_.log, "delete all data", &e);
    return;
  }
  c.AbortWithStatus(202);
}

void NCSBackupAPI::CreateRestoration(GroupContext& c) const {
  const auto task = Var(c, "taskId", "invalid taskId");
  if (!task) return;
  if (InDeleteFlow(c, task->String())) return Wiped(c);
  const auto body = Object(c);
  std::optional<std::string> version_text, conflict, restore_path;
  std::optional<std::vector<Uuid>> drives;
  std::optional<std::vector<std::string>> items;
  if (body) {
    drives = Uuids(*body, "driveIds");
    items = Texts(*body, "itemIds");
  }
  // Without a body, `drives` and `items` stay unset and `bound` is false; the version and the
  // lists are then not touched.
  const bool bound = body && OptText(*body, "version", version_text) && OptText(*body, "conflictResolution", conflict) &&
                     OptText(*body, "restorePath", restore_path) && drives && items && ValidItemIds(*items);
  // A version that is absent, null or no UUID ends as none here, and the following check answers
  // all three with the same 400.
  const auto version = bound && version_text ? Uuid::Parse(*version_text) : std::nullopt;
  if (!version || !conflict || conflict->empty()) return BadRequest(c, "invalid restoration body");
  if (*conflict != "skip" && *conflict != "overwrite") {
    // Dumping through JSON quotes and escapes the client's text, so the value merge appears as
    // "merge" in the message.
    return BadRequest(c, fmt::format("conflictResolution must be 'skip' or 'overwrite', got {}", json(*conflict).dump()));
  }
  if (!drives->empty() && !items->empty()) return BadRequest(c, "invalid scope");
  // An absent restorePath is passed on as none, while an empty one passes the check and is passed
  // on as an empty text.
  if (restore_path) {
    if (auto why = ValidateRestoreFolderName(*restore_path)) {
      d_.log.Warnf("create restoration: invalid restorePath: {}", *why);
      return BadRequest(c, "invalid restorePath");
    }
  }
  nb::CreateRestorationRequest req;
  req.TaskID = *task;
  req.SourceSnapshotID = *version;
  // At most one list is filled at this point: item ids give "items", drive ids give "drives",
  // neither gives "task" and sets whole_task. This must come before the moves below, which empty
  // the lists.
  req.ScopeType = !items->empty() ? "items" : !drives->empty() ? "drives" : "task";
  req.Scope.whole_task = req.ScopeType == "task";
  req.Scope.drive_ids = std::move(*drives);
  req.Scope.item_ids = std::move(*items);
  req.ConflictResolution = *conflict;
  req.RestorePath = restore_path;
  // The restoration records its user as a UUID, so a user id that does not parse ends in 401
  // before any job is started.
  const auto user = Uuid::Parse(frame::GetUserID(c.Context()));
  if (!user) {
    d_.log.Warnf("create restoration: invalid user context");
    return frame::RespondError(c, 401, "Unauthorized");
  }
  req.TriggeredByUserID = *user;
  // The version lookup runs inside the callback so that an unknown snapshot is mapped like a
  // failed start, and it must come first because the request carries its result.
  Started(c, d_.log, "create restoration", "restorationId", [&] {
    // The restore manager fetches the version by its number: the number of
    // the named snapshot.
    req.SourceVersionID = Part(Svc().Browse()).FindSnapshot(c.Context(), *task, *version).version;
    return Part(Svc().Restores()).CreateRestoration(c.Context(), req);
  });
}

void NCSBackupAPI::CancelRestoration(GroupContext& c) const {
  const auto id = Var(c, "restorationId", "invalid restorationId");
  if (!id) return;
  // A restoration that is unknown or already ended counts as cancelled and answers 204, so a
  // cancel that arrives late is no error for the client.
  Remove(c, d_.log, "cancel restoration", {nb::kErrRestorationNotFound, nb::kErrRestorationTerminal},
         [&] { Part(Svc().Restores()).CancelRestoration(c.Context(), *id); });
}

}  // namespace sundrel::api::ncsapi
