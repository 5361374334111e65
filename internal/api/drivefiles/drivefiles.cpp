#include "internal/api/drivefiles/drivefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "internal/api/shared/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/fileactivity/token.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/fileops/file.h"
#include "internal/model/trash.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdc/helper/config.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"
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
  return {{"id", u.id.IsNil() ? std::string() : u.id.String()},
          {"firstName", u.first_name},
          {"lastName", u.last_name},
          {"fullName", u.full_name}};
}

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }
int CompareText(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The boolean forms of query values; empty reads as false.
std::optional<bool> ParseBool(std::string_view v) {
  if (v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view v) {
  if (v.empty()) return 0;
  std::int64_t out = 0;
  bool neg = v.front() == '-';
  if (neg || v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 18) return std::nullopt;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    out = out * 10 + (ch - '0');
  }
  return neg ? -out : out;
}

std::string Category(const std::string& name, bool is_dir) {
  if (is_dir) return "folder";
  std::string t = fileops::FileNameToFileType(name);
  return t.empty() ? "others" : t;
}

int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool IsSnapshotIDRefused(std::string_view id) {
  return id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos;
}

std::int64_t Micros(const frame::JsonTime& t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.at.time_since_epoch()).count();
}
frame::JsonTime FromMicros(std::int64_t us) {
  return {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::microseconds(us))};
}

// The staging folder of a folder creation in the drive folder's ".uploads"
// (outside the drive's data, where no client reaches): it and a missing
// ".uploads" are made beneath the drive folder, mode 0770, owned by the
// account of `owner`.
void MakeStagingFolder(const std::string& drive_folder, const std::string& tmp, const std::string& owner) {
  std::string_view rel(tmp);
  if (rel.compare(0, drive_folder.size(), drive_folder) != 0) {
    throw Error(Kind::kInvalid, fmt::format("staging folder {} outside of {}", tmp, drive_folder));
  }
  rel.remove_prefix(drive_folder.size());
  auto elems = zdpath::Elements(rel);
  zdpath::UniqueFd dir = zdpath::OpenBeneath(drive_folder, "", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int uid = owner.empty() ? -1 : osext::GetUserIDInt(owner);
  std::string at = drive_folder;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const std::string& name = elems[i];
    zdpath::ValidateFileName(name);
    at += "/" + name;
    const bool last = i + 1 == elems.size();
    if (::mkdirat(dir.Get(), name.c_str(), 0770) != 0) {
      if (errno != EEXIST || last) throw osext::PathError("mkdir", at, errno);
    } else if (uid >= 0 && ::fchownat(dir.Get(), name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1),
                                      AT_SYMLINK_NOFOLLOW) != 0) {
      throw osext::PathError("chown", at, errno);
    }
    int next = ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw osext::PathError("open", at, errno);
    dir = zdpath::UniqueFd(next);
  }
}

}  // namespace

void to_json(json& j, const FileResponse& f) {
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

void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode) {
  // A version-5 UUID (RFC 4122): the SHA-1 of the namespace's bytes and
  // the name "<drive id>/<inode>", its first 16 bytes with the version and
  // variant set. A listing makes one for every item, so the digest is
  // OpenSSL's rather than a portable one several times slower.
  static const boost::uuids::uuid ns = boost::uuids::string_generator()(std::string(frame::kFileSyncIDNamespace));
  char digits[24];
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, inode).ptr;
  const std::size_t digits_size = static_cast<std::size_t>(digits_end - digits);
  const std::size_t size = ns.size() + drive_id.size() + 1 + digits_size;
  unsigned char stack[160];
  std::string heap;
  unsigned char* data = stack;
  if (size > sizeof stack) {
    heap.resize(size);
    data = reinterpret_cast<unsigned char*>(heap.data());
  }
  std::memcpy(data, ns.data, ns.size());
  std::memcpy(data + ns.size(), drive_id.data(), drive_id.size());
  data[ns.size() + drive_id.size()] = '/';
  std::memcpy(data + ns.size() + drive_id.size() + 1, digits, digits_size);
  // The digest fetched once and a context per thread: OpenSSL's one-shot
  // call looks the algorithm up and makes a context every time, which costs
  // more than hashing these few bytes.
  static EVP_MD* const sha1 = ::EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = ::EVP_MD_CTX_new();
    ~Context() { ::EVP_MD_CTX_free(ctx); }
  };
  static thread_local const Context context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (sha1 == nullptr || context.ctx == nullptr || ::EVP_DigestInit_ex2(context.ctx, sha1, nullptr) != 1 ||
      ::EVP_DigestUpdate(context.ctx, data, size) != 1 ||
      ::EVP_DigestFinal_ex(context.ctx, digest, &digest_size) != 1 || digest_size < 16) {
    throw vask::errors::Error(vask::errors::Kind::kInternal, "SHA-1 digest failed");
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  // Lower-case hex, 8-4-4-4-12, as boost::uuids::to_string writes it.
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[digest[i] >> 4];
    *p++ = kHex[digest[i] & 15];
  }
  out.append(text, sizeof text);
}

std::string FileSyncID(std::string_view drive_id, std::uint64_t inode) {
  std::string out;
  AppendFileSyncID(out, drive_id, inode);
  return out;
}

void FillDriveFileResponse(FileResponse& r, const std::string& drive_id, const drives::FileInfo& fi,
                           const model::UserFullName& owner) {
  r.name.assign(fi.name);
  r.extension.assign(fi.extension);
  r.is_dir = fi.is_dir;
  r.is_symlink = fi.is_symlink;
  r.birth_time = ToJsonTime(fi.b_time);
  r.modify_time = ToJsonTime(fi.m_time);
  r.delete_time.reset();
  r.size = fi.size;
  r.type = fileops::FileNameToFileType(fi.name);
  r.owner = owner;
  r.deleted_by.reset();
  r.sync_id.clear();
  AppendFileSyncID(r.sync_id, drive_id, fi.inode);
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

// The fields of an "orderBy" text with their direction (true: descending),
// as written; unknown names included.
std::vector<std::pair<std::string, bool>> OrderFields(std::string_view order_by) {
  std::vector<std::pair<std::string, bool>> out;
  for (const std::string& part : vask::strings::SplitToStrings(order_by, ',')) {
    std::string_view p = vask::strings::Trim(part);
    std::size_t blank = p.find(' ');
    std::string_view field = vask::strings::Trim(p.substr(0, blank));
    std::string dir(blank == std::string_view::npos ? std::string_view() : vask::strings::Trim(p.substr(blank + 1)));
    for (auto& ch : dir) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.emplace_back(std::string(field), dir == "desc");
  }
  return out;
}

}  // namespace

