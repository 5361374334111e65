/*
 * Answers the HTTP requests that read and change the service settings, the NFS and SMB options
 * among them, and that start a clean-up. A handler first passes SignedIn or Manager, which have
 * already written the response when they return nothing, and then checks that the dependency it
 * needs was supplied. Requests with a body are parsed completely before a backend is called, so a
 * malformed one is answered as a bad request and changes nothing. Results go out through Reply in
 * the v1 envelope, and a save answers with settings read back afterwards. The handlers are const
 * and share nothing but deps_.
 */
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/servicesettings/servicesettings.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/cleanup/errors.h"
#include "internal/model/nfs.h"
#include "internal/model/system/service.h"
#include "internal/service/manager.h"
#include "internal/service/nfs/errors.h"
#include "internal/service/nfs/service.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::servicesettings {
namespace {

namespace resp = vask::http::responses;
using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// A record answered as it is in both forms.
struct Answer {
  // The view is complete before it gets here, so both forms return it unchanged and the choice of
  // kDetail in Reply has no effect on the content.
  model::View view;
  model::View ToBrief() const { return view; }
  model::View ToDetail() const { return view; }
};

// Errors while the answer is built or written are handled here and do not reach the handler's own
// catch, which would log them as a failed settings call and answer a second time.
void Reply(Context& c, model::View view) {
  try {
    c.JSON(200, resp::NewSingleResponse(Answer{std::move(view)}, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// The v1 error envelope with a message of its own, and a code when given.
void Refuse(Context& c, int status, std::string msg, std::optional<std::string_view> code = std::nullopt) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  resp::Error err{.message = std::move(msg)};
  // Metadata is set just when a code is given, for example {"code": "E_DRIVE_ENCRYPTED"}, so a
  // client can tell such a refusal from one that has a message alone.
  if (code) err.metadata = std::map<std::string, vask::meta::Any>{{"code", std::string(*code)}};
  out.err = std::move(err);
  c.JSON(status, out);
}


// The request body as a JSON object; an empty body is an empty object.
json BodyObject(const Context& c) {
  const std::string& body = c.Req().body;
  // A body of spaces and line breaks counts as empty too. Handlers with a required key then
  // complain about that key and not about the JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  // Parsing without exceptions yields a discarded value on bad input, so the client gets the fixed
  // message below and not the parser's own text.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw vask::errors::Invalid("request body is not JSON");
  if (!doc.is_object()) throw vask::errors::Invalid("request body must be a JSON object");
  // The whole answer of the GET as it came (the envelope) is accepted too.
  if (doc.contains("type") && doc.contains("data") && doc["data"].is_object() && doc.contains("err")) {
    // {"type": "x", "data": {"enable": true}, "err": null} gives {"enable": true}. The key "err"
    // has to be there, even if it is null; without it the body is taken as the settings object
    // itself.
    json data = doc["data"];
    return data;
  }
  return doc;
}

// Null counts as missing and gives the default, but 1 or "true" is refused and not converted. The
// where text is put before the key, so a caller passing "connections[0]." gets
// "connections[0].async must be true or false".
bool OptionalBool(const json& obj, std::string_view key, bool def, std::string_view where) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) throw vask::errors::Invalid(fmt::format("{}{} must be true or false", where, key));
  return it->get<bool>();
}

// An empty text passes this check; a caller that cannot use one has to test for it, as the NFS
// parser does for client.
std::string RequiredText(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) throw vask::errors::Invalid(fmt::format("{}{} is required", where, key));
  if (!it->is_string()) throw vask::errors::Invalid(fmt::format("{}{} must be a text", where, key));
  return it->get<std::string>();
}

// The connections of a save. The keys the GET adds (errorCodes, a drive's
// name, status and encryptionStatus) are read-only and ignored.
model::NFSSettings ParseNFSSettings(const json& body) {
  auto list = body.find("connections");
  // A missing list is refused while an empty one passes, so the body {} is not taken for a save
  // that has no connections.
  if (list == body.end() || list->is_null()) throw vask::errors::Invalid("connections is required");
  if (!list->is_array()) throw vask::errors::Invalid("connections must be a list");
  model::NFSSettings out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    // The position is carried along as a prefix, counted from 0, so that a message can point at
    // the exact value, as in "connections[0].sharedDrives[1].permission is required".
    const std::string where = fmt::format("connections[{}].", i);
    if (!item.is_object()) throw vask::errors::Invalid(fmt::format("connections[{}] must be an object", i));
    model::NFSConnection conn;
    conn.client = RequiredText(item, "client", where);
    if (conn.client.empty()) throw vask::errors::Invalid(where + "client must not be empty");
    conn.async = OptionalBool(item, "async", false, where);
    auto drives = item.find("sharedDrives");
    // Without sharedDrives, or with null, the connection is still accepted and simply has no
    // drives.
    if (drives != item.end() && !drives->is_null()) {
      if (!drives->is_array()) throw vask::errors::Invalid(where + "sharedDrives must be a list");
      for (std::size_t k = 0; k < drives->size(); ++k) {
        const json& d = (*drives)[k];
        const std::string at = fmt::format("{}sharedDrives[{}].", where, k);
        if (!d.is_object()) throw vask::errors::Invalid(fmt::format("{}sharedDrives[{}] must be an object", where, k));
        model::NFSSharedDrive drive;
        const std::string id = RequiredText(d, "id", at);
        auto parsed = model::Uuid::Parse(id);
        // The nil id parses well but names no drive, so it is refused together with text that is
        // no id at all.
        if (!parsed || parsed->IsNil()) throw vask::errors::Invalid(fmt::format("{}id {:?} is not a drive id", at, id));
        drive.id = *parsed;
        drive.permission = RequiredText(d, "permission", at);
        // The comparison is exact, so "RO" is refused and not folded to lower case.
        if (drive.permission != model::kNFSPermissionReadOnly && drive.permission != model::kNFSPermissionReadWrite) {
          throw vask::errors::Invalid(fmt::format("{}permission must be \"ro\" or \"rw\"", at));
        }
        drive.no_root_squash = OptionalBool(d, "noRootSquash", false, at);
        conn.shared_drives.push_back(std::move(drive));
      }
    }
    out.connections.push_back(std::move(conn));
  }
  return out;
}

