/*
 * Serves a drive's items over HTTP: new folders, the start of uploads, item info and folder
 * listings. Wrap turns a handler into a route whose requests first pass RunFrame, which settles
 * the drive, the item path and snapshot access and calls the handler only if nothing was refused.
 * PostFile then branches to CreateFolder or UploadFile, while GetFileInfo and ListChildren fill a
 * FileResponse through FillDriveFileResponse and take user names from an Owners cache made for the
 * request. GetFileInfo answers through to_json and ListChildren through WriteItem, so the two must
 * keep the same fields.
 */
#include "internal/api/drivefiles/drivefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/access/lookups.h"
#include "internal/api/drivefiles/errors.h"
#include "internal/api/frame/errors.h"
#include "internal/api/frame/guarded.h"
#include "vask/jsonx/jsonx.h"
#include "internal/api/shared/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/fileactivity/errors.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/listing.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/fileops/file.h"
#include "internal/model/shared_drive.h"
#include "internal/model/trash.h"
#include "internal/userservice/userview/userview.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"
#include "vask/strings/hex.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::drivefiles {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;

namespace {

frame::JsonTime ToJsonTime(model::Time t) {
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(t)};
}

json NameJSON(const model::UserFullName& u) {
  // A nil id is written as an empty string, not as a UUID of zeros. AppendName writes the same
  // object as text for listings, so a field changed here has to change there too.
  return {{"id", u.id.IsNil() ? std::string() : u.id.String()},
          {"firstName", u.first_name},
          {"lastName", u.last_name},
          {"fullName", u.full_name}};
}

// Compares with "<" alone rather than subtracting, so far-apart sizes or times cannot overflow.
int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }
int CompareText(std::string_view a, std::string_view b) {
  // The library may return a number of any size; it is cut down to -1, 0 or 1, as Sign gives. The
  // comparison is by bytes, so "B" sorts before "a".
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The boolean forms of query values; empty reads as false.
std::optional<bool> ParseBool(std::string_view v) {
  // Other spellings, such as "yes" or "tRUE", give nullopt and not false, which lets PostFile
  // answer them with 400.
  if (v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  return std::nullopt;
}

// Whether the request starts an upload (a POST on the item that makes no
// folder).
bool CreatesUpload(const GroupContext& c) {
  if (c.Req().method != "POST" || !c.FullPath().ends_with("/:filePath")) return false;
  // A newFolder value that cannot be read counts as an upload here. An overlong name then passes
  // the frame, and PostFile refuses the request for its bad parameter.
  const std::optional<bool> folder = ParseBool(c.Query("newFolder"));
  return !folder || !*folder;
}

std::optional<std::int64_t> ParseInt(std::string_view v) {
  // An absent parameter reads as 0, the same as an explicit "0"; a caller that must tell them
  // apart has to ask HasQuery.
  if (v.empty()) return 0;
  std::int64_t out = 0;
  bool neg = v.front() == '-';
  if (neg || v.front() == '+') v.remove_prefix(1);
  // A lone sign leaves nothing and is refused. At most 18 digits are taken, since the largest such
  // number, 999999999999999999, still fits in 64 bits and the loop below needs no overflow check.
  // "-42" is built as 4, then 42, and negated at the end.
  if (v.empty() || v.size() > 18) return std::nullopt;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    out = out * 10 + (ch - '0');
  }
  return neg ? -out : out;
}

bool IsSnapshotIDRefused(std::string_view id) {
  // Dots and slashes would make the id a path instead of a folder name, and an embedded NUL would
  // cut it short once it is passed on as a C string.
  return id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos;
}

}  // namespace

void to_json(json& j, const FileResponse& f) {
  // Optional values are left out when missing rather than written as null, and an empty sync id is
  // left out as well. The order of assignment does not matter, because the JSON object sorts its
  // keys.
  j = json::object();
  j["name"] = f.name;
  j["extension"] = f.extension;
  j["isDir"] = f.is_dir;
  j["isSymlink"] = f.is_symlink;
  j["birthTime"] = f.birth_time;
  j["modifyTime"] = f.modify_time;
  if (f.delete_time) j["deleteTime"] = *f.delete_time;
  j["size"] = f.size;
  j["type"] = f.type;
  j["owner"] = NameJSON(f.owner);
  if (f.deleted_by) j["deletedBy"] = NameJSON(*f.deleted_by);
  if (!f.sync_id.empty()) j["syncId"] = f.sync_id;
  if (f.photo_hash) j["photoHash"] = *f.photo_hash;
  if (f.photo_create_time) j["photoCreateTime"] = *f.photo_create_time;
}

// A version-5 UUID (RFC 4122): the SHA-1 of the namespace's bytes and the
// name "<drive id>/<inode>", its first 16 bytes with the version and variant
// set. A listing makes one for every item, so the digest is OpenSSL's rather
// than a portable one several times slower, fetched once; the state after
// the namespace and the drive id is copied for each item rather than hashed
// again.
struct FileSyncIDs::Digests {
  // The prefix state is written once by the constructor and then just copied. The item state is
  // scratch space that Append overwrites even though it is const, so one FileSyncIDs must not be
  // used by two threads at once.
  EVP_MD_CTX* prefix = ::EVP_MD_CTX_new();
  EVP_MD_CTX* item = ::EVP_MD_CTX_new();
  ~Digests() {
    ::EVP_MD_CTX_free(item);
    ::EVP_MD_CTX_free(prefix);
  }
};

namespace {

[[noreturn]] void DigestFailed() { throw vask::errors::Error(vask::errors::Kind::kInternal, "SHA-1 digest failed"); }

}  // namespace

FileSyncIDs::FileSyncIDs(std::string_view drive_id) : digests_(std::make_unique<Digests>()) {
  static const boost::uuids::uuid ns = boost::uuids::string_generator()(std::string(frame::kFileSyncIDNamespace));
  // Both statics are set on first use and live as long as the process. A failed fetch leaves a
  // null that is not tried again, so later constructions throw as well.
  static EVP_MD* const sha1 = ::EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* prefix = digests_->prefix;
  // The null checks cover the contexts allocated by Digests, whose members do not check
  // themselves. If this throws, digests_ is already a complete member and frees them.
  if (sha1 == nullptr || prefix == nullptr || digests_->item == nullptr ||
      ::EVP_DigestInit_ex2(prefix, sha1, nullptr) != 1 || ::EVP_DigestUpdate(prefix, ns.data, ns.size()) != 1 ||
      ::EVP_DigestUpdate(prefix, drive_id.data(), drive_id.size()) != 1 || ::EVP_DigestUpdate(prefix, "/", 1) != 1) {
    DigestFailed();
  }
}

