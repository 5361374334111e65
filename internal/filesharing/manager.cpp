/*
 * Creates, changes, lists, opens and deletes share links, whose rows live in the database while
 * their tokens live at the console. A public method builds an Impl over the manager, loads rows
 * with their relations, turns a row into a drive path, and checks permission, pool state and drive
 * lock before it reads the resource. Updates and guest access hold a row lock through WithLocked,
 * so counters and recipients change one caller at a time. Deletions remove rows and hand the
 * tokens to the revoker. RevokeInvalidFileSharings marks dead links and removes them later.
 */
#include "internal/filesharing/manager.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/filebrowser/client.h"
#include "internal/filesharing/password.h"
#include "internal/filesharing/revoker.h"
#include "internal/model/store.h"
#include "internal/storageevents/message.h"
#include "internal/sysevent/report.h"
#include "internal/zdpath/service_path.h"
#include "internal/nlpgo/client.h"
#include "proto/sysevent/panel.pb.h"
#include "vask/database/db.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::filesharing {

namespace db = vask::database;
using model::FileSharing;
using model::FileSharingWithResource;
using model::User;
using vask::errors::Error;
using vask::errors::HasCode;
using vask::errors::Kind;

namespace {

// How long a transaction waits for a link row that another one holds. When it runs out PostgreSQL
// fails the statement, and WithLocked answers ErrInternal instead of letting the request hang.
constexpr const char* kLockTimeout = "5s";

// A link that a guest may no longer use: its expiry (possibly capped for a
// broken pool) has passed, or the revocation job marked it.
bool Unusable(const FileSharing& link, Time now) {
  // Time{} stands for no expiry and for not revoked; without the first test a link with no expiry
  // would count as long expired. Callers cap expires_at for a broken pool before asking, since
  // this function sees just what the link holds.
  return (link.expires_at != Time{} && link.expires_at < now) || link.revoked_at != Time{};
}

// Text that is no UUID is dropped without an error, so the result can be shorter than the input or
// empty; an empty list matches no rows in the ANY conditions built from it.
std::vector<Uuid> ParseIDs(const std::vector<std::string>& ids) {
  std::vector<Uuid> out;
  for (const auto& id : ids) {
    if (auto u = Uuid::Parse(id)) out.push_back(*u);
  }
  return out;
}

// Rows of (id, token): the console tokens with the links they belonged to.
std::vector<LinkToken> TokenColumn(const db::Result& rows) {
  std::vector<LinkToken> out;
  // Columns are read by position and as text, hence the id::text and the order id, token in the
  // queries that feed this. Swapped columns would send ids to the revoker as tokens.
  for (const auto& row : rows) out.push_back(LinkToken{row.Get<std::string>(0), row.Get<std::string>(1)});
  return out;
}

// The path cleaned as an absolute path: repeated slashes collapse, "."
// goes, ".." removes the element before it and stops at the root.
std::string CleanAbsolute(std::string_view path) {
  // Traced: "/docs//a/../b/" collects docs and a, ".." takes a away, b is added, and the result is
  // "/docs/b". In "/../x" there is nothing to take away, so it gives "/x".
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.emplace_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// "docs/reports" gives "reports"; a path without a slash comes back whole, which covers items
// directly under the drive root.
std::string LastElement(const std::string& path) {
  const auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A plain prefix test is not enough: "/docs/ab" begins with "/docs/a" but lies beside it. The
// character after the prefix must therefore be a slash, unless the base itself ends with one.
bool AtOrBelow(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          (base.ends_with('/') || path[base.size()] == '/'));
}

// Lets a file name match literally inside LIKE: "a_b" becomes "a\_b". Unescaped, the underscore
// would match any character, and DeleteFileSharingsByDriveFilePath would also delete links below
// "axb". The statement has to name the backslash as its escape character.
std::string EscapeLikeWildcards(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Compares ids alone, so the other fields of the records may be empty or out of date.
bool Contains(const std::vector<User>& users, const Uuid& id) {
  return std::any_of(users.begin(), users.end(), [&](const User& u) { return u.basic.id == id; });
}

// A directory that is not there: every look-up fails.
class AbsentDirectory final : public Directory {
 public:
  // Throwing, rather than returning an empty user, keeps a missing directory from looking like a
  // successful look-up or, in the next method, like an accepted password.
  model::NosUser GetUser(const std::string&) override { throw vask::errors::Unavailable("no user directory"); }
  void VerifyUserPassword(const std::string&, const std::string&) override {
    throw vask::errors::Unavailable("no user directory");
  }
};

// The password stays out of the log; the marker tells just whether one was given.
std::string FormatCreateForLog(const CreateOptions& o) {
  nlohmann::json with = nlohmann::json::array();
  for (const auto& id : o.shared_with) with.push_back(id.String());
  return nlohmann::json{{"Type", o.type},
                        {"User", o.user.basic.id.String()},
                        {"ExpiresAt", model::FileSharingTimeText(o.expires_at)},
                        {"Path", o.path},
                        {"AccessLimit", o.access_limit},
                        {"Password", o.password.empty() ? "" : "<erased>"},
                        {"SharedWith", with}}
      .dump();
}

// Holds the fields the request carries and leaves out the rest. The password marker appears for an
// empty password too, since that is also a request to change it.
std::string FormatUpdateForLog(const UpdateOptions& o) {
  // Started as an object so that an update without fields is logged as {} and not as null.
  nlohmann::json j = nlohmann::json::object();
  if (o.password) j["Password"] = "<erased>";
  if (o.access_limit) j["AccessLimit"] = *o.access_limit;
  if (o.shared_with) {
    nlohmann::json with = nlohmann::json::array();
    for (const auto& id : *o.shared_with) with.push_back(id.String());
    j["SharedWith"] = with;
  }
  return j.dump();
}

// The event carries the user's name as data and the id as the performer. If Take yields no
// message, nothing is reported.
void ReportLinksRemoved(sysevent::Reporter* events, const std::string& user, const std::string& owner_id) {
  sysevent::PanelDataUser performer;
  performer.set_id(owner_id);
  storageevents::CatalogMessage message("SharedLinksRemovedV1");
  message.Data("user", user).Panel("performedBy", performer);
  if (auto m = message.Take()) sysevent::Report(events, std::move(m));
}

}  // namespace

// ---------------------------------------------------------------------------

struct Manager::Impl {
  // An Impl is built on the stack of one public method and has no state but this reference, so
  // whatever must last between calls belongs in the manager.
  Manager& m;

  const vask::logger::Logger& log() const { return m.logger_; }
  // Expiry tests, token lifetimes and the clean-up run read the time here, so an injected clock
  // moves them all together.
  Time Now() const { return m.deps_.now ? m.deps_.now() : std::chrono::system_clock::now(); }
  std::shared_ptr<db::DB> Handle() const { return db::postgres::RawDB(*m.deps_.db); }
  // Always gives a directory, so the permission and password checks need no null test; one
  // AbsentDirectory serves all managers because it has no state. MergeNosUsers tests the
  // dependency itself, because there a missing directory means skip and not fail.
  Directory& Dir() const {
    static AbsentDirectory absent;
    return m.deps_.directory ? *m.deps_.directory : absent;
  }

  // --- loading

  // The links' owners (with their applied profile), recipients and shared drives.
  static void LoadRelations(db::Executor& e, std::vector<FileSharing>& links) {
    // Spares the recipients query below, which unlike the others runs without testing its id set
    // for emptiness.
    if (links.empty()) return;
    // Ids are gathered into sets first, so each relation costs one query however many links there
    // are, and an owner or drive common to several links is asked for once.
    std::set<Uuid> owner_ids, link_ids, drive_ids;
    for (const auto& l : links) {
      if (!l.created_by.IsNil()) owner_ids.insert(l.created_by);
      if (!l.shared_drive_id.IsNil()) drive_ids.insert(l.shared_drive_id);
      link_ids.insert(l.id);
    }
    std::map<Uuid, User> owners;
    if (!owner_ids.empty()) {
      std::vector<User> users;
      model::FindUsers(e, users,
                       {"id = ANY($1::uuid[])", {access::UuidArray({owner_ids.begin(), owner_ids.end()})}});
      for (auto& u : users) owners[u.basic.id] = std::move(u);
    }
    std::map<Uuid, std::vector<Uuid>> recipients;
    std::set<Uuid> recipient_ids;
    for (const auto& row : e.Query("SELECT file_sharing_id, user_id FROM file_sharings_users "
                                   "WHERE file_sharing_id = ANY($1::uuid[])",
                                   {access::UuidArray({link_ids.begin(), link_ids.end()})})) {
      recipients[row.Get<Uuid>(0)].push_back(row.Get<Uuid>(1));
      recipient_ids.insert(row.Get<Uuid>(1));
    }
    std::vector<User> recipient_users;
    if (!recipient_ids.empty()) {
      model::FindUsers(e, recipient_users,
                       {"id = ANY($1::uuid[]) ORDER BY username, id",
                        {access::UuidArray({recipient_ids.begin(), recipient_ids.end()})}});
    }
    std::map<Uuid, model::SharedDrive> drives;
    if (!drive_ids.empty()) {
      for (const auto& row : e.Query("SELECT id, name, status, nfs_isolated FROM shared_drives WHERE id = ANY($1::uuid[])",
                                     {access::UuidArray({drive_ids.begin(), drive_ids.end()})})) {
        model::SharedDrive d;
        d.basic.id = row.Get<Uuid>(0);
        d.name = row.Get<std::string>(1);
        d.status = row.Get<std::string>(2);
        d.nfs_isolated = row.Get<bool>(3);
        drives[d.basic.id] = std::move(d);
      }
    }
    for (auto& l : links) {
      l.created_by_user.reset();
      // Each link gets its own copy of the owner, because MergeNosUsers writes into these records.
      // An owner whose row is gone leaves the pointer null; PathOf and the permission checks test
      // for that.
      if (auto it = owners.find(l.created_by); it != owners.end()) l.created_by_user = std::make_shared<User>(it->second);
      l.shared_drive.reset();
      // A drive that is gone leaves shared_drive null while shared_drive_id stays set. PathOf
      // tells such a link from a personal-drive link by that difference.
      if (auto it = drives.find(l.shared_drive_id); it != drives.end()) {
        l.shared_drive = std::make_shared<model::SharedDrive>(it->second);
      }
      l.shared_with_users.clear();
      const auto& mine = recipients[l.id];
      // Walks the users in the order of the query and not the link's own id list, so recipients
      // come out sorted by username; an id without a user row drops out here.
      for (const auto& u : recipient_users) {
        if (std::find(mine.begin(), mine.end(), u.basic.id) != mine.end()) l.shared_with_users.push_back(u);
      }
    }
  }

  // The clause becomes SQL text and may also carry ORDER BY, LIMIT or FOR UPDATE; values belong in
  // args. The relations are read on the same executor, so inside a transaction they see its
  // uncommitted changes.
  static std::vector<FileSharing> Load(db::Executor& e, const std::string& clause, const std::vector<db::Value>& args) {
    std::vector<FileSharing> links;
    e.Find(model::FileSharingsTable(), links, {clause, args});
    LoadRelations(e, links);
    return links;
  }

  // Fills owners and recipients with the directory's data; the combined
  // failure of the look-ups that failed.
  void MergeNosUsers(std::vector<FileSharing*> links) {
    // Without a directory there is nothing to merge, which is no error: the records keep what the
    // database gave.
    if (!m.deps_.directory) return;
    // Maps a user id to the records of that user, so somebody who owns ten links and receives
    // three is fetched once and merged into thirteen records. The pointers lead into the links,
    // whose vectors must not grow until the loop is done.
    std::map<std::string, std::vector<User*>> by_id;
    for (auto* l : links) {
      if (l->created_by_user) by_id[l->created_by_user->basic.id.String()].push_back(l->created_by_user.get());
      for (auto& u : l->shared_with_users) by_id[u.basic.id.String()].push_back(&u);
    }
    std::vector<std::string> failures;
    for (auto& [id, records] : by_id) {
      log().Debugf("get NOS user {}", id);
      try {
        const auto nos = m.deps_.directory->GetUser(id);
        for (auto* r : records) r->MergeNosUser(nos);
      } catch (const std::exception& e) {
        // One failing user does not stop the others. The errors are joined and thrown after the
        // loop, with the successful merges left in place, which matters to UpdateFileSharing: it
        // ignores the exception and returns what was merged.
        failures.push_back(fmt::format("user {}: {}", id, e.what()));
      }
    }
    if (!failures.empty()) {
      const std::string joined = fmt::format("{}", fmt::join(failures, "\n"));
      log().Errorf("failed to get NOS users: {}", joined);
      throw Error(Kind::kInternal, joined);
    }
  }
  void MergeNosUsers(FileSharing& link) { MergeNosUsers(std::vector<FileSharing*>{&link}); }
  void MergeNosUsers(std::vector<FileSharing>& links) {
    std::vector<FileSharing*> ptrs;
    for (auto& l : links) ptrs.push_back(&l);
    MergeNosUsers(std::move(ptrs));
  }

  // The column becomes part of the SQL text, so it must be a literal from the code, as in GetByID
  // and GetByToken; the value is bound as $1. A database failure, an absent link and a directory
  // failure give three different errors, so callers can tell a missing link from one that could
  // not be read.
  FileSharing GetBy(const std::string& column, const std::string& value, bool by_id) {
    std::vector<FileSharing> links;
    try {
      links = Load(*Handle(), column + " = $1 ORDER BY id LIMIT 1", {value});
    } catch (const std::exception& e) {
      log().Errorf("failed to get file-sharing link: {}", e.what());
      throw ErrFailedToGetFileSharing();
    }
    if (links.empty()) {
      // A token is what a guest presents to reach a link, so it is kept out of the log, while an
      // id may appear there.
      if (by_id) {
        log().Infof("file-sharing link {} not found", value);
      } else {
        log().Info("file-sharing link not found by token");
      }
      throw ErrFileSharingNotFound();
    }
    try {
      MergeNosUsers(links.front());
    } catch (const std::exception&) {
      throw ErrFailedToGetUserData();
    }
    return std::move(links.front());
  }
  FileSharing GetByID(const Uuid& id) { return GetBy("id", id.String(), true); }
  FileSharing GetByToken(const std::string& token) { return GetBy("token", token, false); }

  // Runs fn on the link's row locked for update, in one transaction that
  // commits when fn returns and rolls back when it throws.
  void WithLocked(const std::string& column, const std::string& value,
                  const std::function<void(db::Executor&, FileSharing&)>& fn) {
    std::shared_ptr<db::DB> handle;
    try {
      handle = Handle();
    } catch (const std::exception& e) {
      log().Errorf("failed to start transaction: {}", e.what());
      throw ErrInternal();
    }
    handle->Transaction([&](db::Executor& tx) {
      log().Debug("transaction started");
      std::vector<FileSharing> links;
      try {
        // Must precede the SELECT ... FOR UPDATE, the statement that waits. SET LOCAL ends with
        // the transaction, so the connection does not keep the timeout. SET takes no bound
        // parameters, hence the formatted constant.
        tx.Exec(fmt::format("SET LOCAL lock_timeout = '{}';", kLockTimeout));
      } catch (const std::exception& e) {
        log().Errorf("failed to set lock timeout: {}", e.what());
        log().Debug("an error has occurred when locking the file-sharing link, rollback transaction");
        throw ErrInternal();
      }
      try {
        // A second caller for the same link blocks here until the first commits or rolls back, and
        // then reads the committed values. From here until the transaction ends, no other one can
        // change the row.
        links = Load(tx, column + " = $1 FOR UPDATE", {value});
      } catch (const std::exception& e) {
        log().Errorf("failed to lock file-sharing link: {}", e.what());
        log().Debug("an error has occurred when locking the file-sharing link, rollback transaction");
        throw ErrInternal();
      }
      if (links.empty()) {
        log().Info("file-sharing link to lock not found");
        log().Debug("an error has occurred when locking the file-sharing link, rollback transaction");
        throw ErrFileSharingNotFound();
      }
      fn(tx, links.front());
    });
  }

  // --- paths and permissions

  model::drivepath::PathHelper PathOf(const FileSharing& link) const {
    // The row stores the drive's id, and the path is rebuilt from the drive's current name, so
    // links follow a drive that gets renamed.
    if (link.shared_drive) {
      try {
        return model::drivepath::NewPathHelperFromSharedDrive(*m.deps_.service_paths, link.shared_drive->name,
                                                              link.resource_path);
      } catch (const std::exception& e) {
        log().Infof("failed to get path helper for shared drive {} path {}: {}", link.shared_drive->name,
                    link.resource_path, e.what());
        throw;
      }
    }
    // A link whose shared drive row is gone must never fall back to the
    // owner's personal drive at the same path.
    if (!link.shared_drive_id.IsNil()) {
      log().Infof("invalid location for file-sharing, shared drive {} not found", link.shared_drive_id.String());
      throw model::drivepath::ErrInvalidPath();
    }
    // A personal-drive path is built from the owner's username, so without the owner's row there
    // is no path to give.
    if (!link.created_by_user) throw ErrCreatedByRemovedUser();
    model::drivepath::PathHelper ph;
    try {
      ph = model::drivepath::NewPathHelperFromMyDrive(*m.deps_.service_paths, link.created_by_user->username,
                                                      link.resource_path);
    } catch (const std::exception& e) {
      log().Infof("failed to get path helper for user {} path {}: {}", link.created_by.String(), link.resource_path,
                  e.what());
      throw;
    }
    // Callers choose their permission rule by IsMyDrive, so a stored path that resolves to another
    // place is refused instead of falling under the wrong rule.
    if (!ph.IsMyDrive()) {
      log().Infof("invalid location for file-sharing, file path: {}", ph.FilePath());
      throw model::drivepath::ErrInvalidPath();
    }
    return ph;
  }

  model::drivepath::PathHelper ParseURLPath(const User& user, const std::string& url_path) const {
    model::drivepath::PathHelper ph;
    try {
      ph = model::drivepath::NewPathHelper(*m.deps_.service_paths, m.deps_.root_dir, user.username, url_path);
    } catch (const std::exception& e) {
      log().Infof("failed to get path helper for user {} path {}: {}", user.basic.id.String(), url_path, e.what());
      throw;
    }
    // Links exist for personal and shared drives alone. Refusing other places here lets
    // CreateFileSharing and LinksOnPath choose between the two with a single test.
    if (!ph.IsMyDrive() && !ph.IsSharedDrive()) {
      log().Infof("invalid location requested by user {}, path {}", user.basic.id.String(), url_path);
      throw model::drivepath::ErrInvalidPath();
    }
    return ph;
  }

  // Adds logging around JoinSubPath and passes the exception on unchanged. A null user means a
  // guest or a caller without a user; it changes the log text alone, as no permission is decided
  // here.
  model::drivepath::PathHelper ResourceSubPath(const User* user, const model::drivepath::PathHelper& base,
                                        const std::string& sub_path) const {
    const std::string accessor = user ? fmt::format("user {}", user->basic.id.String()) : "guest";
    try {
      return Manager::JoinSubPath(base, sub_path);
    } catch (const std::exception& e) {
      if (HasCode(e, kErrResourcePathEscape)) {
        log().Warnf("{} tries to escape from file path {} by resource path {}", accessor, base.FilePath(), sub_path);
      } else if (HasCode(e, kErrInvalidResourcePath)) {
        log().Warnf("{} tries to access invalid resource path {} with file path {}", accessor, sub_path,
                    base.FilePath());
      } else {
        log().Warnf("failed to join resource path {} with file path {}, accessed by {}: {}", sub_path,
                    base.FilePath(), accessor, e.what());
      }
      throw;
    }
  }

  // Group ids that do not parse are dropped by ParseIDs, so a malformed one grants nothing.
  bool HasSharedDrivePermission(const model::drivepath::PathHelper& path, const std::vector<std::string>& group_ids,
                                const model::Permission& permission, const Uuid& user_id) {
    return access::CheckSharedDrivePermission(*m.deps_.db, Dir(), path.SharedDriveName(), ParseIDs(group_ids),
                                              {permission}, user_id);
  }

  // On a personal drive the owner and the recipients may view. On a shared drive recipients may,
  // and anybody else needs the upload permission there, the link's creator included, unlike in
  // CheckPermissionByType. A null owner is a removed user, and then nobody passes as the owner.
  // Callers that test a bare path pass the user as owner with no recipients.
  void CheckViewPermission(const User* owner, const User& viewer, const std::vector<std::string>& group_ids,
                           const model::drivepath::PathHelper& path, const std::vector<User>& recipients) {
    log().Debugf("check view permission, create user {}, access user {}, file path {}, shared with {}",
                 owner ? owner->basic.id.String() : "<removed>", viewer.basic.id.String(), path.FilePath(),
                 recipients.size());
    if (path.IsMyDrive()) {
      if (Contains(recipients, viewer.basic.id) || (owner && owner->basic.id == viewer.basic.id)) return;
      log().Warnf("user {} does not have permission to access personal drive file of user {}, path {}",
                  viewer.basic.id.String(), owner ? owner->basic.id.String() : "<removed>", path.FilePath());
      throw ErrNoPermission();
    }
    if (!path.IsSharedDrive()) {
      log().Warnf("invalid location requested by user {}, path {}", viewer.basic.id.String(), path.FilePath());
      throw model::drivepath::ErrInvalidPath();
    }
    if (Contains(recipients, viewer.basic.id)) return;
    bool ok = false;
    try {
      ok = HasSharedDrivePermission(path, group_ids, model::PermissionUpload, viewer.basic.id);
    } catch (const std::exception& e) {
      log().Errorf("failed to check permission for user {} path {}: {}", viewer.basic.id.String(), path.FilePath(),
                   e.what());
      throw;
    }
    if (!ok) {
      log().Warnf("user {} does not have permission to view shared drive path {}", viewer.basic.id.String(),
                  path.FilePath());
      throw ErrNoPermission();
    }
  }

  // Guards changes to a link. The creator passes on either kind of drive; on a shared drive others
  // need the delete permission for kPermissionDelete and the edit permission for any other kind.
  // Being a recipient gives no right here, so the list is not even a parameter.
  void CheckPermissionByType(std::string_view kind, const User* owner, const User* user,
                             const std::vector<std::string>& group_ids, const model::drivepath::PathHelper& path) {
    const std::string owner_name = owner ? owner->basic.id.String() : "<removed>";
    // Must come before the first use of the pointer. Deletions by the system have no user and skip
    // this method.
    if (!user) throw ErrNoPermission();
    log().Debugf("check {} permission, create user {}, access user {}, file path {}", kind, owner_name,
                 user->basic.id.String(), path.FilePath());
    if (path.IsMyDrive()) {
      if (owner && owner->basic.id == user->basic.id) return;
      log().Warnf("user {} does not have permission to {} personal drive file of user {}, path {}",
                  user->basic.id.String(), kind, owner_name, path.FilePath());
      throw ErrNoPermission();
    }
    if (!path.IsSharedDrive()) {
      log().Warnf("invalid location requested by user {}, path {}", user->basic.id.String(), path.FilePath());
      throw model::drivepath::ErrInvalidPath();
    }
    if (owner && owner->basic.id == user->basic.id) return;
    bool ok = false;
    try {
      ok = HasSharedDrivePermission(path, group_ids,
                                    kind == kPermissionDelete ? model::PermissionDelete : model::PermissionEdit,
                                    user->basic.id);
    } catch (const std::exception& e) {
      log().Errorf("failed to check {} permission for user {} path {}: {}", kind, user->basic.id.String(),
                   path.FilePath(), e.what());
      // A check that could not be carried out is neither a grant nor a refusal, so it gets an
      // error of its own.
      throw ErrInternal();
    }
    if (!ok) {
      log().Warnf("user {} does not have permission to {} file-sharing link on path {}", user->basic.id.String(), kind,
                  path.FilePath());
      throw ErrNoPermission();
    }
  }

  // Clears the item's place for viewers who may open the link but not see the drive: on a personal
  // drive all but the owner, on a shared drive those without the view permission. A failing check
  // falls through to the clearing, so doubt hides the path. The base must be computed beforehand,
  // because PathOf needs the field this empties.
  void EraseResourcePathIfNecessary(const User& user, const std::vector<std::string>& group_ids, FileSharing& link,
                                    const model::drivepath::PathHelper& base) {
    if (base.IsMyDrive()) {
      if (link.created_by_user && link.created_by_user->basic.id == user.basic.id) return;
    } else if (base.IsSharedDrive()) {
      try {
        if (HasSharedDrivePermission(base, group_ids, model::PermissionView, user.basic.id)) return;
      } catch (const std::exception& e) {
        log().Errorf("failed to check permission for user {} path {}: {}", user.basic.id.String(), base.FilePath(),
                     e.what());
      }
    }
    link.resource_path.clear();
  }

  // Whether the path's drive is locked; failures are thrown.
  bool DriveLocked(const model::drivepath::PathHelper& path) const {
    // Without a lock checker no drive counts as locked.
    if (!m.deps_.locks) return false;
    return m.deps_.locks->CheckIfResourceDriveLocked(path.FileFullPath());
  }

  // Keyed by the drive's full path, so a listing of many links asks once per drive. A check that
  // throws stores nothing, and the next link on that drive tries again. Use one cache per run:
  // kept longer, it would miss a drive being locked or unlocked.
  bool CheckLockedDrives(std::map<std::string, bool>& cache, const model::drivepath::PathHelper& path) const {
    const std::string key = path.DriveFullPath();
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const bool locked = DriveLocked(path);
    cache[key] = locked;
    return locked;
  }

  // The item at `path`, read from a handle on the shared item `base`: an
  // item that is or became a link, or lies below one, is refused (403), and
  // no link below it leads the read out of it.
  std::shared_ptr<model::Resource> GetResource(const model::drivepath::PathHelper& base,
                                               const model::drivepath::PathHelper& path, bool brief) const {
    const std::string full = path.FileFullPath();
    log().Debugf("get resource file path {}", path.FilePath());
    // Not ErrResourceNotFound, on which RevokeInvalidFileSharings would delete the links.
    if (!m.deps_.files) throw ErrUnknownResourceError();
    try {
      const filebrowser::WalkRoot root = m.deps_.files->OpenWalkRoot(base.FileFullPath());
      return std::make_shared<model::Resource>(brief ? m.deps_.files->GetResourceNoExpand(full, root)
                                                     : m.deps_.files->GetResource(full, root));
    } catch (const std::exception& e) {
      // Failures to open the root and to read the item share this mapping. The 404 is kept apart
      // because it leads to the link's deletion in the clean-up run, while a passing fault has to
      // leave the link alone.
      const int status = m.deps_.files->ErrToStatusCode(&e);
      if (status == 403) {
        log().Warnf("no permission to get resource {}", path.FilePath());
        throw ErrNoPermission();
      }
      if (status == 404) {
        log().Infof("resource {} not found", path.FilePath());
        throw ErrResourceNotFound();
      }
      log().Errorf("failed to get resource {}: unknown error", path.FilePath());
      throw ErrUnknownResourceError();
    }
  }

  // --- broken pools

  std::map<std::string, Time> BrokenPoolTimes() {
    // Read once for a whole listing or clean-up run and then looked up per pool; single links ask
    // through BrokenSince. A pool missing from the map is not broken.
    std::map<std::string, Time> out;
    try {
      for (const auto& row : Handle()->Query("SELECT storage_pool_id, since FROM file_sharing_broken_storage_pool_times")) {
        out[row.Get<std::string>(0)] = row.Get<db::TimePoint>(1);
      }
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("failed to get broken storage pools for file-sharing link expiring: {}",
                                               e.what()));
    }
    return out;
  }

  // The pool holding the path's drive, as the service paths know it.
  static std::string PoolIDOf(const zdpath::ServicePaths& paths, const model::drivepath::PathHelper& path) {
    // A path holds a drive name or a username and no pool id, so the pool is looked up by one of
    // these. Errors pass through, and the callers add which link they concern.
    auto& lookups = paths.Helper()->DB();
    if (path.IsSharedDrive()) return lookups.GetStoragePoolIDBySharedDriveName(path.SharedDriveName());
    if (path.IsMyDrive()) return lookups.GetStoragePoolIDByPersonalDriveUsername(path.Username());
    throw model::drivepath::ErrInvalidPath();
  }

  std::optional<Time> BrokenSince(const std::string& pool_id) {
    try {
      auto row = Handle()->QueryRow("SELECT since FROM file_sharing_broken_storage_pool_times WHERE storage_pool_id = $1",
                                    {pool_id});
      // No row means the pool is not broken, while a failed query throws, so an unknown state is
      // not taken for a healthy pool.
      if (!row) return std::nullopt;
      return row->Get<db::TimePoint>(0);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("check storage pool status: {}", e.what()));
    }
  }

