/*
 * Drives the v1 and v2 handler helpers against in-memory requests and checks the status, headers
 * and body they leave in a recorder. RunV2 puts the handler under test in a chain with a second
 * one, so that the body also tells whether the chain was stopped; RunV1 calls it directly with a
 * request context that may carry a user. The time tests depend on the format attached to the
 * thread while a JSON tree is built, so building and encoding have to happen in the right scope.
 * The rest are tables for the parsers, the schedule body, clock times and firmware keys, which
 * need no request, apart from the query array, which is read through RunV2.
 */
#include "internal/api/frame/base.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/frame/guarded.h"
#include "internal/api/frame/schedule_body.h"
#include "vask/jsonx/two_pass_reference.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::frame {
namespace {

using vask::http::router::GroupContext;
using vask::http::server::testing::NewRequest;
using vask::http::server::testing::ResponseRecorder;

// Only blanks go from the phrase, so 203 keeps its hyphen. 299 and 0 have no reason phrase and
// come out as the bare "Err".
TEST(StatusToErrorCode, ReasonPhraseWithoutBlanks) {
  const std::pair<int, std::string> cases[] = {
      {400, "ErrBadRequest"}, {404, "ErrNotFound"}, {429, "ErrTooManyRequests"}, {500, "ErrInternalServerError"},
      {507, "ErrInsufficientStorage"}, {203, "ErrNon-AuthoritativeInformation"}, {299, "Err"}, {0, "Err"},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(StatusToErrorCode(status), code) << status;
}

// Runs `fn` as the only handler of a request and returns the answer.
ResponseRecorder RunV2(std::string_view target, const std::function<void(GroupContext&)>& fn,
                       vask::http::server::Headers headers = {}) {
  auto req = NewRequest("GET", target);
  req.headers = std::move(headers);
  ResponseRecorder rec;
  // The second handler is a marker: its text lands in the body unless `fn` aborts. A handler that
  // answers without aborting, such as one calling RespondJSON, therefore gets its own text
  // followed by "after abort".
  vask::http::router::GroupChain chain{fn, [](GroupContext& c) { c.Writer().Write("after abort"); }};
  GroupContext c(rec, req, &chain, true);
  c.Next();
  return rec;
}

// The error bodies are compared as parsed JSON, so the order of the keys does not matter, while an
// extra member such as an empty `meta` would fail.
TEST(AbortMethods, AnswerTheEnvelopeAndStopTheChain) {
  ApiBase base;
  auto rec = RunV2("/api/v2/x", [&](GroupContext& c) { base.AbortWithError(c, 400, "missing drive id", nullptr); });
  EXPECT_EQ(rec.Code(), 400);
  // The parse also checks the abort: with the marker "after abort" behind the object the body
  // would be no JSON value, and parse would throw.
  EXPECT_EQ(nlohmann::json::parse(rec.Body()),
            nlohmann::json::parse(R"({"err":{"msg":"missing drive id","code":"ErrBadRequest"}})"));

  rec = RunV2("/api/v2/x", [&](GroupContext& c) {
    base.AbortWithErrorCode(c, 503, "ErrCloudUnreachable", "ncs service not configured", nullptr);
  });
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_EQ(nlohmann::json::parse(rec.Body()),
            nlohmann::json::parse(R"({"err":{"msg":"ncs service not configured","code":"ErrCloudUnreachable"}})"));

  // Neither "permission denied" nor the cause's "disk gone" may reach the client, which gets the
  // phrase of 403 instead. The cause lives outside the lambda because the call takes a bare
  // pointer to it.
  auto cause = vask::errors::Internal("disk gone");
  rec = RunV2("/api/v2/x", [&](GroupContext& c) { base.AbortWithInternalError(c, 403, "permission denied", &cause); });
  EXPECT_EQ(nlohmann::json::parse(rec.Body()),
            nlohmann::json::parse(R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"));
}

TEST(RespondJSON, TimeFormatFromHeaderElseQuery) {
  ApiBase base;
  JsonTime one_second{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1))};
  nlohmann::json value = {{"at", one_second}};
  // `want` is the whole body. One second after the epoch is 1 in unix, 1000 in unixMilli and
  // 1000000000 in unixNano. The format's name is case-sensitive, so "UNIX" falls back to RFC 3339,
  // and so does a query parameter spelled in lower case.
  struct Case {
    std::string target, header, want;
  } cases[] = {
      {"/x", "unixMilli", R"({"at":1000})"},
      {"/x", "UNIX", R"({"at":"1970-01-01T00:00:01Z"})"},
      {"/x?X-Time-Format=unix", "", R"({"at":1})"},
      {"/x?x-time-format=unix", "", R"({"at":"1970-01-01T00:00:01Z"})"},
      {"/x", "unixNano", R"({"at":1000000000})"},
  };
  for (const auto& tc : cases) {
    vask::http::server::Headers h;
    // An empty `header` column sends no header at all, which lets the query parameter decide. The
    // lower-case name set here is still found, since header names match in any case.
    if (!tc.header.empty()) h.Set("x-time-format", tc.header);
    // The value is built inside the encode, where the format is attached.
    auto rec = RunV2(tc.target, [&](GroupContext& c) {
      std::string body = MarshalWithAttachment(GetAttachmentFromContext(c), std::map<std::string, JsonTime>{{"at", one_second}});
      c.Writer().Write(body);
      // Without the abort the marker handler would add its text and the exact comparison below
      // would fail.
      c.Abort();
    }, h);
    EXPECT_EQ(rec.Body(), tc.want) << tc.target << " " << tc.header;
  }
  (void)value;
}

TEST(RespondJSON, EncodingEscapesHtmlAndFailsOnYearOutOfRange) {
  EXPECT_EQ(MarshalWithAttachment("", std::string("<a&b>")), R"("\u003ca\u0026b\u003e")");
  // 1500 ns are 0.0000015 s: the zeros in front of the 15 stay and the two behind it are dropped.
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1500))),
            "1970-01-01T00:00:00.0000015Z");
  // Times before the epoch give negative numbers.
  EXPECT_EQ(MarshalWithAttachment("unixMilli", JsonTime{std::chrono::sys_time<std::chrono::nanoseconds>(
                                                   std::chrono::milliseconds(-1500))}),
            "-1500");
  ApiBase base;
  // The bytes FF FE are not UTF-8, so the encoder throws and RespondJSON has to turn that into a
  // 500 before any of the 200 answer is out. The body must parse as one object, so on this path
  // the marker handler may not have run either.
  auto rec = RunV2("/x", [&](GroupContext& c) { base.RespondJSON(c, 200, nlohmann::json{{"name", "\xff\xfe"}}); });
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(nlohmann::json::parse(rec.Body()),
            nlohmann::json::parse(R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})"));
}

