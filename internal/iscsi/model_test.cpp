// Validation, normalisation, error identity, the metadata record, the undo
// list and the small parsers of the iSCSI package; nothing external.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/model.h"
#include "internal/iscsi/rollback.h"
#include "internal/iscsi/service_impl.h"
#include "internal/iscsi/targetcli.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

using vask::errors::Error;

// The parentheses matter: braces would choose the initializer-list constructor and give a string
// of two characters.
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// "" when valid, else the error text.
template <typename F>
std::string ErrorOf(F&& f) {
  // Catches only Error. Another exception type leaves the helper and fails the test, instead of
  // passing for a validation message.
  try {
    f();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// A group that passes Validate as it stands, so a case that changes one field shows the effect of
// that field alone. Port 0 stands for a port that was not set.
CreateHostGroupOptions Group() {
  CreateHostGroupOptions o;
  o.name = "hg";
  o.target_iqn = "iqn.2024-01.com.example:target";
  o.interfaces = {{"eth0", "", 0, false}};
  o.initiators = {{"iqn.2024-01.com.example:host1", "linux"}};
  return o;
}

// One row of the table: change edits a fresh valid group, and want is compared with the whole
// error text, so rewording a message in the validation code breaks the row.
struct Case {
  const char* label;
  std::function<void(CreateHostGroupOptions&)> change;
  std::string want;  // "" for valid
};

TEST(ISCSIValidationTest, CreateHostGroupTable) {
  // The prefix has 24 characters, so the two length cases add 199 and 200 of "x" to land on 223
  // and 224, either side of the limit.
  const std::string iqn_prefix = "iqn.2024-01.com.example:";
  // Rows sit in pairs around a limit where there is one: 128 and 129, 223 and 224, 3260 and 3261.
  // The upper-case row passes without Normalize, because Validate ignores case. The row with two
  // initiators that differ only in case must fail, because Normalize would make them equal.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"name of 1", [](auto& o) { o.name = "a"; }, ""},
      {"name of 128", [](auto& o) { o.name = Repeat('a', 128); }, ""},
      {"name of 129", [](auto& o) { o.name = Repeat('a', 129); },
       "host group name must be 1-128 characters, alphanumeric + hyphens + underscores + dots only"},
      {"iqn of 223", [&](auto& o) { o.target_iqn = iqn_prefix + Repeat('x', 223 - iqn_prefix.size()); }, ""},
      {"iqn of 224", [&](auto& o) { o.target_iqn = iqn_prefix + Repeat('x', 224 - iqn_prefix.size()); },
       "target IQN length must be 1-223 characters"},
      {"empty iqn", [](auto& o) { o.target_iqn = ""; }, "target IQN length must be 1-223 characters"},
      {"upper case iqn", [](auto& o) { o.target_iqn = "IQN.2024-01.COM.EXAMPLE:T"; }, ""},
      {"no dot before colon", [](auto& o) { o.target_iqn = "iqn.2024-01.example:t"; },
       "targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars"},
      {"iqn with blank", [](auto& o) { o.target_iqn = "iqn.2024-01.a.b:x y"; },
       "targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars"},
      {"iqn with non-ASCII letter", [](auto& o) { o.target_iqn = "iqn.2024-01.a.b:\xc3\xa9"; },
       "targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars"},
      {"no interface", [](auto& o) { o.interfaces.clear(); }, "at least 1 interface is required"},
      {"blank interface name", [](auto& o) { o.interfaces[0].interface_name = "   "; },
       "interfaces[0].interfaceName cannot be empty"},
      {"names differing by a trailing blank", [](auto& o) { o.interfaces.push_back({"eth0 ", "", 0, false}); }, ""},
      {"duplicate interface", [](auto& o) { o.interfaces.push_back({"eth0", "", 3260, false}); },
       "interfaces[1].interfaceName duplicated"},
      {"port 3260", [](auto& o) { o.interfaces[0].port = 3260; }, ""},
      {"port 3261", [](auto& o) { o.interfaces[0].port = 3261; }, "interfaces[0].port: invalid port number"},
      {"initiator with parameter word", [](auto& o) { o.initiators[0].iqn = "iqn.2024-01.a.b:x wwn=y"; },
       "hostInitiators[0].iqn: hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'"},
      {"initiator with tab", [](auto& o) { o.initiators[0].iqn = "iqn.2024-01.a.b:x\ty"; },
       "hostInitiators[0].iqn: hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'"},
      {"initiator with equals", [](auto& o) { o.initiators[0].iqn = "iqn.2024-01.a.b:x=y"; },
       "hostInitiators[0].iqn: hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'"},
      {"unknown os", [](auto& o) { o.initiators[0].os_type = "solaris"; },
       "hostInitiators[0].osType: osType must be one of: vmware_esxi, windows, windows_failover_cluster, linux, "
       "macos, citrix_hypervisor, others"},
      {"seventh os", [](auto& o) { o.initiators[0].os_type = "citrix_hypervisor"; }, ""},
      {"initiators differing in case", [](auto& o) { o.initiators.push_back({"IQN.2024-01.COM.EXAMPLE:HOST1", "linux"}); },
       "hostInitiators[1].iqn duplicated"},
      {"no initiators", [](auto& o) { o.initiators.clear(); }, ""},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so a change made by one row cannot reach the next.
    auto o = Group();
    c.change(o);
    // The label is printed on failure, as the loop gives no other hint which row it was.
    EXPECT_EQ(ErrorOf([&] { o.Validate(); }), c.want) << c.label;
  }
}

TEST(ISCSIValidationTest, LUNNamesAndOptions) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // Covers both ends of the 3-63 range: "ab" is one too short, "a.b" just long enough, and 63
  // passes where 64 fails. A blank and a slash are refused at a length that is allowed.
  for (const auto& c : std::vector<NameCase>{{"ab", false}, {"a.b", true}, {Repeat('x', 63), true},
                                             {Repeat('x', 64), false}, {"a b", false}, {"a/b", false}}) {
    EXPECT_EQ(ErrorOf([&] { ValidateLUNName(c.name); }).empty(), c.ok) << c.name;
  }
  // drive_prop keeps its defaults, which shows that unset dataset properties pass the property
  // check.
  CreateLunOptions lun{.name = "lun1", .storage_pool_id = "p", .quota_gb = 1, .provision_type = "thin"};
  EXPECT_EQ(ErrorOf([&] { lun.Validate(); }), "");
  lun.quota_gb = 0;
  EXPECT_EQ(ErrorOf([&] { lun.Validate(); }), "quota must be >= 1 GB");
  // The quota has to be valid again first: it is checked before the provision type, and its
  // message would hide the one wanted here.
  lun.quota_gb = 1;
  // The comparison is case-sensitive, so "Thin" is not taken for "thin".
  lun.provision_type = "Thin";
  EXPECT_EQ(ErrorOf([&] { lun.Validate(); }), "provisionType must be 'thin' or 'thick'");

  UpdateLUNOptions update;
  EXPECT_EQ(ErrorOf([&] { update.Validate(); }), "no changes to update");
  // A set but empty list differs from an unset one and is enough to make the update count as a
  // change.
  update.host_group_ids = std::vector<Uuid>{};
  EXPECT_EQ(ErrorOf([&] { update.Validate(); }), "");
}