  void SetBrokenStoragePoolExpireTime(FileSharing& link, const model::drivepath::PathHelper& base) {
    std::string pool;
    try {
      pool = PoolIDOf(*m.deps_.service_paths, base);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal,
                  fmt::format("parse share base service path for file-sharing link {}: {}", link.id.String(), e.what()));
    }
    // Changes the link in memory alone. The stored expiry stays, so the link has its full lifetime
    // back once the pool's row is gone.
    if (auto since = BrokenSince(pool)) OverwriteBrokenStoragePoolExpireTime(link, *since, m.permanent_delete_);
  }

  // Takes one path for all the links, so they must lie on the same pool; GetFileSharingsByURLPath
  // passes the links of a single path.
  void SetBrokenStoragePoolExpireTimes(const model::drivepath::PathHelper& path, std::vector<FileSharing>& links) {
    std::string pool;
    try {
      pool = PoolIDOf(*m.deps_.service_paths, path);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("parse share base service path: {}", e.what()));
    }
    if (auto since = BrokenSince(pool)) {
      for (auto& l : links) OverwriteBrokenStoragePoolExpireTime(l, *since, m.permanent_delete_);
    }
  }

  // --- tokens

  std::string CreateSharedToken(Time expires_at) {
    std::int64_t ttl = kNoExpiryTokenTTL;
    if (expires_at != Time{}) {
      const auto now = Now();
      const auto secs = [](Time t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
      };
      // Both times are cut to whole seconds, and ten seconds are added, so the token outlasts the
      // link a little. An expiry 60 seconds ahead gives 70; one 5 seconds past gives 5 and is
      // still accepted; one 11 seconds past gives -1 and is refused.
      ttl = secs(expires_at) - secs(now) + 10;
      if (ttl < 0) {
        log().Infof("invalid ttl: {}; expire time: {}, now: {}", ttl, model::FileSharingTimeText(expires_at),
                    model::FileSharingTimeText(now));
        throw ErrInvalidExpireDate();
      }
    }
    log().Debugf("create shared token with ttl {}, max connections {}", ttl, kTokenMaxConnections);
    try {
      return m.deps_.tokens->Create(orvane::sharedtoken::Config{ttl, kTokenMaxConnections});
    } catch (const std::exception& e) {
      log().Errorf("failed to create shared token: {}", e.what());
      throw ErrInternal();
    }
  }

  void Revoke(const std::vector<LinkToken>& tokens) {
    // The background context ties the revocation to no request.
    if (!tokens.empty()) m.revoker_->Revoke(vask::ctx::Background(), tokens);
  }

  // --- listings

  std::vector<FileSharing> LinksOnPath(const User& user, const model::drivepath::PathHelper& path) {
    // On a personal drive the owner is part of the key, since two users can have the same relative
    // path. On a shared drive the creator is not: a link made by anybody is found, so
    // CreateFileSharing refuses a second one there.
    if (path.IsMyDrive()) {
      return Load(*Handle(), "shared_drive_id IS NULL AND created_by = $1 AND resource_path = $2 ORDER BY created_at, id",
                  {user.basic.id.String(), path.ResourcePath()});
    }
    return Load(*Handle(),
                "shared_drive_id IN (SELECT id FROM shared_drives WHERE name = $1) AND resource_path = $2 "
                "ORDER BY created_at, id",
                {path.SharedDriveName(), path.ResourcePath()});
  }

  // Takes its arguments by value and moves them in. A caller that hands over its link with
  // std::move must read it through file_sharing afterwards.
  FileSharingWithResource Entry(FileSharing link, model::drivepath::PathHelper base, model::drivepath::PathHelper sub) {
    FileSharingWithResource out;
    out.file_sharing = std::make_shared<FileSharing>(std::move(link));
    out.share_base_ph = std::move(base);
    out.resource_ph = std::move(sub);
    return out;
  }

  // Entries of the listings: path, drive lock (cached per drive; a failing
  // test counts as locked, so no resource is read), resource when asked.
  FileSharingWithResource ListEntry(FileSharing link, std::map<std::string, bool>& locks, bool with_resource,
                                    bool brief) {
    auto base = PathOf(link);
    // An empty sub path yields the shared item itself.
    auto sub = ResourceSubPath(nullptr, base, "");
    bool locked = false;
    try {
      locked = CheckLockedDrives(locks, sub);
    } catch (const std::exception& e) {
      log().Warnf("failed to check drive locked status for file-sharing link {}: {}", link.id.String(), e.what());
      locked = true;
    }
    link.drive_locked = locked;
    auto out = Entry(std::move(link), base, sub);
    if (with_resource && !locked) {
      // A resource that cannot be read leaves the entry without one, so a deleted file does not
      // make the whole listing fail.
      try {
        out.resource = GetResource(base, sub, brief);
      } catch (const std::exception&) {
      }
    }
    return out;
  }

  // --- guest access

  using Verifier = std::function<void(const FileSharing&)>;

  // Runs on the row locked by CheckAccess, so the counter it tests cannot change before the update
  // that raises it.
  void VerifyAccessLimit(const FileSharing& link) {
    if (link.BeyondAccessLimit()) {
      log().Infof("file-sharing link {} access limit reached", link.id.String());
      throw ErrAccessLimitReached();
    }
  }

  void VerifyUser(const FileSharing& link, const Challenge& challenge) {
    // Other link types have no recipients to test, so the step simply passes and CheckAccess need
    // not ask for the type.
    if (link.type != model::kFileSharingTypeUsersOnly) return;
    std::optional<db::Row> row;
    try {
      row = Handle()->QueryRow("SELECT id FROM users WHERE username = $1 ORDER BY id LIMIT 1", {challenge.username});
    } catch (const std::exception& e) {
      log().Errorf("failed to get user by username: {}", e.what());
      throw ErrInternal();
    }
    if (!row) {
      log().Warnf("user with username {} not fund", challenge.username);
      throw ErrChallengeFailed();
    }
    const Uuid id = row->Get<Uuid>(0);
    // An unknown username, a user who is no recipient and a wrong password all end in
    // ErrChallengeFailed. The answer does not tell the guest which it was; the log does.
    if (!Contains(link.shared_with_users, id)) {
      log().Warnf("user {} is not in shared with users list", id.String());
      throw ErrChallengeFailed();
    }
    try {
      // Comes after the recipient test, so this method sends the directory no attempts for other
      // users. Throttling keeps its own error, and unexpected failures become internal ones, so an
      // outage does not look like a wrong password.
      Dir().VerifyUserPassword(challenge.username, challenge.password);
    } catch (const std::exception& e) {
      if (HasCode(e, nlpgo::kErrTooManyRequests)) {
        log().Infof("verifying username {} is temporary unavailable: {}", challenge.username, e.what());
        throw ErrTooManyRequests();
      }
      if (HasCode(e, nlpgo::kErrInvalidUsernameOrPassword)) {
        log().Infof("fialed to verify username/password: {}", e.what());
        throw ErrChallengeFailed();
      }
      log().Errorf("unknown error when verifying the challenge: {}", e.what());
      throw ErrInternal();
    }
  }

  void VerifyPassword(const FileSharing& link, const Challenge& challenge) {
    if (!link.HasPassword()) return;
    try {
      // Returns on a match and throws otherwise. A hash that cannot be read is a fault of the
      // stored row, so it is answered as an internal error and not as a failed challenge by the
      // guest.
      Verify(challenge.password, link.password);
    } catch (const std::exception& e) {
      if (HasCode(e, kErrBadHashFormat)) {
        log().Errorf("bad hash for file-sharing link: {}", link.id.String());
        throw ErrInternal();
      }
      if (HasCode(e, kErrChallengeFailed)) {
        log().Infof("fialed to verify access: {}", e.what());
        throw;
      }
      log().Errorf("unknown error when verifying the challenge: {}", e.what());
      throw ErrInternal();
    }
  }

  void VerifyChecks(const FileSharing& link, const std::vector<AccessCheckFunc>& checks) {
    // The first check that returns false ends the loop, and the later ones are not asked. An empty
    // list passes.
    for (const auto& check : checks) {
      if (!check(link)) {
        log().Info("additional check failed");
        throw ErrAccessCheckFailed();
      }
    }
  }

  // Tests and counts one opening of a link under a single row lock. With a limit of 1 and two
  // guests at once, the first raises the counter to 1 and commits; the second waits, then reads 1
  // and is judged by that value. A verifier that throws does so before the update, so a wrong
  // password uses up no opening.
  std::shared_ptr<FileSharing> CheckAccess(const std::string& token, const std::vector<Verifier>& verifiers) {
    auto out = std::make_shared<FileSharing>();
    WithLocked("token", token, [&](db::Executor& tx, FileSharing& link) {
      log().Debugf("locked file-sharing link {} for update", link.id.String());
      auto base = PathOf(link);
      SetBrokenStoragePoolExpireTime(link, base);
      // Comes after the broken-pool cap, which may have moved the expiry into the past. The error
      // is the one an unknown token gets, so a guest cannot tell that the link once existed.
      if (Unusable(link, Now())) {
        log().Infof("file-sharing link {} expired or revoked", link.id.String());
        throw ErrFileSharingNotFound();
      }
      link.drive_locked = DriveLocked(base);
      // Placed before the verifiers, so no password is tried for a link that cannot be opened now.
      if (link.drive_locked) throw ErrDriveLocked();
      // Every verifier runs for every link, limited or not.
      for (const auto& v : verifiers) v(link);
      if (!link.HasAccessLimit()) {
        log().Debugf("no need to update file-sharing link {}, release the lock", link.id.String());
      } else {
        log().Debugf("increase accessed time for file-sharing link {}", link.id.String());
        try {
          // The database adds the one and returns the result, so the link handed back holds the
          // stored counter and not a locally computed one.
          auto row = tx.MustQueryRow(
              "UPDATE file_sharings SET accessed_times = accessed_times + 1, updated_at = $1 WHERE id = $2 "
              "RETURNING accessed_times, updated_at",
              {Now(), link.id.String()});
          link.accessed_times = row.Get<std::int64_t>(0);
          link.updated_at = row.Get<db::TimePoint>(1);
        } catch (const std::exception& e) {
          log().Errorf("failed to increase accessed_times: {}", e.what());
          throw ErrInternal();
        }
      }
      *out = link;
    });
    // Filled as the last step inside the transaction. If that rolls back, WithLocked throws and no
    // link is returned.
    return out;
  }

  // --- deletion

  void DeleteOne(const User* user, const std::vector<std::string>& group_ids, FileSharing& link, bool by_system) {
    auto base = PathOf(link);
    // The system path skips this check and is the one case where user may be null. Otherwise a
    // null user is refused here, before the log line at the end reads it.
    if (!by_system) CheckPermissionByType(kPermissionDelete, link.created_by_user.get(), user, group_ids, base);
    link.drive_locked = DriveLocked(base);
    if (link.drive_locked) throw ErrDriveLocked();
    // Revoked while the row still names the token. If the delete then fails, the row stays and the
    // deletion can be repeated.
    Revoke({{link.id.String(), link.token}});
    try {
      Handle()->Exec("DELETE FROM file_sharings WHERE id = $1", {link.id.String()});
    } catch (const std::exception& e) {
      log().Errorf("failed to delete file-sharing link {}: {}", link.id.String(), e.what());
      throw;
    }
    if (by_system) {
      log().Infof("file-sharing link {} deleted by system", link.id.String());
    } else {
      log().Infof("file-sharing link {} deleted by user {}", link.id.String(), user->basic.id.String());
    }
    // Hooks run after the row is gone and get the link as loaded, since it can no longer be read.
    m.del_hooks_.Call(link);
  }
};

