#include "platform/msgraph/standin.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/drive.h"
#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"

namespace sundrel::platform::msgraph {
namespace {

using json = nlohmann::json;
namespace graph = protect::msgraph;

constexpr const char* kUser = "user-1";

class StandInDriveTest : public ::testing::Test, public graph::testing::GraphFixture {
 protected:
  StandInDriveTest() {
    standin.Control("PUT", Base(), json{{"user", kUser}}.dump());
    client_ = TenantClient();
  }
  std::string Base() { return fmt::format("/tenants/{}/drives/drive-1", graph::testing::kTenant); }
  json Post(const std::string& path, const json& body) {
    auto [status, out] = standin.Control("POST", Base() + path, body.dump());
    EXPECT_EQ(status, 200) << out.dump();
    return out;
  }
  graph::DriveClient Drive() { return graph::UserDrive(*client_, kUser); }

  // Every page of a delta from `link`, with `prefer` on each request; the
  // entries by id and the delta link.
  std::pair<std::map<std::string, graph::GraphItem<graph::DriveItem>>, std::string> Delta(const std::string& link,
                                                                                          const std::string& prefer) {
    auto req = Drive().GetRootDelta(link);
    if (!prefer.empty()) req.WithHeader("Prefer", prefer);
    std::map<std::string, graph::GraphItem<graph::DriveItem>> out;
    std::string delta;
    for (;;) {
      try {
        auto page = req.Next({});
        for (auto& i : page.value) out[i.data.id] = i;
        if (page.HasDeltaLink()) delta = page.odata.delta_link;
      } catch (const vask::errors::Error& e) {
        EXPECT_TRUE(e.Has(graph::kErrEndOfPagination)) << e.what();
        break;
      }
    }
    return {out, delta};
  }

  std::shared_ptr<graph::Client> client_;
};

TEST_F(StandInDriveTest, TreesFromJSONWithFacets) {
  json made = Post("/tree", {{"items",
                              {{{"name", "Docs"},
                                {"children",
                                 {{{"name", "a.txt"}, {"content", "hello"}},
                                  {{"name", "Book"}, {"package", {{"type", "oneNote"}}}},
                                  {{"name", "odd"}, {"bare", true}}}}}}}})["items"];
  ASSERT_EQ(made.size(), 4u);
  std::map<std::string, json> by_name;
  for (const auto& m : made) by_name[m["name"]] = m;
  EXPECT_TRUE(by_name["Docs"].contains("folder"));
  EXPECT_EQ(by_name["a.txt"]["size"], 5);
  EXPECT_EQ(by_name["a.txt"]["parentReference"]["id"], by_name["Docs"]["id"]);
  EXPECT_EQ(by_name["a.txt"]["parentReference"]["path"], "/drive/root:/Docs");
  EXPECT_FALSE(by_name["Book"].contains("file"));
  EXPECT_EQ(by_name["Book"]["package"]["type"], "oneNote");
  EXPECT_FALSE(by_name["odd"].contains("file"));
  EXPECT_FALSE(by_name["odd"].contains("folder"));

  auto [status, err] = standin.Control("POST", Base() + "/tree", R"({"items":[{"size":3}]})");
  EXPECT_EQ(status, 400) << err.dump();
}

TEST_F(StandInDriveTest, DeltaPreferences) {
  standin.Control("PUT", "/settings", R"({"deltaParents": true})");
  json made = Post("/tree", {{"items",
                              {{{"name", "Shared"},
                                {"shared", {{"scope", "users"}}},
                                {"children", {{{"name", "inside.txt"}, {"size", 4}}}}}}}})["items"];
  std::string folder = made[0]["id"], inside = made[1]["id"];
  auto [all, link] = Delta("", "");
  ASSERT_TRUE(all.contains(inside));
  EXPECT_TRUE(all[inside].data.IsShared()) << "sharing reported below the shared folder";
  auto [all_h, link_h] = Delta("", "hierarchicalsharing");
  EXPECT_FALSE(all_h[inside].data.IsShared()) << "only where it was set";
  EXPECT_TRUE(all_h[folder].data.IsShared());

  Post("/items/" + inside + "/change", {{"size", 9}});
  auto [with_parents, l1] = Delta(link, "hierarchicalsharing");
  EXPECT_TRUE(with_parents.contains(folder));
  EXPECT_TRUE(with_parents.contains(inside));
  auto [without_parents, l2] = Delta(link, "hierarchicalsharing,deltaExcludeParent");
  EXPECT_EQ(without_parents.size(), 1u);
  EXPECT_TRUE(without_parents.contains(inside));
}

TEST_F(StandInDriveTest, DeltaPagesAreRepeatableAndKeepTheirPreferences) {
  standin.SetPageSize(2);
  for (int i = 0; i < 5; ++i) Post("/items", {{"name", fmt::format("f{}", i)}, {"size", 1}});
  auto req = Drive().GetRootDelta("");
  req.WithHeader("Prefer", "deltaExcludeParent");
  auto first = req.Next({});
  ASSERT_TRUE(first.HasNextPage());
  std::string next = first.odata.next_link;

  auto again = [&](const std::string& prefer) {
    auto r = Drive().GetRootDelta(next);
    if (!prefer.empty()) r.WithHeader("Prefer", prefer);
    return r.Next({});
  };
  auto a = again("deltaExcludeParent");
  auto b = again("deltaExcludeParent");
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0].data.id, b.value[0].data.id);
  EXPECT_EQ(a.odata.next_link, b.odata.next_link);
  try {
    again("");
    FAIL() << "a page without the enumeration's preferences";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(graph::HasStatusCode(e, {400}));
  }
  for (const auto& r : standin.Requests()) {
    if (r.path.ends_with("/root/delta") && r.query.empty()) {
      EXPECT_EQ(r.prefer, "deltaExcludeParent");
    }
  }
}