// The names of a host-name test: texts, or the {hostname} items of the
// test's own answer.
std::vector<std::string> ParseHostnames(const json& body) {
  auto list = body.find("hostnames");
  if (list == body.end() || list->is_null()) throw vask::errors::Invalid("hostnames is required");
  if (!list->is_array()) throw vask::errors::Invalid("hostnames must be a list");
  // The length is checked before an item is read, so a list that is too long is turned away
  // without work on its entries. A list of exactly kMaxTestHostnames names passes.
  if (list->size() > service::nfs::kMaxTestHostnames) {
    throw vask::errors::Invalid(
        fmt::format("too many host names: {} (at most {})", list->size(), service::nfs::kMaxTestHostnames));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    // ["nas"] and [{"hostname": "nas"}] give the same name. Other keys of an object are ignored,
    // which lets a client send back the items of an earlier answer.
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      out.push_back(RequiredText(item, "hostname", fmt::format("hostnames[{}].", i)));
    } else {
      throw vask::errors::Invalid(fmt::format("hostnames[{}] must be a text", i));
    }
  }
  return out;
}

model::View NFSView(const model::NFSSettings& settings) { return settings.ToDetail(); }

}  // namespace

// The user a request acts for. The handlers get one from SignedIn or Manager, so holding a Caller
// means that the check has been passed.
struct ServiceSettingsAPI::Caller {
  model::Uuid id;
};

ServiceSettingsAPI::ServiceSettingsAPI(Deps deps) : deps_(std::move(deps)) {}

std::shared_ptr<ServiceSettingsAPI> New(Deps deps) { return std::make_shared<ServiceSettingsAPI>(std::move(deps)); }

