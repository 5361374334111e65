/*
 * Answers file searches in two ways: an HTTP request that collects the hits of all folders into
 * one JSON answer, and a websocket call that streams them in batches up to a limit. Both parse the
 * location, check the caller's view permission, resolve the location to folders and let the
 * searcher walk them. A shared Transformer completes each hit during the walk, and the owner map
 * adds the owners' details afterwards. The searcher and the path resolver are created together or
 * not at all, so a null paths_ means that search is not available.
 */
#include "internal/api/search/search.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/search/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/drives/drive.h"
#include "internal/fileops/file.h"
#include "internal/model/trash.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::search {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

constexpr std::string_view kKindFolder = "folder";
constexpr std::string_view kKindOthers = "others";
constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// Joins the segments from index `from` on: {"shared", "team", "a", "b"} from 2 gives "a/b". An
// index at or past the end gives the empty text, which callers use for the root of a drive.
std::string Join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

bool Contains(const std::exception& e, std::string_view text) {
  return std::string_view(e.what()).find(text) != std::string_view::npos;
}

// Accepts an entry by its kind. Folders depend on with_folder_ alone; a file whose name maps to no
// known type counts as one of the others; a file of a known type must have that type in the list.
class TypeSearchFilter final : public fbsearch::SearchFilter {
 public:
  TypeSearchFilter(std::vector<std::string> types, bool with_folder, bool with_others)
      : types_(std::move(types)), with_folder_(with_folder), with_others_(with_others) {}
  bool Match(const fbsearch::DirEntry& entry) const override {
    if (entry.is_dir) return with_folder_;
    const std::string kind = fileops::FileNameToFileType(entry.name);
    if (kind.empty()) return with_others_;
    return std::find(types_.begin(), types_.end(), kind) != types_.end();
  }

 private:
  std::vector<std::string> types_;
  bool with_folder_;
  bool with_others_;
};

// Completes the hits of one request: URL paths and the owners' account
// names, looked up once per numeric id. Called from several walk threads.
class Transformer {
 public:
  // `paths` (the services' service paths) outlives the transformer; null
  // turns every hit's path into the empty text, as a path that does not parse.
  Transformer(vask::logger::Logger log, const zdpath::ServicePaths* paths) : log_(std::move(log)), paths_(paths) {}

  // Runs on the walk threads. Neither of its two steps drops the hit when it fails: a path that
  // does not parse becomes empty, and an unknown owner leaves the user name as it was.
  void TransformItem(model::Item& item, const osext::FileInfo& info) {
    try {
      if (!paths_) throw Error(Kind::kInternal, "no service paths");
      item.path = shared::ToURLPath(zdpath::ParseDriveFilePath(*paths_, item.path));
    } catch (const std::exception& e) {
      log_.Errorf("failed to parse drive file path: {}, error: {}", item.path, e.what());
      item.path.clear();
    }
    const std::string uid = osext::GetUIDStrByFileInfo(&info);
    {
      // The lock covers only the map. The account lookup below runs without it, so a slow lookup
      // does not hold up the other threads; two threads may look up the same id, and emplace then
      // keeps the first result.
      std::lock_guard lock(mu_);
      if (auto it = names_.find(uid); it != names_.end()) {
        item.owner_username = it->second;
        return;
      }
    }
    try {
      std::string name = model::LookupUsernameByUID(uid);
      std::lock_guard lock(mu_);
      names_.emplace(uid, name);
      item.owner_username = std::move(name);
    } catch (const std::exception& e) {
      // A failed lookup is not remembered, so the next hit with the same id tries again.
      log_.Warnf("failed to get sys username: {}", e.what());
    }
  }

  // The returned function holds a plain pointer to this object, so the transformer must outlive
  // each search that uses it.
  fbsearch::TransformSearchItemFunc Func() {
    return [this](model::Item& item, const osext::FileInfo& info) { TransformItem(item, info); };
  }

 private:
  vask::logger::Logger log_;
  const zdpath::ServicePaths* paths_;
  std::mutex mu_;
  std::map<std::string, std::string> names_;
};