// Defined here, where Digests is a complete type, as the unique_ptr needs that to delete it.
FileSyncIDs::~FileSyncIDs() = default;

void FileSyncIDs::Append(std::string& out, std::uint64_t inode) const {
  char digits[24];
  // The largest 64-bit inode has 20 digits, so 24 bytes are enough and the error result of
  // to_chars is not looked at.
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, inode).ptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_MD_CTX* item = digests_->item;
  // Copying over the item state discards what the previous inode left in it. The prefix itself is
  // never finalized, which is what keeps it usable for the next item.
  if (::EVP_MD_CTX_copy_ex(item, digests_->prefix) != 1 ||
      ::EVP_DigestUpdate(item, digits, static_cast<std::size_t>(digits_end - digits)) != 1 ||
      ::EVP_DigestFinal_ex(item, digest, &digest_size) != 1 || digest_size < 16) {
    DigestFailed();
  }
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xA7
  // turns into 0x57, and 0xC1 into 0x81. Changing these masks would change the sync ids that
  // clients receive for existing files.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  // Lower-case hex, 8-4-4-4-12, as boost::uuids::to_string writes it.
  static constexpr char kHex[] = "0123456789abcdef";
  // Exactly 32 hex digits and 4 hyphens. There is no terminating NUL, so the append below passes
  // the length.
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[digest[i] >> 4];
    *p++ = kHex[digest[i] & 15];
  }
  out.append(text, sizeof text);
}

void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode) {
  // Hashes the namespace and drive id anew on each call. Code that handles many items of one drive
  // should keep a FileSyncIDs, as ListChildren does.
  FileSyncIDs(drive_id).Append(out, inode);
}

std::string FileSyncID(std::string_view drive_id, std::uint64_t inode) {
  std::string out;
  AppendFileSyncID(out, drive_id, inode);
  return out;
}

void FillDriveFileResponse(FileResponse& r, const std::string& drive_id, const drives::FileInfo& fi,
                           const model::UserFullName& owner) {
  FillDriveFileResponse(r, FileSyncIDs(drive_id), fi, owner);
}

void FillDriveFileResponse(FileResponse& r, const FileSyncIDs& sync_ids, const drives::FileInfo& fi,
                           const model::UserFullName& owner, const std::string* type) {
  // The record may still hold the previous entry of a listing, so each field is assigned or reset
  // here. Without the resets, one file's photo hash or delete time would appear on the next. Using
  // assign instead of new strings keeps the buffers already allocated.
  r.name.assign(fi.name);
  r.extension.assign(fi.extension);
  r.is_dir = fi.is_dir;
  r.is_symlink = fi.is_symlink;
  r.birth_time = ToJsonTime(fi.b_time);
  r.modify_time = ToJsonTime(fi.m_time);
  r.delete_time.reset();
  r.size = fi.size;
  // A caller that already knows the type passes it in; null means that it is worked out from the
  // name.
  if (type) {
    r.type.assign(*type);
  } else {
    r.type = fileops::FileNameToFileType(fi.name);
  }
  r.owner = owner;
  r.deleted_by.reset();
  // Append adds to the end of the text, so the id of the previous entry has to be cleared first.
  r.sync_id.clear();
  sync_ids.Append(r.sync_id, fi.inode);
  r.photo_hash.reset();
  r.photo_create_time.reset();
}

FileResponse DriveFileResponse(const std::string& drive_id, const drives::FileInfo& fi,
                               const model::UserFullName& owner) {
  FileResponse r;
  FillDriveFileResponse(r, drive_id, fi, owner);
  return r;
}

namespace {

using filebrowser::ListKey;

int CompareField(ListKey key, const FileResponse& a, const FileResponse& b) {
  switch (key) {
    case ListKey::kName:
      return CompareText(a.name, b.name);
    case ListKey::kSize:
      return Sign(a.size, b.size);
    case ListKey::kType:
      return CompareText(a.type, b.type);
    case ListKey::kIsDir:
      // False sorts before true, so this comparison puts files ahead of folders.
      return Sign(a.is_dir, b.is_dir);
    case ListKey::kOwner:
      return CompareText(a.owner.full_name, b.owner.full_name);
    case ListKey::kBirthTime:
      return Sign(a.birth_time.at, b.birth_time.at);
    case ListKey::kModifyTime:
      return Sign(a.modify_time.at, b.modify_time.at);
    case ListKey::kDeleteTime: {
      // Items without a delete time compare as if deleted at the epoch, ahead of those with a
      // later time. Below, a missing deleter compares as an empty name in the same way.
      auto at = [](const FileResponse& f) { return f.delete_time ? f.delete_time->at.time_since_epoch().count() : 0; };
      return Sign(at(a), at(b));
    }
    case ListKey::kDeletedBy: {
      auto name = [](const FileResponse& f) { return f.deleted_by ? std::string_view(f.deleted_by->full_name) : ""; };
      return CompareText(name(a), name(b));
    }
  }
  return 0;
}

// The deps of the API once they hold the service paths it cannot go without.
Deps WithServicePaths(Deps deps) {
  // Runs while deps_ is being initialized, so a missing pointer throws before the constructor
  // dereferences it to build listing_. That relies on deps_ being declared ahead of listing_ in
  // the class.
  if (!deps.service_paths) throw vask::errors::Internal("the drive files API needs the service paths");
  return deps;
}

}  // namespace

FileOrder ParseFileInfoOrder(std::string_view order_by, const vask::logger::Logger& log) {
  // The order text is parsed once, and the returned comparison owns the parsed steps, so a sort
  // does not parse again for each pair.
  return [steps = filebrowser::ParseListOrder(order_by, log)](const FileResponse& a, const FileResponse& b) {
    return filebrowser::CompareInOrder(steps, a, b, CompareField);
  };
}