// The answer writer: the encoder's text or the JSON library's, the
// Content-Type asked for, nothing at all after an encoding failure, and with
// only_first nothing once the status went out.
TEST(WriteJSON, TextContentTypeAndFirstAnswer) {
  // The ordered tree keeps "z" before "ratio"; a plain nlohmann::json would sort the keys and the
  // expected texts would have them the other way round.
  const nlohmann::ordered_json value = {{"z", "<a&b>"}, {"ratio", 2.0}};
  const struct {
    std::string label;
    JsonAnswer how;
    std::string content_type, body;
  } cases[] = {
      {"encoder", {}, "application/json; charset=utf-8", R"({"z":"\u003ca\u0026b\u003e","ratio":2.0})"},
      {"library", {.library_text = true}, "application/json; charset=utf-8", R"({"z":"<a&b>","ratio":2.0})"},
      {"v1 type", {.content_type = "application/json", .library_text = true}, "application/json",
       R"({"z":"<a&b>","ratio":2.0})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ResponseRecorder rec;
    EXPECT_TRUE(WriteJSON(rec, 207, value, tc.how));
    // 207 is neither the usual success status nor one used elsewhere here, so it can only come
    // from the argument.
    EXPECT_EQ(rec.Code(), 207);
    EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), tc.content_type);
    EXPECT_EQ(rec.Body(), tc.body);
  }

  // Encoding comes first, so the recorder must stay untouched and the caller can still send an
  // error answer of its own. The library's text refuses invalid UTF-8 just as the v2 encoder does.
  ResponseRecorder failed;
  EXPECT_ANY_THROW(WriteJSON(failed, 200, nlohmann::json{{"name", "\xff"}}, {.library_text = true}));
  EXPECT_FALSE(failed.HeaderWritten());
  EXPECT_TRUE(failed.Body().empty());

  // The status is already out as 404. With only_first the second answer is dropped and the call
  // returns false; without it the body is still written, but the status stays 404, since a status
  // can be sent only once.
  ResponseRecorder answered;
  answered.WriteHeader(404);
  EXPECT_FALSE(WriteJSON(answered, 200, nlohmann::json(nullptr), {.only_first = true}));
  EXPECT_TRUE(answered.Body().empty());
  EXPECT_TRUE(WriteJSONText(answered, 200, "null"));
  EXPECT_EQ(answered.Code(), 404);
  EXPECT_EQ(answered.Body(), "null");
}