TEST(ISCSIValidationTest, UpdateHostGroupChangeGroups) {
  UpdateHostGroupOptions o;
  EXPECT_EQ(ErrorOf([&] { o.Validate(); }), "no changes to update");
  o.name = "hg";
  o.enabled = true;
  EXPECT_EQ(ErrorOf([&] { o.Validate(); }), "can not change name/targetIqn/lunIds, enabled together");
  // Clears the optional. Assigning false would leave it set, and it would still count as a second
  // group.
  o.enabled.reset();
  o.target_iqn = "iqn.2024-01.a.b:c";
  // name, target_iqn and lun_ids are now set together and pass, since they form a single group.
  o.lun_ids = std::vector<Uuid>{};
  EXPECT_EQ(ErrorOf([&] { o.Validate(); }), "");
  UpdateHostGroupOptions both;
  both.interfaces = std::vector<NetworkInterface>{{"eth0", "", 0, false}};
  // Setting enabled to false is a change too, because the check asks whether the optional holds a
  // value and not what the value is.
  both.enabled = false;
  EXPECT_EQ(ErrorOf([&] { both.Validate(); }), "can not change interfaces, enabled together");
  UpdateHostGroupOptions empty_list;
  // The list is set, so its content is checked and the error comes from the interface rule, not
  // from "no changes to update".
  empty_list.interfaces = std::vector<NetworkInterface>{};
  EXPECT_EQ(ErrorOf([&] { empty_list.Validate(); }), "at least 1 interface is required");
}

// Upper case goes into four fields and only the two IQNs may come out changed; group and interface
// names keep their spelling.
TEST(ISCSIValidationTest, NormalizeLowerCasesIQNsOnly) {
  auto o = Group();
  o.name = "HG";
  o.target_iqn = "IQN.2024-01.COM.EXAMPLE:T";
  o.interfaces[0].interface_name = "ETH0";
  o.initiators[0].iqn = "IQN.2024-01.COM.EXAMPLE:H";
  o.Normalize();
  EXPECT_EQ(o.target_iqn, "iqn.2024-01.com.example:t");
  EXPECT_EQ(o.initiators[0].iqn, "iqn.2024-01.com.example:h");
  EXPECT_EQ(o.name, "HG");
  EXPECT_EQ(o.interfaces[0].interface_name, "ETH0");
}

