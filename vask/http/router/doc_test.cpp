/*
 * Checks the API document a router builds from its routes. The first two tests register routes,
 * annotate them and read the JSON tree in memory; the last one serves the document over HTTP and
 * parses the reply. In those first two tests the annotated operations come from sub-routers, so
 * the expected paths carry the sub-router's prefix.
 */
#include "vask/http/router/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/http/server/testing/testing.h"

namespace vask::http::router {
namespace {

// Sample body with one plain, one optional and one list field, so that the schema checks cover a
// string, a nullable integer and an array.
struct Drive {
  std::string id;
  std::optional<std::int64_t> quota;
  std::vector<std::string> tags;
  static constexpr auto Fields() {
    using meta::F;
    return meta::Record("Drive", F("ID", "id", &Drive::id), F("Quota", "quota", &Drive::quota),
                        F("Tags", "tags", &Drive::tags));
  }
};

void Nop(Context& c) { c.Ok(); }

TEST(Doc, PathParametersNeedMatchingArguments) {
  auto r = New("");
  auto& api = r->SubRouter("/api");
  api.GET("/drives/{id}", Nop);
  // The extra argument is a sample value for {id}. Its type yields the string schema; the value
  // "uuid" itself does not appear in the expected parameter.
  api.GET("/pools/{id}", Nop, std::string("uuid"));
  api.GET("/files/{path:.*}", Nop);
  // doc is const, and operator[] on a const nlohmann::json requires the key to exist. Keys that
  // may be missing are therefore tested with contains.
  const auto& doc = r->Doc().Document();
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_FALSE(doc["paths"]["/api/drives/{id}"].contains("parameters"));
  auto params = doc["paths"]["/api/pools/{id}"]["parameters"];
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], (nlohmann::json{{"name", "id"}, {"in", "path"}, {"required", true},
                                        {"schema", {{"type", "string"}}}}));
  EXPECT_FALSE(doc["paths"]["/api/files/{path:.*}"].contains("parameters"));
  EXPECT_TRUE(doc["paths"]["/api/files/{path:.*}"].contains("get"));
}

TEST(Doc, AnnotationsChangeTheCurrentOperationOfTheirRouter) {
  auto r = New("");
  auto& a = r->SubRouter("/a");
  auto& b = r->SubRouter("/b");
  // Registering GET /x again drops this summary and tag, which is why "tags" is expected to be
  // absent below.
  a.GET("/x", Nop).Summary("first").Tag({"t1"});
  a.GET("/x", Nop);  // the same method and path again: one empty operation
  b.POST("/y", Nop);
  // Applies to GET /a/x although b registered a route later: each sub-router keeps its own current
  // operation.
  a.Summary("on a").Query("limit", std::int32_t{10}, false).ResponseJSON(200, "ok", Drive{"d", 5, {"x"}});
  // A second response for status 200 changes nothing; the description stays "ok".
  a.ResponseJSON(200, "second", Drive{});
  // A string that names a component schema becomes a "$ref", the same result as ResponseJSONRef on
  // the next line.
  a.ResponseJSON(404, "missing", "#/components/schemas/Error");
  a.ResponseJSONRef(500, "failed", "#/components/schemas/Error");
  b.RequestBody("application/json", Drive{}).RequestBody("application/json", std::string("ignored"));
  b.Cookie("sid", std::string("s"), true).Header("X-UserId", std::string("u"), true).OperationID("makeY");
  b.Description("desc");
  const auto& doc = r->Doc().Document();
  const auto& x = doc["paths"]["/a/x"]["get"];
  EXPECT_EQ(x["summary"], "on a");
  EXPECT_FALSE(x.contains("tags"));
  EXPECT_EQ(x["parameters"][0]["in"], "query");
  EXPECT_EQ(x["parameters"][0]["schema"], (nlohmann::json{{"type", "integer"}, {"format", "int32"}}));
  EXPECT_EQ(x["parameters"][0]["example"], 10);
  EXPECT_EQ(x["responses"]["200"]["description"], "ok");
  EXPECT_EQ(x["responses"]["200"]["content"]["application/json"]["example"]["id"], "d");
  EXPECT_EQ(x["responses"]["200"]["content"]["application/json"]["schema"]["properties"]["tags"],
            (nlohmann::json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(x["responses"]["404"]["content"]["application/json"],
            (nlohmann::json{{"schema", {{"$ref", "#/components/schemas/Error"}}}}));
  EXPECT_EQ(x["responses"]["500"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/Error");
  const auto& y = doc["paths"]["/b/y"]["post"];
  EXPECT_EQ(y["requestBody"]["content"]["application/json"]["schema"]["type"], "object");
  EXPECT_EQ(y["parameters"].size(), 2u);
  EXPECT_EQ(y["operationId"], "makeY");
  EXPECT_EQ(y["description"], "desc");
}

TEST(Doc, ConfigureAndServe) {
  auto r = New("");
  // The arguments are description, version and title, in that order, as the "info" check below
  // shows.
  r->ConfigureDoc("the <api>", "1.0", "sundrel", Drive{});
  r->GET("/x", Nop);
  r->HandleDoc("/doc.json");
  server::testing::TestServer srv(r->Router().AsHandler());
  auto got = server::testing::Do(srv.Port(), "GET", "/doc.json");
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(got.headers.Has("Content-Type") && got.headers.Get("Content-Type") == "application/json");
  ASSERT_FALSE(got.body.empty());
  EXPECT_EQ(got.body.back(), '\n');
  EXPECT_NE(got.body.find("the \\u003capi\\u003e"), std::string::npos);
  auto doc = nlohmann::json::parse(got.body);
  EXPECT_EQ(doc["info"], (nlohmann::json{{"title", "sundrel"}, {"description", "the <api>"}, {"version", "1.0"}}));
  EXPECT_EQ(doc["components"]["schemas"]["Drive"]["properties"]["quota"],
            (nlohmann::json{{"type", "integer"}, {"format", "int64"}, {"nullable", true}}));
  EXPECT_TRUE(doc["paths"]["/x"].contains("get"));
}

}  // namespace
}  // namespace vask::http::router
