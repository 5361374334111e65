#include "internal/protect/msgraph/requests.h"

#include <gtest/gtest.h>

#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/json_scan.h"
#include "internal/protect/msgraph/msgraph_testing.h"

namespace sundrel::protect::msgraph {
namespace {

using testing::GraphFixture;

class RequestsTest : public ::testing::Test, public GraphFixture {
 protected:
  template <typename T>
  std::vector<CollectionResponse<T>> AllPages(CollectionRequest<T>& req) {
    std::vector<CollectionResponse<T>> pages;
    for (;;) {
      try {
        pages.push_back(req.Next({}));
      } catch (const vask::errors::Error& e) {
        if (e.Has(kErrEndOfPagination)) return pages;
        throw;
      }
    }
  }
  std::vector<platform::msgraph::LoggedRequest> Logged(const std::string& path) {
    std::vector<platform::msgraph::LoggedRequest> out;
    for (const auto& r : standin.Requests()) {
      if (r.origin == "graph" && r.path == path) out.push_back(r);
    }
    return out;
  }
};

TEST_F(RequestsTest, TwoPagesCarryTheHeaderOnBothAndSelectOnTheFirstOnly) {
  AddUsers(3);
  standin.SetPageSize(2);
  CollectionRequest<User> req(TenantClient()->R("GET", {"/users"}));
  req.WithSelect("id,displayName").WithSelect("id").WithTop(500).WithHeader("Prefer", "include-unknown");
  auto pages = AllPages(req);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].value.size(), 2u);
  EXPECT_EQ(pages[1].value.size(), 1u);
  EXPECT_TRUE(pages[0].HasNextPage());
  EXPECT_FALSE(pages[1].HasNextPage());
  EXPECT_EQ(pages[1].value[0].data.id, "user-2");
  EXPECT_THROW(req.Next({}), vask::errors::Error);

  auto logged = Logged("/v1.0/users");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].query, "%24select=id&%24top=500");
  EXPECT_EQ(logged[1].query.find("select"), std::string::npos);
  EXPECT_NE(logged[1].query.find("skiptoken"), std::string::npos);
  for (const auto& r : logged) EXPECT_EQ(r.prefer, "include-unknown");
}

TEST_F(RequestsTest, JSONStringKeepsTheElementsBytesAndUndeclaredFields) {
  nlohmann::json user = {{"id", "u-odd"},
                         {"displayName", "Odd \"quoted\" [name] {x}"},
                         {"extraField", {{"nested", {1, "a\\b", nullptr, 2.5e10}}}}};
  standin.AddUser(testing::kTenant, user);
  CollectionRequest<User> req(TenantClient()->R("GET", {"/users"}));
  auto page = req.Next({});
  ASSERT_EQ(page.value.size(), 1u);
  EXPECT_EQ(page.value[0].JSONString(), user.dump());
  EXPECT_EQ(page.value[0].data.display_name, "Odd \"quoted\" [name] {x}");

  ItemRequest<Organization> org(TenantClient()->R("GET", {"/organization", testing::kTenant}));
  auto resp = org.Exec({});
  EXPECT_EQ(resp.item.data.display_name, "Tenant One");
  EXPECT_NE(resp.item.JSONString().find("\"displayName\""), std::string::npos);
}

TEST_F(RequestsTest, UsersDeltaCarriesRemovedUsersAndEndsWithADeltaLink) {
  AddUsers(2);
  auto client = TenantClient();
  CollectionRequest<User> first(client->R("GET", {"/users/delta"}));
  auto pages = AllPages(first);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(pages[0].HasDeltaLink());
  EXPECT_EQ(pages[0].value.size(), 2u);

  standin.RemoveUser(testing::kTenant, "user-0");
  CollectionRequest<User> next(client->R("GET", {"/users/delta"}));
  next.ReplaceURL(pages[0].odata.delta_link);
  auto later = AllPages(next);
  ASSERT_EQ(later.size(), 1u);
  ASSERT_EQ(later[0].value.size(), 1u);
  EXPECT_EQ(later[0].value[0].data.id, "user-0");
  EXPECT_TRUE(later[0].value[0].data.IsRemoved());
  EXPECT_TRUE(later[0].HasDeltaLink());
}

TEST_F(RequestsTest, ALinkToAnotherOriginSendsNothing) {
  AddUsers(1);
  CollectionRequest<User> req(TenantClient()->R("GET", {"/users"}));
  req.ReplaceURL(standin.FilesURL() + "/v1.0/users?$skiptoken=x");
  try {
    req.Next({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrUnexpectedLinkHost));
    EXPECT_STREQ(e.what(), "unexpected link host");
  }
  EXPECT_TRUE(standin.Requests().empty());
}

TEST_F(RequestsTest, AFailedPageIsAskedForAgain) {
  AddUsers(1);
  Fault("/v1.0/users/delta", 1, 410, "",
        R"({"error":{"code":"resyncRequired","message":"the delta token expired"}})");
  CollectionRequest<User> req(TenantClient()->R("GET", {"/users/delta"}));
  try {
    req.Next({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasErrorCode(e, {"resyncRequired"}));
    EXPECT_TRUE(HasStatusCode(e, {410}));
  }
  auto page = req.Next({});
  EXPECT_EQ(page.value.size(), 1u);
  EXPECT_EQ(Logged("/v1.0/users/delta").size(), 2u);
}

TEST_F(RequestsTest, NotFoundComesBackTyped) {
  ItemRequest<Organization> org(TenantClient()->R("GET", {"/organization", "someone-elses"}));
  try {
    org.Exec({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasStatusCode(e, {404}));
  }
  NoContentRequest unlisted(TenantClient()->R("DELETE", {"/subscriptions", "x"}));
  try {
    unlisted.Exec({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasErrorCode(e, {"notImplementedInStandIn"}));
    EXPECT_TRUE(HasStatusCode(e, {501}));
  }
}

TEST(JSONScanTest, CutsMembersByteForByte) {
  std::string body = R"( { "value" : [ {"a":"]}\"{["} , [1,[2]] ,"x", -1.5e3 ,null ], "@odata.nextLink":"n" } )";
  auto members = ScanObject(body);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "value");
  auto elements = ScanArray(members[0].value);
  std::vector<std::string_view> want = {R"({"a":"]}\"{["})", "[1,[2]]", R"("x")", "-1.5e3", "null"};
  EXPECT_EQ(elements, want);
  EXPECT_EQ(members[1].key, "@odata.nextLink");
  EXPECT_TRUE(ScanArray("[]").empty());
}

TEST(JSONScanTest, RefusesMalformedText) {
  std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad :
       {std::string(""), std::string("{"), std::string(R"({"a":1,})"), std::string(R"({"a" 1})"),
        std::string(R"({"a":"unterminated})"), std::string(R"({"a":tru})"), std::string(R"({"a":1} x)"),
        std::string(R"({"a":[1,2})"), "{\"a\":" + deep + "}"}) {
    EXPECT_THROW(ScanObject(bad), vask::errors::Error) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace sundrel::protect::msgraph
