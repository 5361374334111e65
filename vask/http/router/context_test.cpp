/*
 * Each test builds a Context over an in-memory request and recorder, runs one responder or binder,
 * and compares the status, the headers and the exact bytes. The first half covers answers: the
 * fixed responders, Raw, the trace id echo and the two JSON forms. The second half covers binding,
 * where a failure must come back as an exception and leave the response untouched. The internal
 * error override is process-wide, so the one test that sets it also clears it before it ends.
 */
#include "vask/http/router/context.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/http/server/testing/testing.h"
#include "vask/otelctx/otelctx.h"

namespace vask::http::router {
namespace {

using server::testing::NewRequest;
using server::testing::ResponseRecorder;

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

// Runs fn on a context with no chain, so answers take the v1 form. The request is taken by value:
// a test can pass the same prepared request to several calls, and each works on its own copy. The
// recorder is read only after fn has returned.
template <class Fn>
Answer Answer_(Fn&& fn, server::Request req = NewRequest("GET", "/")) {
  ResponseRecorder rec;
  Context c(req, rec);
  fn(c);
  return {rec.Code(), rec.SentHeaders().Get("Content-Type"), rec.Body()};
}

TEST(Responders, Table) {
  errors::Error cause = errors::Invalid("bad <name> & more");
  struct Case {
    const char* what;
    std::function<void(Context&)> call;
    int status;
    std::string body;
  } cases[] = {
      {"ok", [](Context& c) { c.Ok(); }, 200, R"({"err":null,"type":"single","data":"OK"})"},
      {"accepted", [](Context& c) { c.Accepted(); }, 202, R"({"err":null,"type":"single","data":"Accepted"})"},
      {"unauthorized", [](Context& c) { c.Unauthorized(); }, 401,
       R"({"err":{"msg":"Unauthorized","data":[],"metadata":null},"type":"single","data":null})"},
      {"forbidden", [](Context& c) { c.Forbidden(); }, 403,
       R"({"err":{"msg":"Forbidden","data":[],"metadata":null},"type":"single","data":null})"},
      {"not found empty", [](Context& c) { c.NotFound(""); }, 404,
       R"({"err":{"msg":"Not found","data":[],"metadata":null},"type":"single","data":null})"},
      {"not found message", [](Context& c) { c.NotFound("drive not found"); }, 404,
       R"({"err":{"msg":"drive not found","data":[],"metadata":null},"type":"single","data":null})"},
      {"bad request", [&](Context& c) { c.BadRequest(cause); }, 400,
       R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"bad \u003cname\u003e \u0026 more"}},)"
       R"("type":"single","data":null})"},
      {"method not allowed", [&](Context& c) { c.MethodNotAllowed(cause); }, 405, "Method Not Allowed"},
      {"not acceptable", [&](Context& c) { c.NotAcceptable(cause); }, 406, "Request Not Acceptable"},
      {"duplicated", [&](Context& c) { c.DuplicatedResource(cause); }, 409, "Duplicated resource"},
      {"too many", [&](Context& c) { c.TooManyRequests(cause); }, 429, "\"msg\":\"TooManyRequests\""},
      {"internal", [&](Context& c) { c.InternalError(cause); }, 500, "Internal Server Error"},
      {"bad gateway", [&](Context& c) { c.BadGateway(cause); }, 502, "Upstream Error"},
  };
  for (const auto& c : cases) {
    Answer a = Answer_(c.call);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.content_type, "application/json") << c.what;
    // front() needs a non-empty string, so a responder without a body cannot be a row here;
    // Created has its own test.
    if (c.body.front() == '{') {
      EXPECT_EQ(a.body, c.body) << c.what;
    } else {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << c.what << ": " << a.body;
    }
    // Every error row must keep the same envelope: a null top-level data, an empty array rather
    // than null in err.data, and no trace_id key, since this request carries no trace switch.
    if (c.status >= 400) {
      auto j = nlohmann::json::parse(a.body);
      EXPECT_TRUE(j["data"].is_null()) << c.what;
      EXPECT_EQ(j["err"]["data"], nlohmann::json::array()) << c.what;
      EXPECT_FALSE(j.contains("trace_id")) << c.what;
    }
  }
}

TEST(Responders, CreatedWritesOnlyTheStatus) {
  Answer a = Answer_([](Context& c) { c.Created(); });
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.content_type, "");
}

TEST(Responders, UnserialisableValueAnswers500) {
  // NaN has no JSON form. The value is encoded into a string before the status is written, so the
  // 200 never reaches the writer and a 500 can still be sent.
  Answer a = Answer_([](Context& c) { c.JSON(200, std::map<std::string, double>{{"x", std::nan("")}}); });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"json: unsupported value: NaN"}},)"
            R"("type":"single","data":null})");
}

