/*
 * Pins down the observable contract of the share-link helpers: error answers, path display,
 * archive entry checks, log forms of request bodies and the choice of a guest's address. The error
 * checks run the mapping into a recorded response and compare status and parsed JSON; the others
 * call pure functions directly. Tables drive most checks, with a trace naming the failing row, and
 * the tests share no state, so they can run in any order. Expected texts are spelled out, so a
 * changed message or code shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/media.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/archive/errors.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/service_path.h"
#include "internal/filesharing/errors.h"
#include "internal/taskqueue/queue.h"
#include "internal/nlpgo/client.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::filesharingapi {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

struct Answer {
  int status;
  json body;
};

// Takes the error as std::exception, as the mapping does, so the code must be recovered from the
// object's dynamic type. The body is parsed here, which means an answer that is not JSON throws
// and ends the calling test at that row.
Answer Send(const std::exception& err) {
  vask::http::server::testing::ResponseRecorder w;
  vask::http::server::Request r;
  vask::http::router::GroupContext c(w, r, nullptr, false);
  SendFileSharingError(c, err);
  return {w.Code(), json::parse(w.Body())};
}

// The short error shape, message and code only. A braced list of pairs that each start with a
// string becomes a JSON object, not an array.
json ErrBody(std::string_view msg, std::string_view code) { return {{"err", {{"msg", msg}, {"code", code}}}}; }
// The long envelope, which carries no code of its own: `metadata` is null unless a row passes an
// object, as the attempt limit row does to hand over its code.
json Env(std::string_view msg, json meta = nullptr) {
  return {{"type", "single"}, {"data", nullptr}, {"err", {{"msg", msg}, {"data", json::array()}, {"metadata", meta}}}};
}

// Builds an error from a bare code where the row has no ready-made factory to call. The kind
// defaults to invalid, so rows that need another one name it.
Error Coded(std::string_view code, std::string text, Kind kind = Kind::kInvalid) {
  return Error(kind, std::move(text), std::string(code));
}

TEST(SendFileSharingError, AnswersEachKnownErrorByItsIdentity) {
  namespace fs = filesharing;
  struct Case {
    const char* name;
    Error err;
    int status;
    json body;
  };
  // Several rows share a text and differ only in code, which proves that the text is not what
  // decides. "invalid access token" gives the long envelope under the guest code and the short
  // body under the manager's; "invalid request" gives 403 with the guest code but 500 without one.
  // The wrapped rows show that a code survives added context, and the two resource path rows that
  // their detail is replaced by "Forbidden".
  const Case cases[] = {
      {"guest invalid request", ErrGuestInvalidRequest(), 403, Env("invalid request")},
      {"guest invalid access token", ErrGuestInvalidAccessToken(), 403, Env("invalid access token")},
      {"unknown auth type", ErrUnknownAuthType(), 400, ErrBody("unknown auth type", "ErrBadRequest")},
      {"attempt limit", Coded(kErrAttemptLimit, "password challenge failed; auth failed and attempt limit reached"),
       403,
       Env("password challenge failed; auth failed and attempt limit reached",
           {{"code", "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED"}})},
      {"api invalid request body", ErrInvalidRequestBody(), 400, Env("invalid request body")},
      {"api invalid path, wrapped", Error("file C/x", ErrInvalidPath()), 400, Env("file C/x: invalid path")},
      {"link not found", fs::ErrFileSharingNotFound(), 404,
       ErrBody("file sharing link not found", "ErrNotFound")},
      {"resource not found", fs::ErrResourceNotFound(), 404, ErrBody("resource not found", "ErrNotFound")},
      {"expire date", fs::ErrInvalidExpireDate(), 400, ErrBody("invalid expire date", "ErrBadRequest")},
      {"manager invalid request suffix", fs::ErrSharedWithShouldNotBeEmpty(), 400,
       ErrBody(fs::ErrSharedWithShouldNotBeEmpty().what(), "ErrBadRequest")},
      {"drive path invalid path", Coded(fs::kErrInvalidPath, "invalid path"), 400,
       ErrBody("invalid path", "ErrBadRequest")},
      {"root", fs::ErrCannotShareRoot(), 400, ErrBody("can not share root folder", "ErrBadRequest")},
      {"resource path", Coded(fs::kErrInvalidResourcePath, "invalid resource path: missing base name"), 403,
       ErrBody("Forbidden", "ErrForbidden")},
      {"escape", Coded(fs::kErrResourcePathEscape, "invalid resource path: missing base path"), 403,
       ErrBody("Forbidden", "ErrForbidden")},
      {"no permission", fs::ErrNoPermission(), 403, ErrBody("Forbidden", "ErrForbidden")},
      {"challenge", fs::ErrChallengeFailed(), 403, ErrBody(fs::ErrChallengeFailed().what(), "ErrForbidden")},
      {"access limit", fs::ErrAccessLimitReached(), 403, ErrBody("access limit reached", "ErrForbidden")},
      {"manager invalid access token", Coded(fs::kErrInvalidAccessToken, "invalid access token", Kind::kForbidden),
       403, ErrBody("invalid access token", "ErrForbidden")},
      {"duplicated", fs::ErrDuplicatedFileSharing(), 403, ErrBody("duplicated file sharing link", "ErrForbidden")},
      {"locked", fs::ErrDriveLocked(), 403, ErrBody("drive locked", "ErrForbidden")},
      {"too many", fs::ErrTooManyRequests(), 429, ErrBody("too many requests", "ErrTooManyRequests")},
      {"directory too many", Coded(nlpgo::kErrTooManyRequests, "too many requests", Kind::kUnavailable), 429,
       ErrBody("too many requests", "ErrTooManyRequests")},
      {"task", Coded(taskqueue::kErrTaskAlreadyExisted, "task already existed", Kind::kConflict), 409,
       ErrBody("task already existed", "ErrConflict")},
      {"not exist", Error("stat media", Coded("ENOENT", "no such file or directory", Kind::kNotFound)), 404,
       ErrBody("stat media: no such file or directory", "ErrNotFound")},
      {"archive unavailable", Coded(archive::kErrArchiveUnavailable, "archive unavailable", Kind::kNotFound), 404,
       ErrBody("archive unavailable", "ErrNotFound")},
      {"unsupported", Coded(drivefiles::kErrUnsupported, "unsupported"), 403, Env("unsupported")},
      {"user data", fs::ErrFailedToGetUserData(), 500, ErrBody("failed to get user data", "ErrInternalServerError")},
      {"anything else", Error(Kind::kInvalid, "invalid request"), 500,
       ErrBody("invalid request", "ErrInternalServerError")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Send(tc.err);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
  }
}

// Everything above the shared item is cut and the item's own name stays: with the item at A/B,
// both the "/Team/.data" prefix and the parent A vanish from the shown path.
TEST(MapFileSharingFilePath, ShowsPathsFromTheSharedItemsName) {
  const zdpath::ServicePaths paths;  // the legacy layout
  auto base = model::drivepath::NewPathHelperFromFilePath(paths, "/Team/.data/A/B");
  EXPECT_EQ(MapFileSharingFilePath(base, "/Team/.data/A/B/c.txt"), "B/c.txt");
  EXPECT_EQ(MapFileSharingFilePath(base, "/Team/.data/A/B/c/d.jpg"), "B/c/d.jpg");
  EXPECT_EQ(MapFileSharingFilePath(base, "/Team/.data/A/B"), "B");
}

TEST(ParseFileSharingArchiveFiles, StripsTheItemNameOnlyAtTheSharedItem) {
  const zdpath::ServicePaths paths;  // the legacy layout
  auto item = model::drivepath::NewPathHelperFromFilePath(paths, "/homes/alice/.data/A/B");
  // Entries may lack the leading slash and are normalised before the name is removed: "B/a/../y"
  // becomes "/B/y", then "/y".
  EXPECT_EQ(ParseFileSharingArchiveFiles({"/", "zip", {"B/x", "B/a/../y"}}, item),
            (std::vector<std::string>{"/x", "/y"}));
  // Naming the item itself leaves an empty entry, not "/".
  EXPECT_EQ(ParseFileSharingArchiveFiles({"", "zip", {"/B"}}, item), (std::vector<std::string>{""}));
  // Below the shared item the list is not checked against the item's name, so "C/x" passes here
  // although it is refused at the top.
  EXPECT_EQ(ParseFileSharingArchiveFiles({"/B/sub", "zip", {"C/x", "q"}}, item),
            (std::vector<std::string>{"C/x", "q"}));
  // One entry names a sibling, one merely starts with the same letter, so the name must match as a
  // whole segment, and one leaves the item only after its dots are resolved.
  for (const char* bad : {"C/x", "Bx/y", "../B/../C"}) {
    SCOPED_TRACE(bad);
    try {
      // The bad entry follows a good one: a single outsider refuses the whole list.
      ParseFileSharingArchiveFiles({"/", "zip", {"B/ok", bad}}, item);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrInvalidPath));
      // The message quotes the entry as the client sent it, not its normalised form.
      EXPECT_EQ(std::string(e.what()), std::string("file ") + bad + ": invalid path");
    }
  }
}

TEST(RequestBodies, LogFormsNeverShowSecrets) {
  // Keys in mixed case show that body fields are matched without regard to case.
  auto create = CreateSharingReq::Parse(
      R"({"Type":"public","path":"/mydrive/a","PASSWORD":"s3cret","accessLimit":2,"expiresAt":"2030-01-02T03:04:05Z"})");
  EXPECT_EQ(create.password, "s3cret");
  // Both sides are compared as parsed JSON, so key order is irrelevant. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json::parse(create.String()),
            (json{{"AccessLimit", 2}, {"ExpiresAt", "2030-01-02T03:04:05Z"}, {"Password", "<erased>"},
                  {"Path", "/mydrive/a"}, {"SharedWith", nullptr}, {"Type", "public"}}));
  auto plain = CreateSharingReq::Parse(R"({"type":"public","path":"/mydrive/a"})");
  // Without a password the log form stays empty, so a log still tells whether one was given.
  EXPECT_EQ(json::parse(plain.String())["Password"], "");
  EXPECT_EQ(create.String().find("s3cret"), std::string::npos);

  // An empty password is present, not absent, so it still appears as erased; the access limit,
  // which was not sent, gets no key.
  auto update = UpdateSharingReq::Parse(R"({"password":""})");
  EXPECT_EQ(json::parse(update.String()), (json{{"Password", "<erased>"}}));
  EXPECT_EQ(json::parse(UpdateSharingReq::Parse(R"({"accessLimit":3})").String()), (json{{"AccessLimit", 3}}));

  // The username is sent but has no key in the log form, while the omitted remember flag is logged
  // as its default, false.
  auto auth = AuthPublicReq::Parse(R"({"authType":"password","password":"pw","accessToken":"tok","username":"u"})");
  EXPECT_EQ(json::parse(auth.String()), (json{{"AccessToken", "<erased>"}, {"AuthType", "password"},
                                              {"Password", "<erased>"}, {"RememberMe", false}}));
}

TEST(RequestBodies, CreationRefusesBadBodiesAsInvalidRequestBody) {
  // In order: a negative limit, text that is not JSON, a missing type, a missing path, and a
  // shared-with entry that is no UUID.
  for (const char* body : {R"({"type":"public","path":"/mydrive/a","accessLimit":-1})", "not json",
                           R"({"path":"/mydrive/a"})", R"({"type":"public"})",
                           R"({"type":"public","path":"/m/a","sharedWith":["nope"]})"}) {
    SCOPED_TRACE(body);
    try {
      CreateSharingReq::Parse(body);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrInvalidRequestBody));
      // Just the prefix is compared, since the cause after it differs from body to body.
      EXPECT_TRUE(std::string(e.what()).starts_with("invalid request body: ")) << e.what();
    }
  }
}

TEST(GuestClientAddressTest, TheHeaderCountsOnlyFromATrustedProxy) {
  // Blanks are trimmed and IPv6 is shortened to "2001:db8::5", the spelling the trusted peer in
  // the table below uses.
  const std::vector<std::string> trusted = ParseTrustedProxies(json::array({"10.0.0.2", " 2001:db8:0:0::5 "}));
  EXPECT_EQ(trusted, (std::vector<std::string>{"10.0.0.2", "2001:db8::5"}));
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* want;
  } cases[] = {
      {"192.0.2.9:5123", "", "192.0.2.9"},
      {"192.0.2.9:5123", "198.51.100.1", "192.0.2.9"},          // forged by the client itself
      {"[2001:db8::7]:443", "198.51.100.1", "2001:db8::7"},
      {"10.0.0.2:40000", "198.51.100.1, 203.0.113.4 ", "203.0.113.4"},  // the proxy's own entry is last
      {"[2001:db8::5]:40000", "203.0.113.4", "203.0.113.4"},
      {"10.0.0.2:40000", "198.51.100.1, not-an-ip", "unknownIP"},
      {"10.0.0.2:40000", "", "unknownIP"},
      {"@", "198.51.100.1", "unknownIP"},  // a local socket has no address
      {"", "198.51.100.1", "unknownIP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded_for);
    EXPECT_EQ(GuestClientAddress(c.peer, c.forwarded_for, trusted), c.want);
  }
  // A default-constructed json is null, which reads as no proxies.
  EXPECT_TRUE(ParseTrustedProxies(json()).empty());
  // Refused are a bare string instead of a list, a network range instead of a single address, and
  // a number inside the list.
  for (const json& bad : {json("10.0.0.2"), json::array({"10.0.0.0/8"}), json::array({1})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(ParseTrustedProxies(bad), vask::errors::Error);
  }
}

}  // namespace
}  // namespace sundrel::api::filesharingapi