namespace {

enum class OrderKey { kName, kSize, kType, kIsDir, kOwner, kBirthTime, kModifyTime, kDeleteTime, kDeletedBy };
struct OrderStep {
  OrderKey key;
  bool desc;
};

// The known fields of an "orderBy" text in order; unknown ones are logged
// and skipped.
std::vector<OrderStep> ParseOrderSteps(std::string_view order_by, const vask::logger::Logger& log) {
  static const std::pair<std::string_view, OrderKey> kKeys[] = {
      {"name", OrderKey::kName},           {"size", OrderKey::kSize},
      {"type", OrderKey::kType},           {"isDir", OrderKey::kIsDir},
      {"owner", OrderKey::kOwner},         {"birthTime", OrderKey::kBirthTime},
      {"modifyTime", OrderKey::kModifyTime}, {"deleteTime", OrderKey::kDeleteTime},
      {"deletedBy", OrderKey::kDeletedBy}};
  std::vector<OrderStep> steps;
  for (const auto& [field, desc] : OrderFields(order_by)) {
    auto it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return k.first == field; });
    if (it == std::end(kKeys)) {
      log.Warnf("got unexpected sorting field '{}'", field);
      continue;
    }
    steps.push_back({it->second, desc});
  }
  return steps;
}

// The order of two items by the steps, the names deciding last; `by(key, a,
// b)` compares one field.
template <class T, class By>
int CompareInOrder(const std::vector<OrderStep>& steps, const T& a, const T& b, const By& by) {
  for (const auto& [key, desc] : steps) {
    if (int c = by(key, a, b); c != 0) return desc ? -c : c;
  }
  return by(OrderKey::kName, a, b);
}

int CompareField(OrderKey key, const FileResponse& a, const FileResponse& b) {
  switch (key) {
    case OrderKey::kName:
      return CompareText(a.name, b.name);
    case OrderKey::kSize:
      return Sign(a.size, b.size);
    case OrderKey::kType:
      return CompareText(a.type, b.type);
    case OrderKey::kIsDir:
      return Sign(a.is_dir, b.is_dir);
    case OrderKey::kOwner:
      return CompareText(a.owner.full_name, b.owner.full_name);
    case OrderKey::kBirthTime:
      return Sign(a.birth_time.at, b.birth_time.at);
    case OrderKey::kModifyTime:
      return Sign(a.modify_time.at, b.modify_time.at);
    case OrderKey::kDeleteTime: {
      auto at = [](const FileResponse& f) { return f.delete_time ? f.delete_time->at.time_since_epoch().count() : 0; };
      return Sign(at(a), at(b));
    }
    case OrderKey::kDeletedBy: {
      auto name = [](const FileResponse& f) { return f.deleted_by ? std::string_view(f.deleted_by->full_name) : ""; };
      return CompareText(name(a), name(b));
    }
  }
  return 0;
}

}  // namespace

FileOrder ParseFileInfoOrder(std::string_view order_by, const vask::logger::Logger& log) {
  return [steps = ParseOrderSteps(order_by, log)](const FileResponse& a, const FileResponse& b) {
    return CompareInOrder(steps, a, b, CompareField);
  };
}

std::string ItemPathFromSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    int hi = i + 2 < segment.size() ? Hex(segment[i + 1]) : -1;
    int lo = hi >= 0 ? Hex(segment[i + 2]) : -1;
    if (lo < 0) throw Error(Kind::kInvalid, "invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) throw Error(Kind::kInvalid, "NUL byte in path");
  return zdpath::Clean(out);
}

// The owner records of one request: the full-name map is read once, and
// each user id is looked up once, failures included.
struct DriveFilesAPI::Owners {
  const DriveFilesAPI& api;
  std::optional<model::OwnerMap> names;
  std::map<std::string, std::optional<std::string>> accounts;  // uid text to account name

  const model::OwnerMap& Names() {
    if (!names) {
      try {
        names = api.deps_.services->GetUserFullNameMap();
      } catch (const std::exception& e) {
        api.deps_.log.Warnf("get users map from nlpgo failed: {}", e.what());
        names.emplace();
      }
    }
    return *names;
  }
  std::optional<std::string> Account(const std::string& uid) {
    auto it = accounts.find(uid);
    if (it != accounts.end()) return it->second;
    std::optional<std::string> name;
    try {
      name = api.Username(uid);
    } catch (const std::exception& e) {
      api.deps_.log.Warnf("get owner username for file failed: {}", e.what());
    }
    accounts.emplace(uid, name);
    return name;
  }
  // The empty record for an unknown account or name.
  model::UserFullName Of(const std::string& uid) {
    auto account = Account(uid);
    if (!account) return {};
    const auto& m = Names();
    auto it = m.find(*account);
    return it == m.end() ? model::UserFullName{} : it->second;
  }
};

DriveFilesAPI::DriveFilesAPI(Deps deps)
    : deps_(std::move(deps)),
      workers_(std::make_shared<WorkerPool>(kWorkerPoolSize)),
      sniffer_(std::make_shared<filebrowser::ContentSniffer>()),
      folder_names_(std::make_shared<FolderNames>(deps_.listing_kept_names, deps_.listing_settle)) {}

std::shared_ptr<DriveFilesAPI> New(Deps deps) { return std::make_shared<DriveFilesAPI>(std::move(deps)); }