TEST_F(StandInDriveTest, DeletingAFolderDeletesWhatIsBelowIt) {
  json made = Post("/tree", {{"items",
                              {{{"name", "A"},
                                {"children", {{{"name", "B"}, {"children", {{{"name", "c.txt"}, {"size", 3}}}}}}}},
                               {{"name", "keep.txt"}, {"size", 1}}}}})["items"];
  ASSERT_EQ(made.size(), 4u);
  auto [all, link] = Delta("", "");
  Drive().DeleteItem(made[0]["id"]).Exec({});
  auto [changes, next] = Delta(link, "");
  EXPECT_EQ(changes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string id = made[i]["id"];
    ASSERT_TRUE(changes.contains(id)) << i;
    EXPECT_TRUE(changes[id].data.IsDeleted()) << i;
    EXPECT_THROW(Drive().GetItem(id).Exec({}), vask::errors::Error) << i;
  }
  EXPECT_EQ(Drive().GetItem(made[3]["id"]).Exec({}).item.data.name, "keep.txt");
}

TEST_F(StandInDriveTest, FaultRuleLetsTheFirstRequestsThrough) {
  std::string id = Post("/items", {{"name", "x"}, {"size", 1}})["id"];
  std::string path = fmt::format("/v1.0/users/{}/drive/items/{}", kUser, id);
  FaultRule r;
  r.path = path;
  r.after = 2;
  r.status = 404;
  standin.AddFault(r);
  auto get = [&] { return Drive().GetItem(id).Exec({}).item.data.id; };
  EXPECT_EQ(get(), id);
  EXPECT_EQ(get(), id);
  EXPECT_THROW(get(), vask::errors::Error);
  EXPECT_EQ(get(), id);
}

// Restorations: a "*" in a rule's path stands for any text, so that one rule
// reaches every upload of a user; paths without one still match exactly.
TEST_F(StandInDriveTest, FaultRulePathsWithAStarMatchAnyText) {
  std::string a = Post("/items", {{"name", "a.txt"}, {"size", 1}})["id"];
  std::string b = Post("/items", {{"name", "b.txt"}, {"size", 1}})["id"];
  FaultRule r;
  r.path = fmt::format("/v1.0/users/{}/drive/items/*", kUser);
  r.method = "GET";
  r.count = 2;
  r.status = 404;
  standin.AddFault(r);
  FaultRule exact;
  exact.path = fmt::format("/v1.0/users/{}/drive/items/item", kUser);
  exact.count = 5;
  standin.AddFault(exact);
  auto get = [&](const std::string& id) { return Drive().GetItem(id).Exec({}).item.data.id; };
  EXPECT_THROW(get(a), vask::errors::Error);
  EXPECT_THROW(get(b), vask::errors::Error);
  EXPECT_EQ(get(a), a);  // the star rule is used up; the exact one matches neither
  EXPECT_EQ(get(b), b);
}