// ---------------------------------------------------------------------------

Manager::Manager(vask::logger::Logger logger, Dependencies deps, std::chrono::nanoseconds permanent_delete)
    : logger_(std::move(logger)), deps_(std::move(deps)), permanent_delete_(permanent_delete) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::New(const vask::config::Section& section, vask::logger::Logger logger,
                                      Dependencies deps) {
  // Returns the names of the hash settings that were missing or zero, so an incomplete
  // configuration is logged and the manager still starts.
  const auto defaulted = ParseHashParams(section.Raw());
  if (!defaulted.empty()) {
    logger.Warnf("fileSharing.hashParameters: {} missing or zero, taking the built-in values",
                 fmt::join(defaulted, ", "));
  }
  // One span with two uses: how long a revoked link is kept before the clean-up run deletes it,
  // and how long links on a broken pool last.
  std::chrono::nanoseconds permanent_delete = kDefaultPermanentDeleteTime;
  const auto& raw = section.Raw();
  if (raw.is_object() && raw.contains("clean") && raw.at("clean").is_object()) {
    const vask::config::Section clean(section.Name() + ".clean", raw.at("clean"));
    // A malformed duration does not stop the start; it is logged and the default stands.
    try {
      permanent_delete = clean.Duration("permanentDeleteTime", kDefaultPermanentDeleteTime);
    } catch (const std::exception& e) {
      logger.Warnf("fileSharing.clean.permanentDeleteTime: {}, taking 168h", e.what());
      permanent_delete = kDefaultPermanentDeleteTime;
    }
  }
  // PathOf and PoolIDOf use the service paths without testing them, so no manager is built without
  // them. Others, such as the directory, the locks and the files client, may be absent and are
  // tested where they are used.
  if (!deps.service_paths) throw vask::errors::Internal("file sharing manager needs the service paths");
  if (!deps.links_removed) {
    // The lambda keeps its own copy of the events pointer, so it stays valid after deps is moved
    // below.
    deps.links_removed = [events = deps.events](const std::string& user, const std::string& owner_id) {
      ReportLinksRemoved(events.get(), user, owner_id);
    };
  }
  if (!deps.group_ids) deps.group_ids = [](const std::string&) { return std::vector<std::string>{}; };
  // Copied out before deps is moved into the manager, because the revoker is built after that.
  auto tokens = deps.tokens;
  auto* stream = deps.stream;
  std::shared_ptr<Manager> m(new Manager(logger, std::move(deps), permanent_delete));
  m->revoker_ = std::make_shared<SharedTokenRevoker>(std::move(tokens), stream, logger);
  return m;
}

