// The directory integration events: data-only messages whose one field
// `adServer` travels under two numbers, and two fixed panels. Stored events
// are read back with their own message's schema, so names and numbers are
// checked to the letter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"
#include "proto/sysevent/settings_directoryIntegration.pb.h"

namespace sundrel::sysevent {
namespace {

// A descriptor reports its file under the path it was registered with, so this must match that
// path exactly. Two tests use it to recognize the events of this file.
constexpr const char* kFile = "proto/sysevent/settings_directoryIntegration.proto";

// Holds only what differs between these events; category, type, panels and the absence of mail are
// the same for all and are written into the test itself.
struct DirectoryEvent {
  const char* event;
  Severity severity;
  const char* general_name;
  const char* title;
  const char* description;
  const char* data;  // "adServer=<number>"
};

// The first panel is fixed text, while the second holds a placeholder named after the data field.
const Strings kPanels = {"directoryIntegrationServer:Active Directory", "adServer:{adServer}"};

// Listed in declaration order, which a test below compares. The first three events carry adServer
// as number 2 and the two failures as number 1, so the numbers must not be made uniform.
const DirectoryEvent kEvents[] = {
    {"DirectoryIntegrationSetUpV1", SEVERITY_LOW, nullptr,
     "Directory Integration for SMB and Time Machine Access Set Up",
     "Active Directory for SMB and Time Machine access was set up.", "adServer=2"},
    {"DirectoryIntegrationDeactivatedV1", SEVERITY_MEDIUM, nullptr,
     "Directory Integration for SMB and Time Machine Access Deactivated",
     "Active Directory for SMB and Time Machine access was deactivated.", "adServer=2"},
    {"DirectoryIntegrationRemovedV1", SEVERITY_VERY_HIGH, nullptr,
     "Directory Integration for SMB and Time Machine Access Removed",
     "Active Directory for SMB and Time Machine access was removed.", "adServer=2"},
    {"DirectoryIntegrationAuthenticationFailedV1", SEVERITY_HIGH, "DirectoryIntegrationFailed",
     "Directory Integration for SMB and Time Machine Access Failed",
     "Unable to authenticate with Active Directory for SMB and Time Machine access. Please contact the support "
     "team for assistance.",
     "adServer=1"},
    {"DirectoryIntegrationPermissionFailedV1", SEVERITY_HIGH, "DirectoryIntegrationFailed",
     "Directory Integration for SMB and Time Machine Access Failed",
     "Unable to authenticate with Active Directory for SMB and Time Machine access. Update the account "
     "permissions on the server, or use an alternative authentication account.",
     "adServer=1"},
};

TEST(DirectoryIntegrationCatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kEvents) {
    SCOPED_TRACE(row.event);
    const auto* def = GetEventDefinition(row.event);
    ASSERT_NE(def, nullptr);
    // Pins the declaring file as well, because the list test selects its events by that file.
    EXPECT_EQ(def->message_type->file()->name(), kFile);
    EXPECT_EQ(def->category(), CATEGORY_SETTINGS);
    EXPECT_EQ(def->type(), TYPE_DIRECTORY_INTEGRATION);
    ExpectTexts(*def, row.severity, row.general_name, row.title, row.description, kPanels);
    EXPECT_EQ(DeclaredFields(def->data_type), Strings{row.data});
    ExpectMail(*def, "", "");
    // Only the first flag is set: these events have data but neither panel data nor mail data.
    ExpectTopFields(*def, true, false, false);
  }
}

TEST(DirectoryIntegrationCatalog, ListsTheFileInDeclarationOrder) {
  std::vector<std::string> want;
  for (const auto& row : kEvents) want.push_back(row.event);
  std::vector<std::string> got;
  for (const auto& def : GetAllEventDefinitions()) {
    // Selects by file, not by type, so an event declared in this file with a different type would
    // still show up and fail the comparison.
    if (def.message_type->file()->name() == kFile) got.push_back(def.event_name);
  }
  EXPECT_EQ(got, want);
}

TEST(DirectoryIntegrationCatalog, OneGeneralNameOverBothFailures) {
  ExpectGeneralNames({{"DirectoryIntegrationFailed", "Directory Integration for SMB and Time Machine Access Failed",
                       {"DirectoryIntegrationAuthenticationFailedV1", "DirectoryIntegrationPermissionFailedV1"}}},
                     [](const EventDefinitionWithName& first) {
                       // Asking for an explicit name leaves out the set-up, deactivated and
                       // removed events, whose groups come from their own message names.
                       return first.type() == TYPE_DIRECTORY_INTEGRATION && first.has_name();
                     });
}

// The same server name written into a set-up event and a failure event
// lands under the number of each message's own schema.
TEST(DirectoryIntegrationCatalog, AdServerTravelsUnderEachMessagesOwnNumber) {
  DirectoryIntegrationSetUpV1 set_up;
  set_up.mutable_data()->set_adserver("dc1.corp.example");
  DirectoryIntegrationAuthenticationFailedV1 failed;
  failed.mutable_data()->set_adserver("dc1.corp.example");
  const std::string set_up_wire = set_up.data().SerializeAsString();
  const std::string failed_wire = failed.data().SerializeAsString();
  ASSERT_FALSE(set_up_wire.empty());
  // The leading byte combines field number and wire type: 2 * 8 + 2 = 18 for the set-up event,
  // against 1 * 8 + 2 = 10 for the failure.
  EXPECT_EQ(static_cast<unsigned char>(set_up_wire[0]), (2u << 3) | 2u);
  EXPECT_EQ(static_cast<unsigned char>(failed_wire[0]), (1u << 3) | 2u);

  // Read with the other schema, the value is an unknown field, not the server.
  DirectoryIntegrationAuthenticationFailedV1::Data cross;
  // Parsing succeeds because protobuf accepts field numbers the schema does not know. A reader
  // with the wrong schema thus gets no error, only a missing server name, so each event has to be
  // read with its own message type.
  ASSERT_TRUE(cross.ParseFromString(set_up_wire));
  EXPECT_EQ(cross.adserver(), "");
}

}  // namespace
}  // namespace sundrel::sysevent