// Requests answered through Handle, as the HTTPS front passes them: a
// delegated user of a drive, signed in through the device-code flow.
class StandInUserDriveTest : public ::testing::Test {
 protected:
  static constexpr const char* kClient = "public-client-1";
  StandInUserDriveTest() {
    standin.Start();
    standin.AddTenant("t1", "Tenant");
    standin.AddUser("t1", {{"id", "u1"}, {"displayName", "Ann"}});
  }
  void MakeDrive(const std::string& type) {
    auto [status, out] = standin.Control("PUT", "/tenants/t1/drives/d1", json{{"user", "u1"}, {"driveType", type}}.dump());
    ASSERT_EQ(status, 200) << out.dump();
  }
  HttpAnswer Call(const std::string& origin, const std::string& method, const std::string& target,
                  const std::string& body = "", std::map<std::string, std::string> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    for (auto [code, c] : {std::pair<const char*, const char*>{"%20", " "}, {"%3F", "?"}}) {
      for (std::size_t i = 0; (i = req.path.find(code, i)) != std::string::npos;) req.path.replace(i, 3, c);
    }
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.headers = std::move(headers);
    req.headers.emplace("host", origin == "graph" ? "graph.microsoft.com" : "login.microsoftonline.com");
    req.body = body;
    return standin.Handle(origin, req);
  }
  json Graph(const std::string& method, const std::string& target, const json& body = nullptr, int want = 0) {
    auto a = Call("graph", method, target, body.is_null() ? "" : body.dump(), {{"authorization", "Bearer " + token}});
    if (want != 0) {
      EXPECT_EQ(a.status, want) << method << " " << target << ": " << a.body;
    }
    return a.body.empty() ? json() : json::parse(a.body);
  }
  // The token answer of an approved device code for Ann.
  json SignIn(const std::string& scope) {
    auto start = Call("identity", "POST", "/common/oauth2/v2.0/devicecode",
                      "client_id=" + std::string(kClient) + "&scope=" + scope);
    EXPECT_EQ(start.status, 200) << start.body;
    json code = json::parse(start.body);
    standin.ApproveDeviceCode(code["user_code"], "t1", "Ann");
    auto done = Call("identity", "POST", "/common/oauth2/v2.0/token",
                     "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=" +
                         std::string(kClient) + "&device_code=" + code["device_code"].get<std::string>());
    EXPECT_EQ(done.status, 200) << done.body;
    return json::parse(done.body);
  }
  HttpAnswer Refresh(const std::string& refresh, const std::string& client) {
    return Call("identity", "POST", "/common/oauth2/v2.0/token",
                "grant_type=refresh_token&client_id=" + client + "&refresh_token=" + refresh);
  }
  // Uploads through a session in one fragment; the final answer.
  json Upload(const std::string& parent_path, const std::string& name, const std::string& content,
              const json& item = json::object()) {
    json session = Graph("POST", "/v1.0/drives/d1/root:" + parent_path + "/" + name + ":/createUploadSession",
                         {{"item", item}}, 200);
    std::string url = session["uploadUrl"];
    std::string target = url.substr(url.find("/upload/"));
    auto a = Call("files", "PUT", target, content,
                  {{"content-range", fmt::format("bytes 0-{}/{}", content.size() - 1, content.size())}});
    EXPECT_TRUE(a.status == 200 || a.status == 201) << a.body;
    return json::parse(a.body);
  }

  StandIn standin;
  std::string token;
};

