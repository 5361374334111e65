// Mistakes a client makes that reached the stores below the handlers,
// through the start-up wiring, the real user service and platformd's
// directory: each answers 400 before anything is made, and the values next
// to the limit are still taken.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class CallerErrorsWalkWiringTest : public testing::WiringDrivesTest {};

// A new user's personal drive profile is named "first last", which holds at
// most 128 characters: a longer pair is the caller's mistake, refused before
// the directory hears of the user.
TEST_F(CallerErrorsWalkWiringTest, NewUserWhoseNamesDoNotFitTheProfileNameIsRefused) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto mona = AddAccount("mona", false, true);
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const auto n = [](std::size_t count, const std::string& unit = "n") {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += unit;
    return s;
  };
  struct Row {
    const char* name;
    json body;
    int status;
  };
  const std::vector<Row> rows = {
      {"first name of 300 bytes", {{"firstName", n(300)}}, 400},
      {"last name of 300 bytes", {{"lastName", n(300)}}, 400},
      {"the two of 100 each", {{"firstName", n(100)}, {"lastName", n(100)}}, 400},
      {"129 characters with the blank", {{"firstName", n(64)}, {"lastName", n(64)}}, 400},
      {"129 characters of two bytes each but the blank", {{"firstName", n(64, "\xC3\xA9")}, {"lastName", n(64, "\xC3\xA9")}},
       400},
      {"128 characters with the blank", {{"firstName", n(64)}, {"lastName", n(63)}}, 201},
      {"127 characters of two bytes each but the blank", {{"firstName", n(63, "\xC3\xA9")}, {"lastName", n(63, "\xC3\xA9")}},
       201},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Send("POST", "/api/v1/users", mona, h, row.body.dump());
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 400) {
      EXPECT_NE(r.body.find("at most 128 characters"), std::string::npos) << r.body;
    }
  }
  if (HasFailure()) ADD_FAILURE() << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