int DriveFilesAPI::StatusOf(const std::exception& e) const {
  return deps_.files ? deps_.files->ErrToStatusCode(&e) : filebrowser::ErrToStatusCode(&e);
}

std::string DriveFilesAPI::Username(const std::string& uid) const {
  if (deps_.lookup_username) return deps_.lookup_username(uid);
  return model::LookupUsernameByUID(uid);
}

vask::http::router::GroupHandler DriveFilesAPI::Wrap(Handler handler, bool skip_nfs_check) const {
  return [this, handler = std::move(handler), skip_nfs_check](GroupContext& c) {
    RunFrame(c, handler, skip_nfs_check);
  };
}

void DriveFilesAPI::RunFrame(GroupContext& c, const Handler& handler, bool skip_nfs_check) const {
  const frame::ApiBase& base = *deps_.base;
  auto drive = deps_.services->MustGetDrive(c, {drives::WithActiveOnly()});
  if (!drive) return;

  if (const std::string pool = drive->StoragePoolID(); !pool.empty() && deps_.pools) {
    try {
      if (deps_.pools->GetStoragePoolStatus(pool) == "suspended") {
        return base.AbortWithErrorCode(c, 403, kErrPoolSuspended, "Forbidden", nullptr);
      }
    } catch (const std::exception&) {
      // An unknown pool state does not refuse the request.
    }
  }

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

  if (c.HasQuery("snapshotId")) {
    const std::string snapshot = c.Query("snapshotId");
    // A snapshot id names one folder of the drive's snapshots, never a path.
    if (IsSnapshotIDRefused(snapshot)) return base.AbortWithError(c, 400, "invalid file path", nullptr);
    if (drive->IsSharedDrive()) {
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
      auto dp = drive->DrivePath();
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
  auto new_folder = ParseBool(c.Query("newFolder"));
  if (!new_folder) return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  auto user = LoginUserRecord(c, "get username by id failed");
  if (!user) return;
  if (*new_folder) return CreateFolder(c, drive, path, *user);
  UploadFile(c, drive, path, *user);
}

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
  return drive.file_owner_not_supported ? zdc::helper::Settings().drive_user : user.username;
}

void DriveFilesAPI::RepairNFSParent(const drives::Drive& drive, const zdpath::DriveFilePath& item,
                                    const char* what) const {
  if (!drive.IsSharedDrive() || drive.nfs_isolated || item.Dir().IsRootDir()) return;
  deps_.services->RepairNFSParentPermission(item, what);
}

void DriveFilesAPI::CreateFolder(GroupContext& c, const drives::Drive& drive, const std::string& path,
                                 const model::User& user) const {
  const frame::ApiBase& base = *deps_.base;
  // A name the file system cannot hold is the client's fault, found before
  // anything is made.
  if (filebrowser::HasNameTooLong(zdpath::ToAbsolute(path))) {
    return base.AbortWithError(c, 400, "file name too long", nullptr);
  }
  auto drive_path = drive.DrivePath();
  const zdpath::DriveFilePath item = drive_path->GetDataPath(path);
  RepairNFSParent(drive, item, "creating resource");

  std::string tmp;
  try {
    tmp = deps_.services->GenerateUploadTempPath(*drive_path, model::Uuid::NewRandom().String(),
                                                 zdpath::Dir(zdpath::ToAbsolute(path)));
    if (drive_path->IsUSB()) {
      // In the item's parent folder: missing parents are made and stay.
      if (!deps_.files) throw Error(Kind::kUnavailable, "no file browser client");
      deps_.files->MkdirAll(OwnerName(drive, user), tmp);
    } else {
      MakeStagingFolder(drive_path->String(), tmp, OwnerName(drive, user));
    }
  } catch (const std::exception& e) {
    vask::http::router::Context v1(c.Req(), c.Writer());
    if (frame::SendError(v1, e)) {
      deps_.log.Errorf("failed to create shared drive resource: {}", e.what());
      c.Abort();
      return;
    }
    return base.AbortWithInternalError(c, 500, "create new folder failed", &e);
  }
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_temp{tmp};

  const std::string mtime_text = fileupload::NewMetadata(c.GetHeader("Upload-Metadata")).Get("modify-time");
  if (!mtime_text.empty()) {
    vask::timeutil::TimePoint mtime;
    try {
      mtime = vask::timeutil::ParseRFC3339(mtime_text);
    } catch (const std::exception& e) {
      return base.AbortWithError(c, 400, "invalid mtime metadata", &e);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    struct timespec times[2] = {{0, UTIME_NOW}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1'000'000'000;
      times[1].tv_sec -= 1;
    }
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = osext::PathError("chtimes", tmp, errno);
      return base.AbortWithInternalError(c, 500, "chtimes on new folder failed", &err);
    }
  }

  try {
    // Renamed into the parent folder's handle, opened beneath the drive
    // root, so that no link on the way (even one swapped in meanwhile)
    // leads it out; an existing entry is never replaced.
    filestore::MoveBeneath(item.RootDir(), tmp, zdpath::Join({item.RootDir(), item.FilePath()}), false);
  } catch (const Error& e) {
    if (e.Has("EEXIST") || e.Has("ENOTEMPTY")) return base.AbortWithError(c, 409, "file already exists", &e);
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) return base.AbortWithError(c, 403, "folder leaves the drive", &e);
    if (e.Has("ENOENT") || e.Has("ENOTDIR")) return base.AbortWithError(c, 404, "parent folder not found", &e);
    return base.AbortWithInternalError(c, 500, "move new folder failed", &e);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "move new folder failed", &e);
  }

  if (deps_.activities) {
    deps_.activities->ReportCreate(user.basic.id.String(), item.String());
  } else {
    deps_.log.Debugf("no file activity journal: create of {} not reported", item.String());
  }

  try {
    const drives::FileInfo fi = drive.StatFile({}, zdpath::ToAbsolute(path));
    c.Writer().Header().Set("X-File-Sync-Id", FileSyncID(drive.id, fi.inode));
  } catch (const std::exception& e) {
    deps_.log.Errorf("stat created folder failed: {}", e.what());
  }

  try {
    zdpath::DriveFilePath created = zdpath::ParseDriveFilePath(item.String());
    auto notify = [services = deps_.services, created] { services->SendResCreateNotification(created); };
    if (deps_.spawn) {
      deps_.spawn(std::move(notify));
    } else {
      std::thread(std::move(notify)).detach();
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("parse drive file path for notification failed: {}", e.what());
  }
  base.RespondJSON(c, 200, nullptr);
}