// An unknown token and a failed query both give an empty string, so an empty result is no proof
// that the link is gone.
std::string Manager::LinkIDByToken(const std::string& token) {
  try {
    if (auto row = Impl{*this}.Handle()->QueryRow("SELECT id FROM file_sharings WHERE token = $1", {token})) {
      return row->Get<Uuid>(0).String();
    }
  } catch (const std::exception&) {
  }
  return "";
}

// Called by DeleteOne for the link it deleted. The bulk deletions do not run it;
// DeleteAllFileSharings calls the other kind of hook once instead.
vask::observer::hooks::Handle Manager::AddDeleteHook(DeleteHook hook) { return del_hooks_.Add(std::move(hook)); }
vask::observer::hooks::Handle Manager::AddDeleteAllHook(std::function<void()> hook) {
  return del_all_hooks_.Add(std::move(hook));
}

model::drivepath::PathHelper Manager::GetPathFromFileSharing(const FileSharing& link) const {
  // Impl holds a non-const reference, hence the cast; PathOf is const and changes nothing in the
  // manager.
  return Impl{const_cast<Manager&>(*this)}.PathOf(link);
}

model::drivepath::PathHelper Manager::JoinSubPath(const model::drivepath::PathHelper& base, const std::string& sub_path) {
  // A sub path starts with the shared item's own name. For the base "docs/reports",
  // "reports/q1.txt" is joined as "q1.txt", while "reports" and "" give the base itself. Cleaning
  // comes first, so "reports/../plans" has become "/plans" when the names are compared and is
  // refused as an escape.
  const std::string cleaned = CleanAbsolute("/" + sub_path);
  if (cleaned == "/") return base;
  const std::string name = LastElement(base.ResourcePath());
  if (cleaned == "/" + name) return base;
  // The closing slash keeps "/reports2/x" from passing as an item below "reports".
  const std::string prefix = "/" + name + "/";
  if (!name.empty() && cleaned.starts_with(prefix)) {
    model::drivepath::PathHelper joined;
    try {
      joined = base.JoinPath({cleaned.substr(prefix.size())});
    } catch (const std::exception& e) {
      throw Error(Kind::kForbidden, std::string(kErrInvalidResourcePath), e, std::string(kErrInvalidResourcePath));
    }
    // A second barrier behind the cleaning: whatever JoinPath made of the rest, a result outside
    // the base is refused.
    if (!AtOrBelow(joined.FilePath(), base.FilePath())) {
      throw Error(Kind::kForbidden, std::string(kErrInvalidResourcePath) + ": missing base path",
                  std::string(kErrResourcePathEscape));
    }
    return joined;
  }
  throw Error(Kind::kForbidden, std::string(kErrInvalidResourcePath) + ": missing base name",
              std::string(kErrResourcePathEscape));
}