// Lends the list to model::Items, whose method does the filling, and takes it back; moving both
// ways avoids a copy of the hits.
void FillOwners(std::vector<model::Item>& items, const model::OwnerMap& owners) {
  model::Items all{std::move(items)};
  all.FillOwnerInfo(owners);
  items = std::move(all.list);
}

// The v1 error answer: 403 for access and drive-state refusals, 500
// otherwise.
void SendSearchError(Context& c, const std::exception& e) {
  // The choice rests on the wording of the message, so rewording one of these errors where it is
  // thrown turns its 403 into a 500. The client gets a general error in the second case; callers
  // log the details first.
  for (std::string_view forbidden :
       {"access prohibited", "personal drive is not active", "shared drive is not active", "no permission"}) {
    if (Contains(e, forbidden)) return c.Forbidden();
  }
  c.InternalError(frame::ErrInternal());
}

// Throws on every path, which is why functions can end in a call to it without returning a value.
[[noreturn]] void Fail(int code, const std::string& message) { throw wss::StatusError(code, message); }

struct SearchRequest {
  std::string query;
  std::string location;
  std::string type;
  std::vector<std::string> types;
};

// A key that is missing or null keeps its empty default. A value of the wrong type makes the JSON
// library throw, and the handler below turns that into a StatusError, as it does for parameters
// that are no object.
SearchRequest DecodeRequest(const nlohmann::json& params) {
  try {
    SearchRequest r;
    if (!params.is_object()) throw std::invalid_argument("search parameters are not an object: " + params.dump());
    if (auto it = params.find("query"); it != params.end() && !it->is_null()) r.query = it->get<std::string>();
    if (auto it = params.find("location"); it != params.end() && !it->is_null()) r.location = it->get<std::string>();
    if (auto it = params.find("type"); it != params.end() && !it->is_null()) r.type = it->get<std::string>();
    if (auto it = params.find("types"); it != params.end() && !it->is_null())
      r.types = it->get<std::vector<std::string>>();
    return r;
  } catch (const std::exception& e) {
    Fail(wss::kCodeInternal, e.what());
  }
}

// The keywords of a streaming query: one phrase in double quotes, or the
// words between single blanks.
std::vector<std::string> Keywords(const std::string& raw) {
  const std::string q(vask::strings::Trim(raw));
  if (q.empty()) return {};
  // The size test keeps a single quote character, which is both first and last, from being taken
  // for a phrase. "annual report" in quotes is one keyword; without quotes it is two.
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') return {std::string(vask::strings::Trim(q, "\""))};
  return vask::strings::SplitToStrings(q, ' ');
}

}  // namespace

// Slashes, blanks and tabs at both ends are ignored, and an empty text gives the default location.
// For example "/shared/team/docs/a" gives the drive name "team" and the path "docs/a". A text that
// fits none of the forms throws, and so do "drives" without an id and "trash" or "usb" with
// something after it.
fbsearch::SearchLocation ParseSearchLocation(std::string_view text) {
  using T = fbsearch::SearchLocationType;
  const std::string trimmed(vask::strings::Trim(text, "/ \t"));
  fbsearch::SearchLocation loc;
  if (trimmed.empty()) return loc;
  const auto seg = vask::strings::SplitToStrings(trimmed, '/');
  if (seg.size() == 1) {
    if (seg[0] == "mydrive") return {T::kMyDrive, "", "", "", false};
    if (seg[0] == "shared") return {T::kAllShared, "", "", "", false};
    if (seg[0] == "usb") return {T::kAllUSB, "", "", "", false};
    if (seg[0] == "trash") return {T::kAllTrash, "", "", "", false};
  } else if (seg[0] == "mydrive") {
    return {T::kMyDrive, "", "", Join(seg, 1), false};
  } else if (seg[0] == "shared") {
    return {T::kShared, seg[1], "", Join(seg, 2), false};
  } else if (seg[0] == "drives") {
    // The segment "files" after the drive id is optional and not part of the path:
    // "drives/7/files/photos" and "drives/7/photos" both give the id "7" and the path "photos".
    const std::size_t from = seg.size() > 2 && seg[2] == "files" ? 3 : 2;
    return {T::kUSBDrives, "", seg[1], Join(seg, from), false};
  }
  throw Error(Kind::kInvalid, fmt::format(fmt::runtime(kErrUnsupportedLocation), trimmed));
}