std::string ItemPathFromSegment(std::string_view segment) {
  // Decoding comes before Clean, so escaped slashes and dots are plain characters by the time the
  // path is normalized: "docs%2Fa.txt" reaches Clean as "docs/a.txt". The NUL check also has to
  // follow decoding, as "%00" becomes a NUL only then. RunFrame turns either exception into a 400.
  auto out = vask::strings::PercentDecode(segment);
  if (!out) throw Error(Kind::kInvalid, "invalid URL escape");
  if (out->find('\0') != std::string::npos) throw Error(Kind::kInvalid, "NUL byte in path");
  return zdpath::Clean(*out);
}

// The owner records of one request, from the user view the requests share:
// the full-name map is taken once, and each user id is looked up once,
// failures included.
struct DriveFilesAPI::Owners {
  // Refers to the API without owning it and has no lock, so an Owners stays a local of one
  // request.
  const DriveFilesAPI& api;
  std::shared_ptr<const model::OwnerMap> names;
  std::map<std::string, std::optional<std::string>> accounts;  // uid text to account name

  const model::OwnerMap& Names() {
    if (!names) {
      try {
        names = api.user_view_->Names();
      } catch (const std::exception& e) {
        api.deps_.log.Warnf("get users map from nlpgo failed: {}", e.what());
        // An empty map takes the place of a failed one. The pointer is then no longer null, so the
        // failure is logged once per request and the users come out with empty names.
        names = std::make_shared<const model::OwnerMap>();
      }
    }
    return *names;
  }
  std::optional<std::string> Account(const std::string& uid) {
    auto it = accounts.find(uid);
    if (it != accounts.end()) return it->second;
    std::optional<std::string> name;
    try {
      name = api.user_view_->Account(uid);
    } catch (const std::exception& e) {
      api.deps_.log.Warnf("get owner username for file failed: {}", e.what());
    }
    // Stores the result even when it is nullopt, so a listing of a thousand files owned by one
    // unknown user asks and warns once.
    accounts.emplace(uid, name);
    return name;
  }
  // The empty record for an unknown account or name.
  model::UserFullName Of(const std::string& uid) {
    // Goes from uid to account name and from there to the full-name record. The names map is not
    // fetched until some account has been found.
    auto account = Account(uid);
    if (!account) return {};
    const auto& m = Names();
    auto it = m.find(*account);
    return it == m.end() ? model::UserFullName{} : it->second;
  }
};

DriveFilesAPI::DriveFilesAPI(Deps deps)
    : deps_(WithServicePaths(std::move(deps))),
      workers_(std::make_shared<WorkerPool>(kWorkerPoolSize)),
      sniffer_(std::make_shared<filebrowser::ContentSniffer>()),
      listing_(std::make_shared<filebrowser::Listing>(*deps_.service_paths, deps_.log, deps_.listing_kept_names,
                                                     deps_.listing_settle, deps_.nfs_repairer)) {}

std::size_t DriveFilesAPI::KeptListingNames() const { return listing_->KeptNames(); }

// Uses the view handed in, or else builds one over the services and the account look-up. The two
// functions capture copies and not this API, so the new view does not depend on the API's
// lifetime.
std::shared_ptr<userservice::userview::UserView> DriveFilesAPI::OwnUserView() const {
  if (deps_.user_view) return deps_.user_view;
  return std::make_shared<userservice::userview::UserView>(userservice::userview::Options{
      .names = [services = deps_.services] { return services->GetUserFullNameMap(); },
      .account = [lookup = deps_.lookup_username](const std::string& uid) {
        return lookup ? lookup(uid) : model::LookupUsernameByUID(uid);
      }});
}

std::shared_ptr<DriveFilesAPI> New(Deps deps) { return std::make_shared<DriveFilesAPI>(std::move(deps)); }

int DriveFilesAPI::StatusOf(const std::exception& e) const {
  // The file browser client, when there is one, decides the status; without it the library's own
  // mapping is used.
  return deps_.files ? deps_.files->ErrToStatusCode(&e) : filebrowser::ErrToStatusCode(&e);
}

std::string DriveFilesAPI::Username(const std::string& uid) const {
  if (deps_.lookup_username) return deps_.lookup_username(uid);
  return model::LookupUsernameByUID(uid);
}

vask::http::router::GroupHandler DriveFilesAPI::Wrap(Handler handler, bool skip_nfs_check) const {
  // Captures this without sharing ownership, so the API has to outlive the routes made from it
  // unless the handler itself holds a reference.
  return [this, handler = std::move(handler), skip_nfs_check](GroupContext& c) {
    RunFrame(c, handler, skip_nfs_check);
  };
}

