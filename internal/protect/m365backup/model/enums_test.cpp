/*
 * Pins the texts of the enumerations, the mapping of failures to backup error codes and the column
 * forms declared in records.h. Unknown enumeration values are produced by casting integers, as a
 * stored row could hold them. The mapping is driven by a table of built errors, some of them
 * wrapped, and the column tests check literals in both directions.
 */
#include "internal/protect/m365backup/model/enums.h"

#include <gtest/gtest.h>

#include <system_error>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/msgraph/graph_error.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::model {
namespace {

using msgraph::GraphAPIError;

TEST(Enums, Texts) {
  EXPECT_EQ(String(EntityType::kUser), "user");
  EXPECT_EQ(Plural(EntityType::kUser), "users");
  EXPECT_EQ(String(static_cast<EntityType>(3)), "unknown_3");
  EXPECT_EQ(Plural(static_cast<EntityType>(3)), "unknown_3");
  EXPECT_EQ(String(M365Service::kDrive), "drive");
  EXPECT_EQ(String(M365Service::kTeams), "teams");
  EXPECT_EQ(String(static_cast<M365Service>(9)), "unknown(9)");
  // A resumed run shares its text with a running one, so the text cannot be turned back into a
  // single status.
  EXPECT_EQ(String(Status::kResumed), "in-progress");
  EXPECT_EQ(String(Status::kInProgress), "in-progress");
  // Status has no number in its fallback text, unlike the entity type and service above.
  EXPECT_EQ(String(static_cast<Status>(0)), "unknown");
  EXPECT_EQ(String(RestorationStatus::kPartiallySuccessful), "partially-successful");
  EXPECT_EQ(String(static_cast<RestorationStatus>(7)), "unknown");
  EXPECT_TRUE(IsAuthError("unauthorizedClient"));
  EXPECT_FALSE(IsAuthError("throttled"));
}

TEST(GetBackupErrorCode, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    vask::errors::Error error;
    std::string want;
  };
  // Builds the typed error for a Graph answer with the given HTTP status, so that code, message
  // and status can vary independently.
  auto graph = [](int status, std::string code, std::string message) {
    return msgraph::GraphAPIErrorResponse(GraphAPIError{code, message, "", {}, nullptr}, status);
  };
  // The first case satisfies two rules, malware code and status 403, and so fixes their order. The
  // two 404 cases differ only in message. The "429 wrapped" and "no space" cases put the marker in
  // an inner error, which must still be found.
  const std::vector<Case> cases = {
      {"malware over 403", graph(403, "malwareDetected", "bad"), "malwareDetected"},
      {"mysite", graph(404, "ResourceNotFound", "User's mysite not found."), "unlicensed"},
      {"other not found", graph(404, "ResourceNotFound", "Item not found"), "internal"},
      {"unauthorized client",
       msgraph::LoginErrorResponse({"unauthorized_client", "no", 400}), "unauthorizedClient"},
      {"401", graph(401, "InvalidAuthenticationToken", "x"), "unauthorized"},
      {"403", graph(403, "accessDenied", "x"), "forbidden"},
      {"429 wrapped", vask::errors::Error("list items", graph(429, "TooManyRequests", "x")), "throttled"},
      {"no space", vask::errors::Error("write pack", vask::errors::Error(vask::errors::Kind::kUnavailable, "full",
                                                                         std::string(vask::errors::codes::kNoSpace))),
       "storageFull"},
      {"other", vask::errors::Internal("boom"), "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetBackupErrorCode(c.error), c.want);
  }
  // Kept outside the table because its error column holds vask errors; this one takes the
  // std::system_error branch.
  EXPECT_EQ(GetBackupErrorCode(std::system_error(std::make_error_code(std::errc::no_space_on_device))), "storageFull");
}

TEST(ColumnForms, ArraysAndStringSlices) {
  EXPECT_EQ(IntArrayLiteral({}), "{}");
  EXPECT_EQ(IntArrayLiteral({1, 2}), "{1,2}");
  EXPECT_EQ(ParseIntArray("{1,2}"), (std::vector<int>{1, 2}));
  EXPECT_TRUE(ParseIntArray("{}").empty());
  // The digits are fine, but the missing braces make the text invalid.
  EXPECT_THROW(ParseIntArray("1,2"), vask::errors::Error);
  // The quote and the backslash each gain a backslash, while the comma needs none because it sits
  // inside quotes.
  EXPECT_EQ(TextArrayLiteral({"a", "b\"c", "d\\,e"}), R"({"a","b\"c","d\\,e"})");
  EXPECT_EQ(JSONStringSlice({}), "[]");
  EXPECT_EQ(ParseJSONStringSlice(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(ParseJSONStringSlice(R"(["x","y"])"), (std::vector<std::string>{"x", "y"}));
  // An object is valid JSON but not an array, so it is refused, whereas an absent value above
  // reads as an empty list.
  EXPECT_THROW(ParseJSONStringSlice("{}"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::model