// One unknown kind refuses the whole list. An empty list would give a filter that matches nothing,
// so the caller adds a filter only when kinds were asked for.
fbsearch::SearchFilterPtr NewTypeSearchFilter(const std::vector<std::string>& kinds) {
  const auto& table = fileops::FileTypes();
  std::vector<std::string> types;
  bool with_folder = false;
  bool with_others = false;
  for (const auto& k : kinds) {
    if (k == kKindFolder) {
      with_folder = true;
    } else if (k == kKindOthers) {
      with_others = true;
    } else if (table.count(k) != 0) {
      types.push_back(k);
    } else {
      throw Error(Kind::kInvalid, fmt::format(fmt::runtime(kErrInvalidSearchType), k));
    }
  }
  return std::make_shared<TypeSearchFilter>(std::move(types), with_folder, with_others);
}

SearchHandler::SearchHandler(Deps deps) : deps_(std::move(deps)) {
  // Without the services, the drive registry or the service paths both members stay null, and the
  // entry points check paths_ before they use either.
  if (deps_.services && deps_.services->deps().drives && deps_.services->deps().service_paths) {
    const auto& paths = *deps_.services->deps().service_paths;
    searcher_ = std::make_unique<fbsearch::Searcher>(paths, deps_.log);
    paths_ = std::make_shared<fbsearch::Paths>(paths, deps_.log,
                                               fbsearch::NewRegistryDriveQuerier(deps_.services->deps().drives));
  }
}

// One pool in state 2 is enough: states 1 and 2 together count as ready. No pools, or no function
// to ask, count as not ready.
bool SearchHandler::StorageReady() const {
  std::vector<int> states;
  if (deps_.pool_states) states = deps_.pool_states();
  return std::find(states.begin(), states.end(), 2) != states.end();
}

// Checks the locations that name one drive and throws if the user may not view it. The others
// carry no drive name or id to check, so they return at once; GetByLocation later gets the user
// along with them.
void SearchHandler::CheckSearchLocationPermission(const fbsearch::SearchLocation& loc, const model::User& user) const {
  using T = fbsearch::SearchLocationType;
  if (loc.type != T::kShared && loc.type != T::kUSBDrives) return;
  const auto& registry = deps_.services->deps().drives;
  if (!registry) throw Error(Kind::kUnavailable, std::string(kErrNotAvailable));
  // A USB location already carries its id, while a shared one has only a name that the registry
  // must resolve.
  std::string drive_id = loc.drive_id;
  if (loc.type == T::kShared) {
    try {
      drive_id = registry->GetSharedDriveIDByName(loc.drive_name);
    } catch (const std::exception& e) {
      throw Error(std::string(kErrGetSharedDriveID), e);
    }
  }
  bool allowed = false;
  try {
    allowed = registry->CheckUserPermission(user.basic.id.String(), drive_id, user.is_owner, model::PermissionView);
  } catch (const std::exception& e) {
    throw Error(std::string(loc.type == T::kShared ? kErrCheckSharedPermission : kErrCheckUSBPermission), e);
  }
  if (!allowed) throw frame::ErrNoPermission();
}