void DriveFilesAPI::RunFrame(GroupContext& c, const Handler& handler, bool skip_nfs_check) const {
  // Each check below either lets the request go on or writes the refusal and returns, so a handler
  // can rely on an active drive, a decoded path and permitted snapshot access.
  const frame::ApiBase& base = *deps_.base;
  // The drive the permission guard read, when it is active; otherwise the
  // registry's answer (404 "drive not found" for an inactive one).
  std::optional<drives::Drive> drive;
  if (const drives::Drive* guarded = frame::GuardedDrive(c);
      guarded && guarded->status == model::kSharedDriveStatusActive) {
    drive = *guarded;
  } else {
    drive = deps_.services->MustGetDrive(c, {drives::WithActiveOnly()});
    // An empty result means that the registry has already written the answer; a second one must
    // not follow.
    if (!drive) return;
  }

  if (const std::string pool = drive->StoragePoolID(); !pool.empty() && deps_.pools) {
    try {
      if (deps_.pools->GetStoragePoolStatus(pool) == "suspended") {
        return base.AbortWithErrorCode(c, 403, kErrPoolSuspended, "Forbidden", nullptr);
      }
    } catch (const std::exception&) {
      // An unknown pool state does not refuse the request.
    }
  }

  // Isolation closes a shared drive to this API except for requests on its trash that are not
  // POSTs. GET with rootType=trash passes, while POST with the same parameter is refused.
  if (!skip_nfs_check && drive->IsSharedDrive() && drive->nfs_isolated &&
      !(c.Query("rootType") == "trash" && c.Req().method != "POST")) {
    return base.AbortWithErrorCode(c, 403, shared::kErrDriveNFSIsolated, "Forbidden", nullptr);
  }

  std::string path;
  try {
    path = ItemPathFromSegment(c.Param("filePath"));
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "invalid file path", &e);
  }
  // A name no file system here holds names nothing: the client's mistake,
  // refused before any look-up; an upload's creation answers it in the
  // form of the upload protocol.
  if (filebrowser::HasNameTooLong(zdpath::ToAbsolute(path)) && !CreatesUpload(c)) {
    return base.AbortWithError(c, 400, "file name too long", nullptr);
  }

  // The presence of the parameter decides, not whether it has text, so "snapshotId=" goes through
  // these checks too. GetFileInfo and ListChildren test presence in the same way; if the tests
  // differed, a snapshot could be read without passing here.
  if (c.HasQuery("snapshotId")) {
    const std::string snapshot = c.Query("snapshotId");
    // A snapshot id names one folder of the drive's snapshots, never a path.
    if (IsSnapshotIDRefused(snapshot)) return base.AbortWithError(c, 400, "invalid file path", nullptr);
    if (drive->IsSharedDrive()) {
      // Snapshots of a shared drive are for managers. A missing login user leaves this false and
      // ends in 403, whereas a failed look-up answers 500, so an outage is not reported as a lack
      // of rights.
      bool manager = false;
      try {
        auto user = base.GetLoginUser(c);
        const auto& db = deps_.services->deps().db_service;
        if (!db) throw Error(Kind::kUnavailable, "no database");
        manager = user && access::CheckManager(*db, user->unique_id);
      } catch (const std::exception& e) {
        return base.AbortWithInternalError(c, 500, "check manager for snapshot file access failed", &e);
      }
      if (!manager) {
        return base.AbortWithInternalError(c, 403, "non admin user try to access snapshot files in shared drive",
                                           nullptr);
      }
    }
    if (!deps_.snapshots || !deps_.snapshots->HasSnapshot(*drive, snapshot)) {
      return base.AbortWithError(c, 404, "snapshot not found", nullptr);
    }
    try {
      // This path object serves the unlocking alone, which has to be done before the handler reads
      // the snapshot. Handlers take the snapshot id from the query again.
      auto dp = drive->DrivePath(*deps_.service_paths);
      dp->SetSnapshotID(snapshot);
      if (deps_.unlocker) deps_.unlocker->CheckAndUnlockDriveV2(*dp);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "check and unlock drive snapshot failed", &e);
    }
  }
  handler(c, *drive, path);
}

// --- folders and uploads ------------------------------------------------------

void DriveFilesAPI::PostFile(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  // Checked ahead of the user look-up, so a malformed value gets its 400 without a call to the
  // user service.
  auto new_folder = ParseBool(c.Query("newFolder"));
  if (!new_folder) return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  auto user = LoginUserRecord(c, "get username by id failed");
  if (!user) return;
  if (*new_folder) return CreateFolder(c, drive, path, *user);
  UploadFile(c, drive, path, *user);
}

// A nullopt means that the error answer has been written and the caller has only to return. No
// login at all is 401, while a failed look-up takes its status from the error.
std::optional<model::User> DriveFilesAPI::LoginUserRecord(GroupContext& c, std::string_view failure) const {
  const frame::ApiBase& base = *deps_.base;
  auto login = base.GetLoginUser(c);
  if (!login) {
    base.AbortWithInternalError(c, 401, "missing login user", nullptr);
    return std::nullopt;
  }
  try {
    return deps_.services->GetUserByID(login->unique_id);
  } catch (const std::exception& e) {
    base.AbortWithInternalError(c, frame::CallerLookupStatus(e), failure, &e);
    return std::nullopt;
  }
}

std::string DriveFilesAPI::OwnerName(const drives::Drive& drive, const model::User& user) const {
  // Drives that cannot keep an owner per file get the configured drive user, whoever sends the
  // request.
  return drive.file_owner_not_supported ? deps_.drive_user : user.username;
}

void DriveFilesAPI::RepairNFSParent(const drives::Drive& drive, const zdpath::DriveFilePath& item,
                                    const char* what) const {
  // Nothing is repaired for an item directly in the drive's root: "docs/a.txt" has its parent docs
  // repaired, "a.txt" has nothing done.
  if (!drive.IsSharedDrive() || drive.nfs_isolated || item.Dir().IsRootDir()) return;
  deps_.services->RepairNFSParentPermission(item, what);
}

// Returns true once it has answered, and the caller must then return at once. The escape is tested
// first, so an error that carries both that code and ENOENT gives 403 rather than 404.
bool DriveFilesAPI::AnswerNewFolderRefusal(GroupContext& c, const std::exception& e) const {
  const frame::ApiBase& base = *deps_.base;
  if (vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot)) {
    base.AbortWithError(c, 403, "folder leaves the drive", &e);
    return true;
  }
  if (vask::errors::HasCode(e, "ENOENT") || vask::errors::HasCode(e, "ENOTDIR")) {
    base.AbortWithError(c, 404, "parent folder not found", &e);
    return true;
  }
  return false;
}