void DriveFilesAPI::UploadFile(GroupContext& c, const drives::Drive& drive, const std::string& path,
                               const model::User& user) const {
  const frame::ApiBase& base = *deps_.base;
  if (!deps_.uploader) return base.AbortWithInternalError(c, 500, "create file failed: no upload engine", nullptr);
  const std::string upload_name = model::Uuid::NewRandom().String();
  auto drive_path = drive.DrivePath();
  const zdpath::DriveFilePath item = drive_path->GetDataPath(path);
  // What exists of the target's folder must lie in the drive and lead
  // somewhere: an upload that could never finish is refused before its
  // bytes are sent.
  try {
    switch (filestore::CheckUploadFolder(item.RootDir(), item.Dir().FilePath())) {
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
  meta.Set("owner", OwnerName(drive, user));
  meta.Set("upload-name", upload_name);
  meta.Set("upload-bin-path", tmp);
  meta.Set("upload-final-path", item.String());
  meta.Set("upload-final-root", item.RootDir());
  meta.Set("upload-original-path", item.String());
  meta.Set("owner-id", user.basic.id.String());
  r.headers.Set("Upload-Metadata", meta.String());

  fileupload::RespWriter rw;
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
    return !deps_.photo_backup->FolderDeviceIDs(os_path).empty();
  } catch (const std::exception& e) {
    deps_.log.Warnf("get photo backup folder of {} failed: {}", os_path, e.what());
    return false;
  }
}

void DriveFilesAPI::AddPhotoAttrs(FileResponse& item, const std::string& os_path, bool hash, bool create_time) const {
  try {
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

struct TrashRoot {
  model::Time c_time{};
  std::optional<std::string> delete_by;
};

std::optional<TrashRoot> GetTrashRootInfo(const drives::Drive& drive, const drivepath::RootType& root,
                                          const std::string& path, const vask::logger::Logger& log) {
  auto elems = zdpath::Elements(zdpath::ToAbsolute(path));
  if (elems.empty()) return std::nullopt;
  try {
    drives::FileInfo fi = drive.StatFile(root, "/" + elems.front());
    return TrashRoot{fi.c_time, fi.attr_delete_by};
  } catch (const std::exception& e) {
    log.Warnf("failed to get trash root info for {}: {}", path, e.what());
    return std::nullopt;
  }
}

// The delete time and the deleter text of a trash item.
std::pair<frame::JsonTime, std::optional<std::string>> TrashFields(const drives::FileInfo& fi,
                                                                   const std::optional<TrashRoot>& top) {
  const bool from_top = top && top->delete_by;
  frame::JsonTime at = ToJsonTime(from_top ? top->c_time : fi.c_time);
  return {at, from_top ? top->delete_by : fi.attr_delete_by};
}

std::optional<std::uint32_t> ParseUID(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A link on the way whose target lies outside the drive is refused, as the
// listing refuses it, however deep in the failure it was found.
int RefusedBelowLink(const std::exception& e, int otherwise) {
  return vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot) ? 403 : otherwise;
}

}  // namespace

void DriveFilesAPI::GetFileInfo(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  const bool trash = c.Query("rootType") == "trash";
  drivepath::RootType root{trash, std::nullopt};
  if (c.HasQuery("snapshotId")) root.snapshot_id = c.Query("snapshotId");
  std::set<std::string> expand;
  if (c.HasQuery("expand")) {
    for (auto& e : vask::strings::SplitToStrings(c.Query("expand"), ',')) expand.insert(std::move(e));
  } else {
    expand = {"numFiles", "numDirs"};
  }
  const std::string abs = zdpath::ToAbsolute(path);

  drives::FileInfo fi;
  try {
    fi = drive.StatFile(root, abs);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, RefusedBelowLink(e, StatusOf(e)), "stat drive file failed", &e);
  }
  Owners owners{*this, {}, {}};
  FileResponse item = DriveFileResponse(drive.id, fi, owners.Of(std::to_string(fi.uid)));
  if (trash) {
    auto [at, deleter] = TrashFields(fi, GetTrashRootInfo(drive, root, path, deps_.log));
    item.delete_time = at;
    if (deleter) {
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
  json out = item;

  const bool want_files = expand.count("numFiles") > 0, want_dirs = expand.count("numDirs") > 0;
  const bool want_types = expand.count("numTypes") > 0;
  if (fi.is_dir && (want_files || want_dirs || want_types)) {
    std::vector<drives::DirEntry> entries;
    try {
      entries = drive.ReadDir(root, abs);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, RefusedBelowLink(e, StatusOf(e)), "count containing files failed", &e);
    }
    std::int64_t dirs = 0;
    std::map<std::string, std::int64_t> types;
    for (const auto& e : entries) {
      const bool is_dir = e.type == DT_DIR;
      dirs += is_dir ? 1 : 0;
      if (want_types) ++types[Category(e.name, is_dir)];
    }
    if (want_files) out["numFiles"] = static_cast<std::int64_t>(entries.size()) - dirs;
    if (want_dirs) out["numDirs"] = dirs;
    if (want_types && !types.empty()) out["numTypes"] = types;
  }

  bool in_backup = false;
  if (!trash && !root.snapshot_id && deps_.photo_backup) {
    const std::string os_path = drive.DrivePath()->GetDataPath(abs).String();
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

// Dense ids of the texts an order compares (types, full names), turned into
// their ranks in byte order once every text is in: equal texts share a rank,
// so comparing ranks is comparing the texts.
class TextRanks {
 public:
  std::uint32_t Id(const std::string& text) {
    return ids_.try_emplace(text, static_cast<std::uint32_t>(ids_.size())).first->second;
  }
  // The rank of every id handed out, indexed by id.
  std::vector<std::uint32_t> Ranks() const {
    std::vector<std::uint32_t> rank(ids_.size());
    std::uint32_t r = 0;
    for (const auto& [text, id] : ids_) rank[id] = r++;
    return rank;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
};

// The text of a listing item exactly as the v2 encoder writes `json(item)`
// (keys in byte order, no blanks), without building the tree: most of a long
// listing's cost was the tree of every item. Text that needs no escape is
// copied as it is; any other goes through the encoder itself.
void AppendString(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u >= 0x20 && u < 0x7f && ch != '"' && ch != '\\' && ch != '<' && ch != '>' && ch != '&';
  });
  if (!plain) {
    out += frame::EncodeJSON(json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// A time's text is plain: no escape.
void AppendTime(std::string& out, const frame::JsonTime& t) {
  out += '"';
  frame::AppendRFC3339Nano(out, t.at);
  out += '"';
}

void AppendName(std::string& out, const model::UserFullName& u) {
  out += "{\"firstName\":";
  AppendString(out, u.first_name);
  out += ",\"fullName\":";
  AppendString(out, u.full_name);
  out += ",\"id\":";
  AppendString(out, u.id.IsNil() ? std::string() : u.id.String());
  out += ",\"lastName\":";
  AppendString(out, u.last_name);
  out += '}';
}

// The owner and the deleter come as their texts (AppendName's), written
// once per user of a listing; the item's own records of them are not read.
void AppendItem(std::string& out, const FileResponse& f, std::string_view owner, const std::string* deleted_by) {
  out += "{\"birthTime\":";
  AppendTime(out, f.birth_time);
  if (f.delete_time) {
    out += ",\"deleteTime\":";
    AppendTime(out, *f.delete_time);
  }
  if (deleted_by) {
    out += ",\"deletedBy\":";
    out += *deleted_by;
  }
  out += ",\"extension\":";
  AppendString(out, f.extension);
  out += f.is_dir ? ",\"isDir\":true" : ",\"isDir\":false";
  out += f.is_symlink ? ",\"isSymlink\":true" : ",\"isSymlink\":false";
  out += ",\"modifyTime\":";
  AppendTime(out, f.modify_time);
  out += ",\"name\":";
  AppendString(out, f.name);
  out += ",\"owner\":";
  out += owner;
  if (f.photo_create_time) {
    out += ",\"photoCreateTime\":";
    AppendTime(out, *f.photo_create_time);
  }
  if (f.photo_hash) {
    out += ",\"photoHash\":";
    AppendString(out, *f.photo_hash);
  }
  out += ",\"size\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, f.size).ptr);
  if (!f.sync_id.empty()) {
    out += ",\"syncId\":";
    AppendString(out, f.sync_id);
  }
  out += ",\"type\":";
  AppendString(out, f.type);
  out += '}';
}

// One folder entry as a listing sorts it: the status fields the item is
// built from, and the ranks of the texts the order compares. The name stays
// in the folder's entries.
struct ListedEntry {
  enum class State : std::uint8_t { kUnread, kPresent, kGone };
  model::Time b_time{};
  model::Time m_time{};
  std::int64_t delete_ns = 0;  // trash only
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t entry = 0;  // index into the folder's entries
  std::uint32_t uid = 0;
  std::uint32_t deleter_uid = 0;
  std::uint32_t type_rank = 0, owner_rank = 0, deleter_rank = 0;  // ids until ranked
  std::uint16_t extension_size = 0;
  State state = State::kUnread;
  bool is_dir = false, is_symlink = false;
  bool has_deleter = false, deleter_read = false;
};

}  // namespace

void DriveFilesAPI::ListChildren(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  const bool trash = c.Query("rootType") == "trash";
  drivepath::RootType root{trash, std::nullopt};
  if (c.HasQuery("snapshotId")) root.snapshot_id = c.Query("snapshotId");
  auto limit_q = ParseInt(c.Query("limit"));
  if (!limit_q || *limit_q > std::numeric_limits<std::int32_t>::max() ||
      *limit_q < std::numeric_limits<std::int32_t>::min()) {
    return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  }
  std::int64_t limit = *limit_q;
  const std::string order_by = c.HasQuery("orderBy") ? c.Query("orderBy") : std::string("name");
  const std::vector<OrderStep> steps = ParseOrderSteps(order_by, deps_.log);

  std::optional<fileactivity::ListChildrenNextToken> token;
  if (const std::string text = c.Query("nextToken"); !text.empty()) {
    fileactivity::ListChildrenNextToken msg;
    try {
      fileactivity::DecodeToken(text, msg);
    } catch (const Error& e) {
      return base.AbortWithError(c, 400, e.Has(fileactivity::kErrInvalidNextTokenEncoding)
                                             ? fileactivity::kErrInvalidNextTokenEncoding
                                             : fileactivity::kErrInvalidNextToken,
                                 &e);
    }
    if (msg.order_by() != order_by) {
      return base.AbortWithError(c, 400, "orderBy parameter mismatch with next token", nullptr);
    }
    if (limit == 0) limit = msg.limit();
    token = std::move(msg);
  }

  drives::FileFilter filter;
  if (c.HasQuery("types")) {
    std::set<std::string> types;
    for (auto& t : vask::strings::SplitToStrings(c.Query("types"), ',')) types.insert(std::move(t));
    filter = [types = std::move(types)](const drives::FileInfo& fi) {
      return types.count(Category(fi.name, fi.is_dir)) > 0;
    };
  }

  // The order needs the status of every entry unless it reads names alone;
  // a type filter and a whole listing need it anyway.
  bool by_status = filter != nullptr || limit <= 0, by_owner = false, by_deleter = false, by_type = false;
  for (const auto& [key, desc] : steps) {
    by_type = by_type || key == OrderKey::kType;
    by_owner = by_owner || key == OrderKey::kOwner;
    by_deleter = by_deleter || key == OrderKey::kDeletedBy;
    by_status = by_status || (key != OrderKey::kName && key != OrderKey::kType);
  }

  Owners owners{*this, {}, {}};
  std::map<std::uint32_t, model::UserFullName> full_names;  // one look-up per distinct user
  auto full_name = [&](std::uint32_t uid) -> const model::UserFullName& {
    auto it = full_names.find(uid);
    if (it == full_names.end()) it = full_names.emplace(uid, owners.Of(std::to_string(uid))).first;
    return it->second;
  };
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
  std::optional<TrashRoot> top;

  // Per entry only what the order and the item need; the item itself is
  // built for the entries of the page alone, one at a time.
  std::vector<ListedEntry> listed;
  TextRanks types, names;
  const std::string abs = zdpath::ToAbsolute(path);
  std::optional<drives::Folder> folder;
  constexpr std::uint32_t kCursorEntry = std::numeric_limits<std::uint32_t>::max();
  std::string cursor_name;
  std::shared_ptr<const FolderNames::Names> kept;  // the folder's names kept from an earlier read
  auto name_of = [&](const ListedEntry& e) -> const std::string& {
    if (e.entry == kCursorEntry) return cursor_name;
    return kept ? (*kept)[e.entry] : folder->Entries()[e.entry].name;
  };
  // The status of the entry, read once; the file info an item is built from.
  // Into `fi`, whose strings are reused from item to item.
  auto info_of = [&](const ListedEntry& e, drives::FileInfo& fi) {
    fi.name.assign(name_of(e));
    fi.extension.assign(fi.name, fi.name.size() - e.extension_size);
    fi.is_dir = e.is_dir;
    fi.is_symlink = e.is_symlink;
    fi.b_time = e.b_time;
    fi.m_time = e.m_time;
    fi.size = e.size;
    fi.uid = e.uid;
    fi.inode = e.inode;
  };
  auto take_status = [&](ListedEntry& e, const drives::FileInfo& fi) {
    e.state = ListedEntry::State::kPresent;
    e.is_dir = fi.is_dir;
    e.is_symlink = fi.is_symlink;
    e.b_time = fi.b_time;
    e.m_time = fi.m_time;
    e.size = fi.size;
    e.uid = fi.uid;
    e.inode = fi.inode;
    e.extension_size = static_cast<std::uint16_t>(fi.extension.size());
    if (trash) e.delete_ns = ToJsonTime(top && top->delete_by ? top->c_time : fi.c_time).at.time_since_epoch().count();
  };
  auto read_status = [&](ListedEntry& e) {
    if (e.state != ListedEntry::State::kUnread) return;
    std::optional<drives::FileInfo> fi = folder->Stat(name_of(e));
    if (!fi || (filter && !filter(*fi))) {
      e.state = ListedEntry::State::kGone;
      return;
    }
    take_status(e, *fi);
  };
  // The deleter of a trash entry: the folder's top entry's when it has one,
  // else the entry's own attribute.
  auto read_deleter = [&](ListedEntry& e) {
    if (e.deleter_read) return;
    e.deleter_read = true;
    drives::FileInfo fi;
    if (!(top && top->delete_by)) fi.attr_delete_by = folder->DeleteBy(name_of(e));
    const std::optional<std::string> deleter = TrashFields(fi, top).second;
    if (!deleter) return;
    if (auto uid = ParseUID(*deleter)) {
      e.has_deleter = true;
      e.deleter_uid = *uid;
    }
  };
  std::vector<std::uint32_t> shown;  // indices into listed of the entries that may be shown
  // Reads the status of every entry; vanished ones and those the filter
  // refuses are left out.
  auto stat_all = [&] {
    shown.clear();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      ListedEntry& e = listed[i];
      if (e.entry == kCursorEntry) continue;
      read_status(e);
      if (e.state != ListedEntry::State::kPresent) continue;
      shown.push_back(static_cast<std::uint32_t>(i));
    }
    by_status = true;
  };
  auto by_field = [&](OrderKey key, std::uint32_t ai, std::uint32_t bi) {
    const ListedEntry& a = listed[ai];
    const ListedEntry& b = listed[bi];
    switch (key) {
      case OrderKey::kName:
        return CompareText(name_of(a), name_of(b));
      case OrderKey::kSize:
        return Sign(a.size, b.size);
      case OrderKey::kType:
        return Sign(a.type_rank, b.type_rank);
      case OrderKey::kIsDir:
        return Sign(a.is_dir, b.is_dir);
      case OrderKey::kOwner:
        return Sign(a.owner_rank, b.owner_rank);
      case OrderKey::kBirthTime:
        return Sign(a.b_time, b.b_time);
      case OrderKey::kModifyTime:
        return Sign(a.m_time, b.m_time);
      case OrderKey::kDeleteTime:
        return Sign(a.delete_ns, b.delete_ns);
      case OrderKey::kDeletedBy:
        return Sign(a.deleter_rank, b.deleter_rank);
    }
    return 0;
  };
  auto order = [&](std::uint32_t a, std::uint32_t b) { return CompareInOrder(steps, a, b, by_field); };

  std::optional<std::uint32_t> cursor;  // index into listed
  std::vector<std::uint32_t> page_at;   // indices into listed, in answer order
  bool more = false;

  // A page in name order of a live or snapshot folder of a pool's drive
  // (their file systems keep fine times) may come from the names kept. Its
  // entries' status is then read one by one (links resolved from the drive
  // root), which costs more per entry than a read of the whole folder does:
  // a long page reads the folder.
  constexpr std::int64_t kLongestKeptPage = 1'000;
  bool by_name = true;
  for (const auto& [key, desc] : steps) by_name = by_name && key == OrderKey::kName;
  const bool keepable = by_name && !trash && !filter && limit > 0 && limit <= kLongestKeptPage &&
                        drive.type != drives::kDriveTypeUSB;
  const bool name_desc = !steps.empty() && steps.front().desc;
  std::string kept_key;
  std::optional<FolderStamp> stamp;
  zdpath::UniqueFd kept_dir;  // the folder, opened beneath the drive root without being read
  const model::Time read_start = std::chrono::system_clock::now();
  auto to_time = [](const struct statx_timestamp& ts) {
    return model::Time{std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec))};
  };
  if (keepable) {
    kept_key = drive.id + '\0' + root.snapshot_id.value_or("") + '\0' + abs;
    try {
      zdpath::DrivePathPtr dp = drive.DrivePath();
      if (root.snapshot_id) dp->SetSnapshotID(*root.snapshot_id);
      kept_dir = zdpath::OpenInDrive(dp->GetDataPath(abs), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct statx self {};
      if (::statx(kept_dir.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &self) == 0) {
        stamp = FolderStamp{self.stx_ino, to_time(self.stx_mtime), to_time(self.stx_ctime)};
      }
    } catch (const std::exception&) {
      // The read below reports what is wrong with the folder.
    }
    if (stamp) kept = folder_names_->Find(kept_key, *stamp);
  }
  // The status of a kept entry through the folder's handle; a link's target
  // as the drive resolves it (only beneath its root).
  auto kept_status = [&](ListedEntry& e, const std::string& name) {
    struct statx st {};
    if (::statx(kept_dir.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
      throw osext::PathError("statx", name, errno);
    }
    if (S_ISLNK(st.stx_mode)) return take_status(e, drive.StatFile(root, abs == "/" ? "/" + name : abs + "/" + name));
    e.state = ListedEntry::State::kPresent;
    e.is_dir = S_ISDIR(st.stx_mode);
    e.is_symlink = false;
    e.b_time = to_time(st.stx_btime);
    e.m_time = to_time(st.stx_mtime);
    e.size = static_cast<std::int64_t>(st.stx_size);
    e.uid = st.stx_uid;
    e.inode = st.stx_ino;
    const std::size_t dot = name.rfind('.');
    e.extension_size = static_cast<std::uint16_t>(dot == std::string::npos || dot == 0 ? 0 : name.size() - dot);
  };
  // The page from the kept names: the entries after the cursor, and one
  // more to tell whether a next page exists. An entry gone means the folder
  // changed after all: it is read again.
  auto page_from_kept = [&] {
    const FolderNames::Names& names = *kept;
    std::size_t first = 0, end = names.size();
    if (token) {
      if (name_desc) {
        end = static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), token->name()) - names.begin());
      } else {
        first = static_cast<std::size_t>(std::upper_bound(names.begin(), names.end(), token->name()) - names.begin());
      }
    }
    const std::size_t after = end - first;
    const std::size_t want = std::min(after, static_cast<std::size_t>(limit) + 1);
    listed.resize(want);
    for (std::size_t k = 0; k < want; ++k) {
      ListedEntry& e = listed[k];
      e.entry = static_cast<std::uint32_t>(name_desc ? end - 1 - k : first + k);
      const std::string& name = names[e.entry];
      try {
        kept_status(e, name);
      } catch (const std::exception&) {
        return false;
      }
      page_at.push_back(static_cast<std::uint32_t>(k));
    }
    more = static_cast<std::size_t>(limit) < after;
    if (page_at.size() > static_cast<std::size_t>(limit)) page_at.resize(static_cast<std::size_t>(limit));
    return true;
  };
  if (kept && !page_from_kept()) {
    folder_names_->Drop(kept_key);
    kept.reset();
    listed.clear();
    page_at.clear();
    more = false;
  }

  // Otherwise the folder is read, and a large settled one keeps its names.
  if (!kept) try {
    folder.emplace(drive.OpenFolder(root, abs));
    if (stamp && folder->Entries().size() >= FolderNames::kMinEntries && folder_names_->Settled(*stamp, read_start)) {
      auto names = std::make_shared<FolderNames::Names>();
      names->reserve(folder->Entries().size());
      for (const auto& entry : folder->Entries()) names->push_back(entry.name);
      std::sort(names->begin(), names->end());
      folder_names_->Keep(kept_key, *stamp, std::move(names));
    }
    if (trash) top = GetTrashRootInfo(drive, root, path, deps_.log);
    const auto& entries = folder->Entries();
    listed.resize(entries.size());
    shown.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ListedEntry& e = listed[i];
      e.entry = static_cast<std::uint32_t>(i);
      if (by_type) e.type_rank = types.Id(fileops::FileNameToFileType(entries[i].name));
      shown.push_back(static_cast<std::uint32_t>(i));
    }
    if (by_status) stat_all();
    for (std::uint32_t i : shown) {
      ListedEntry& e = listed[i];
      if (by_owner) e.owner_rank = names.Id(full_name(e.uid).full_name);
      if (by_deleter) {
        read_deleter(e);
        e.deleter_rank = names.Id(e.has_deleter ? full_name(e.deleter_uid).full_name : std::string());
      }
    }
    // The token carries no owner, deleter or delete time, and its times
    // are cut to microseconds: while the cursor's entry is still there it
    // is the cursor, so that a walk neither repeats nor skips entries.
    if (token && by_status) {
      for (std::uint32_t i : shown) {
        if (name_of(listed[i]) == token->name()) {
          cursor = i;
          break;
        }
      }
    }
    if (token && !cursor) {
      cursor_name = token->name();
      ListedEntry& e = listed.emplace_back();
      e.entry = kCursorEntry;
      e.state = ListedEntry::State::kPresent;
      e.is_dir = token->is_dir();
      e.b_time = std::chrono::time_point_cast<model::Time::duration>(FromMicros(token->birth_time_micro()).at);
      e.m_time = std::chrono::time_point_cast<model::Time::duration>(FromMicros(token->modify_time_micro()).at);
      e.size = token->size();
      if (by_type) e.type_rank = types.Id(fileops::FileNameToFileType(cursor_name));
      if (by_owner || by_deleter) e.owner_rank = e.deleter_rank = names.Id(std::string());
      cursor = static_cast<std::uint32_t>(listed.size() - 1);
    }
    // Every entry has a type id when the order reads types; owners and
    // deleters are read for the shown entries and the cursor alone.
    if (by_type) {
      const std::vector<std::uint32_t> rank = types.Ranks();
      for (ListedEntry& e : listed) e.type_rank = rank[e.type_rank];
    }
    if (by_owner || by_deleter) {
      const std::vector<std::uint32_t> rank = names.Ranks();
      auto to_rank = [&](ListedEntry& e) {
        if (by_owner) e.owner_rank = rank[e.owner_rank];
        if (by_deleter) e.deleter_rank = rank[e.deleter_rank];
      };
      for (std::uint32_t i : shown) to_rank(listed[i]);
      if (cursor && listed[*cursor].entry == kCursorEntry) to_rank(listed[*cursor]);
    }
    auto less = [&](std::uint32_t a, std::uint32_t b) { return order(a, b) < 0; };
    for (;;) {
      page_at.clear();
      for (std::uint32_t i : shown) {
        if (!cursor || order(i, *cursor) > 0) page_at.push_back(i);
      }
      // One entry beyond the page tells whether a next page exists.
      const std::size_t want = limit > 0 ? static_cast<std::size_t>(limit) + (by_status ? 0 : 1) : page_at.size();
      const auto cut = page_at.begin() + static_cast<std::ptrdiff_t>(std::min(want, page_at.size()));
      // A page that takes everything is sorted whole (a partial sort of all
      // of it is a heap sort, slower).
      auto sort_page = [&](const auto& cmp) {
        if (cut == page_at.end()) {
          std::sort(page_at.begin(), page_at.end(), cmp);
        } else {
          std::partial_sort(page_at.begin(), cut, page_at.end(), cmp);
        }
      };
      if (by_name) {
        // Names alone: they differ within a folder, so they decide at once.
        sort_page([&](std::uint32_t a, std::uint32_t b) {
          const std::string& x = name_of(listed[a]);
          const std::string& y = name_of(listed[b]);
          return name_desc ? y < x : x < y;
        });
      } else {
        sort_page(less);
      }
      more = limit > 0 && static_cast<std::size_t>(limit) < page_at.size();
      page_at.erase(cut, page_at.end());
      if (by_status) break;
      bool vanished = false;
      for (std::uint32_t i : page_at) {
        read_status(listed[i]);
        vanished = vanished || listed[i].state != ListedEntry::State::kPresent;
      }
      // An entry gone since the read: the long way, over the status of all.
      if (!vanished) break;
      stat_all();
    }
    if (limit > 0 && page_at.size() > static_cast<std::size_t>(limit)) page_at.resize(static_cast<std::size_t>(limit));
    if (trash) {
      for (std::uint32_t i : page_at) read_deleter(listed[i]);
    }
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
  if (more) {
    const ListedEntry& last = listed[page_at.back()];
    fileactivity::ListChildrenNextToken msg;
    msg.set_name(name_of(last));
    msg.set_is_dir(last.is_dir);
    msg.set_birth_time_micro(Micros(ToJsonTime(last.b_time)));
    msg.set_modify_time_micro(Micros(ToJsonTime(last.m_time)));
    msg.set_size(last.size);
    msg.set_order_by(order_by);
    msg.set_limit(static_cast<std::int32_t>(limit));
    try {
      next = fileactivity::EncodeToken(msg);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "encode next token failed", &e);
    }
  }

  std::vector<std::string> expand =
      c.HasQuery("expand") ? vask::strings::SplitToStrings(c.Query("expand"), ',') : std::vector<std::string>{};
  const bool hash = std::count(expand.begin(), expand.end(), "photoHash") > 0;
  const bool created = std::count(expand.begin(), expand.end(), "photoCreateTime") > 0;
  std::string photo_folder;  // the OS path of a photo backup folder being listed
  if ((hash || created) && !trash && !root.snapshot_id) {
    if (!deps_.photo_backup) {
      deps_.log.Debugf("no photo backup manager: photo attributes of {} skipped", abs);
    } else {
      const std::string os_path = drive.DrivePath()->GetDataPath(abs).String();
      if (InPhotoBackupFolder(os_path)) photo_folder = os_path;
    }
  }

  // The answer {"files": [...], "nextToken": ...} as the v2 encoder writes
  // it (keys in byte order, "files" left out when empty), each item written
  // into the text as soon as it is built.
  constexpr std::size_t kSizingItems = 64;
  std::string body = "{";
  try {
    if (!page_at.empty()) {
      body += "\"files\":[";
      // One item and one file info serve every entry in turn: their texts
      // keep their room rather than being made again for each.
      static const model::UserFullName kWrittenApart;
      drives::FileInfo info;
      FileResponse item;
      for (std::size_t k = 0; k < page_at.size(); ++k) {
        const ListedEntry& e = listed[page_at[k]];
        info_of(e, info);
        FillDriveFileResponse(item, drive.id, info, kWrittenApart);
        if (trash) {
          item.delete_time = frame::JsonTime{std::chrono::sys_time<std::chrono::nanoseconds>(
              std::chrono::nanoseconds(e.delete_ns))};
        }
        if (!photo_folder.empty() && !item.is_dir) {
          AddPhotoAttrs(item, zdpath::Join({photo_folder, item.name}), hash, created);
        }
        if (k > 0) body += ',';
        AppendItem(body, item, name_text(e.uid), trash && e.has_deleter ? &name_text(e.deleter_uid) : nullptr);
        // The text of a long listing is sized once from its first items, a
        // quarter above, rather than doubled on the way.
        if (k + 1 == kSizingItems && page_at.size() > 2 * kSizingItems) {
          body.reserve(body.size() / kSizingItems * page_at.size() * 5 / 4);
        }
      }
      body += ']';
    }
    if (!next.empty()) {
      if (!page_at.empty()) body += ',';
      body += "\"nextToken\":";
      AppendString(body, next);
    }
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "JSON encoding failed", &e);
  }
  body += '}';
  c.Writer().Header().Set("Content-Type", "application/json; charset=utf-8");
  c.Writer().WriteHeader(200);
  c.Writer().WriteOwned(std::move(body));
}

}  // namespace sundrel::api::drivefiles