TEST(Responders, RawCopiesHeadersAndBytes) {
  server::Request req = NewRequest("GET", "/");
  ResponseRecorder rec;
  // These headers are on the response before Raw runs. The copy replaces by name without regard to
  // case, so "content-type" leaves text/plain as the only Content-Type, while X-Old, which h does
  // not name, survives.
  rec.Header().Set("X-Old", "1");
  rec.Header().Set("Content-Type", "text/html");
  Context c(req, rec);
  server::Headers h;
  h.Add("content-type", "text/plain");
  h.Add("X-Multi", "a");
  h.Add("X-Multi", "b");
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "raw".
  c.Raw(203, h, std::string("raw\0bytes", 9));
  EXPECT_EQ(rec.Code(), 203);
  EXPECT_EQ(rec.Body(), std::string("raw\0bytes", 9));
  EXPECT_EQ(rec.SentHeaders().Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(rec.SentHeaders().Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.SentHeaders().Get("X-Old"), "1");
}

// Only the body write fails; the status is still recorded by the base class, which lets the test
// see how far an answer got.
class FailingWriter : public ResponseRecorder {
 public:
  void Write(std::string_view) override { throw errors::Unavailable("connection reset"); }
};

TEST(Responders, RawWriteFailureGoesToTheOverride) {
  std::string seen;
  // The handler holds a reference to the local seen, so it must be removed before this test
  // returns, or a later InternalError would write through a dangling reference.
  SetInternalErrorOverride([&](Context&, const std::exception& e) { seen = e.what(); });
  server::Request req = NewRequest("GET", "/");
  FailingWriter w;
  Context c(req, w);
  c.Raw(200, {}, "x");
  SetInternalErrorOverride(nullptr);
  EXPECT_EQ(seen, "failed to write raw response: connection reset");
  // The status goes out ahead of the bytes, so a failed body write can no longer change it.
  EXPECT_EQ(w.Code(), 200);
  // JSON ignores a failed final write.
  FailingWriter w2;
  Context c2(req, w2);
  EXPECT_NO_THROW(c2.Ok());
}

TEST(Responders, TraceIDEcho) {
  server::Request req = NewRequest("GET", "/");
  // The echo needs both values: the switch as a true bool and the id as a std::string.
  req.context = req.context.WithValue(std::string(otelctx::kTraceSwitchKey), true)
                    .WithValue(std::string(otelctx::kTraceIDKey), std::string("abc"));
  EXPECT_EQ(Answer_([](Context& c) { c.Ok(); }, req).body, R"({"err":null,"type":"single","data":"OK","trace_id":"abc"})");
  EXPECT_NE(Answer_([](Context& c) { c.Forbidden(); }, req).body.find(R"("trace_id":"abc")"), std::string::npos);
  // A map receives the id as one more key. The vector in the next check has nowhere to put it and
  // is answered as it is.
  EXPECT_EQ(Answer_([](Context& c) { c.JSON(200, std::map<std::string, meta::Any>{{"a", 1}}); }, req).body,
            R"({"a":1,"trace_id":"abc"})");
  EXPECT_EQ(Answer_([](Context& c) { c.JSON(200, std::vector<int>{1}); }, req).body, "[1]");
  // Switch off, or an id that is not text: nothing is echoed.
  server::Request off = NewRequest("GET", "/");
  off.context = off.context.WithValue(std::string(otelctx::kTraceSwitchKey), false)
                    .WithValue(std::string(otelctx::kTraceIDKey), std::string("abc"));
  EXPECT_EQ(Answer_([](Context& c) { c.Ok(); }, off).body, R"({"err":null,"type":"single","data":"OK"})");
  server::Request not_text = NewRequest("GET", "/");
  // The switch is on here, but the id is the integer 7, so it does not count as a trace id.
  not_text.context = not_text.context.WithValue(std::string(otelctx::kTraceSwitchKey), true)
                         .WithValue(std::string(otelctx::kTraceIDKey), 7);
  EXPECT_EQ(Answer_([](Context& c) { c.Ok(); }, not_text).body, R"({"err":null,"type":"single","data":"OK"})");
}

// A JSON document answers in the form of the table the context serves: the
// v1 form encodes it as any other value (trace id echoed, "application/json"),
// the v2 form writes it as UTF-8 text with invalid bytes replaced.
TEST(Responders, AJSONDocumentAnswersInTheContextsForm) {
  server::Request req = NewRequest("GET", "/");
  req.context = req.context.WithValue(std::string(otelctx::kTraceSwitchKey), true)
                    .WithValue(std::string(otelctx::kTraceIDKey), std::string("abc"));

  ResponseRecorder v2;
  // This constructor takes the writer first and the request second, the reverse of the one for a
  // lone handler. A null chain is enough here because Next is not called.
  GroupContext chain_context(v2, req, nullptr, false);
  EXPECT_EQ(chain_context.Answers(), AnswerForm::kV2) << "a chain's context starts in the v2 form";
  // The literal is split so that the hex escape does not swallow the b. The lone byte FF is not
  // valid UTF-8 and comes out as EF BF BD, the encoding of U+FFFD. No trace_id is added, although
  // the request asks for the echo.
  chain_context.JSON(200, nlohmann::json{{"name", "a\xff" "b"}});
  EXPECT_EQ(v2.Code(), 200);
  EXPECT_EQ(v2.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(v2.Body(), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");

  // The form alone decides the answer, so a lone handler's context and a chain's context switched
  // by UseAnswers must give identical results.
  for (bool lone : {true, false}) {
    SCOPED_TRACE(lone ? "a lone handler's context" : "a chain's context switched to the v1 form");
    ResponseRecorder v1;
    GroupContext c = lone ? GroupContext(req, v1) : GroupContext(v1, req, nullptr, false);
    if (!lone) c.UseAnswers(AnswerForm::kV1);
    EXPECT_EQ(c.Answers(), AnswerForm::kV1);
    c.JSON(201, nlohmann::json{{"a", 1}});
    EXPECT_EQ(v1.Code(), 201);
    EXPECT_EQ(v1.SentHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(v1.Body(), R"({"a":1,"trace_id":"abc"})");
  }
}

// Name must be non-empty, size must not be negative, and note has no rule, so it may be absent or
// null. Errors tell the stage that failed: validation reports the declared name (Item.Name),
// decoding the JSON key (Item.size).
struct Item {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> note;
  static constexpr auto Fields() {
    using meta::F;
    return meta::Record("Item", F("Name", "name", &Item::name, "required"), F("Size", "size", &Item::size, "gte=0"),
                        F("Note", "note", &Item::note));
  }
};

// Returns the error text, or "" when the body was decoded and passed validation. The target is the
// caller's own object, so its fields can be checked afterwards. A recorder code of 0 means that no
// status was written.
std::string BindError(std::string body, auto& target) {
  server::Request req = NewRequest("POST", "/", std::move(body));
  ResponseRecorder rec;
  Context c(req, rec);
  try {
    c.BindBody(target);
  } catch (const std::exception& e) {
    EXPECT_EQ(rec.Code(), 0) << "binding answers nothing";
    return e.what();
  }
  return "";
}

TEST(BindBody, DecodesAndValidates) {
  Item item;
  // Keys match without regard to case, so NAME and Size fill name and size, and the second JSON
  // value is not read.
  EXPECT_EQ(BindError(R"({"NAME":"a","Size":3} {"ignored":1})", item), "");
  EXPECT_EQ(item.name, "a");
  EXPECT_EQ(item.size, 3);
  Item missing;
  EXPECT_EQ(BindError(R"({"size":3})", missing),
            "Key: 'Item.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  Item empty;
  // An empty body fails in decoding, so the error is EOF and not the missing name.
  EXPECT_EQ(BindError("", empty), "EOF");
  Item wrong;
  EXPECT_EQ(BindError(R"({"name":"a","size":"3"})", wrong),
            "json: cannot unmarshal string into field Item.size of type int64");
}

TEST(BindBody, ListWithNullElementFails) {
  // A null element decodes to an empty optional, which the "required" part of the list rule
  // rejects by its index. The plain Item list further down shows the rule going on into each
  // element's own fields.
  std::vector<std::optional<Item>> items;
  EXPECT_EQ(BindError(R"([{"name":"a"},null])", items),
            "Key: '[1]' Error:Field validation for '[1]' failed on the 'required' tag");
  std::vector<std::optional<Item>> good;
  EXPECT_EQ(BindError(R"([{"name":"a"}])", good), "");
  std::vector<Item> nested;
  EXPECT_EQ(BindError(R"([{"name":""}])", nested),
            "Key: '[0].Name' Error:Field validation for 'Name' failed on the 'required' tag");
}

// Keys missing from the patch keep the current value, and null removes one: {"size":7} leaves name
// and note alone, while {"note":null} clears note. Validation runs on the merged result, so a
// patch may omit the required name but not empty it.
TEST(BindBody, Patch) {
  Item current{"a", 5, std::string("keep")};
  struct Case {
    const char* body;
    const char* error;
    Item want;
  } cases[] = {
      {R"({"size":7})", "", Item{"a", 7, std::string("keep")}},
      {R"({"note":null})", "", Item{"a", 5, std::nullopt}},
      {R"({"name":""})", "Key: 'Item.Name' Error:Field validation for 'Name' failed on the 'required' tag", {}},
      {R"({"size":"x"})", "failed to decode json json: cannot unmarshal string into field Item.size of type int64", {}},
  };
  for (const auto& c : cases) {
    server::Request req = NewRequest("PATCH", "/", c.body);
    ResponseRecorder rec;
    Context ctx(req, rec);
    Item target;
    std::string err;
    try {
      ctx.BindBodyWithPatch(current, target);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << c.body;
    if (err.empty()) {
      // Item has no equality operator, so the two records are compared through their JSON
      // encodings.
      EXPECT_EQ(meta::Marshal(target), meta::Marshal(c.want)) << c.body;
    }
  }
  server::Request req = NewRequest("PATCH", "/", "{not json");
  ResponseRecorder rec;
  Context ctx(req, rec);
  Item target;
  try {
    ctx.BindBodyWithPatch(current, target);
    FAIL();
  } catch (const std::exception& e) {
    // Malformed JSON fails while the patch is applied, before decoding, and so carries a different
    // prefix from the size error above. Only the prefix is compared; rfind from position 0 is a
    // starts-with test.
    EXPECT_EQ(std::string(e.what()).rfind("failed to patch http body ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vask::http::router