void DriveFilesAPI::CreateFolder(GroupContext& c, const drives::Drive& drive, const std::string& path,
                                 const model::User& user) const {
  const frame::ApiBase& base = *deps_.base;
  // The folder is made under a temporary path, given its time there and then moved into place, so
  // clients do not see it at its final path before it is ready.
  auto drive_path = drive.DrivePath(*deps_.service_paths);
  const zdpath::DriveFilePath item = drive_path->GetDataPath(path);
  RepairNFSParent(drive, item, "creating resource");

  std::string tmp;
  try {
    // A fresh random name keeps two requests for the same folder from sharing a staging folder.
    tmp = deps_.services->GenerateUploadTempPath(*drive_path, model::Uuid::NewRandom().String(),
                                                 zdpath::Dir(zdpath::ToAbsolute(path)));
    if (drive_path->IsUSB()) {
      // In the item's parent folder: missing parents are made and stay.
      if (!deps_.files) throw Error(Kind::kUnavailable, "no file browser client");
      deps_.files->MkdirAll(OwnerName(drive, user), tmp);
    } else {
      // Beside the drive's data (where no client reaches), in its ".uploads".
      items_.MakeStagingFolder(drive_path->String(), tmp, OwnerName(drive, user));
    }
  } catch (const std::exception& e) {
    // A parent that is a file or missing, or a link out of the drive, is
    // the caller's: answered as when the folder is put in place below.
    if (AnswerNewFolderRefusal(c, e)) return;
    // Wraps the same request and writer, so SendError can answer in its own form. When it returns
    // true the response is written, and what remains is to log and stop the handler chain.
    vask::http::router::Context v1(c.Req(), c.Writer());
    if (frame::SendError(v1, e)) {
      deps_.log.Errorf("failed to create shared drive resource: {}", e.what());
      c.Abort();
      return;
    }
    return base.AbortWithInternalError(c, 500, "create new folder failed", &e);
  }
  // Removes the staging folder at each return from here on, the successful one included, so the
  // error branches below need no cleanup of their own. The paths are held as copies.
  struct RemoveTemp {
    const filebrowser::DriveItems& items;
    std::string drive_folder, path;
    ~RemoveTemp() { items.RemoveStagingFolder(drive_folder, path); }
  } remove_temp{items_, drive_path->String(), tmp};

  const std::string mtime_text = fileupload::NewMetadata(c.GetHeader("Upload-Metadata")).Get("modify-time");
  // The modification time comes from the same header that uploads use, and without it the folder
  // keeps the time of its making. A bad value is refused before the move, so nothing appears in
  // the drive.
  if (!mtime_text.empty()) {
    vask::timeutil::TimePoint mtime;
    try {
      mtime = vask::timeutil::ParseRFC3339(mtime_text);
    } catch (const std::exception& e) {
      return base.AbortWithError(c, 400, "invalid mtime metadata", &e);
    }
    try {
      items_.SetStagingFolderTime(drive_path->String(), tmp, mtime);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "chtimes on new folder failed", &e);
    }
  }

  try {
    items_.PlaceNewFolder(item, tmp);
  } catch (const std::exception& e) {
    // Moving onto a folder that has content may report either code, depending on the file system.
    // Both mean that the name is taken.
    if (vask::errors::HasCode(e, "EEXIST") || vask::errors::HasCode(e, "ENOTEMPTY")) {
      return base.AbortWithError(c, 409, "file already exists", &e);
    }
    if (AnswerNewFolderRefusal(c, e)) return;
    return base.AbortWithInternalError(c, 500, "move new folder failed", &e);
  }

  // The folder is in place from here on, so failures in the sync id or notification steps are
  // logged and the answer stays 200. An error would invite a retry, which would then meet its own
  // folder and get 409.
  if (deps_.activities) {
    deps_.activities->ReportCreate(user.basic.id.String(), item.String());
  } else {
    deps_.log.Debugf("no file activity journal: create of {} not reported", item.String());
  }

  try {
    // The inode behind the sync id is read at the final path after the move. The header has to be
    // set before RespondJSON sends the answer.
    const drives::FileInfo fi = items_.Stat(drive, {}, zdpath::ToAbsolute(path));
    c.Writer().Header().Set("X-File-Sync-Id", FileSyncID(drive.id, fi.inode));
  } catch (const std::exception& e) {
    deps_.log.Errorf("stat created folder failed: {}", e.what());
  }

  try {
    zdpath::DriveFilePath created = zdpath::ParseDriveFilePath(*deps_.service_paths, item.String());
    // The function owns copies of the services pointer and the path and refers to nothing of the
    // request, so it may run after this call has returned.
    auto notify = [services = deps_.services, created] { services->SendResCreateNotification(created); };
    RunSpawned(std::move(notify));
  } catch (const std::exception& e) {
    deps_.log.Errorf("parse drive file path for notification failed: {}", e.what());
  }
  base.RespondJSON(c, 200, nullptr);
}