// The text of a time appended in place is the formatter's, digit for digit:
// fractions with and without trailing zeros, times near both ends of what
// nanoseconds reach and before the epoch.
TEST(RFC3339Nano, AppendedTextIsTheFormatters) {
  using namespace std::chrono;
  using Ns = sys_time<nanoseconds>;
  // One nanosecond before the epoch must borrow from the second before it and give
  // 23:59:59.999999999, not a negative fraction. The years 1700 and 2200 lie inside the range of a
  // signed 64-bit count of nanoseconds, which runs from 1677 to 2262.
  const struct {
    Ns at;
    const char* want;
  } cases[] = {
      {Ns(nanoseconds(0)), "1970-01-01T00:00:00Z"},
      {Ns(nanoseconds(1)), "1970-01-01T00:00:00.000000001Z"},
      {Ns(nanoseconds(10)), "1970-01-01T00:00:00.00000001Z"},
      {Ns(milliseconds(500)), "1970-01-01T00:00:00.5Z"},
      {Ns(seconds(1'600'000'123) + nanoseconds(123'456'789)), "2020-09-13T12:28:43.123456789Z"},
      {Ns(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
      {Ns(sys_days(year(1700) / 1 / 1)), "1700-01-01T00:00:00Z"},
      {Ns(sys_days(year(2200) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'990)),
       "2200-12-31T23:59:59.99999999Z"},
  };
  for (const auto& tc : cases) {
    // The leading "x" shows that the function appends: clearing or overwriting `out` would lose
    // it.
    std::string out = "x";
    AppendRFC3339Nano(out, tc.at);
    EXPECT_EQ(out, std::string("x") + tc.want);
    EXPECT_EQ(FormatRFC3339Nano(tc.at), tc.want);
  }
}

// A time appended as text is the encoder's text of the same time under
// every format, the unknown one and none included.
TEST(AppendJsonTime, EqualsTheEncodersTextInEveryFormat) {
  using namespace std::chrono;
  // A time with all nine fraction digits, one before the epoch and the epoch itself, whose zero
  // must be written like any other time.
  const JsonTime times[] = {{sys_time<nanoseconds>(seconds(1'600'000'123) + nanoseconds(123'456'789))},
                            {sys_time<nanoseconds>(nanoseconds(-1))},
                            {sys_time<nanoseconds>(nanoseconds(0))}};
  for (const char* format : {"", "unix", "unixMilli", "unixMicro", "unixNano", "weekday"}) {
    // The scope has to cover both the append and the building of the tree, because a time turns
    // into text or a number when to_json runs, not when the tree is encoded. It ends with each
    // round, so the next format starts from none.
    const TimeFormatScope scope{std::string(format)};
    for (const JsonTime& t : times) {
      std::string out = "x";
      AppendJsonTime(out, t);
      EXPECT_EQ(out, "x" + EncodeJSON(nlohmann::json(t))) << format;
    }
  }
  // With the scopes of the loop gone, no format is attached, and the quoted RFC 3339 text shows
  // that the last one did not stay behind on the thread.
  std::string outside;
  AppendJsonTime(outside, times[0]);
  EXPECT_EQ(outside, R"("2020-09-13T12:28:43.123456789Z")");
}

// Calls `fn` directly, with no chain behind it. Without `user` nothing is stored under the user
// key, which is how a request without a login looks. A recorder that was never written to reports
// status 0, and the tests use that for "nothing answered".
ResponseRecorder RunV1(const std::function<void(vask::http::router::Context&)>& fn,
                       std::optional<orvane::auth::User> user = std::nullopt) {
  auto req = NewRequest("GET", "/api/v1/x");
  if (user) req.context = req.context.WithValue(std::string(orvane::auth::kUserKey), *user);
  ResponseRecorder rec;
  vask::http::router::Context c(req, rec);
  fn(c);
  return rec;
}

// The v2 encoder's former two-pass form: the reference the one-pass writer
// must equal byte for byte.
std::string TwoPassV2(const nlohmann::json& tree) {
  // Line separators stay raw, as in the v2 encoder, and invalid UTF-8 is not replaced, so the
  // trees compared here have to hold valid UTF-8.
  return vask::jsonx::TwoPassReference(tree, {.escape_line_separators = false, .replace_invalid_utf8 = false}).value();
}

TEST(RespondJSON, OnePassEncodingEqualsTwoPassForm) {
  using nlohmann::json;
  using std::chrono::sys_time;
  using ns = std::chrono::nanoseconds;
  const JsonTime epoch{}, one_second{sys_time<ns>(std::chrono::seconds(1))};
  const JsonTime fraction{sys_time<ns>(ns(1'700'000'000'123'456'789))}, before{sys_time<ns>(ns(-1'500'000'000))};
  std::string long_text;
  // Mixes characters to escape with multi-byte ones at shifting distances: the runs of "y" cycle
  // through 0 to 4 and the pieces through 3, so the pattern repeats every 15 pieces, or 90 bytes.
  // The loop stops at the first length of 2000 or more, which is 2004.
  for (int i = 0; long_text.size() < 2000; ++i) long_text += (i % 3 ? "<x&" : "\u2028\xC3\xA9>") + std::string(i % 5, 'y');
  // Functions rather than finished trees, since times are converted while a tree is built and each
  // format needs its own. The values reach for edges: both ends of the 64-bit integers, negative
  // zero, a whole double, empty and nested containers. The control text passes its length of 8
  // because it starts with a zero byte; that counts seven characters and the literal's closing
  // zero.
  const std::function<json()> builds[] = {
      [] { return json(nullptr); },
      [] { return json::object(); },
      [] { return json::array(); },
      [&] { return json{{"at", one_second}, {"zero", epoch}, {"frac", fraction}, {"before", before}}; },
      [&] { return json{{"files", json::array({json{{"name", "a<b>&c"}, {"mtime", fraction}, {"size", 1}}})}}; },
      [&] { return json::array({nullptr, one_second, json::array({before})}); },
      [] { return json{{"n", std::numeric_limits<std::int64_t>::min()}, {"u", std::numeric_limits<std::uint64_t>::max()},
                       {"f", 0.1 + 0.2}, {"g", 1e300}, {"h", -0.0}, {"i", 12.0}}; },
      [] { return json{{"<key&>", "\u2028\u2029 stays raw"}, {"ctl", std::string("\x00\x01\t\n\"\\\x7f", 8)}}; },
      [] { return json{{"u", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"}, {"nest", {{"a", {{"b", json::array({json::array()})}}}}}}; },
      [&] { return json{{"long", long_text}, {"list", json::array({long_text, long_text})}}; },
  };
  for (std::string format : {"", "unix", "unixMilli", "unixMicro", "unixNano", "UNIX", "rfc3339"}) {
    for (size_t i = 0; i < std::size(builds); ++i) {
      json tree;
      // The tree is kept as it was built under the format, so that the reference encodes the very
      // same numbers and texts. Building it again after the call would give RFC 3339 times
      // whatever the format.
      const std::string one_pass = MarshalJSONWithAttachment(format, [&] {
        tree = builds[i]();
        return tree;
      });
      EXPECT_EQ(one_pass, TwoPassV2(tree)) << "format " << format << " value " << i;

      ApiBase base;
      vask::http::server::Headers h;
      h.Set("X-Time-Format", format);
      auto rec = RunV2("/x", [&](GroupContext& c) { base.RespondJSON(c, 200, tree); }, h);
      // The times in `tree` are already converted, so the header no longer changes them. The
      // marker at the end is expected, because RespondJSON leaves the chain running.
      EXPECT_EQ(rec.Body(), TwoPassV2(tree) + "after abort") << "RespondJSON value " << i;
    }
  }
}

TEST(SendError, PrecedenceTable) {
  // Carries two codes at once: no permission on the outside and invalid path as its cause. The
  // permission must win, giving 403 with the error's own text instead of 400 "Bad Request".
  auto both = WrapAs(kErrNoPermission, "no permission", ErrInvalidPath());
  // An empty `code` means that the case does not check one. The texts of plain internal errors are
  // matched without regard to case, and the answer carries the fixed lower-case message, not the
  // error's text: "open: File Name Too Long" becomes "file name too long".
  struct Case {
    std::string name;
    vask::errors::Error err;
    int status;
    std::string msg, code;
  } cases[] = {
      {"body", ErrInvalidRequestBody(), 400, "Bad Request", ""},
      {"no permission before invalid path", both, 403, both.what(), ""},
      {"access", ErrAccess(), 403, "Forbidden", ""},
      {"path", ErrInvalidPath(), 400, "Bad Request", ""},
      {"long name", vask::errors::Internal("open: File Name Too Long"), 403, "file name too long", "E_FILE_NAME_TOO_LONG"},
      {"quota text", vask::errors::Internal("write: Disk Quota Exceeded"), 507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA"},
      {"quota sentinel", ErrInsufficientDiskQuota(), 507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA"},
      {"space", vask::errors::Internal("no space left on device"), 507, "no space left on device", "E_INSUFFICIENT_SPACE"},
  };
  for (const auto& tc : cases) {
    bool answered = false;
    auto rec = RunV1([&](auto& c) { answered = SendError(c, tc.err); });
    EXPECT_TRUE(answered) << tc.name;
    EXPECT_EQ(rec.Code(), tc.status) << tc.name;
    auto body = nlohmann::json::parse(rec.Body());
    EXPECT_EQ(body["err"]["msg"], tc.msg) << tc.name;
    // The v1 envelope holds its code in `err.metadata.code`, while the v2 one has it in
    // `err.code`.
    if (!tc.code.empty()) EXPECT_EQ(body["err"]["metadata"]["code"], tc.code) << tc.name;
  }
  // Starts as true, so that the false below must come from SendError. For a kind it does not know
  // it has to leave both status and body alone, or the caller's own answer would come second.
  bool answered = true;
  auto rec = RunV1([&](auto& c) { answered = SendError(c, ErrNotFound()); });
  EXPECT_FALSE(answered);
  EXPECT_EQ(rec.Code(), 0);
  EXPECT_EQ(rec.Body(), "");
}

TEST(ParseAuthUser, AnswersForbiddenWithoutAValidUser) {
  // The throw is caught inside the handler so that the recorder can still be read: the 403 must
  // have been written before the exception left ParseAuthUser.
  auto rec = RunV1([&](auto& c) { EXPECT_THROW(frame::ParseAuthUser(c), vask::errors::Error); });
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(nlohmann::json::parse(rec.Body())["err"]["msg"], "forbidden");

  orvane::auth::User bad;
  bad.unique_id = "not-a-uuid";
  rec = RunV1([&](auto& c) { EXPECT_THROW(frame::ParseAuthUser(c), vask::errors::Error); }, bad);
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(nlohmann::json::parse(rec.Body())["err"]["msg"], "invalid auth user ID");

  orvane::auth::User good;
  good.unique_id = "7d3c1a52-0c1e-4f6b-9a51-2f7c8e4b9d10";
  rec = RunV1([&](auto& c) {
    auto [u, id] = frame::ParseAuthUser(c);
    EXPECT_EQ(u.unique_id, good.unique_id);
    EXPECT_EQ(GetUserID(c.Req().context), good.unique_id);
  }, good);
  // Success writes nothing; the answer is still the handler's to give.
  EXPECT_EQ(rec.Code(), 0);
}

// Behind the login guard the handler's own reads of the login return what
// the guard read, without reading the request again; a guard that refused
// left the handler nothing to read.
TEST(ParseAuthUser, BehindTheLoginGuardReadsTheGuardsLogin) {
  orvane::auth::User good;
  good.unique_id = "7d3c1a52-0c1e-4f6b-9a51-2f7c8e4b9d10";
  auto rec = RunV1([&](auto& c) {
    RequireLogin(c);
    ASSERT_FALSE(c.IsAborted());
    ASSERT_NE(FindGuardedLogin(c), nullptr);
    EXPECT_EQ(FindGuardedLogin(c)->user.unique_id, good.unique_id);
    // The request's user changes after the guard; the reads keep the guard's.
    c.Req().context = c.Req().context.WithValue(std::string(orvane::auth::kUserKey), orvane::auth::User{});
    // The user now in the request has an empty id, so a fresh read would answer 403 and throw.
    // Getting the first id back shows that both calls use the guard's login.
    EXPECT_EQ(ParseAuthUser(c).first.unique_id, good.unique_id);
    EXPECT_EQ(AuthUserID(c)->String(), good.unique_id);
  }, good);
  EXPECT_EQ(rec.Code(), 0) << "nothing answered";

  // A guard that refuses answers and aborts but does not throw, so the code after it still runs
  // here and has to look at IsAborted.
  rec = RunV1([&](auto& c) {
    RequireLogin(c);
    EXPECT_TRUE(c.IsAborted());
    EXPECT_EQ(FindGuardedLogin(c), nullptr);
  });
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(nlohmann::json::parse(rec.Body())["err"]["msg"], "forbidden");
}

TEST(Parsers, UUIDIntBoolAndArrays) {
  Params p{{"a", "7d3c1a52-0c1e-4f6b-9a51-2f7c8e4b9d10"}, {"b", "{7d3c1a52-0c1e-4f6b-9a51-2f7c8e4b9d10}"},
           {"c", "urn:uuid:7d3c1a52-0c1e-4f6b-9a51-2f7c8e4b9d10"}, {"d", "7d3c1a520c1e4f6b9a512f7c8e4b9d10"},
           {"bad", "7d3c1a52"}, {"limit", "-1"}, {"page", "x"}, {"n", "42"}, {"force", "yes"}, {"on", "True"}};
  // Four spellings of one id are accepted: plain, in braces, as a urn and as 32 digits without
  // hyphens.
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_NO_THROW(ParseRequiredUUID(p, k)) << k;
  try {
    ParseRequiredUUID(p, "snapshotId");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid value: missing snapshotId");
    EXPECT_TRUE(e.Has(kErrInvalidValue));
  }
  try {
    ParseRequiredUUID(p, "bad");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid value: invalid UUID for bad");
  }
  // "-1" is a well-formed number, yet as a limit it is refused, and with a code of its own; "x"
  // for the page below gets the general invalid value.
  try {
    ParseOptionalInt(p, "limit", 10);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidLimit));
  }
  try {
    ParseOptionalInt(p, "page", 1);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidValue));
    EXPECT_STREQ(e.what(), "invalid value: page");
  }
  // A missing name gives the default, 7, while a present one wins over it: "42" is read as 42.
  EXPECT_EQ(ParseOptionalInt(p, "offset", 7), 7);
  EXPECT_EQ(ParseOptionalInt(p, "n", 7), 42);
  // "yes" is no accepted spelling of true, but it does not throw either. "True" shows that a
  // capital is allowed.
  EXPECT_FALSE(ParseOptionalBool(p, "force", false));
  EXPECT_TRUE(ParseOptionalBool(p, "on", false));

  // Decoded, `k` is " a , ,b ": it is split at the commas and each part trimmed, and the blank
  // middle part stays as an empty string. A value of blanks alone gives an empty list, not a list
  // with one empty string.
  auto rec = RunV2("/x?k=%20a%20,%20,b%20&blank=%20%20", [](GroupContext& c) {
    EXPECT_EQ(QueryStringArray(c, "k"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(QueryStringArray(c, "blank").empty());
    c.Abort();
  });
}

TEST(ScheduleBody, ValidateInOrderWithEitherTexts) {
  using Texts = ScheduleBody::Texts;
  auto enabled = [](std::int64_t interval, std::string weekdays, std::string monthdays, std::string first,
                    std::string last) {
    return ScheduleBody{.interval = interval, .weekdays = std::move(weekdays), .monthdays = std::move(monthdays),
                        .first_run_time = std::move(first), .last_run_time = std::move(last), .enable = true};
  };
  struct Case {
    ScheduleBody body;
    std::string_view code;  // of the refusal, in both texts
    std::string cause;      // the whole refusal with its cause; "" passes
    std::string plain;      // the whole plain refusal
  };
  // A body that is not enabled passes whatever it holds, and with weekdays given the monthday "99"
  // is not looked at. The span 10:30 to 10:00, within one hour, passes, while 11:00 to 10:59 is
  // refused. "12:60" before "11:00" reports the format, so the shape of the times is checked ahead
  // of their order.
  const std::vector<Case> cases = {
      {ScheduleBody{}, "", "", ""},
      {ScheduleBody{.weekdays = "9", .first_run_time = "x"}, "", "", ""},
      {enabled(5, "1,3", "99", "10:30", "10:00"), "", "", ""},
      {enabled(5, "*", "", "9:00", "23:59"), "", "", ""},
      {enabled(5, "", "1, 15,L", "0:00", "00:00"), "", "", ""},
      {enabled(0, "1", "", "10:00", "11:00"), "", "interval can't be 0", "interval can't be 0"},
      {enabled(5, "", "", "10:00", "11:00"), "", "at least one of weekdays or monthdays must be specified",
       "at least one of weekdays or monthdays must be specified"},
      {enabled(5, "9", "", "10:00", "11:00"), kErrInvalidValue,
       "schedule weekdays: invalid value: invalid schedule: weekday out of range: 9",
       "schedule weekdays: invalid value"},
      {enabled(5, "1,1", "", "10:00", "11:00"), kErrInvalidValue,
       "schedule weekdays: invalid value: invalid schedule: duplicated weekday found: 1",
       "schedule weekdays: invalid value"},
      {enabled(5, "", "29", "10:00", "11:00"), kErrInvalidValue,
       "schedule monthdays: invalid value: invalid schedule: monthday out of range: 29",
       "schedule monthdays: invalid value"},
      {enabled(5, "1", "", "9:5", "11:00"), kErrInvalidFormat, "schedule first run time: invalid format: 9:5",
       "schedule first run time: invalid format"},
      {enabled(5, "1", "", "", "11:00"), kErrInvalidFormat, "schedule first run time: invalid format: ",
       "schedule first run time: invalid format"},
      {enabled(5, "1", "", "12:60", "11:00"), kErrInvalidFormat, "schedule first run time: invalid format: 12:60",
       "schedule first run time: invalid format"},
      {enabled(5, "1", "", "10:00", "24:00"), kErrInvalidFormat, "schedule last run time: invalid format: 24:00",
       "schedule last run time: invalid format"},
      {enabled(5, "1", "", "10:00", "010:00"), kErrInvalidFormat, "schedule last run time: invalid format: 010:00",
       "schedule last run time: invalid format"},
      {enabled(5, "1", "", "11:00", "10:59"), kErrInvalidFirstAndLastRunTime, "invalid first and last run time",
       "invalid first and last run time"},
  };
  for (const auto& c : cases) {
    for (const Texts texts : {Texts::kWithCause, Texts::kPlain}) {
      const std::string& want = texts == Texts::kWithCause ? c.cause : c.plain;
      const std::string label = c.body.weekdays + "|" + c.body.monthdays + "|" + c.body.first_run_time + "-" +
                                c.body.last_run_time + (texts == Texts::kPlain ? " plain" : "");
      try {
        c.body.Validate(texts);
        // Reached only when Validate did not throw, which is right just for the cases that want no
        // text. A throw in one of those fails in the handler below, where the message is compared
        // with "".
        EXPECT_EQ(want, "") << label;
      } catch (const vask::errors::Error& e) {
        EXPECT_EQ(e.what(), want) << label;
        EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << label;
        // The refusals for a zero interval and for missing days carry no code to check; their kind
        // is still invalid.
        if (!c.code.empty()) {
          EXPECT_TRUE(e.Has(c.code)) << label;
        }
      }
    }
  }
}

TEST(ScheduleBody, BodyRulesOfTheMembers) {
  EXPECT_TRUE(ScheduleBody{}.IsEmpty());
  EXPECT_FALSE(ScheduleBody{.enable = true}.IsEmpty());
  EXPECT_FALSE(ScheduleBody{.last_run_time = "08:00"}.IsEmpty());
  // Zero is allowed here along with 5 to 720, both ends included, although Validate refuses a zero
  // interval in an enabled body. The two checks are separate rules.
  for (std::int64_t ok : {0, 5, 720}) EXPECT_TRUE(ScheduleBody{.interval = ok}.IntervalAllowed()) << ok;
  for (std::int64_t bad : {-5, 4, 721}) EXPECT_FALSE(ScheduleBody{.interval = bad}.IntervalAllowed()) << bad;
}

// Reading settles only the shape: one or two hour digits, a colon and exactly two minute digits,
// with no blanks or sign. Range is a second question: "24:00" reads as 1440 minutes but is not in
// the day. "7:60" gives 7 * 60 + 60 = 480, which would fit a day, and is still refused, so InDay
// looks at the minutes themselves and not at the sum.
TEST(ReadClockTime, ShapesAndRanges) {
  struct Case {
    const char* text;
    std::optional<int> minutes;  // none: another shape
    bool in_day;
  };
  for (const Case& c : std::vector<Case>{{"9:05", 545, true},   {"09:05", 545, true},  {"0:00", 0, true},
                                         {"23:59", 1439, true}, {"24:00", 1440, false}, {"7:60", 480, false},
                                         {"9:5", {}, false},    {"123:00", {}, false},  {":00", {}, false},
                                         {"09:05 ", {}, false}, {" 9:05", {}, false},   {"-1:00", {}, false},
                                         {"09-05", {}, false},  {"", {}, false},        {"1:2:3", {}, false}}) {
    const auto t = ReadClockTime(c.text);
    // Must stop the test on a mismatch, since both optionals are dereferenced below once `t` is
    // known to hold a value.
    ASSERT_EQ(t.has_value(), c.minutes.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->Minutes(), *c.minutes) << c.text;
    EXPECT_EQ(t->InDay(), c.in_day) << c.text;
  }
}

TEST(FeatureFirmwareDep, ReadsKnownKeys) {
  FeatureFirmwareDep dep;
  // Two of the four keys are absent, and that is no error; only a key that is present without
  // text, such as the number 3 below, throws.
  ReadFeatureFirmwareDep(nlohmann::json{{"fileSharingIPTracking", "1.2.0"}, {"storageSetup", "2.0"}}, dep);
  EXPECT_EQ(dep.file_sharing_ip_tracking, "1.2.0");
  EXPECT_EQ(dep.storage_setup, "2.0");
  EXPECT_THROW(ReadFeatureFirmwareDep(nlohmann::json{{"localPortalAutoLogin", 3}}, dep), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::api::frame