TEST_F(StandInUserDriveTest, RefreshTokensKeepTheUserAndTheClient) {
  MakeDrive("business");
  json first = SignIn("Files.ReadWrite%20offline_access%20User.Read");
  ASSERT_TRUE(first.contains("refresh_token"));
  std::string refresh = first["refresh_token"];
  for (int round = 0; round < 2; ++round) {  // an old refresh token still works once used
    auto a = Refresh(refresh, kClient);
    ASSERT_EQ(a.status, 200) << a.body;
    json fresh = json::parse(a.body);
    EXPECT_NE(fresh["access_token"], first["access_token"]);
    EXPECT_TRUE(fresh.contains("refresh_token"));
    token = fresh["access_token"];
    EXPECT_EQ(Graph("GET", "/v1.0/me", nullptr, 200)["id"], "u1");
    EXPECT_EQ(Graph("GET", "/v1.0/me/drive", nullptr, 200)["id"], "d1");
  }
  struct Case {
    std::string refresh, client, error;
  } cases[] = {{refresh, "other-client", "invalid_grant"}, {"rt.unknown", kClient, "invalid_grant"},
               {"", kClient, "invalid_grant"}};
  for (const auto& c : cases) {
    auto a = Refresh(c.refresh, c.client);
    EXPECT_EQ(a.status, 400) << c.client;
    EXPECT_EQ(json::parse(a.body)["error"], c.error);
  }
  // Basic client authentication is refused on "common", so that a client
  // trying it first falls back to the form.
  auto basic = Call("identity", "POST", "/common/oauth2/v2.0/token", "grant_type=refresh_token&refresh_token=" + refresh,
                    {{"authorization", "Basic cHVibGljLWNsaWVudC0xOg=="}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_FALSE(SignIn("Files.ReadWrite").contains("refresh_token")) << "no offline_access, no refresh token";
}

TEST_F(StandInUserDriveTest, FileHashesFollowTheDriveType) {
  // Expected values as a client computes them over the same bytes.
  std::string seq;
  for (int i = 0; i < 1000; ++i) seq += static_cast<char>((i * 7 + 3) % 256);
  struct Case {
    std::string type, content, quickxor, sha1;
  } cases[] = {
      {"business", "The quick brown fox jumps over the lazy dog", "bMSlbysmxJL6S75XwfMcQZOpcr4=", ""},
      {"business", seq, "dgD8j0n8sM0aPE5CUJ8tqmilX/E=", ""},
      {"documentLibrary", "", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""},
      {"personal", "The quick brown fox jumps over the lazy dog", "bMSlbysmxJL6S75XwfMcQZOpcr4=",
       "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12"},
  };
  for (const auto& c : cases) {
    MakeDrive(c.type);
    token = SignIn("offline_access")["access_token"];
    auto put = Call("graph", "PUT", "/v1.0/drives/d1/root:/f.bin:/content", c.content,
                    {{"authorization", "Bearer " + token}});
    ASSERT_EQ(put.status, 201) << put.body;
    for (const json& item : {json::parse(put.body), Graph("GET", "/v1.0/drives/d1/root:/f.bin", nullptr, 200)}) {
      const json& hashes = item["file"]["hashes"];
      EXPECT_EQ(hashes.value("quickXorHash", ""), c.quickxor) << c.type << " " << c.content.size();
      EXPECT_EQ(hashes.value("sha1Hash", ""), c.sha1) << c.type;
      EXPECT_EQ(item["parentReference"]["driveType"], c.type);
    }
    EXPECT_EQ(Graph("GET", "/v1.0/me/drive", nullptr, 200)["driveType"], c.type);
  }
}

TEST_F(StandInUserDriveTest, UploadsKeepTheFileSystemTimesAndReadBackByPath) {
  MakeDrive("business");
  token = SignIn("offline_access")["access_token"];
  json dir = Graph("POST", "/v1.0/drives/d1/root/children",
                   {{"name", "My Docs"}, {"folder", json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}}, 201);
  Graph("POST", "/v1.0/drives/d1/root/children",
        {{"name", "My Docs"}, {"folder", json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}}, 409);
  json up = Upload("/My%20Docs", "a.txt", "hello world",
                   {{"@microsoft.graph.conflictBehavior", "replace"},
                    {"fileSystemInfo", {{"lastModifiedDateTime", "2025-03-04T05:06:07Z"}}}});
  EXPECT_EQ(up["size"], 11);
  EXPECT_EQ(up["fileSystemInfo"]["lastModifiedDateTime"], "2025-03-04T05:06:07Z");
  // A later PATCH of the time keeps the rest of fileSystemInfo.
  json patched = Graph("PATCH", "/v1.0/drives/d1/items/" + up["id"].get<std::string>(),
                       {{"fileSystemInfo", {{"lastModifiedDateTime", "2025-05-05T00:00:00Z"}}}}, 200);
  EXPECT_EQ(patched["fileSystemInfo"]["lastModifiedDateTime"], "2025-05-05T00:00:00Z");
  EXPECT_TRUE(patched["fileSystemInfo"].contains("createdDateTime"));
  // Path addressing below an item, and the children of a path.
  json by_path = Graph("GET", "/v1.0/drives/d1/items/" + dir["id"].get<std::string>() + ":/a.txt:", nullptr, 200);
  EXPECT_EQ(by_path["id"], up["id"]);
  EXPECT_EQ(Graph("GET", "/v1.0/drives/d1/root:/My%20Docs:/children", nullptr, 200)["value"].size(), 1u);
  Graph("PUT", "/v1.0/drives/d1/root:/missing/a.txt:/content", nullptr, 404);
  Graph("PUT", "/v1.0/drives/d1/root:/bad%3F.txt:/content", nullptr, 400);
  Graph("POST", "/v1.0/drives/d1/root/children", {{"name", "x|y"}, {"folder", json::object()}}, 400);

  auto [status, files] = standin.Control("GET", "/tenants/t1/drives/d1/files", "");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(files["items"].size(), 2u);
  EXPECT_EQ(files["items"][1]["path"], "/My Docs/a.txt");
  auto [cstatus, content] = standin.Control("GET", "/tenants/t1/drives/d1/content/My Docs/a.txt", "");
  ASSERT_EQ(cstatus, 200) << content.dump();
  EXPECT_EQ(content["contentBase64"], "aGVsbG8gd29ybGQ=");
  EXPECT_EQ(standin.Control("GET", "/tenants/t1/drives/d1/content/My Docs/b.txt", "").first, 404);

  json quota = Graph("GET", "/v1.0/drives/d1", nullptr, 200)["quota"];
  EXPECT_EQ(quota["used"], 11);
  EXPECT_EQ(quota["remaining"].get<std::int64_t>(), quota["total"].get<std::int64_t>() - 11);
  Graph("DELETE", "/v1.0/drives/d1/items/" + up["id"].get<std::string>(), nullptr, 204);
  quota = Graph("GET", "/v1.0/drives/d1", nullptr, 200)["quota"];
  EXPECT_EQ(quota["used"], 0);
  EXPECT_EQ(quota["deleted"], 11);
  Graph("DELETE", "/v1.0/drives/d1/root", nullptr, 403);
}

TEST_F(StandInUserDriveTest, MovesAndRenames) {
  MakeDrive("business");
  token = SignIn("offline_access")["access_token"];
  auto folder = [&](const std::string& parent, const std::string& name) {
    return Graph("POST", "/v1.0/drives/d1/items/" + parent + "/children", {{"name", name}, {"folder", json::object()}},
                 201)["id"].get<std::string>();
  };
  std::string root = Graph("GET", "/v1.0/drives/d1/root", nullptr, 200)["id"];
  std::string a = folder(root, "a"), b = folder(root, "b"), inner = folder(a, "inner");
  std::string file = Upload("/a/inner", "f.txt", "x")["id"];
  Upload("/b", "taken.txt", "y");

  json moved = Graph("PATCH", "/v1.0/drives/d1/items/" + file, {{"parentReference", {{"id", b}}}, {"name", "g.txt"}}, 200);
  EXPECT_EQ(moved["parentReference"]["path"], "/drive/root:/b");
  EXPECT_EQ(Graph("GET", "/v1.0/drives/d1/root:/b/g.txt", nullptr, 200)["id"], file);
  Graph("GET", "/v1.0/drives/d1/root:/a/inner/f.txt", nullptr, 404);

  struct Case {
    std::string what;
    json patch;
    int status;
  } cases[] = {
      {"onto an existing name", {{"name", "taken.txt"}}, 409},
      {"into a missing folder", {{"parentReference", {{"id", "item-none"}}}}, 404},
      {"a folder into its own subtree", {{"parentReference", {{"id", inner}}}}, 400},
      {"into a file", {{"parentReference", {{"id", file}}}}, 400},
      {"to a name the drive refuses", {{"name", "a:b"}}, 400},
      {"to a name with a trailing dot", {{"name", "g."}}, 400},
  };
  for (const auto& c : cases) {
    std::string id = c.what == "a folder into its own subtree" ? a : file;
    Graph("PATCH", "/v1.0/drives/d1/items/" + id, c.patch, c.status);
  }
  // A moved folder takes its contents along; their paths follow.
  Graph("PATCH", "/v1.0/drives/d1/items/" + a, {{"parentReference", {{"path", "/drive/root:/b"}}}, {"name", "a2"}}, 200);
  EXPECT_EQ(Graph("GET", "/v1.0/drives/d1/items/" + inner, nullptr, 200)["parentReference"]["path"],
            "/drive/root:/b/a2");
}

TEST_F(StandInUserDriveTest, CopiesAFolderWithWhatIsBelowIt) {
  MakeDrive("business");
  token = SignIn("offline_access")["access_token"];
  std::string root = Graph("GET", "/v1.0/drives/d1/root", nullptr, 200)["id"];
  std::string src = Graph("POST", "/v1.0/drives/d1/root/children", {{"name", "src"}, {"folder", json::object()}},
                          201)["id"];
  Upload("/src", "f.txt", "abc", {{"fileSystemInfo", {{"lastModifiedDateTime", "2024-01-02T03:04:05Z"}}}});
  auto copy = Call("graph", "POST", "/v1.0/drives/d1/items/" + src + "/copy",
                   json{{"parentReference", {{"driveId", "d1"}, {"id", root}}}, {"name", "dst"}}.dump(),
                   {{"authorization", "Bearer " + token}});
  ASSERT_EQ(copy.status, 202) << copy.body;
  std::string location;
  for (const auto& [k, v] : copy.headers) {
    if (k == "Location") location = v;
  }
  auto monitor = Call("files", "GET", location.substr(location.find("/monitor/")));
  ASSERT_EQ(monitor.status, 200) << monitor.body;
  EXPECT_EQ(json::parse(monitor.body)["status"], "completed");
  json copied = Graph("GET", "/v1.0/drives/d1/root:/dst/f.txt", nullptr, 200);
  EXPECT_EQ(copied["size"], 3);
  EXPECT_EQ(copied["fileSystemInfo"]["lastModifiedDateTime"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(Graph("GET", "/v1.0/drives/d1/root:/dst", nullptr, 200)["id"], json::parse(monitor.body)["resourceId"]);

  struct Case {
    std::string what;
    json body;
    int status;
  } cases[] = {
      {"onto an existing name", {{"name", "dst"}}, 409},
      {"into itself", {{"parentReference", {{"id", src}}}, {"name", "again"}}, 400},
      {"into a missing folder", {{"parentReference", {{"id", "item-none"}}}}, 404},
      {"to another drive", {{"parentReference", {{"driveId", "d2"}, {"id", root}}}}, 400},
  };
  for (const auto& c : cases) {
    Graph("POST", "/v1.0/drives/d1/items/" + src + "/copy", c.body, c.status);
  }
}

TEST_F(StandInUserDriveTest, LinksStayOnTheHostTheRequestCameIn) {
  MakeDrive("business");
  token = SignIn("offline_access")["access_token"];
  standin.SetPageSize(1);
  Upload("", "one", "1");
  Upload("", "two", "2");
  json page = Graph("GET", "/v1.0/drives/d1/root/children", nullptr, 200);
  std::string next = page["@odata.nextLink"];
  EXPECT_TRUE(next.starts_with("https://graph.microsoft.com/v1.0/drives/d1/root/children?")) << next;
  json second = Graph("GET", next.substr(std::string_view("https://graph.microsoft.com").size()), nullptr, 200);
  EXPECT_EQ(second["value"].size(), 1u);
  EXPECT_FALSE(second.contains("@odata.nextLink"));
}
}  // namespace
}  // namespace sundrel::platform::msgraph