// Checks the target and the quota, rewrites the Upload-Metadata header with the server's values
// and lets the upload engine create the upload. The engine's answer is caught in a buffer,
// extended with headers, and then passed to the client.
void DriveFilesAPI::UploadFile(GroupContext& c, const drives::Drive& drive, const std::string& path,
                               const model::User& user) const {
  const frame::ApiBase& base = *deps_.base;
  if (!deps_.uploader) return base.AbortWithInternalError(c, 500, "create file failed: no upload engine", nullptr);
  const std::string upload_name = model::Uuid::NewRandom().String();
  auto drive_path = drive.DrivePath(*deps_.service_paths);
  const zdpath::DriveFilePath item = drive_path->GetDataPath(path);
  // What exists of the target's folder must lie in the drive and lead
  // somewhere: an upload that could never finish is refused before its
  // bytes are sent.
  try {
    switch (items_.CheckUploadTarget(item)) {
      case filestore::UploadFolderRefusal::kNone: break;
      case filestore::UploadFolderRefusal::kLeavesDrive:
        return base.AbortWithError(c, 403, "upload target leaves the drive", nullptr);
      case filestore::UploadFolderRefusal::kLinkLoop:
        return base.AbortWithError(c, 403, "upload target lies behind a link loop", nullptr);
      case filestore::UploadFolderRefusal::kNotAFolder:
        return base.AbortWithError(c, 400, "path is not a directory", nullptr);
    }
  } catch (const std::exception& e) {
    // The finish reports what the look could not tell.
    deps_.log.Warnf("check upload folder of {} failed: {}", item.String(), e.what());
  }
  if (!uploadapi::FitsDriveQuota(*deps_.services, *drive_path, c.Req(), deps_.log)) {
    vask::http::router::Context v1(c.Req(), c.Writer());
    frame::SendError(v1, frame::ErrInsufficientDiskQuota());
    c.Abort();
    return;
  }
  std::string tmp;
  try {
    // Built from the same random name that is stored as upload-name below, so the staging path and
    // the metadata belong together.
    tmp = deps_.services->GenerateUploadTempPath(*drive_path, upload_name, zdpath::Dir(zdpath::ToAbsolute(path)));
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "generate upload temp path failed", &e);
  }
  RepairNFSParent(drive, item, "upload");

  auto& r = c.Req();
  fileupload::Metadata meta = fileupload::NewMetadata(r.headers.Get("Upload-Metadata"));
  // The client chooses neither staging file, destination, owner nor
  // thumbnail status.
  fileupload::StripHandlerOwnedKeys(meta);
  // Must come after the stripping above, which would otherwise remove these values again.
  meta.Set("owner", OwnerName(drive, user));
  meta.Set("upload-name", upload_name);
  meta.Set("upload-bin-path", tmp);
  meta.Set("upload-final-path", item.String());
  meta.Set("upload-final-root", item.RootDir());
  meta.Set("upload-original-path", item.String());
  meta.Set("owner-id", user.basic.id.String());
  // The engine takes its metadata from the request, so the header has to be replaced before
  // CreateFile runs.
  r.headers.Set("Upload-Metadata", meta.String());

  // Holds the engine's status, headers and body back from the client. That is what allows Location
  // and further headers to be changed after CreateFile returns.
  fileupload::RespWriter rw;
  // Attached before CreateFile so that the inode of the created file can be read from it
  // afterwards. A zero inode means none was recorded, and no sync id is sent.
  auto upload_ctx = fileupload::WrapRequestContext(r);
  vask::http::router::Context inner(r, rw);
  deps_.uploader->CreateFile(inner);

  if (rw.Status() == 201) {
    if (deps_.files_api) {
      std::string location = rw.Header().Get("Location");
      // Only the request URI of the answer's address.
      if (auto scheme = location.find("://"); scheme != std::string::npos) {
        auto slash = location.find('/', scheme + 3);
        location = slash == std::string::npos ? "/" : location.substr(slash);
      }
      vask::http::router::Context outer(r, c.Writer());
      if (auto offer = deps_.files_api->TryDirectUpload(outer, user, location)) {
        rw.WithLocation(offer->url);
        rw.Header().Set("X-Upload-Key", offer->key);
      }
    }
  } else if (rw.Status() == 500) {
    // Only a 500 is rewritten as an internal error; other refusals by the engine reach the client
    // unchanged.
    return base.AbortWithInternalError(c, 500, "create file failed: " + rw.Body(), nullptr);
  }
  if (upload_ctx && upload_ctx->file_inode != 0) {
    rw.Header().Set("X-File-Sync-Id", FileSyncID(drive.id, upload_ctx->file_inode));
  }
  rw.RewriteResponse(c.Writer(), deps_.log);
  c.Abort();
}

// --- item info and listing ------------------------------------------------------

bool DriveFilesAPI::InPhotoBackupFolder(const std::string& os_path) const {
  try {
    // Needs deps_.photo_backup to be set, which both callers check first. A failed look-up counts
    // as not being in a backup folder, so it costs the photo attributes and not the answer.
    return !deps_.photo_backup->FolderDeviceIDs(os_path).empty();
  } catch (const std::exception& e) {
    deps_.log.Warnf("get photo backup folder of {} failed: {}", os_path, e.what());
    return false;
  }
}

void DriveFilesAPI::AddPhotoAttrs(FileResponse& item, const std::string& os_path, bool hash, bool create_time) const {
  try {
    // One read serves both attributes. An empty hash and a zero time stand for missing ones and
    // leave the field out, as does a failed read.
    PhotoXattrs x = deps_.photo_backup->GetFilePhotoXattrs(os_path);
    if (hash && !x.hash.empty()) item.photo_hash = x.hash;
    if (create_time && x.create_time.time_since_epoch().count() != 0) {
      item.photo_create_time =
          frame::JsonTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(x.create_time)};
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("get photo attributes of {} failed: {}", os_path, e.what());
  }
}

namespace {

// A link on the way whose target lies outside the drive is refused, as the
// listing refuses it, however deep in the failure it was found.
int RefusedBelowLink(const std::exception& e, int otherwise) {
  return vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot) ? 403 : otherwise;
}

}  // namespace

void DriveFilesAPI::GetFileInfo(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  const bool trash = c.Query("rootType") == "trash";
  model::drivepath::RootType root{trash, std::nullopt};
  if (c.HasQuery("snapshotId")) root.snapshot_id = c.Query("snapshotId");
  std::set<std::string> expand;
  if (c.HasQuery("expand")) {
    for (auto& e : vask::strings::SplitToStrings(c.Query("expand"), ',')) expand.insert(std::move(e));
  } else {
    // This default applies only when the parameter is absent. With expand=numTypes the answer
    // holds the types but neither numFiles nor numDirs.
    expand = {"numFiles", "numDirs"};
  }
  const std::string abs = zdpath::ToAbsolute(path);

  drives::FileInfo fi;
  try {
    fi = items_.Stat(drive, root, abs);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, RefusedBelowLink(e, StatusOf(e)), "stat drive file failed", &e);
  }
  Owners owners{*this, {}, {}};
  FileResponse item = DriveFileResponse(drive.id, fi, owners.Of(std::to_string(fi.uid)));
  if (trash) {
    auto [at, deleter] =
        filebrowser::TrashFields(fi, filebrowser::ReadTrashRoot(*deps_.service_paths, drive, root, path, deps_.log));
    item.delete_time = ToJsonTime(at);
    if (deleter) {
      // A failed account look-up leaves deletedBy out, while a known account without a name record
      // puts in an empty one.
      try {
        const std::string account = Username(*deleter);
        const auto& names = owners.Names();
        auto it = names.find(account);
        item.deleted_by = it == names.end() ? model::UserFullName{} : it->second;
      } catch (const std::exception& e) {
        deps_.log.Warnf("get deleter username for file failed: {}", e.what());
      }
    }
  }
  // The JSON is a copy of the item as it is now. The photo attributes are read later and therefore
  // have to be added to both by hand below.
  json out = item;

  const bool want_files = expand.count("numFiles") > 0, want_dirs = expand.count("numDirs") > 0;
  const bool want_types = expand.count("numTypes") > 0;
  if (fi.is_dir && (want_files || want_dirs || want_types)) {
    filebrowser::FolderCounts counts;
    try {
      // One walk of the folder serves the three counts. A failure here fails the request, unlike
      // the photo attributes, which are merely left out.
      counts = items_.CountFolder(drive, root, abs, want_types);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, RefusedBelowLink(e, StatusOf(e)), "count containing files failed", &e);
    }
    if (want_files) out["numFiles"] = counts.files;
    if (want_dirs) out["numDirs"] = counts.dirs;
    if (want_types && !counts.types.empty()) out["numTypes"] = counts.types;
  }

  bool in_backup = false;
  // Backup membership is looked up for live data alone, so items in the trash or a snapshot report
  // isInPhotoBackupFolder as false.
  if (!trash && !root.snapshot_id && deps_.photo_backup) {
    const std::string os_path = drive.DrivePath(*deps_.service_paths)->GetDataPath(abs).String();
    in_backup = InPhotoBackupFolder(os_path);
    const bool hash = expand.count("photoHash") > 0, created = expand.count("photoCreateTime") > 0;
    if (!fi.is_dir && in_backup && (hash || created)) {
      AddPhotoAttrs(item, os_path, hash, created);
      if (item.photo_hash) out["photoHash"] = *item.photo_hash;
      if (item.photo_create_time) out["photoCreateTime"] = *item.photo_create_time;
    }
  } else if (!deps_.photo_backup) {
    deps_.log.Debugf("no photo backup manager: photo attributes of {} skipped", abs);
  }
  out["isInPhotoBackupFolder"] = in_backup;
  base.RespondJSON(c, 200, out);
}