TEST(ISCSIErrorsTest, NotFoundValuesMatchTheirBaseThroughWrapping) {
  for (const auto& e : {ErrLUNNotFound(), ErrHostGroupNotFound(), ErrStoragePoolNotFound()}) {
    // Puts another error around each value, to show that Has looks through the wrapping and not
    // just at the outermost error.
    Error wrapped("get it", e);
    EXPECT_TRUE(wrapped.Has(kErrNotFound)) << e.what();
  }
  EXPECT_STREQ(ErrLUNNotFound().what(), "LUN not found");
  EXPECT_STREQ(ErrHostGroupNotFound().what(), "host group not found");
  // The counterpart: an error of another sort must not match, or the checks above would prove
  // nothing.
  EXPECT_FALSE(ErrISCSIBusy().Has(kErrNotFound));
  Error invalid = InvalidOptions(Error(vask::errors::Kind::kInvalid, "empty storagePoolID"));
  EXPECT_TRUE(invalid.Has(kErrInvalidOptions));
  // The joined text has the general error first and the cause on a line of its own.
  EXPECT_EQ(std::string(invalid.what()), "invalid options\nempty storagePoolID");
}

TEST(ISCSIMetadataTest, CompactJSONWithKeysInOrderAndBack) {
  // Filled by position, so the values follow the field order of LUNMetadata, and a field added in
  // the middle would shift them. The last value is "0", unlike the default "1", so the round trip
  // below also shows that the field is really read back.
  LUNMetadata m{"0b5c6f3e-0000-4000-8000-000000000001", "lun1", "d1", "pool", 5, "thin", "standard", "16K",
                "default", "1", "0"};
  // Compared as exact text, which pins the key order and the absence of blanks as well as the
  // values.
  EXPECT_EQ(m.ToJSON(),
            R"({"id":"0b5c6f3e-0000-4000-8000-000000000001","name":"lun1","drive_name":"d1","storage_pool_id":"pool",)"
            R"("quota_gb":5,"provision_type":"thin","data_sync":"standard","record_size":"16K",)"
            R"("compression_level":"default","emulate_tpu":"1","emulate_tpws":"0"})");
  EXPECT_EQ(LUNMetadata::FromJSON(m.ToJSON()), m);
  // Text cut off after the brace makes the JSON parser throw; FromJSON has to turn that into
  // Error.
  EXPECT_THROW(LUNMetadata::FromJSON("{"), Error);
}

TEST(ISCSIRollbackTest, NoStepsSucceedsWithoutPostFunctions) {
  vask::logger::testing::LogCapture log;
  int post = 0;
  // The function passed here would raise the counter, so the 0 expected below proves that a
  // rollback without steps skips the post functions.
  RollbackManager rb(log.Logger(), {[&](const Context&) { ++post; }});
  EXPECT_NO_THROW(rb.Rollback());
  EXPECT_EQ(post, 0);
  EXPECT_TRUE(log.Contains("no rollback steps to execute"));
}

// Steps run in reverse order of adding, as an undo must, and a step that throws does not stop the
// others. The post function comes last, and the error handed out is the one met first on the way
// back, here that of "third".
TEST(ISCSIRollbackTest, TwoFailingStepsRunAllThenPostAndGiveTheLaterAddedError) {
  vask::logger::testing::LogCapture log;
  std::vector<std::string> ran;
  RollbackManager rb(log.Logger(), {[&](const Context&) { ran.push_back("post"); }});
  rb.AddStep("first", [&](const Context&) {
    ran.push_back("first");
    throw Error(vask::errors::Kind::kInternal, "first failed");
  });
  rb.AddStep("second", [&](const Context&) { ran.push_back("second"); });
  rb.AddStep("third", [&](const Context& ctx) {
    // The recorded name changes when the context has no deadline, so the order check below also
    // proves that steps get one.
    ran.push_back(ctx.Deadline() ? "third" : "third without deadline");
    throw Error(vask::errors::Kind::kInternal, "third failed");
  });
  EXPECT_EQ(ErrorOf([&] { rb.Rollback(); }), "third failed");
  EXPECT_THAT(ran, ::testing::ElementsAre("third", "second", "first", "post"));
  // Both failures are counted in the log, although only one of them is thrown.
  EXPECT_TRUE(log.Contains("rollback completed with 2 errors"));
}

TEST(ISCSIExecTest, ElapsedIsWrittenInHoursMinutesAndSeconds) {
  using namespace std::chrono;
  // 60.01 seconds become "1m0.01s": the seconds stay after the minutes and trailing zeros of the
  // fraction are dropped.
  EXPECT_EQ(FormatElapsed(minutes(1) + milliseconds(10)), "1m0.01s");
  EXPECT_EQ(FormatElapsed(milliseconds(1500)), "1.5s");
  // The zero minutes between hours and seconds are written out, while a zero duration gives just
  // "0s".
  EXPECT_EQ(FormatElapsed(hours(2) + seconds(3)), "2h0m3s");
  EXPECT_EQ(FormatElapsed(nanoseconds(0)), "0s");
}