void SearchHandler::SearchResources(Context& c) const {
  // Comes before the parameters and the caller are read, so an unready storage gives the same
  // answer to everyone.
  if (!StorageReady()) {
    deps_.log.Errorf("search resource: {}", frame::ErrStorageNotReady().what());
    return c.InternalError(frame::ErrStorageNotReady());
  }
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto param = [&params](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string location = param("location");
  const std::string query = param("query");
  const std::string type = param("type");
  std::string user_id;
  try {
    auto [auth, uuid] = frame::ParseAuthUser(c);
    user_id = boost::uuids::to_string(uuid);
  } catch (const std::exception&) {
    // ParseAuthUser has sent the answer by the time it throws; a second one must not follow.
    return;  // answered
  }
  deps_.log.Infof("search {}, userID: {}", location, user_id);
  if (!deps_.services || !paths_) return c.InternalError(Error(Kind::kUnavailable, std::string(kErrNotAvailable)));
  model::User user;
  try {
    user = deps_.services->GetUserByID(user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user err: {}", e.what());
    return SendSearchError(c, e);
  }
  fbsearch::SearchLocation loc;
  try {
    loc = ParseSearchLocation(location);
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid location ({}): {}", location, e.what());
    // The parser's detail goes to the log, and the client's answer is chosen from the general text
    // instead.
    return SendSearchError(c, Error(Kind::kInvalid, std::string(kErrInvalidPath)));
  }
  std::vector<std::string> folders;
  try {
    CheckSearchLocationPermission(loc, user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check search permission: {}", e.what());
    return SendSearchError(c, e);
  }
  try {
    folders = paths_->GetByLocation(loc, user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get search paths err: {}", e.what());
    return SendSearchError(c, e);
  }
  // Declared outside the loop, so the account names found in one folder are reused in the next.
  Transformer transformer(deps_.log, deps_.services->deps().service_paths);
  fbsearch::SearchOpt opt;
  opt.transform = transformer.Func();
  std::vector<model::Item> hits;
  for (const auto& folder : folders) {
    auto found = searcher_->SearchResources(folder, query, type, opt);
    // A folder that fails is skipped, so the request can still answer 200 with the hits of the
    // remaining folders.
    if (found.status != 200) {
      deps_.log.Warnf("failed to search results in certain drive");
      continue;
    }
    for (auto& item : found.items) hits.push_back(std::move(item));
  }
  try {
    // The map is fetched before FillOwners touches the list, so if that fails the hits stay whole
    // and are answered without the owner details.
    FillOwners(hits, deps_.services->GetUserFullNameMap());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get users from nlpgo err: {}", e.what());
  }
  try {
    c.JSON(200, resp::NewCollectionResponse(hits, resp::kBrief));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// Nothing is returned: hits go out through the stream, and a failure leaves as a StatusError.
// Parameters, storage and filters are checked before the user is looked up, so bad input is
// refused early.
void SearchHandler::Search(const vask::ctx::Context& ctx, const nlohmann::json& params, wss::Stream& stream) const {
  SearchRequest req = DecodeRequest(params);
  if (!StorageReady()) Fail(wss::kCodeUnavailable, frame::ErrStorageNotReady().what());
  // The single type joins the list, so type "folder" with types ["others"] accepts both kinds.
  if (!req.type.empty()) req.types.push_back(req.type);
  std::vector<fbsearch::SearchFilterPtr> filters;
  if (!req.types.empty()) {
    try {
      filters.push_back(NewTypeSearchFilter(req.types));
    } catch (const std::exception& e) {
      Fail(wss::kCodeInvalidArgument, e.what());
    }
  }
  // A blank query adds no keyword filter, which leaves the type filter, if there is one, to decide
  // alone.
  if (auto words = Keywords(req.query); !words.empty()) {
    filters.push_back(fbsearch::NewKeywordSearchFilter(std::move(words), false));
  }
  if (!deps_.services || !paths_) Fail(wss::kCodeUnavailable, std::string(kErrNotAvailable));

  std::string user_id(kZeroUUID);
  if (const wss::Metadata* md = wss::FromIncomingContext(ctx)) {
    // An id that is absent or no UUID does not end the call here; the default stays, and the user
    // lookup below decides.
    if (auto id = model::Uuid::Parse(wss::FirstValue(*md, wss::kUserIDKey))) user_id = id->String();
  }
  deps_.log.Infof("search {}, userID: {}, body: {}", req.location, user_id, params.dump());
  model::User user;
  try {
    user = deps_.services->GetUserByID(user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user err: {}", e.what());
    // Errors about the user are passed on as a refusal with their own text. Other failures are
    // reported as internal with a general text, and the detail stays in the log.
    if (vask::errors::HasCode(e, frame::kErrAccess) || vask::errors::HasCode(e, frame::kErrInvalidUserID) ||
        vask::errors::KindOf(e) == Kind::kNotFound) {
      Fail(wss::kCodePermissionDenied, e.what());
    }
    Fail(wss::kCodeInternal, std::string(kErrGetUser));
  }
  fbsearch::SearchLocation loc;
  try {
    loc = ParseSearchLocation(req.location);
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid path ({}): {}", req.location, e.what());
    Fail(wss::kCodePermissionDenied, e.what());
  }
  try {
    CheckSearchLocationPermission(loc, user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check search permission: {}", e.what());
    Fail(wss::kCodePermissionDenied, e.what());
  }
  model::OwnerMap owners;
  try {
    // Fetched once before the walk and reused for every batch. Unlike the HTTP route, this call
    // ends when the map cannot be read.
    owners = deps_.services->GetUserFullNameMap();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get user full name map: {}", e.what());
    Fail(wss::kCodeInternal, e.what());
  }
  std::vector<std::string> folders;
  try {
    folders = paths_->GetByLocation(loc, user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get search paths err: {}", e.what());
    Fail(wss::kCodeInternal, e.what());
  }

  int workers = deps_.workers;
  // hardware_concurrency may return 0 when the count is unknown. The clamp turns 0 or 1 into 2 and
  // 16 into 4; a positive configured number is used as it is.
  if (workers <= 0) workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  // Must be declared before hits: locals are destroyed in reverse order, so the walk threads are
  // gone before the transformer is.
  Transformer transformer(deps_.log, deps_.services->deps().service_paths);
  // Dropping the stream at the end stops a walk still running past the
  // limit and waits for its threads, which use the transformer.
  auto hits = searcher_->StreamingSearch(ctx, workers, std::move(folders), std::move(filters), transformer.Func());

  std::size_t total = 0;
  bool first_sent = false;
  std::vector<model::Item> batch;
  std::vector<std::string> send_errors;
  auto send = [&] {
    // The owner details are added per batch, on this thread, just before sending.
    FillOwners(batch, owners);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : batch) list.push_back(nlohmann::json::parse(item.MarshalJSON()));
    // Emptied before the send, so a batch that fails to go out is not sent again with the next
    // one.
    batch.clear();
    try {
      stream.Send(list);
    } catch (const std::exception& e) {
      // A failed send does not stop the loop; the texts are collected and reported together at the
      // end.
      send_errors.emplace_back(e.what());
    }
  };
  bool limit_reached = false;
  while (auto r = hits.Next()) {
    // A failed result is logged and passed over, and does not count towards the limit.
    if (r->err) {
      deps_.log.Errorf("search got error result: {}", r->err->what());
      continue;
    }
    ++total;
    batch.push_back(std::move(r->item));
    // The first batch has a threshold of its own; later ones use kBatchSize. The test for equality
    // works because hits are added one at a time and send empties the list.
    if (batch.size() == (first_sent ? kBatchSize : kFirstBatchSize)) {
      send();
      first_sent = true;
    }
    if (total == kStreamingLimit) {
      limit_reached = true;
      break;
    }
  }
  // Only the natural end of the walk sends a part-filled batch. At the limit just full batches
  // have gone out, so the last hit is among them when the limit equals kFirstBatchSize plus a
  // multiple of kBatchSize. Keep this in mind when changing one of the three.
  if (limit_reached) {
    deps_.log.Infof("search limit {} reached, abort search handling now", kStreamingLimit);
  } else {
    if (!batch.empty()) send();
    deps_.log.Infof("search completed successfully, total match count: {}", total);
  }
  // Raised after the walk, so the batches that could be sent have already reached the stream when
  // the caller sees the failure.
  if (!send_errors.empty()) {
    std::string all;
    for (const auto& e : send_errors) all += (all.empty() ? "" : "; ") + e;
    deps_.log.Errorf("search partially failed: {}", all);
    Fail(wss::kCodeInternal, all);
  }
}

}  // namespace sundrel::api::search
