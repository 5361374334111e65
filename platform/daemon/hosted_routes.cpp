/*
 * Registers the control API's HTTP routes for steering and inspecting the services a Daemon hosts:
 * the configuration daemon, the console core, the alarm service and the gRPC streams. A handler
 * typically reads its body as a JSON object, refuses unknown keys, checks types, and only then
 * looks up the running service and calls it. Bad input and missing services are reported by
 * throwing vask errors, which leave the handler and reach the Guard wrapped around it. The helpers
 * at the top turn JSON into the typed values the services take (operations, statuses, faults), and
 * turn protobuf messages back into JSON for the replies. Routes that only change something answer
 * 204 with no body, while the others answer with JSON.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/contracts/bindings.h"
#include "platform/alarm/standin.h"
#include "platform/daemon/directory.h"
#include "platform/daemon/disks.h"
#include "platform/daemon/hosted.h"
#include "platform/daemon/json_http.h"
#include "platform/daemon/msgraph_service.h"
#include "platform/daemon/oauthprov_service.h"
#include "platform/daemon/providers_service.h"
#include "platform/daemon/ncs_services.h"
#include "platform/ncore/standin.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;
namespace zpb = ::sundrel::zdc;

// Looks the service up anew on each call, so a route can be registered before its service runs.
// The cast yields null both when there is no such service and when the one found has another type,
// and either case ends in the same Unavailable error. Callers therefore never have to test the
// result for null.
template <typename T>
std::shared_ptr<T> Hosted(const Daemon& daemon, const std::string& name) {
  auto service = std::dynamic_pointer_cast<T>(daemon.Find(name));
  if (!service) throw vask::errors::Unavailable("service " + name + " is not running");
  return service;
}

// Accepts only the exact enum name, as Op_Parse is case-sensitive. OP_UNSPECIFIED parses too, but
// it names no operation a fault could be attached to, so it is refused like an unknown name.
zpb::Op OpFrom(const std::string& text) {
  zpb::Op op{};
  if (zpb::Op_Parse(text, &op) && op != zpb::OP_UNSPECIFIED) return op;
  // The {:?} format quotes and escapes the text, which comes straight from the URL, so odd
  // characters stay visible in the message.
  throw vask::errors::Invalid(fmt::format("unknown operation {:?} (names such as \"OP_DRIVE_CREATE\")", text));
}

// Takes a status by name or by number, and refuses the unspecified value in both forms. A text
// that fails to parse falls through to the second test, which it cannot pass, and so reaches the
// shared error at the end.
zpb::Status StatusFrom(const json& j) {
  zpb::Status status{};
  if (j.is_string() && zpb::Status_Parse(j.get<std::string>(), &status) && status != zpb::STATUS_UNSPECIFIED) {
    return status;
  }
  // The validity check has to come before the cast below, because static_cast would turn any
  // integer into a Status, including numbers the enum does not define.
  if (j.is_number_integer() && zpb::Status_IsValid(j.get<int>()) && j.get<int>() != 0) {
    return static_cast<zpb::Status>(j.get<int>());
  }
  throw vask::errors::Invalid("status must be a reply status (\"STATUS_NOT_FOUND\" or 404)");
}

// Builds a fault from a request body, checking each key that is present and leaving the defaults
// of zdcd::Fault for the others. Unknown keys are refused first, so a misspelt key gives an error
// instead of a fault that quietly lacks a setting.
zdcd::Fault FaultFrom(const json& j) {
  OnlyKeys(j, {"status", "delay_ms", "drop", "times"});
  zdcd::Fault f;
  // The contains test is required before each lookup here: j is const, and operator[] on a const
  // json has undefined behaviour for a key that is not there.
  if (j.contains("status")) f.status = StatusFrom(j["status"]);
  if (j.contains("delay_ms")) {
    // The type is tested before the value is read, since get on a text would throw a json
    // exception instead of this message. Both ends of the range are allowed: 0 and 600000 pass, -1
    // and 600001 do not.
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<long long>() < 0 ||
        j["delay_ms"].get<long long>() > 600'000) {
      throw vask::errors::Invalid("delay_ms must be an integer from 0 to 600000");
    }
    f.delay = std::chrono::milliseconds(j["delay_ms"].get<long long>());
  }
  if (j.contains("drop")) {
    if (!j["drop"].is_boolean()) throw vask::errors::Invalid("drop must be true or false");
    f.drop = j["drop"].get<bool>();
  }
  if (j.contains("times")) {
    // Zero is refused because a fault for no requests would do nothing. With the upper limit of
    // 1000000 the value also fits the int it is read into below.
    if (!j["times"].is_number_integer() || j["times"].get<long long>() < -1 || j["times"].get<long long>() == 0 ||
        j["times"].get<long long>() > 1'000'000) {
      throw vask::errors::Invalid("times must be a positive integer, or -1 for every request");
    }
    f.times = j["times"].get<int>();
  }
  // Judges the resulting values, not the keys that were sent. {"times": 3} is refused, and so are
  // {"delay_ms": 0} and {"drop": false}, since none of them would change an answer; {"delay_ms":
  // 1} is enough.
  if (!f.status && f.delay.count() == 0 && !f.drop) {
    throw vask::errors::Invalid("a fault needs \"status\", \"delay_ms\" or \"drop\"");
  }
  return f;
}

// Parses the text from ToJson again so that the message nests in a reply as an object and not as
// one quoted string.
json MessageJSON(const google::protobuf::Message& m) { return json::parse(sundrel::contracts::ToJson(m)); }

// Every stream of the hosted services, by name.
const StreamControl& FindStream(const Daemon& daemon, const std::string& name) {
  // The owners are searched in this order, so if both had a stream of the same name, the one of
  // "ncore" would be found.
  for (const char* owner : {"ncore", "firmware"}) {
    auto source = std::dynamic_pointer_cast<StreamSource>(daemon.Find(owner));
    // An owner that is not running, or that offers no streams, is passed over, so the other
    // owner's streams stay reachable. If neither has the name, the caller gets NotFound.
    if (!source) continue;
    // The result refers to the entry in the service's own map and is not a copy. It is meant for
    // use within the current request and should not be stored.
    if (auto it = source->Streams().find(name); it != source->Streams().end()) return it->second;
  }
  throw vask::errors::NotFound("no stream " + name);
}

// The message body of a stream route, as JSON text the mapping can read.
std::string MessageBody(const Request& r) { return BodyObject(r).dump(); }

// Reads the optional "code" and "message" keys. Without a code the status is OK, so an empty
// object describes a normal end of a stream; {"code": "UNAVAILABLE", "message": "gone"} gives that
// error with its text. Other keys are not looked at here, so the caller has to check them.
grpc::Status StatusOfBody(const json& j) {
  std::string code = "OK";
  if (j.contains("code")) {
    if (!j["code"].is_string()) throw vask::errors::Invalid("code must be a gRPC status name (\"UNAVAILABLE\")");
    code = j["code"].get<std::string>();
  }
  std::string message;
  if (j.contains("message")) {
    if (!j["message"].is_string()) throw vask::errors::Invalid("message must be a text");
    message = j["message"].get<std::string>();
  }
  return grpc::Status(StatusCodeFromName(code), message);
}

}  // namespace

// The handlers keep a reference to daemon and run long after this function has returned, so the
// daemon must outlive the router. Services are looked up inside the handlers, not here, which
// means a stopped service makes its own routes fail and leaves the rest working.
void AddHostedRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  r.Path("/endpoints").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, daemon.Endpoints());
  }));
  AddDirectoryRoutes(r, daemon, log);
  AddMsgraphRoutes(r, daemon, log);
  AddOAuthProvRoutes(r, daemon, log);
  AddProvidersRoutes(r, daemon, log);
  AddNcsRoutes(r, daemon, log);
  AddDiskRoutes(r, daemon.model(), daemon.clock(), log);

  // The configuration daemon.
  r.Path("/zdcd/requests").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    json list = json::array();
    for (const auto& req : Hosted<ZdcdService>(daemon, "zdcd")->daemon().Requests()) list.push_back(MessageJSON(req));
    ReplyJSON(w, 200, {{"requests", list}});
  }));
  r.Path("/zdcd/requests").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    Hosted<ZdcdService>(daemon, "zdcd")->daemon().ClearRequests();
    w.WriteHeader(204);
  }));
  r.Path("/zdcd/state").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, Hosted<ZdcdService>(daemon, "zdcd")->daemon().State());
  }));
  r.Path("/zdcd/faults/{op}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // The operation is read before the body, so a wrong name in the URL is reported even if the
    // body is wrong as well. Both are complete before the service is touched, so a refused request
    // leaves the existing faults as they were.
    zpb::Op op = OpFrom(req.vars.at("op"));
    zdcd::Fault fault = FaultFrom(BodyObject(req));
    Hosted<ZdcdService>(daemon, "zdcd")->daemon().SetFault(op, fault);
    w.WriteHeader(204);
  }));
  r.Path("/zdcd/faults").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    Hosted<ZdcdService>(daemon, "zdcd")->daemon().ClearFaults();
    w.WriteHeader(204);
  }));
  // How the daemon answers the Samba AD requests: {"test_follows_join":
  // bool} makes its AD test follow the recorded membership; {"enable":
  // {"status": "STATUS_...", "error_code": "SAMBA_AD_ERROR_CODE_...",
  // "message": text}} sets the answer to an enable request (an empty object:
  // accepted).
  r.Path("/zdcd/ad").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"test_follows_join", "enable"});
    auto& zd = Hosted<ZdcdService>(daemon, "zdcd")->daemon();
    if (j.contains("test_follows_join")) {
      if (!j["test_follows_join"].is_boolean()) throw vask::errors::Invalid("test_follows_join must be true or false");
      zd.SetADTestFollowsJoin(j["test_follows_join"].get<bool>());
    }
    if (j.contains("enable")) {
      const json& e = j["enable"];
      if (!e.is_object()) throw vask::errors::Invalid("enable must be an object");
      OnlyKeys(e, {"status", "error_code", "message"});
      // The answer starts as STATUS_OK with an empty result, and the keys below change only what
      // they name. {"enable": {"message": "x"}} thus sets a successful answer that carries the
      // message x.
      zpb::Status status = zpb::STATUS_OK;
      // The short-circuit order matters: the text is fetched only once the value is known to be a
      // string, and Status_Parse then writes the parsed value into status. Unlike a fault's
      // status, a number is not accepted here.
      if (e.contains("status") && (!e["status"].is_string() || !zpb::Status_Parse(e["status"].get<std::string>(), &status))) {
        throw vask::errors::Invalid("enable.status must name a daemon status (\"STATUS_...\")");
      }
      zpb::SambaADEnableResult result;
      if (e.contains("error_code")) {
        zpb::SambaADErrorCode code{};
        if (!e["error_code"].is_string() || !zpb::SambaADErrorCode_Parse(e["error_code"].get<std::string>(), &code)) {
          throw vask::errors::Invalid("enable.error_code must name an AD error code (\"SAMBA_AD_ERROR_CODE_...\")");
        }
        result.set_error_code(code);
      }
      if (e.contains("message")) {
        if (!e["message"].is_string()) throw vask::errors::Invalid("enable.message must be a text");
        result.set_message(e["message"].get<std::string>());
      }
      // Status and result are handed over together, so keys left out of this request fall back to
      // the defaults above and not to those of an earlier request.
      zd.SetADEnableAnswer(status, result);
    }
    w.WriteHeader(204);
  }));
  // Encrypted drives of a console from before mode lists, and a damaged
  // ciphertext (the gocryptfs mode only).
  r.Path("/zdcd/hybrid-drives").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"path", "password", "files"});
    // Both keys are required, but only their type is checked here; the texts go on to
    // LayOutHybridDrive as they are.
    if (!j.contains("path") || !j["path"].is_string() || !j.contains("password") || !j["password"].is_string()) {
      throw vask::errors::Invalid("a hybrid drive needs \"path\" and \"password\" texts");
    }
    // Stays empty when "files" is absent, in which case the drive is laid out with no files given.
    std::map<std::string, std::string> files;
    if (j.contains("files")) {
      if (!j["files"].is_object()) throw vask::errors::Invalid("files must map names below .data to their contents");
      for (const auto& [name, content] : j["files"].items()) {
        if (!content.is_string()) throw vask::errors::Invalid("file contents must be texts");
        files[name] = content.get<std::string>();
      }
    }
    Hosted<ZdcdService>(daemon, "zdcd")->daemon().LayOutHybridDrive(j["path"].get<std::string>(), j["password"].get<std::string>(), files);
    w.WriteHeader(204);
  }));
  r.Path("/zdcd/damaged-files").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"path"});
    if (!j.contains("path") || !j["path"].is_string()) throw vask::errors::Invalid("a damaged file needs a \"path\" text");
    Hosted<ZdcdService>(daemon, "zdcd")->daemon().DamageEncryptedFile(j["path"].get<std::string>());
    w.WriteHeader(204);
  }));

  // The console core.
  r.Path("/ncore/events").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"name", "body"});
    // The name must be a text with at least one character, while the body is free: an absent
    // "body" is passed on as JSON null.
    if (!j.contains("name") || !j["name"].is_string() || j["name"].get<std::string>().empty()) {
      throw vask::errors::Invalid("an event needs a text \"name\"");
    }
    // PushEvent returns a count that the caller gets back as "delivered". It is 0 when no client
    // is connected, which is not treated as an error.
    int delivered = Hosted<NcoreService>(daemon, "ncore")->standin().PushEvent(j["name"], j.value("body", json()));
    ReplyJSON(w, 200, {{"delivered", delivered}});
  }));
  // The system information the console core reports: the body is merged
  // into it (a null removes a key), as a console's settings change.
  r.Path("/ncore/info").Methods({"PATCH"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // There is no key check on this route, because any key may be part of the information.
    json patch = BodyObject(req);
    auto& core = Hosted<NcoreService>(daemon, "ncore")->standin();
    json info = core.Info();
    // merge_patch works on a local copy and descends into nested objects. With {"a": {"b": 1, "c":
    // 2}} as the information, the patch {"a": {"b": null}} leaves {"a": {"c": 2}}. Arrays are
    // replaced whole, not merged.
    info.merge_patch(patch);
    core.SetInfo(std::move(info));
    w.WriteHeader(204);
  }));
  // The answer of one HTTP endpoint ("cloudStatus", "consoleList", ...):
  // {"status":200,"body":...}, a body that is no text sent as its JSON.
  r.Path("/ncore/http/{key}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    namespace nc = sundrel::platform::ncore;
    const std::string key = req.vars.at("key");
    // Only keys from this fixed list are accepted, so a misspelt endpoint fails here and does not
    // store a reply that no call would ever use. A new endpoint constant has to be added to the
    // list before it can be set.
    bool known = false;
    for (const char* k : {nc::kCloudDM, nc::kConsoleList, nc::kCloudStatus, nc::kApplications, nc::kAppEvent,
                          nc::kMessageBox}) {
      known = known || key == k;
    }
    if (!known) throw vask::errors::Invalid("unknown endpoint \"" + key + "\"");
    json j = BodyObject(req);
    OnlyKeys(j, {"status", "body", "delay_ms"});
    // Starts from a fresh HttpReply and not from the reply set earlier, so an omitted key means
    // the struct's default.
    nc::HttpReply reply;
    if (j.contains("status")) {
      if (!j["status"].is_number_integer()) throw vask::errors::Invalid("\"status\" is an integer");
      reply.status = j["status"].get<int>();
    }
    // A text is sent without JSON quotes, which allows bodies that are not JSON at all: "abc" goes
    // out as abc, while {"a": 1} goes out as {"a":1}.
    if (j.contains("body")) reply.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    if (j.contains("delay_ms")) {
      // The parser stores integers without a minus sign as unsigned, so this one test refuses
      // negative numbers, fractions and texts, and lets 0 through.
      if (!j["delay_ms"].is_number_unsigned()) throw vask::errors::Invalid("\"delay_ms\" is a count");
      reply.delay = std::chrono::milliseconds(j["delay_ms"].get<std::uint64_t>());
    }
    Hosted<NcoreService>(daemon, "ncore")->standin().SetHttpReply(key, std::move(reply));
    w.WriteHeader(204);
  }));
  // Another console of the user's cloud account: {"device_id","result",
  // "console"}, each optional (the default peer's values); DELETE forgets it.
  r.Path("/ncore/peer").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    namespace nc = sundrel::platform::ncore;
    json j = BodyObject(req);
    OnlyKeys(j, {"device_id", "result", "console"});
    // Each PUT begins again from the default peer, so values from an earlier PUT do not carry
    // over.
    nc::Peer peer = nc::DefaultPeer();
    if (j.contains("device_id")) {
      if (!j["device_id"].is_string() || j["device_id"].get<std::string>().empty()) {
        throw vask::errors::Invalid("\"device_id\" is a text");
      }
      peer.device_id = j["device_id"].get<std::string>();
      // The id is held in two places, the peer itself and its console object, and they have to
      // agree when only "device_id" is given.
      peer.console["DeviceID"] = peer.device_id;
    }
    if (j.contains("result")) peer.result = j["result"].is_string() ? j["result"].get<std::string>() : j["result"].dump();
    if (j.contains("console")) {
      if (!j["console"].is_object()) throw vask::errors::Invalid("\"console\" is an object");
      // Replaces the console object whole, without merging. As this comes after the step for
      // "device_id", the DeviceID in the final object is whatever the request's "console" says.
      peer.console = j["console"];
    }
    Hosted<NcoreService>(daemon, "ncore")->standin().SetPeer(std::move(peer));
    w.WriteHeader(204);
  }));
  r.Path("/ncore/peer").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    Hosted<NcoreService>(daemon, "ncore")->standin().ClearPeer();
    w.WriteHeader(204);
  }));
  r.Path("/ncore/requests").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto& core = Hosted<NcoreService>(daemon, "ncore")->standin();
    // The optional "action" parameter narrows the list to one kind of request; without it, all
    // recorded requests are returned.
    std::optional<std::string> action = QueryParam(req, "action");
    json ipc = json::array();
    for (const auto& q : action ? core.Requests(*action) : core.Requests()) {
      ipc.push_back({{"id", q.id}, {"action", q.action}, {"payload", q.payload}});
    }
    json http = json::array();
    // HTTP calls have no action to match, so a filtered query leaves them out. The "http_calls"
    // key is still sent, as an empty array, and readers need not test for it.
    if (!action) {
      for (const auto& c : core.HttpCalls()) {
        http.push_back({{"method", c.method}, {"path", c.path}, {"query", c.raw_query}, {"headers", c.headers},
                        {"body", c.body}});
      }
    }
    ReplyJSON(w, 200, {{"requests", ipc}, {"http_calls", http}});
  }));

  // The console core's calls to the application's framework routes, as the
  // console makes them: where the application is ({"url": ".../api"}), a
  // backup into a folder ({"dir", "withFullData"}), a restore from one
  // ({"dir"}) and its status. Each answers {"status": <the application's
  // HTTP status>, "body": <its answer, JSON when it is>}; 502 when the
  // application did not answer.
  // The answer's keys stay in the application's order.
  auto relay = [](ResponseWriter& w, const sundrel::platform::ncore::HttpReply& reply) {
    // The third argument turns exceptions off: text that is not JSON gives a discarded value,
    // which the next line replaces with the raw text. An answer of oops with status 500 is relayed
    // as {"status": 500, "body": "oops"}. Plain json would sort the keys, hence ordered_json.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) body = reply.body;
    w.Header().Set("Content-Type", "application/json");
    // The outer status is 200 whatever the application said, because reaching it is what
    // succeeded; its own status, 404 for instance, is found in the body. The header has to be set
    // before this call.
    w.WriteHeader(200);
    w.Write(nlohmann::ordered_json{{"status", reply.status}, {"body", std::move(body)}}.dump() + "\n");
  };
  // Treats a missing key, a value of another type and an empty text alike, so callers get a
  // non-empty string or an exception.
  auto text_key = [](const json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty()) {
      throw vask::errors::Invalid(fmt::format("\"{}\" is a text", key));
    }
    return j[key].get<std::string>();
  };
  auto unanswered = [](ResponseWriter& w, const std::exception& e) {
    ReplyJSON(w, 502, {{"error", std::string("the application did not answer: ") + e.what()}});
  };
  // The helper lambdas are captured by value here and in the routes below. They are locals of this
  // function, so a captured reference would dangle by the time a request arrives.
  r.Path("/ncore/application").Methods({"PUT"}).Handler(Guard(log, [&daemon, text_key](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"url"});
    Hosted<NcoreService>(daemon, "ncore")->standin().SetApplicationURL(text_key(j, "url"));
    w.WriteHeader(204);
  }));
  r.Path("/ncore/application").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    auto& core = Hosted<NcoreService>(daemon, "ncore")->standin();
    json calls = json::array();
    for (const auto& c : core.ApplicationCalls()) {
      calls.push_back({{"method", c.method}, {"path", c.path}, {"body", c.body}, {"status", c.status},
                       {"answer", c.answer}, {"error", c.error}});
    }
    ReplyJSON(w, 200, {{"url", core.ApplicationURL()}, {"calls", calls}});
  }));
  r.Path("/ncore/application/backup").Methods({"POST"}).Handler(
      Guard(log, [&daemon, relay, text_key, unanswered](ResponseWriter& w, Request& req) {
        json j = BodyObject(req);
        OnlyKeys(j, {"dir", "withFullData"});
        const std::string dir = text_key(j, "dir");
        bool full = false;
        if (j.contains("withFullData")) {
          if (!j["withFullData"].is_boolean()) throw vask::errors::Invalid("\"withFullData\" is true or false");
          full = j["withFullData"].get<bool>();
        }
        // Holding the shared pointer keeps the service object alive for the whole call to the
        // application.
        auto core = Hosted<NcoreService>(daemon, "ncore");
        // Only the call itself is inside the try block. Errors from the body checks and from
        // Hosted are thrown outside it, so they reach Guard with their own status and are not
        // reported as a 502 from the application.
        try {
          relay(w, core->standin().BackupApplication(dir, full));
        } catch (const vask::errors::Error& e) {
          unanswered(w, e);
        }
      }));
  r.Path("/ncore/application/restore").Methods({"POST"}).Handler(
      Guard(log, [&daemon, relay, text_key, unanswered](ResponseWriter& w, Request& req) {
        json j = BodyObject(req);
        OnlyKeys(j, {"dir"});
        const std::string dir = text_key(j, "dir");
        // As for a backup, the lookup stays outside the try block, so a console core that is not
        // running is not mistaken for a silent application.
        auto core = Hosted<NcoreService>(daemon, "ncore");
        try {
          relay(w, core->standin().RestoreApplication(dir));
        } catch (const vask::errors::Error& e) {
          unanswered(w, e);
        }
      }));
  r.Path("/ncore/application/status").Methods({"GET"}).Handler(
      Guard(log, [&daemon, relay, unanswered](ResponseWriter& w, Request&) {
        auto core = Hosted<NcoreService>(daemon, "ncore");
        try {
          relay(w, core->standin().ApplicationStatus());
        } catch (const vask::errors::Error& e) {
          unanswered(w, e);
        }
      }));

  // Every "revokeSharedToken" the console core received, known token or
  // not, in arrival order.
  r.Path("/ncore/revocations").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, {{"revoked", Hosted<NcoreService>(daemon, "ncore")->standin().RevokedTokens()}});
  }));

  // What the alarm service received: the last manifest and default alarms
  // by application, and every event list in arrival order.
  r.Path("/alarm/received").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    auto& m = Hosted<AlarmService>(daemon, "alarm")->manager();
    ReplyJSON(w, 200, {{"manifests", m.Manifests()}, {"alarms", m.Alarms()}, {"events", m.Events()}});
  }));

  // Where the alarm service delivers actions ({"url", "delay_ms"}; an empty
  // url stops delivery), and every delivery with the callback's answer.
  r.Path("/alarm/callback").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"url", "delay_ms"});
    // Options left out of the body take the defaults of CallbackOptions, not the values of the
    // previous call.
    alarm::CallbackOptions o;
    if (j.contains("url")) o.url = j["url"].get<std::string>();
    if (j.contains("delay_ms")) o.delay = std::chrono::milliseconds(j["delay_ms"].get<long long>());
    Hosted<AlarmService>(daemon, "alarm")->manager().SetCallback(o);
    w.WriteHeader(204);
  }));
  r.Path("/alarm/deliveries").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    json list = json::array();
    for (const auto& d : Hosted<AlarmService>(daemon, "alarm")->manager().Deliveries()) {
      // The envelope is stored as text and parsed here, so that it appears in the reply as nested
      // JSON; the callback's answer in "body" stays as it was received.
      list.push_back({{"alarm_id", d.alarm_id}, {"event_id", d.event_id}, {"envelope", json::parse(d.envelope)},
                      {"status", d.status}, {"body", d.body}, {"error", d.error}});
    }
    ReplyJSON(w, 200, {{"deliveries", list}});
  }));

  // Server streams of the console core and the firmware.
  r.Path("/streams/{name}").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    ReplyJSON(w, 200, FindStream(daemon, req.vars.at("name")).stats());
  }));
  r.Path("/streams/{name}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    const StreamControl& s = FindStream(daemon, req.vars.at("name"));
    // The body must be a JSON object and is passed on as text, for the stream to map to its own
    // message type. An unknown field or enum name is answered with 400.
    s.set(MessageBody(req));
    w.WriteHeader(204);
  }));
  r.Path("/streams/{name}/push").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    const StreamControl& s = FindStream(daemon, req.vars.at("name"));
    s.push(MessageBody(req));
    w.WriteHeader(204);
  }));
  r.Path("/streams/{name}/end").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    const StreamControl& s = FindStream(daemon, req.vars.at("name"));
    // The body may be left out altogether; that counts as no keys and ends the stream with OK.
    json j = OptionalBodyObject(req);
    OnlyKeys(j, {"code", "message", "refuse"});
    grpc::Status status = StatusOfBody(j);
    bool refuse = false;
    if (j.contains("refuse")) {
      if (!j["refuse"].is_boolean()) throw vask::errors::Invalid("refuse must be true or false");
      refuse = j["refuse"].get<bool>();
    }
    if (refuse) {
      // An OK status cannot express a refusal, so UNAVAILABLE takes its place: {"refuse": true}
      // ends the open streams with OK and refuses with UNAVAILABLE, while adding "code":
      // "INTERNAL" uses INTERNAL for both. Refusal is set before the end below, so that a client
      // reopening at once already meets it.
      s.refuse(status.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused") : status);
    }
    s.end(status);
    w.WriteHeader(204);
  }));
  r.Path("/streams/{name}/resume").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // An empty optional lifts the refusal. Ending a stream without "refuse" does not do so, which
    // is why this route exists.
    FindStream(daemon, req.vars.at("name")).refuse(std::nullopt);
    w.WriteHeader(204);
  }));
}

}  // namespace sundrel::platform::daemon