// --- create, update, get, list

FileSharingWithResource Manager::CreateFileSharing(const CreateOptions& opts) {
  Impl impl{*this};
  // These records hold nothing but the id; the full users come from the read-back after the save.
  std::vector<User> recipients;
  for (const auto& id : opts.shared_with) {
    User u;
    u.basic.id = id;
    recipients.push_back(std::move(u));
  }
  logger_.Debugf("create file-sharing, opts {}", FormatCreateForLog(opts));

  try {
    if (opts.user.applied_policy_id.IsNil()) throw ErrMissingAppliedPolicyID();
    if (opts.type == model::kFileSharingTypePublic) {
      if (!opts.shared_with.empty()) throw ErrSharedWithShouldBeEmpty();
    } else if (opts.type == model::kFileSharingTypeUsersOnly) {
      // Recipients prove themselves with their own account password in VerifyUser, so a link
      // password is refused on this type rather than silently ignored, and so is an access limit.
      if (opts.shared_with.empty()) throw ErrSharedWithShouldNotBeEmpty();
      if (opts.access_limit > 0) throw ErrAccessLimitUnavailable();
      if (!opts.password.empty()) throw ErrPasswordUnavailable();
    } else {
      throw ErrUnknownType();
    }
  } catch (const Error& e) {
    logger_.Warn(e.what());
    throw;
  }

  auto path = impl.ParseURLPath(opts.user, opts.path);
  // The user is passed as the owner, without recipients: a path on the user's own drive passes,
  // and one on a shared drive needs the upload permission.
  impl.CheckViewPermission(&opts.user, opts.user, opts.group_ids, path, {});
  auto base = path.JoinPath({""});
  // An empty resource path is the drive itself. Such an item has no name, and JoinSubPath, which
  // matches on the name, would refuse everything below it.
  if (base.ResourcePath().empty()) throw ErrCannotShareRoot();
  if (impl.DriveLocked(base)) throw ErrDriveLocked();

  FileSharing link;
  if (base.IsSharedDrive()) {
    try {
      link.shared_drive_id = access::GetSharedDriveID(*impl.Handle(), base.SharedDriveName());
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get shared drive by name {}: {}", base.SharedDriveName(), e.what());
      throw ErrInternal();
    }
  } else {
    link.storage_profile_id = opts.user.applied_policy_id;
  }

  // Catches the usual case before a token is made. Two requests at once can both get past this; a
  // unique violation at the insert then gives the loser the same error.
  if (!impl.LinksOnPath(opts.user, base).empty()) {
    logger_.Warnf("duplicated file-sharing link found, user {}, path {}", opts.user.basic.id.String(), base.FilePath());
    throw ErrDuplicatedFileSharing();
  }
  // Proves that the item exists and can be read before anything is created. The result is reused
  // in the answer.
  auto resource = impl.GetResource(base, base, true);

  std::string hashed;
  if (!opts.password.empty()) {
    try {
      hashed = Hash(opts.password);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to hash password: {}", e.what());
      throw ErrInternal();
    }
  }
  // Made as late as possible, since the steps above can throw and would leave a token without a
  // link at the console. A failing step added between here and the save has to revoke it, as the
  // catch below does.
  link.token = impl.CreateSharedToken(opts.expires_at);
  link.type = opts.type;
  link.expires_at = opts.expires_at;
  link.access_limit = opts.access_limit;
  link.password = hashed;
  link.created_by = opts.user.basic.id;
  link.resource_path = base.ResourcePath();
  link.shared_with_users = recipients;
  try {
    impl.Handle()->Transaction([&](db::Executor& tx) { model::CreateFileSharing(tx, link); });
  } catch (const std::exception& e) {
    // The console token of a link that was not stored must not stay usable.
    impl.Revoke({{link.id.String(), link.token}});
    if (HasCode(e, db::kSqlUniqueViolation)) {
      logger_.Warnf("duplicated file-sharing link found, user {}, path {}", opts.user.basic.id.String(),
                    base.FilePath());
      throw ErrDuplicatedFileSharing();
    }
    logger_.Errorf("failed to save file-sharing link: {}", e.what());
    throw;
  }
  FileSharing stored;
  try {
    // Read back so that the answer holds what was stored, with the owner, full recipient records
    // and directory data instead of the bare ids.
    stored = impl.GetByID(link.id);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get file-sharing link after save: {}", e.what());
    throw;
  }
  auto out = impl.Entry(std::move(stored), base, base);
  out.resource = std::move(resource);
  return out;
}

