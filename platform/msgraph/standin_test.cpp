#include "platform/msgraph/standin.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/graph_error.h"
#include "pkg/protect/msgraph/msgraph_testing.h"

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

}  // namespace
}  // namespace sundrel::platform::msgraph
