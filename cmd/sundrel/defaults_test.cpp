/*
 * Holds the built-in defaults equal to configs/config.json and pins how WithDefaults completes a
 * partial configuration. The comparison runs in both directions over flattened sections: Leaves
 * turns a section into pairs of JSON pointer and value, and each pair is looked up on the other
 * side. The merge rules sit in a table, where a row gives a partial configuration, one pointer and
 * the value expected there. The remaining tests cover the schedules, the empty configuration and
 * the errors that must name the offending key.
 */
#include "cmd/sundrel/defaults.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cron/expression.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

// A file that cannot be opened leaves the text empty, and json::parse throws on that, so the test
// fails instead of comparing against nothing.
json ShippedConfig() {
  std::ifstream in(std::string(SUNDREL_SOURCE_ROOT) + "/configs/config.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

bool WithoutDefaults(const std::string& name) {
  const auto& names = SectionsWithoutDefaults();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every key of the shipped file, as a JSON pointer, with its value.
void Leaves(const json& value, const std::string& at, std::vector<std::pair<std::string, json>>& out) {
  // An empty object counts as a leaf; otherwise a section given as {} would yield no pair and its
  // absence would pass unnoticed. Arrays are leaves too, so lists are compared whole. From "",
  // {"http": {"public": {"port": 9}}} yields "/http/public/port" with 9.
  if (value.is_object() && !value.empty()) {
    for (const auto& [k, v] : value.items()) Leaves(v, at + "/" + k, out);
    return;
  }
  out.emplace_back(at, value);
}

TEST(DefaultsTest, EqualTheShippedConfigurationKeyForKey) {
  const json shipped = ShippedConfig();
  const json& defaults = DefaultConfig();
  std::vector<std::pair<std::string, json>> leaves;
  for (const auto& [name, section] : shipped.items()) {
    if (WithoutDefaults(name)) {
      EXPECT_FALSE(defaults.contains(name)) << name << " is said to have no defaults";
      continue;
    }
    EXPECT_TRUE(defaults.contains(name)) << "no default for section " << name;
    Leaves(section, "/" + name, leaves);
  }
  for (const auto& [pointer, value] : leaves) {
    const json::json_pointer p(pointer);
    // Stops the test here because at() on a missing pointer would throw without this message.
    ASSERT_TRUE(defaults.contains(p)) << "no default for " << pointer;
    EXPECT_EQ(defaults.at(p), value) << pointer;
  }
  // And nothing the file does not list.
  for (const auto& [name, section] : defaults.items()) {
    ASSERT_TRUE(shipped.contains(name)) << "default section " << name << " missing from configs/config.json";
    std::vector<std::pair<std::string, json>> own;
    Leaves(section, "/" + name, own);
    for (const auto& [pointer, value] : own) {
      // Presence is enough in this direction, since the loop over the shipped leaves has already
      // compared the values.
      EXPECT_TRUE(shipped.contains(json::json_pointer(pointer))) << pointer << " missing from configs/config.json";
    }
  }
}

// Every schedule the defaults give is one the cron scheduler takes, so no
// job of a default start is dropped as "invalid cron expression".
TEST(DefaultsTest, EveryDefaultScheduleParses) {
  std::vector<std::pair<std::string, json>> leaves;
  Leaves(DefaultConfig(), "", leaves);
  int schedules = 0;
  for (const auto& [pointer, value] : leaves) {
    const std::string key = pointer.substr(pointer.rfind('/') + 1);
    // Leaving off the first letter matches both "schedule" and names ending in "Schedule". Only
    // the last key of the pointer is searched.
    if (key.find("chedule") == std::string::npos || !value.is_string()) continue;
    ++schedules;
    EXPECT_NO_THROW(cron::Expression::Parse(value.get<std::string>())) << pointer << " = " << value;
  }
  // Keeps the test from passing with nothing parsed, should the key search stop matching.
  EXPECT_GE(schedules, 10);
}

struct MergeCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  json given;
  const char* pointer;
  json want;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, Completes) {
  const auto& c = GetParam();
  const json merged = WithDefaults(c.given);
  ASSERT_TRUE(merged.contains(json::json_pointer(c.pointer))) << c.pointer;
  EXPECT_EQ(merged.at(json::json_pointer(c.pointer)), c.want);
}

// A missing key and a null both take the default, while "many" and an empty list stay as given.
// Merging goes below the section level: giving only http.public.port still fills in its address. A
// root with or without a trailing slash yields one separator, so "/tmp/s/" gives
// "/tmp/s/message-stream".
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"missing_section", json::object(), "/backup/dir", "backup"},
        MergeCase{"missing_key_in_a_given_section", {{"database", {{"hostname", "db"}}}}, "/database/port", 5432},
        MergeCase{"given_key_kept", {{"database", {{"hostname", "db"}}}}, "/database/hostname", "db"},
        MergeCase{"null_takes_the_default", {{"archive", {{"maxRunningPerCreator", nullptr}}}},
                  "/archive/maxRunningPerCreator", 4},
        MergeCase{"nested_key", {{"http", {{"public", {{"port", 9}}}}}}, "/http/public/address", "0.0.0.0"},
        MergeCase{"wrong_type_kept_for_its_reader", {{"archive", {{"maxRunningPerCreator", "many"}}}},
                  "/archive/maxRunningPerCreator", "many"},
        MergeCase{"list_given_whole", {{"services", {{"defaultEnabled", json::array()}}}}, "/services/defaultEnabled",
                  json::array()},
        MergeCase{"state_root_moves_keys", {{"paths", {{"stateRoot", "/tmp/s"}}}},
                  "/fileSharing/accessToken/privateKey", "/tmp/s/keys/filesharing_private.pem"},
        MergeCase{"state_root_moves_the_message_stream", {{"paths", {{"stateRoot", "/tmp/s/"}}}},
                  "/messageStream/dir", "/tmp/s/message-stream"},
        MergeCase{"service_root_moves_archives", {{"paths", {{"serviceRoot", "/srv/x"}}}}, "/archive/dir",
                  "/srv/x/archive"},
        MergeCase{"service_root_itself", {{"paths", {{"serviceRoot", "/srv/x"}}}}, "/zdc/rootDir", "/srv/x"},
        MergeCase{"a_root_moves_no_given_path",
                  {{"paths", {{"serviceRoot", "/srv/x"}}}, {"archive", {{"dir", "/volume1/.srv/.sundrel/archive"}}}},
                  "/archive/dir", "/volume1/.srv/.sundrel/archive"},
        MergeCase{"a_root_moves_no_lookalike", {{"paths", {{"stateRoot", "/tmp/s"}}}}, "/log/folder",
                  "/var/log/sundrel"},
        MergeCase{"encryption_cache_folder_moves_with_the_state_root", {{"paths", {{"stateRoot", "/tmp/s"}}}},
                  "/encryption/kvstore/dir", "/tmp/s/encryption/kvstore"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultsTest, AWrongTypeStillStopsItsReaderNamingTheKey) {
  const json merged = WithDefaults({{"archive", {{"maxRunningPerCreator", "many"}}}});
  const vask::config::Section archive("archive", merged.at("archive"));
  try {
    // The fallback 0 is for an absent key; a present text must throw instead.
    archive.Integer("maxRunningPerCreator", 0);
    FAIL() << "a text read as an integer";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("archive.maxRunningPerCreator"), std::string::npos) << e.what();
  }
}

TEST(DefaultsTest, ARootThatIsNoTextIsRefusedByName) {
  try {
    // Unlike the wrong type above, this one must be refused by the merge itself, before any reader
    // sees it.
    WithDefaults({{"paths", {{"stateRoot", 7}}}});
    FAIL() << "a number taken as a root";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("paths.stateRoot"), std::string::npos) << e.what();
  }
}

TEST(DefaultsTest, AnEmptyConfigurationRunsOnTheDefaults) {
  const json merged = WithDefaults(json::object());
  EXPECT_EQ(merged, DefaultConfig());
}

}  // namespace
}  // namespace sundrel::cmd