TEST(ISCSIExecTest, CommandArgumentsThatWouldChangeTheToolsSplitAreRefused) {
  // Covers empty text, a blank, an equals sign, a tab, a line feed and the DEL control character;
  // the value is printed when one is accepted.
  for (const char* bad : {"", "a b", "a=b", "a\tb", "a\nb", "x\x7f"}) {
    EXPECT_THROW(CheckCommandArgument("IQN", bad), Error) << bad;
  }
  EXPECT_NO_THROW(CheckCommandArgument("IQN", "iqn.2024-01.a.b:c"));
  // Slashes are fine, so the path of a backstore file passes the same check as an IQN.
  EXPECT_NO_THROW(CheckCommandArgument("file path", "/volume/p/.srv/.sundrel/.iSCSI/.lun/d/lun"));
}

TEST(ISCSISessionLineTest, Table) {
  struct C {
    std::string line;
    std::string want_error;
    std::string remote, local;
  };
  // The two keys may come in either order. A repeated Remote overwrites the first and leaves Local
  // empty. The blank after the comma keeps " Local" from being recognised. Three parts or a text
  // without keys are format errors, while an empty value is reported as incomplete.
  const std::vector<C> cases = {
      {"Remote=10.0.0.2:51000,Local=10.0.0.1", "", "10.0.0.2:51000", "10.0.0.1"},
      {"Local=10.0.0.1,Remote=10.0.0.2", "", "10.0.0.2", "10.0.0.1"},
      {"Remote=a,Remote=b", "incomplete session info: remote=b, local=", "", ""},
      {"Remote=10.0.0.2, Local=10.0.0.1", "incomplete session info: remote=10.0.0.2, local=", "", ""},
      {"Remote=a,Local=b,Extra=c", "invalid session info format: Remote=a,Local=b,Extra=c", "", ""},
      {"garbage", "invalid session info format: garbage", "", ""},
      {"Remote=,Local=b", "incomplete session info: remote=, local=b", "", ""},
  };
  for (const auto& c : cases) {
    try {
      auto s = ParseSessionLine(c.line, "iqn.t", "iqn.i");
      // Reached only when parsing succeeded, so a row that wants an error fails here.
      EXPECT_EQ(c.want_error, "") << c.line;
      EXPECT_EQ(s.remote_address, c.remote) << c.line;
      EXPECT_EQ(s.local_address, c.local) << c.line;
      EXPECT_EQ(s.target_iqn, "iqn.t");
    } catch (const Error& e) {
      // want_error is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.want_error) << c.line;
    }
  }
}

}  // namespace
}  // namespace sundrel::iscsi

namespace sundrel::iscsi {
namespace {

TEST(ISCSIRecordsTest, JSONKeysOfTheServiceRecords) {
  // The initiator is embedded, so its keys stand beside "ip" in one flat object and not in a
  // nested one.
  ActiveHostInitiator a{{"iqn.2024-01.a.b:h", "linux"}, "10.0.0.9"};
  EXPECT_EQ(vask::meta::Marshal(a), R"({"iqn":"iqn.2024-01.a.b:h","os":"linux","ip":"10.0.0.9"})");
  // target_iqn and both remaining lists stay empty on purpose: they must appear as "" and [] and
  // not be left out of the object.
  HostGroup g;
  g.id = Uuid::MustParse(kDefaultHostGroupID);
  g.name = "Default";
  g.interfaces = {{"eth0", "10.0.0.1", 3260, true}};
  EXPECT_EQ(vask::meta::Marshal(g),
            R"({"id":"d16597db-488a-4e2e-ac65-bbf843718a53","name":"Default","targetIqn":"","enabled":false,)"
            R"("interfaces":[{"interfaceName":"eth0","ip":"10.0.0.1","port":3260,"inUse":true}],)"
            R"("hostInitiators":[],"lunIds":[]})");
  LUN l;
  l.name = "lun1";
  const std::string j = vask::meta::Marshal(l);
  // Looks for keys only, apart from the two lists that must be written as []; the other values can
  // change without breaking the test.
  for (const char* key : {"\"storagePoolId\"", "\"quota\"", "\"usage\"", "\"backstoreUsage\"", "\"uncompressedUsage\"",
                          "\"reserved\"", "\"activeHostInitiators\":[]", "\"hostGroupIds\":[]", "\"status\""}) {
    EXPECT_NE(j.find(key), std::string::npos) << key << " in " << j;
  }
}

}  // namespace
}  // namespace sundrel::iscsi