std::optional<ServiceSettingsAPI::Caller> ServiceSettingsAPI::SignedIn(Context& c) const {
  try {
    // ParseAuthUser has written the refusal by the time it throws. Nothing more may be sent here
    // or by the caller, which just returns when it gets no value.
    return Caller{frame::ToModelUuid(frame::ParseAuthUser(c).second)};
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

std::optional<ServiceSettingsAPI::Caller> ServiceSettingsAPI::Manager(Context& c) const {
  auto caller = SignedIn(c);
  if (!caller) return std::nullopt;
  // Without a manager check the request is refused as unavailable and not let through. An
  // exception from the check ends in a refusal as well, so a caller comes back from here only
  // after a clear yes.
  if (!deps_.check_manager) {
    c.ThrownError(frame::NotAvailable("manager check"));
    return std::nullopt;
  }
  try {
    if (!deps_.check_manager(caller->id)) {
      deps_.log.Warnf("user {} is not a manager", caller->id.String());
      c.Forbidden();
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  return caller;
}

// Looks up the user for the record of a change. A directory that fails is logged and does not stop
// the change, since the right to make it was settled by Manager from the id alone.
model::NosUser ServiceSettingsAPI::ActingUser(const Caller& caller) const {
  if (deps_.directory_user) {
    try {
      return deps_.directory_user(caller.id);
    } catch (const std::exception& e) {
      deps_.log.Warnf("get user {} from the directory err: {}", caller.id.String(), e.what());
    }
  }
  // The change is still the caller's; its events then carry no name.
  model::NosUser user;
  user.id = caller.id;
  return user;
}

// --- global and per-service settings ------------------------------------------

void ServiceSettingsAPI::GetGlobalServiceSettings(Context& c) const {
  // Being signed in is enough to read these. The two sources are treated differently: a custom
  // domain that cannot be read is logged and stays unset in the answer, while missing or failing
  // network interfaces end the request with an error.
  if (!SignedIn(c)) return;
  model::ServiceSettings settings;
  if (deps_.custom_domain) {
    try {
      settings.custom_domain = deps_.custom_domain();
    } catch (const std::exception& e) {
      deps_.log.Warnf("get custom domain err: {}", e.what());
    }
  }
  if (!deps_.network_interfaces) return c.ThrownError(frame::NotAvailable("network interfaces"));
  try {
    settings.network_interfaces = deps_.network_interfaces();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get network interfaces err: {}", e.what());
    return c.ThrownError(e);
  }
  Reply(c, settings.ToDetail());
}

void ServiceSettingsAPI::GetServiceSettings(Context& c) const {
  if (!SignedIn(c)) return;
  if (!deps_.services) return c.ThrownError(frame::NotAvailable("service manager"));
  const std::string name = c.Req().vars["serviceName"];
  try {
    // The settings are fetched before Reply is entered, so an unknown or failing service lands in
    // the catch below, while trouble with writing the answer stays within Reply.
    Reply(c, deps_.services->GetServiceSettings(name).ToDetail());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get service {} settings err: {}", name, e.what());
    c.ThrownError(e);
  }
}

void ServiceSettingsAPI::UpdateServiceSettings(Context& c) const {
  auto caller = Manager(c);
  if (!caller) return;
  if (!deps_.services) return c.ThrownError(frame::NotAvailable("service manager"));
  const std::string name = c.Req().vars["serviceName"];
  bool enable = false;
  try {
    const json body = BodyObject(c);
    // This has to come before OptionalBool, which would turn a missing or null key into false, and
    // the body {} would then deactivate the service.
    if (!body.contains("enable") || body["enable"].is_null()) throw vask::errors::Invalid("enable is required");
    enable = OptionalBool(body, "enable", false, "");
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid service settings body: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    // An unknown service is refused before the directory is asked.
    (void)deps_.services->GetService(name);
    const model::NosUser user = ActingUser(*caller);
    if (enable) {
      deps_.services->ActivateService(user, name);
    } else {
      deps_.services->DeactivateService(user, name);
    }
    deps_.log.Infof("service {} {} by {}", name, enable ? "activated" : "deactivated", caller->id.String());
    // Read again after the change, so the answer shows what the service manager now holds and not
    // what was asked for.
    Reply(c, deps_.services->GetServiceSettings(name).ToDetail());
  } catch (const std::exception& e) {
    deps_.log.Errorf("update service {} settings err: {}", name, e.what());
    c.ThrownError(e);
  }
}

// --- NFS ------------------------------------------------------------------------

void ServiceSettingsAPI::GetNFSAdvancedSettings(Context& c) const {
  // Unlike the general service settings, which a signed-in user may read, the NFS settings are
  // shown to managers alone.
  if (!Manager(c)) return;
  if (!deps_.nfs) return c.ThrownError(frame::NotAvailable("NFS service"));
  try {
    Reply(c, NFSView(deps_.nfs->GetAdvancedSettings()));
  } catch (const std::exception& e) {
    deps_.log.Errorf("get nfs advanced settings err: {}", e.what());
    c.InternalError(e);
  }
}

void ServiceSettingsAPI::UpdateNFSAdvancedSettings(Context& c) const {
  auto caller = Manager(c);
  if (!caller) return;
  if (!deps_.nfs) return c.ThrownError(frame::NotAvailable("NFS service"));
  // Declared outside the try block because it is needed twice after parsing: for the save and, if
  // reading back fails, for the answer.
  model::NFSSettings settings;
  try {
    settings = ParseNFSSettings(BodyObject(c));
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid nfs settings body: {}", e.what());
    return c.BadRequest(e);
  }
  service::nfs::IsolationChange change;
  try {
    change = deps_.nfs->UpdateAdvancedSettings(ActingUser(*caller), settings);
  } catch (const std::exception& e) {
    // This refusal is picked out by its code before the general handling. The client gets 400 with
    // E_DRIVE_ENCRYPTED in the metadata, and the log has a warning, since the cause lies in the
    // request and not in the service.
    if (vask::errors::HasCode(e, service::nfs::kErrDriveIsEncrypted)) {
      deps_.log.Warnf("update nfs advanced settings refused: {}", e.what());
      return Refuse(c, 400, std::string(service::nfs::kErrDriveIsEncrypted), kErrCodeDriveEncrypted);
    }
    deps_.log.Errorf("update nfs advanced settings err: {}", e.what());
    return c.ThrownError(e);
  }
  // Drives that just became isolated lose their SMB shares; the save stands
  // even when that fails, and the next share rewrite catches up.
  if (!change.newly_isolated_drive_ids.empty() && deps_.apply_nfs_isolation) {
    try {
      deps_.apply_nfs_isolation(change.newly_isolated_drive_ids);
    } catch (const std::exception& e) {
      deps_.log.Errorf("apply nfs isolation err: {}", e.what());
    }
  }
  model::View view;
  try {
    // Reading back brings in the keys that a request does not set, such as errorCodes. The
    // fallback below is built from the parsed request and so lacks what the service would have
    // added.
    view = NFSView(deps_.nfs->GetAdvancedSettings());
  } catch (const std::exception& e) {
    // Saved: answer what was saved.
    deps_.log.Errorf("read nfs advanced settings after saving err: {}", e.what());
    view = NFSView(settings);
  }
  std::vector<std::string> isolated;
  for (const auto& id : change.newly_isolated_drive_ids) isolated.push_back(id.String());
  // The key is set on each successful save, with an empty list when no drive became isolated, so a
  // client need not test for it.
  view["newlyIsolatedDriveIds"] = isolated;
  Reply(c, std::move(view));
}

void ServiceSettingsAPI::TestNFSHostnames(Context& c) const {
  if (!Manager(c)) return;
  if (!deps_.nfs) return c.ThrownError(frame::NotAvailable("NFS service"));
  std::vector<std::string> names;
  try {
    // Count and form of the names are checked before the service is asked, so a bad list costs no
    // name lookups.
    names = ParseHostnames(BodyObject(c));
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid hostname test body: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    const auto result = deps_.nfs->TestResolveHostnames(names);
    Reply(c, model::View{{"hostnames", result.hostnames}});
  } catch (const std::exception& e) {
    deps_.log.Errorf("test nfs hostnames err: {}", e.what());
    c.ThrownError(e);
  }
}

// --- SMB ------------------------------------------------------------------------

namespace {

// Asks the manager for both values at the moment of the call, which is why the update builds its
// answer after the change. It takes a reference, so the handlers test the pointer before they call
// it.
model::View SMBView(SMBRecycle& recycle) {
  return model::View{{"personalDriveRecycleBin", recycle.PersonalDriveEnabled()},
                     {"personalDriveRecycleBinStatus", recycle.PersonalDriveAggregateStatus()}};
}

}  // namespace

void ServiceSettingsAPI::GetSMBAdvancedSettings(Context& c) const {
  if (!Manager(c)) return;
  if (!deps_.smb_recycle) return c.ThrownError(frame::NotAvailable("SMB recycle bin manager"));
  try {
    Reply(c, SMBView(*deps_.smb_recycle));
  } catch (const std::exception& e) {
    deps_.log.Errorf("get smb advanced settings err: {}", e.what());
    c.InternalError(e);
  }
}

void ServiceSettingsAPI::UpdateSMBAdvancedSettings(Context& c) const {
  auto caller = Manager(c);
  if (!caller) return;
  if (!deps_.smb_recycle) return c.ThrownError(frame::NotAvailable("SMB recycle bin manager"));
  // Three cases have to be told apart: on, off and not mentioned. An absent or null key leaves
  // this empty, and then nothing is changed and the current settings are answered, so {} works
  // like a read.
  std::optional<bool> recycle;
  try {
    const json body = BodyObject(c);
    if (body.contains("personalDriveRecycleBin") && !body["personalDriveRecycleBin"].is_null()) {
      recycle = OptionalBool(body, "personalDriveRecycleBin", false, "");
    }
    // The status is read-only: a text is accepted (the GET's body), anything
    // else is a mistake.
    if (auto it = body.find("personalDriveRecycleBinStatus"); it != body.end() && !it->is_null() && !it->is_string()) {
      throw vask::errors::Invalid("personalDriveRecycleBinStatus must be a text");
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid smb settings body: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    if (recycle) deps_.smb_recycle->SetPersonalDrive(ActingUser(*caller), *recycle);
    Reply(c, SMBView(*deps_.smb_recycle));
  } catch (const std::exception& e) {
    deps_.log.Errorf("update smb advanced settings err: {}", e.what());
    c.ThrownError(e);
  }
}

// --- clean-up -------------------------------------------------------------------

void ServiceSettingsAPI::StartCleanup(Context& c) const {
  auto caller = Manager(c);
  if (!caller) return;
  if (!deps_.clean) return c.ThrownError(frame::NotAvailable("cleanup manager"));
  bool force = false;
  try {
    auto query = vask::http::requests::ParseQueryFirst(c.Req().raw_query);
    // An empty result means that the query could not be parsed. It is refused, because ignoring it
    // could drop a force that the caller had asked for.
    if (!query) throw vask::errors::Invalid("invalid query");
    if (auto it = query->find("force"); it != query->end()) {
      // The accepted texts are exactly "true", "1", "false" and "0"; "TRUE" or "yes" is a bad
      // request and is not read as false.
      if (it->second == "true" || it->second == "1") {
        force = true;
      } else if (it->second != "false" && it->second != "0") {
        throw vask::errors::Invalid(fmt::format("force must be true or false, not {:?}", it->second));
      }
    }
    // The value from the query serves as the default for the body, so the body wins when it has
    // the key. "?force=1" with an empty body forces the run, and "?force=1" with {"force": false}
    // does not.
    force = OptionalBool(BodyObject(c), "force", force, "");
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid cleanup request: {}", e.what());
    return c.BadRequest(e);
  }
  std::optional<model::Cleanup> run;
  try {
    run = deps_.clean(force);
  } catch (const std::exception& e) {
    // A run refused because the last one is too recent is an expected outcome: it is logged as
    // information and answered with 429. Other failures are logged as errors and passed on as they
    // were thrown.
    if (cleanup::IsTooSoon(e)) {
      deps_.log.Infof("cleanup by {} refused: {}", caller->id.String(), e.what());
      return Refuse(c, 429, "the last cleanup ran too recently: try again later, or force it");
    }
    deps_.log.Errorf("cleanup err: {}", e.what());
    return c.ThrownError(e);
  }
  try {
    // The clean-up may return no record without failing. The answer is then still a 200 in the
    // usual envelope, with null as its data, so a client has to expect that.
    if (!run) {
      resp::Single out;
      out.type = std::string(resp::kSingle);
      out.data = nullptr;
      return c.JSON(200, out);
    }
    c.JSON(200, resp::NewSingleResponse(*run, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

}  // namespace sundrel::api::servicesettings