namespace {

// The listing's text is written piece by piece as the v2 encoder writes
// `json(item)` (keys in byte order, no blanks), without building the tree:
// most of a long listing's cost was the tree of every item.
constexpr vask::jsonx::WriteOptions kAnswerText{.escape_line_separators = false, .replace_invalid_utf8 = false};

void AppendName(std::string& out, const model::UserFullName& u) {
  vask::jsonx::Writer w(out, kAnswerText);
  // Keys are in byte order, as NameJSON's object would sort them, and the two must stay in step.
  w.BeginObject()
      .Key("firstName").String(u.first_name)
      .Key("fullName").String(u.full_name)
      .Key("id").String(u.id.IsNil() ? std::string() : u.id.String())
      .Key("lastName").String(u.last_name)
      .EndObject();
}

// The owner and the deleter come as their texts (AppendName's), written
// once per user of a listing; the item's own records of them are not read.
void WriteItem(vask::jsonx::Writer& w, const FileResponse& f, std::string_view owner, const std::string* deleted_by) {
  // Has to give the same fields in the same sorted order as to_json. Byte order puts capitals
  // first, so deleteTime comes before deletedBy. Raw copies its text unchecked, so the names
  // passed in must already be complete JSON.
  w.BeginObject();
  frame::AppendJsonTime(w.Key("birthTime").Value(), f.birth_time);
  if (f.delete_time) frame::AppendJsonTime(w.Key("deleteTime").Value(), *f.delete_time);
  if (deleted_by) w.Key("deletedBy").Raw(*deleted_by);
  w.Key("extension").String(f.extension);
  w.Key("isDir").Bool(f.is_dir);
  w.Key("isSymlink").Bool(f.is_symlink);
  frame::AppendJsonTime(w.Key("modifyTime").Value(), f.modify_time);
  w.Key("name").String(f.name);
  w.Key("owner").Raw(owner);
  if (f.photo_create_time) frame::AppendJsonTime(w.Key("photoCreateTime").Value(), *f.photo_create_time);
  if (f.photo_hash) w.Key("photoHash").String(*f.photo_hash);
  w.Key("size").Int(f.size);
  if (!f.sync_id.empty()) w.Key("syncId").String(f.sync_id);
  w.Key("type").String(f.type);
  w.EndObject();
}

}  // namespace