FileSharingWithResource Manager::UpdateFileSharing(const User& user, const std::vector<std::string>& group_ids,
                                                   const Uuid& id, const UpdateOptions& opts) {
  Impl impl{*this};
  logger_.Debugf("update file-sharing by id {}, user {}, opts {}", id.String(), user.basic.id.String(),
                 FormatUpdateForLog(opts));
  FileSharing result;
  // Set inside the callback. WithLocked throws if the callback does not finish, so the path is
  // present when the answer is built.
  std::optional<model::drivepath::PathHelper> base;
  impl.WithLocked("id", id.String(), [&](db::Executor& tx, FileSharing& link) {
    logger_.Debugf("locked file-sharing link {} for update", link.id.String());
    try {
      if (link.type == model::kFileSharingTypePublic) {
        if (opts.shared_with) throw ErrSharedWithShouldBeEmpty();
      } else if (link.type == model::kFileSharingTypeUsersOnly) {
        // An absent optional field means leave it as it is. The list may therefore be omitted, but
        // sending an empty one would leave the link without recipients.
        if (opts.shared_with && opts.shared_with->empty()) throw ErrSharedWithShouldNotBeEmpty();
        if (opts.access_limit) throw ErrAccessLimitUnavailable();
        if (opts.password) throw ErrPasswordUnavailable();
      } else {
        throw ErrUnknownType();
      }
    } catch (const Error& e) {
      logger_.Warn(e.what());
      throw;
    }
    base = impl.PathOf(link);
    impl.CheckPermissionByType(kPermissionUpdate, link.created_by_user.get(), &user, group_ids, *base);
    link.drive_locked = impl.DriveLocked(*base);
    if (link.drive_locked) throw ErrDriveLocked();

    const auto now = impl.Now();
    if (link.type == model::kFileSharingTypePublic) {
      // Whoever updates a public link becomes its owner, even if the request has no other field.
      std::vector<std::string> sets = {"created_by = $1"};
      std::vector<db::Value> args = {user.basic.id.String()};
      auto add = [&](const std::string& column, db::Value v) {
        // The value is appended first, so args.size() is its placeholder number. With just an
        // access limit in the request: $1 created_by, $2 access_limit, $3 accessed_times, $4
        // revoked_at, $5 updated_at, and the id, appended last, is $6 in the WHERE.
        args.push_back(std::move(v));
        sets.push_back(fmt::format("{} = ${}", column, args.size()));
      };
      if (opts.access_limit) {
        add("access_limit", *opts.access_limit);
        // A new limit starts a new count and lifts a revocation that the old limit may have
        // caused. If the link has also passed its expiry, the next clean-up run marks it again.
        add("accessed_times", std::int64_t{0});
        add("revoked_at", nullptr);
      }
      if (opts.password) {
        std::string hashed;
        // An empty password is not hashed but stored as an empty string, the same value
        // CreateFileSharing stores for a link without a password.
        if (!opts.password->empty()) {
          try {
            hashed = Hash(*opts.password);
          } catch (const std::exception& e) {
            logger_.Errorf("failed to generate update struct: hash password: {}", e.what());
            throw ErrInternal();
          }
        }
        add("password", hashed);
      }
      add("updated_at", now);
      args.push_back(link.id.String());
      try {
        auto row = tx.MustQueryRow(fmt::format("UPDATE file_sharings SET {} WHERE id = ${} RETURNING access_limit, "
                                               "accessed_times, password, revoked_at, updated_at",
                                               fmt::join(sets, ", "), args.size()),
                                   args);
        link.access_limit = row.Get<std::int64_t>(0);
        link.accessed_times = row.Get<std::int64_t>(1);
        link.password = row.Get<std::string>(2);
        // NULL becomes Time{}, the value the other code reads as not revoked.
        link.revoked_at = row.Get<std::optional<db::TimePoint>>(3).value_or(Time{});
        link.updated_at = row.Get<db::TimePoint>(4);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to update file-sharing link: {}", e.what());
        throw;
      }
      link.created_by = user.basic.id;
      link.created_by_user = std::make_shared<User>(user);
    } else if (opts.shared_with) {
      try {
        // The list is replaced as a whole. Both statements belong to the transaction, so other
        // readers see the old list or the new one, and ON CONFLICT lets an id repeated in the
        // request pass.
        tx.Exec("DELETE FROM file_sharings_users WHERE file_sharing_id = $1", {link.id.String()});
        for (const auto& uid : *opts.shared_with) {
          tx.Exec("INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                  {link.id.String(), uid.String()});
        }
      } catch (const std::exception& e) {
        logger_.Errorf("failed to update file-sharing link: {}", e.what());
        throw;
      }
      try {
        // LoadRelations works on a vector, so the link goes in as a copy and just the recipients
        // are taken back. Reading through tx makes the rows inserted above visible before the
        // commit.
        std::vector<FileSharing> reloaded{link};
        Impl::LoadRelations(tx, reloaded);
        link.shared_with_users = reloaded.front().shared_with_users;
      } catch (const std::exception& e) {
        logger_.Errorf("failed to get file-sharing link shared with users list: {}", e.what());
        throw;
      }
      try {
        auto row = tx.MustQueryRow("UPDATE file_sharings SET created_by = $1, updated_at = $2 WHERE id = $3 "
                                   "RETURNING updated_at",
                                   {user.basic.id.String(), now, link.id.String()});
        link.updated_at = row.Get<db::TimePoint>(0);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to update created_by of file-sharing link {}: {}", link.id.String(), e.what());
        throw;
      }
      link.created_by = user.basic.id;
      link.created_by_user = std::make_shared<User>(user);
    }
    result = link;
  });
  try {
    // The change is already committed, so a directory failure is not reported as a failed update;
    // the user data is then incomplete.
    impl.MergeNosUsers(result);
  } catch (const std::exception&) {
  }
  return impl.Entry(std::move(result), *base, *base);
}

FileSharingWithResource Manager::GetFileSharing(const User& user, const std::vector<std::string>& group_ids,
                                                const Uuid& id, const std::string& sub_path, bool with_resource) {
  Impl impl{*this};
  logger_.Debugf("get file-sharing by id {}, user {}, resource path {}, get resource {}", id.String(),
                 user.basic.id.String(), sub_path, with_resource);
  FileSharing link = impl.GetByID(id);
  auto base = impl.PathOf(link);
  impl.CheckViewPermission(link.created_by_user.get(), user, group_ids, base, link.shared_with_users);
  impl.SetBrokenStoragePoolExpireTime(link, base);
  // Empties the link's field alone. The base was computed earlier and still leads to the item, so
  // the steps below are unaffected.
  impl.EraseResourcePathIfNecessary(user, group_ids, link, base);
  auto sub = impl.ResourceSubPath(&user, base, sub_path);
  link.drive_locked = impl.DriveLocked(sub);
  auto out = impl.Entry(std::move(link), base, sub);
  // A locked drive is reported through drive_locked and not as an error, and no read is tried. The
  // flag is read from the entry because link has been moved into it.
  if (!out.file_sharing->drive_locked && with_resource) out.resource = impl.GetResource(base, sub, false);
  return out;
}

std::vector<FileSharingWithResource> Manager::GetAllFileSharings(const User& user, bool with_resource) {
  Impl impl{*this};
  logger_.Debugf("get all file-sharing links, user {}, get resource {}", user.basic.id.String(), with_resource);
  bool manager = false;
  try {
    // Managers get the links of all shared drives. Others get those on drives where their own role
    // or a group's role has the upload permission, the same right CheckViewPermission asks for.
    // Both also get the links they own.
    manager = access::CheckManager(*deps_.db, user.basic.id);
  } catch (const std::exception& e) {
    logger_.Errorf("check permission err: {}", e.what());
    throw;
  }
  std::vector<FileSharing> links;
  try {
    if (manager) {
      links = Impl::Load(*impl.Handle(), "created_by = $1 OR shared_drive_id IS NOT NULL ORDER BY created_at, id",
                         {user.basic.id.String()});
    } else {
      // The default set in New yields no groups; then just the roles held directly count.
      const auto groups = ParseIDs(deps_.group_ids(user.basic.id.String()));
      links = Impl::Load(
          *impl.Handle(),
          "created_by = $1 OR (shared_drive_id IS NOT NULL AND ("
          "EXISTS (SELECT 1 FROM shared_drives_users_roles sur JOIN roles_permissions rp ON rp.role_id = sur.role_id "
          "WHERE sur.shared_drive_id = file_sharings.shared_drive_id AND sur.user_id = $1 AND rp.permission_id = $2) "
          "OR EXISTS (SELECT 1 FROM groups_drives_roles gdr JOIN roles_permissions rp ON rp.role_id = gdr.role_id "
          "WHERE gdr.drive_id = file_sharings.shared_drive_id AND gdr.group_id = ANY($3::uuid[]) "
          "AND rp.permission_id = $2))) ORDER BY created_at, id",
          {user.basic.id.String(), model::PermissionUpload.String(), access::UuidArray(groups)});
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get file-sharing links: {}", e.what());
    throw ErrFailedToGetFileSharing();
  }
  try {
    impl.MergeNosUsers(links);
  } catch (const std::exception&) {
    throw ErrFailedToGetUserData();
  }
  const auto broken = impl.BrokenPoolTimes();
  std::vector<FileSharingWithResource> out;
  std::map<std::string, bool> locks;
  for (auto& link : links) {
    auto entry = impl.ListEntry(std::move(link), locks, with_resource, true);
    std::string pool;
    try {
      // Uses the entry and not link, which ListEntry has taken over.
      pool = Impl::PoolIDOf(*deps_.service_paths, *entry.share_base_ph);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("parse share base service path for file-sharing link {}: {}",
                                               entry.file_sharing->id.String(), e.what()));
    }
    if (auto it = broken.find(pool); it != broken.end()) {
      OverwriteBrokenStoragePoolExpireTime(*entry.file_sharing, it->second, permanent_delete_);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<FileSharingWithResource> Manager::GetFileSharingsSharedWithUser(const User& user,
                                                                            const std::vector<std::string>& group_ids,
                                                                            bool with_resource) {
  Impl impl{*this};
  logger_.Debugf("get file-sharing links shared with user {}, get resource {}", user.basic.id.String(), with_resource);
  std::vector<FileSharing> links;
  try {
    links = Impl::Load(*impl.Handle(),
                       "id IN (SELECT file_sharing_id FROM file_sharings_users WHERE user_id = $1) "
                       "ORDER BY created_at, id",
                       {user.basic.id.String()});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get file-sharing links shared with user {}: {}", user.basic.id.String(), e.what());
    throw ErrFailedToGetFileSharing();
  }
  try {
    impl.MergeNosUsers(links);
  } catch (const std::exception&) {
    throw ErrFailedToGetUserData();
  }
  std::vector<FileSharingWithResource> out;
  std::map<std::string, bool> locks;
  for (auto& link : links) {
    // Asks for the full resource, whereas GetAllFileSharings takes the brief form.
    auto entry = impl.ListEntry(std::move(link), locks, with_resource, false);
    // Has to follow ListEntry, which derives the path from resource_path; cleared earlier, there
    // would be no item to resolve.
    impl.EraseResourcePathIfNecessary(user, group_ids, *entry.file_sharing, *entry.share_base_ph);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<FileSharing> Manager::GetFileSharingsByURLPath(const User& user, const std::vector<std::string>& group_ids,
                                                           const std::string& url_path) {
  Impl impl{*this};
  logger_.Debugf("get file-sharing links by url path {}, user {}", url_path, user.basic.id.String());
  auto path = impl.ParseURLPath(user, url_path);
  impl.CheckViewPermission(&user, user, group_ids, path, {});
  std::vector<FileSharing> links;
  try {
    links = impl.LinksOnPath(user, path);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get file-sharing link by path {}, user {}: {}", url_path, user.basic.id.String(),
                   e.what());
    throw;
  }
  // No links is a normal answer, and returning here spares the pool, lock and directory look-ups.
  if (links.empty()) return links;
  impl.SetBrokenStoragePoolExpireTimes(path, links);
  try {
    if (impl.DriveLocked(path)) throw ErrDriveLocked();
  } catch (const std::exception& e) {
    if (HasCode(e, kErrDriveLocked)) throw;
    // A lock check that fails because the path does not exist is passed over, so the links of a
    // vanished item can still be listed. Other failures go on to the caller.
    if (!HasCode(e, "file does not exist") && vask::errors::KindOf(e) != Kind::kNotFound) throw;
  }
  try {
    impl.MergeNosUsers(links);
  } catch (const std::exception&) {
    throw ErrFailedToGetUserData();
  }
  return links;
}

// --- guests

FileSharingWithResource Manager::GetFileSharingPublic(const std::string& token, const std::string& sub_path,
                                                      bool with_resource) {
  // Reads the link without locking the row and without counting an opening; the challenge and the
  // counting belong to VerifyAndAccess and Access.
  Impl impl{*this};
  FileSharing link = impl.GetByToken(token);
  auto base = impl.PathOf(link);
  // Has to run before the expiry test: a link without an expiry on a broken pool ends at the
  // pool's deadline.
  impl.SetBrokenStoragePoolExpireTime(link, base);
  if (Unusable(link, impl.Now())) {
    logger_.Infof("file-sharing link {} expired or revoked", link.id.String());
    throw ErrFileSharingNotFound();
  }
  auto sub = impl.ResourceSubPath(nullptr, base, sub_path);
  link.drive_locked = impl.DriveLocked(sub);
  auto out = impl.Entry(std::move(link), base, sub);
  if (with_resource) out.resource = impl.GetResource(base, sub, false);
  return out;
}

std::shared_ptr<FileSharing> Manager::VerifyAndAccess(const std::string& token, const Challenge& challenge,
                                                      const std::vector<AccessCheckFunc>& checks) {
  Impl impl{*this};
  // The order counts: a used-up link is refused before any password is tried, and the caller's
  // checks run last, on a guest already verified. The lambdas hold references to the arguments,
  // which works because CheckAccess runs them before it returns.
  return impl.CheckAccess(token, {[&](const FileSharing& l) { impl.VerifyAccessLimit(l); },
                                  [&](const FileSharing& l) { impl.VerifyUser(l, challenge); },
                                  [&](const FileSharing& l) { impl.VerifyPassword(l, challenge); },
                                  [&](const FileSharing& l) { impl.VerifyChecks(l, checks); }});
}

std::shared_ptr<FileSharing> Manager::Access(const std::string& token, const std::vector<AccessCheckFunc>& checks) {
  Impl impl{*this};
  // The same path without a challenge: neither user nor password is asked for, so the caller must
  // have dealt with that.
  return impl.CheckAccess(token, {[&](const FileSharing& l) { impl.VerifyAccessLimit(l); },
                                  [&](const FileSharing& l) { impl.VerifyChecks(l, checks); }});
}

// --- deletions

FileSharing Manager::DeleteFileSharing(const User& user, const std::vector<std::string>& group_ids, const Uuid& id) {
  Impl impl{*this};
  logger_.Debugf("delete file-sharing link by id {}, user {}", id.String(), user.basic.id.String());
  FileSharing link = impl.GetByID(id);
  // The loaded link outlives its row and is returned, so the caller can still report what was
  // deleted.
  impl.DeleteOne(&user, group_ids, link, false);
  return link;
}

void Manager::DeleteFileSharingBySystem(const std::string& token) {
  Impl impl{*this};
  FileSharing link = impl.GetByToken(token);
  // Without a user the permission check is skipped, but the drive lock still counts: on a locked
  // drive the link stays and the caller gets ErrDriveLocked.
  impl.DeleteOne(nullptr, {}, link, true);
}

void Manager::DeleteAllFileSharings() {
  Impl impl{*this};
  std::vector<LinkToken> tokens;
  impl.Handle()->Transaction([&](db::Executor& tx) {
    try {
      // The tokens are read before the rows go, because the revoker needs them afterwards.
      tokens = TokenColumn(tx.Query("SELECT id::text, token FROM file_sharings ORDER BY created_at, id FOR UPDATE"));
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "select tokens failed");
    }
    try {
      tx.Exec("DELETE FROM file_sharings WHERE 1 = 1");
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "delete file sharings failed");
    }
  });
  logger_.Infof("deleted all file-sharing links: {} link(s) removed", tokens.size());
  // Reached after the commit. A rollback throws before this line, so neither the hooks nor the
  // revoker act on links that still exist.
  del_all_hooks_.Call();
  impl.Revoke(tokens);
}

void Manager::OnRemoteAccessDisabled(const std::string& owner_id) {
  logger_.Info("remote access is disabled, removing all file sharings");
  try {
    DeleteAllFileSharings();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to remove all file sharings on remote access disabled: {}", e.what());
    // The links may still be there, so no event may say that they were removed.
    return;
  }
  // The id serves as the name when the directory is absent or fails, so the event is sent in any
  // case.
  std::string name = owner_id;
  if (deps_.directory) {
    try {
      name = deps_.directory->GetUser(owner_id).Name();
    } catch (const std::exception& e) {
      logger_.Warnf("get owner {} for the shared links removed event failed: {}", owner_id, e.what());
    }
  }
  deps_.links_removed(name, owner_id);
}

void Manager::DeleteFileSharingByDriveIDs(const std::vector<std::string>& drive_ids) {
  Impl impl{*this};
  // The one list is compared with both columns of the statement. Ids that do not parse are
  // dropped, and a list that ends up empty deletes nothing.
  const auto ids = access::UuidArray(ParseIDs(drive_ids));
  auto rows = impl.Handle()->Query(
      "DELETE FROM file_sharings WHERE shared_drive_id = ANY($1::uuid[]) OR policy_id = ANY($1::uuid[]) RETURNING id::text, token",
      {ids});
  auto tokens = TokenColumn(rows);
  if (tokens.empty()) return;
  logger_.Infof("deleted {} file-sharing link(s) for drive IDs {}", tokens.size(), fmt::join(drive_ids, ","));
  impl.Revoke(tokens);
}

void Manager::DeletePDFileSharingsByUsername(const std::string& username) {
  Impl impl{*this};
  Uuid user_id;
  try {
    user_id = access::GetUserID(*impl.Handle(), username);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get user id by username {}: {}", username, e.what());
    throw;
  }
  std::vector<LinkToken> tokens;
  try {
    // The IS NULL condition limits this to the personal drive; links the user made on shared
    // drives stay. RETURNING yields the tokens of exactly the rows removed.
    tokens = TokenColumn(impl.Handle()->Query(
        "DELETE FROM file_sharings WHERE created_by = $1 AND shared_drive_id IS NULL RETURNING id::text, token",
        {user_id.String()}));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete personal-drive file sharing links by user {}: {}", user_id.String(), e.what());
    throw;
  }
  if (tokens.empty()) return;
  logger_.Infof("deleted {} personal-drive file-sharing link(s) for user {}", tokens.size(), user_id.String());
  impl.Revoke(tokens);
}

// OnSharedDriveChanged calls this and swallows the exception, so the failure has to be logged
// here.
void Manager::DeleteSDFileSharings(const Uuid& shared_drive_id) {
  Impl impl{*this};
  std::vector<LinkToken> tokens;
  try {
    tokens = TokenColumn(impl.Handle()->Query(
        "DELETE FROM file_sharings WHERE shared_drive_id = $1 RETURNING id::text, token", {shared_drive_id.String()}));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete shared-drive file sharing links by id {}: {}", shared_drive_id.String(), e.what());
    throw;
  }
  if (tokens.empty()) return;
  logger_.Infof("deleted {} file-sharing link(s) for shared drive {}", tokens.size(), shared_drive_id.String());
  impl.Revoke(tokens);
}

void Manager::DeleteFileSharingsByDriveFilePath(const zdpath::DriveFilePath& path) {
  Impl impl{*this};
  std::string file_path = path.FilePath();
  // Stored resource paths have no leading slash, so one is cut off before comparing.
  if (file_path.starts_with('/')) file_path.erase(0, 1);
  // An empty path would mean the whole drive, which this method does not handle.
  if (file_path.empty()) return;
  // For "docs/a_b" the pattern is "docs/a\_b/%". Together with the equality test it covers the
  // item and what lies below it, but not its neighbour "docs/a_bc".
  const std::string pattern = EscapeLikeWildcards(file_path) + "/%";
  const auto& drive = path.GetDrivePath();
  std::vector<LinkToken> tokens;
  try {
    if (drive->IsShared()) {
      Uuid id;
      try {
        id = access::GetSharedDriveID(*impl.Handle(), drive->DriveName());
      } catch (const std::exception& e) {
        logger_.Errorf("failed to get shared drive ID for {}: {}", drive->DriveName(), e.what());
        throw;
      }
      tokens = TokenColumn(impl.Handle()->Query(
          "DELETE FROM file_sharings WHERE shared_drive_id = $1 AND (resource_path = $2 OR resource_path LIKE $3 "
          "ESCAPE E'\\\\') RETURNING id::text, token",
          {id.String(), file_path, pattern}));
    } else if (drive->IsPersonal()) {
      Uuid id;
      try {
        id = access::GetUserID(*impl.Handle(), drive->DriveName());
      } catch (const std::exception& e) {
        logger_.Errorf("failed to get user ID for {}: {}", drive->DriveName(), e.what());
        throw;
      }
      // The user's id and the missing drive id together mark links on this personal drive; the
      // same relative path in another user's drive is left alone.
      tokens = TokenColumn(impl.Handle()->Query(
          "DELETE FROM file_sharings WHERE created_by = $1 AND shared_drive_id IS NULL AND (resource_path = $2 OR "
          "resource_path LIKE $3 ESCAPE E'\\\\') RETURNING id::text, token",
          {id.String(), file_path, pattern}));
    } else {
      return;
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete file-sharing links for path {}: {}", path.FilePath(), e.what());
    throw;
  }
  if (tokens.empty()) return;
  logger_.Infof("deleted {} file-sharing link(s) for trashed path {}", tokens.size(), path.FilePath());
  impl.Revoke(tokens);
}

// Sorts the links into to_revoke and to_remove, then acts with one statement for each. With a span
// of 168 hours, an expired link is first marked with revoked_at; runs within that span leave the
// mark as it is, and the first run after it deletes the row. Errors are logged and not thrown.
void Manager::RevokeInvalidFileSharings() {
  Impl impl{*this};
  // Taken once, so that one instant decides for all links of the run.
  const auto now = impl.Now();
  std::vector<FileSharing> links;
  try {
    links = Impl::Load(*impl.Handle(), "TRUE ORDER BY created_at, id", {});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get all file-sharing links: {}", e.what());
    return;
  }
  std::map<std::string, Time> broken;
  try {
    // Without this list, files on a broken pool could be taken for deleted ones, so a failure here
    // ends the run.
    broken = impl.BrokenPoolTimes();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get broken storage pool times: {}", e.what());
    return;
  }
  std::vector<Uuid> to_revoke;
  std::vector<FileSharing> to_remove;
  std::map<std::string, bool> locks;
  for (auto& link : links) {
    model::drivepath::PathHelper base, sub;
    try {
      // A link whose path cannot be built is skipped: it is neither marked nor deleted in this
      // run.
      base = impl.PathOf(link);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get path from file-sharing link {}: {}", link.id.String(), e.what());
      continue;
    }
    try {
      sub = impl.ResourceSubPath(nullptr, base, "");
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get resource sub path from file-sharing link {}: {}", link.id.String(), e.what());
      continue;
    }
    // A link put on to_revoke still goes through the checks below and can land in to_remove as
    // well if its file is gone. The update runs before the delete, so the overlap does no harm.
    if (link.revoked_at == Time{}) {
      const bool expired = link.expires_at != Time{} && link.expires_at < now;
      if (expired || link.BeyondAccessLimit()) to_revoke.push_back(link.id);
    } else if (link.revoked_at + permanent_delete_ < now) {
      // The continue keeps the link from being added again further down.
      to_remove.push_back(link);
      continue;
    }
    std::string pool;
    try {
      pool = Impl::PoolIDOf(*deps_.service_paths, base);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to parse share base service path for file-sharing link {}: {}", link.id.String(),
                     e.what());
      continue;
    }
    // Items on a broken pool are not read, as a failure there says nothing about the file. With a
    // span of 168 hours, a pool broken for 169 hours loses its links and one broken for 167 keeps
    // them.
    if (auto it = broken.find(pool); it != broken.end()) {
      if (it->second + permanent_delete_ < now) to_remove.push_back(link);
      continue;
    }
    bool locked = false;
    try {
      locked = impl.CheckLockedDrives(locks, sub);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to check drive locked status for file-sharing link {}: {}", link.id.String(), e.what());
      // A drive whose state is unknown may be locked: keep its links.
      continue;
    }
    if (locked) continue;
    try {
      // The result is dropped: the read just tests whether the item exists.
      impl.GetResource(base, sub, true);
    } catch (const std::exception& e) {
      logger_.Infof("can not get resource of file-sharing link {}: {}; removing", link.id.String(), e.what());
      // A refused or unknown read keeps the link for a later run.
      if (HasCode(e, kErrResourceNotFound)) to_remove.push_back(link);
    }
  }
  // If marking fails, the removal below still runs, and the unmarked links are found again next
  // time.
  if (!to_revoke.empty()) {
    try {
      impl.Handle()->Exec("UPDATE file_sharings SET revoked_at = $1, updated_at = $1 WHERE id = ANY($2::uuid[])",
                          {now, access::UuidArray(to_revoke)});
    } catch (const std::exception& e) {
      logger_.Warnf("failed to revoke invalid file-sharing links: {}", e.what());
    }
  }
  if (!to_remove.empty()) {
    std::vector<Uuid> ids;
    for (const auto& l : to_remove) ids.push_back(l.id);
    try {
      // Tokens come from the deleted rows and not from to_remove, so links that somebody else
      // deleted in the meantime are not revoked here again.
      auto tokens = TokenColumn(impl.Handle()->Query(
          "DELETE FROM file_sharings WHERE id = ANY($1::uuid[]) RETURNING id::text, token", {access::UuidArray(ids)}));
      impl.Revoke(tokens);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to remove invalid file-sharing links: {}", e.what());
    }
  }
}

// --- free functions

Time BrokenPoolDeadline(Time since, std::chrono::nanoseconds permanent_delete) {
  // Moves the end of the span to the last second of its day, counted in UTC. A pool broken on
  // Monday at 10:00 with 168 hours reaches the next Monday at 10:00; the day floor makes that
  // 00:00, and the sum is 23:59:59 of that Monday.
  const auto deadline = std::chrono::floor<std::chrono::seconds>(since + permanent_delete);
  const auto day = std::chrono::floor<std::chrono::days>(deadline);
  return Time(std::chrono::duration_cast<Time::duration>((day + std::chrono::hours(23) + std::chrono::minutes(59) +
                                                          std::chrono::seconds(59))
                                                             .time_since_epoch()));
}

void OverwriteBrokenStoragePoolExpireTime(FileSharing& link, Time since, std::chrono::nanoseconds permanent_delete) {
  const Time deadline = BrokenPoolDeadline(since, permanent_delete);
  // Can shorten a lifetime but not extend it. With the deadline on day 8, an expiry on day 5
  // stays, while one on day 20, or none at all, becomes day 8. Applying it twice changes nothing.
  if (link.expires_at == Time{} || link.expires_at > deadline) link.expires_at = deadline;
}

void OnSharedDriveChanged(std::shared_ptr<Manager> manager, shareddriveevent::Observable& subject) {
  // A weak pointer, so the subscription does not keep the manager alive; once it is gone, events
  // are ignored.
  std::weak_ptr<Manager> weak = manager;
  subject.Register(vask::observer::subscriber::New([weak](const std::any& v) {
    // On a pointer any_cast gives null for another type instead of throwing. The strong pointer
    // locked next keeps the manager alive until the deletion is done.
    const auto* e = std::any_cast<shareddriveevent::Event>(&v);
    auto m = weak.lock();
    if (e == nullptr || !m) return;
    bool drop = false;
    if (e->action == shareddriveevent::Action::kDelete) {
      drop = true;
    } else if (e->action == shareddriveevent::Action::kUpdate && shareddriveevent::HasUpdateStatus(e->Extras())) {
      // Of the updates just a change of status counts, so other edits leave the links. An active
      // drive that is not isolated keeps them; an inactive or isolated one loses them.
      drop = !(e->shared_drive.IsActive() && !e->shared_drive.IsNFSIsolated());
    }
    if (!drop) return;
    try {
      m->DeleteSDFileSharings(e->shared_drive.basic.id);
    } catch (const std::exception&) {
      // Logged by the deletion; the drive change stands.
    }
  }));
}

}  // namespace sundrel::filesharing