void DriveFilesAPI::ListChildren(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  const bool trash = c.Query("rootType") == "trash";
  filebrowser::ListRequest req;
  req.root.is_trash = trash;
  if (c.HasQuery("snapshotId")) req.root.snapshot_id = c.Query("snapshotId");
  req.path = path;
  auto limit_q = ParseInt(c.Query("limit"));
  // ParseInt accepts up to 18 digits, so a value such as 3000000000 parses well and is refused by
  // this range check.
  if (!limit_q || *limit_q > std::numeric_limits<std::int32_t>::max() ||
      *limit_q < std::numeric_limits<std::int32_t>::min()) {
    return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  }
  req.limit = *limit_q;
  req.order_by = c.HasQuery("orderBy") ? c.Query("orderBy") : std::string("name");
  req.order = filebrowser::ParseListOrder(req.order_by, deps_.log);

  if (const std::string text = c.Query("nextToken"); !text.empty()) {
    try {
      req.cursor = filebrowser::DecodeListCursor(text);
    } catch (const Error& e) {
      return base.AbortWithError(c, 400, e.Has(fileactivity::kErrInvalidNextTokenEncoding)
                                             ? fileactivity::kErrInvalidNextTokenEncoding
                                             : fileactivity::kErrInvalidNextToken,
                                 &e);
    }
    // A cursor marks a place within one sort order and means nothing in another. The default
    // counts too: a token made with orderBy=size and sent back without orderBy is compared with
    // "name" and refused.
    if (req.cursor->order_by != req.order_by) {
      return base.AbortWithError(c, 400, "orderBy parameter mismatch with next token", nullptr);
    }
    // The limit of the first page carries on through the token unless the request names a new one
    // other than zero.
    if (req.limit == 0) req.limit = req.cursor->limit;
  }
  if (c.HasQuery("types")) {
    // An unset filter and an empty set are different requests, so the set is made whenever the
    // parameter is present.
    req.types.emplace();
    for (auto& t : vask::strings::SplitToStrings(c.Query("types"), ',')) req.types->insert(std::move(t));
  }

  // One look-up per distinct user, for the order and for the answer.
  Owners owners{*this, {}, {}};
  std::map<std::uint32_t, model::UserFullName> full_names;
  auto full_name = [&](std::uint32_t uid) -> const model::UserFullName& {
    // References into a std::map stay valid when other users are added later, so the returned
    // record can be held across further look-ups.
    auto it = full_names.find(uid);
    if (it == full_names.end()) it = full_names.emplace(uid, owners.Of(std::to_string(uid))).first;
    return it->second;
  };
  // Captures locals by reference. The request, with this function in it, must not be kept beyond
  // the end of ListChildren.
  req.full_name = [&](std::uint32_t uid) -> const std::string& { return full_name(uid).full_name; };
  std::map<std::uint32_t, std::string> name_texts;  // the answer's text of each user's full name
  auto name_text = [&](std::uint32_t uid) -> const std::string& {
    auto it = name_texts.find(uid);
    if (it == name_texts.end()) {
      std::string text;
      AppendName(text, full_name(uid));
      it = name_texts.emplace(uid, std::move(text)).first;
    }
    return it->second;
  };

  std::optional<filebrowser::ListPage> page;
  try {
    page.emplace(listing_->List(drive, req));
  } catch (const Error& e) {
    if (e.Has("ENOTDIR")) return base.AbortWithError(c, 400, "path is not a directory", &e);
    // A link whose target lies outside the drive is refused, not a failure.
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) {
      return base.AbortWithInternalError(c, 403, "list drive files failed", &e);
    }
    return base.AbortWithInternalError(c, StatusOf(e), "list drive files failed", &e);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, StatusOf(e), "list drive files failed", &e);
  }

  std::string next;
  // The token is encoded before the body is begun, so a failure can still be answered with a clean
  // 500.
  if (page->Next()) {
    try {
      next = filebrowser::EncodeListCursor(*page->Next());
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "encode next token failed", &e);
    }
  }

  std::vector<std::string> expand =
      c.HasQuery("expand") ? vask::strings::SplitToStrings(c.Query("expand"), ',') : std::vector<std::string>{};
  const bool hash = std::count(expand.begin(), expand.end(), "photoHash") > 0;
  const bool created = std::count(expand.begin(), expand.end(), "photoCreateTime") > 0;
  std::string photo_folder;  // the OS path of a photo backup folder being listed
  // When photo_folder stays empty, the loop below skips the photo attributes. The folder is
  // checked once here rather than for each file in it.
  if ((hash || created) && !trash && !req.root.snapshot_id) {
    const std::string abs = zdpath::ToAbsolute(path);
    if (!deps_.photo_backup) {
      deps_.log.Debugf("no photo backup manager: photo attributes of {} skipped", abs);
    } else {
      const std::string os_path = drive.DrivePath(*deps_.service_paths)->GetDataPath(abs).String();
      if (InPhotoBackupFolder(os_path)) photo_folder = os_path;
    }
  }

  // The answer {"files": [...], "nextToken": ...} as the v2 encoder writes
  // it (keys in byte order, "files" left out when empty), each item written
  // into the text as soon as it is built.
  constexpr std::size_t kSizingItems = 64;
  constexpr std::size_t kTokenRoom = 256;  // the next page's token, mostly
  const std::size_t size = page->Size();
  std::string body;
  // The whole body is built in memory before the status is sent, so an encoding error on a late
  // item gives a 500 instead of a 200 that breaks off.
  try {
    vask::jsonx::Writer w(body, kAnswerText);
    w.BeginObject();
    if (size > 0) {
      w.Key("files").BeginArray();
      // One item and one file info serve every entry in turn: their texts
      // keep their room rather than being made again for each.
      static const model::UserFullName kWrittenApart;
      drives::FileInfo info;
      FileResponse item;
      // Made once for the page, so the drive id is hashed a single time and Append copies that
      // state for each entry.
      const FileSyncIDs sync_ids(drive.id);
      for (std::size_t k = 0; k < size; ++k) {
        const filebrowser::ListItem e = page->Item(k);
        info.name.assign(e.name);
        // Copies the tail of the name: "photo.jpeg" with an extension size of 4 is copied from
        // byte 10 - 4 = 6 and gives "jpeg". A size of 0 starts at the very end and gives an empty
        // text.
        info.extension.assign(info.name, info.name.size() - e.extension_size);
        info.is_dir = e.is_dir;
        info.is_symlink = e.is_symlink;
        info.b_time = e.b_time;
        info.m_time = e.m_time;
        info.size = e.size;
        info.uid = e.uid;
        info.inode = e.inode;
        // The owner passed here is a shared empty record, because WriteItem takes the owner's
        // finished text and copying the names for each entry would be wasted work.
        FillDriveFileResponse(item, sync_ids, info, kWrittenApart, e.type);
        // Must follow the fill above, which resets the delete time.
        if (trash) item.delete_time = frame::JsonTime{e.delete_time};
        if (!photo_folder.empty() && !item.is_dir) {
          AddPhotoAttrs(item, zdpath::Join({photo_folder, item.name}), hash, created);
        }
        // Both texts live in the name_texts map, whose entries do not move, so looking up the
        // deleter cannot invalidate the owner's text within the same call.
        WriteItem(w, item, name_text(e.uid), e.deleter_uid ? &name_text(*e.deleter_uid) : nullptr);
        // The text of a page is sized from its first item, half above, and
        // that of a long listing once from its first items, a quarter above,
        // rather than doubled on the way.
        if (k == 0 && size <= 2 * kSizingItems) {
          // With 20 items and 300 bytes after the first, this reserves 300 * 20 * 3 / 2 + 256 =
          // 9256 bytes.
          body.reserve(body.size() * size * 3 / 2 + kTokenRoom);
        } else if (k + 1 == kSizingItems && size > 2 * kSizingItems) {
          // Reached once, after the 64th item of a page of more than 128. With 19200 bytes written
          // and 1000 items, the average is 300 and the reserve is 300 * 1000 * 5 / 4 = 375000
          // bytes.
          body.reserve(body.size() / kSizingItems * size * 5 / 4);
        }
      }
      w.EndArray();
    }
    // Without a next page the key is left out altogether, which is how a client knows that it has
    // reached the end.
    if (!next.empty()) w.Key("nextToken").String(next);
    w.EndObject();
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "JSON encoding failed", &e);
  }
  c.Writer().Header().Set("Content-Type", "application/json; charset=utf-8");
  c.Writer().WriteHeader(200);
  c.Writer().WriteOwned(std::move(body));
}

}  // namespace sundrel::api::drivefiles
