// The iSCSI activity events. Their message names, field numbers and
// definitions are stored with events and read back by the log, so each is
// checked to the letter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"

namespace sundrel::sysevent {
namespace {

// The path is the one protoc recorded in the file descriptor, relative to the import root, so it
// changes when the .proto moves, wherever the test runs.
constexpr const char* kFile = "proto/sysevent/activity_iscsi.proto";

// One expected event, compared with what the catalog reports. The name is unqualified here; the
// first test puts the package in front of it, so "LunCreatedV1" is looked up as it stands but must
// belong to the message sundrel.sysevent.LunCreatedV1.
struct ISCSIEvent {
  const char* event;
  Severity severity;
  const char* title;
  const char* description;
  Strings panels;  // "<label name>:<template>"
  // Written as "<field>=<number>", in the form DeclaredFields gives.
  Strings data;
  // Written as "<panel field>=<number>:<data field>". The reference goes by name, so the host
  // group list fits events whose user field is number 1 as well as those where it is number 3.
  Strings panel_data;
};

const Strings kHostGroupPanels = {"performedBy:{user}", "hostGroup:{hostGroup}"};
const Strings kHostGroupPanelData = {"performedBy=1:user", "hostGroup=2:hostGroup"};
// Rows that also show a lunSize panel share this list: they expect a lunSize label and template,
// but no lunSize entry among the panel references.
const Strings kLunPanelData = {"performedBy=1:user", "lun=2:lun"};

// Row order matters: ListsTheFileInDeclarationOrder compares it with the catalog's own order. A
// new event needs a row at its declared place, and one in the general name list below.
const ISCSIEvent kEvents[] = {
    {"LunCreatedV1", SEVERITY_LOW, "LUN Created",
     "{user} has created a new LUN, {lun} in {storagePool}. Its LUN size is {lunSize}.",
     {"performedBy:{user}", "lun:{lun}", "lunSize:{lunSize}"},
     {"user=1", "lun=2", "storagePool=3", "lunSize=4"}, kLunPanelData},
    {"LunMappedToHostGroupV1", SEVERITY_LOW, "LUN Mapped to Host Group",
     "{lun} has been mapped to {hostGroup} by {user}.", kHostGroupPanels, {"lun=1", "hostGroup=2", "user=3"},
     kHostGroupPanelData},
    {"LunUnmappedFromHostGroupV1", SEVERITY_MEDIUM, "LUN Unmapped from Host Group",
     "{lun} has been unmapped from {hostGroup} by {user}.", kHostGroupPanels, {"lun=1", "hostGroup=2", "user=3"},
     kHostGroupPanelData},
    {"LunSizeChangedV1", SEVERITY_LOW, "LUN Size Changed", "{user} has changed {lun}'s LUN size to: {lunSize}.",
     {"performedBy:{user}", "lun:{lun}", "lunSize:{lunSize}"}, {"user=1", "lun=2", "lunSize=3"}, kLunPanelData},
    {"LunRemovedV1", SEVERITY_MEDIUM, "LUN Removed", "{user} removed {lun}.", {"performedBy:{user}", "lun:{lun}"},
     {"user=1", "lun=2"}, kLunPanelData},
    {"HostGroupCreatedV1", SEVERITY_LOW, "Host Group Created", "{user} has created a new Host Group, {hostGroup}.",
     kHostGroupPanels, {"user=1", "hostGroup=2"}, kHostGroupPanelData},
    {"HostGroupDeletedV1", SEVERITY_MEDIUM, "Host Group Deleted", "{user} has deleted {hostGroup}.",
     kHostGroupPanels, {"user=1", "hostGroup=2"}, kHostGroupPanelData},
    {"HostGroupEnabledV1", SEVERITY_LOW, "Host Group Enabled", "{user} has enabled {hostGroup}.", kHostGroupPanels,
     {"user=1", "hostGroup=2"}, kHostGroupPanelData},
    {"HostGroupDisabledV1", SEVERITY_MEDIUM, "Host Group Disabled", "{user} has disabled {hostGroup}.",
     kHostGroupPanels, {"user=1", "hostGroup=2"}, kHostGroupPanelData},
};

TEST(ISCSICatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kEvents) {
    // Puts the event name into each failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    // A missing event ends the whole test here, because the checks below dereference the
    // definition; later rows then go unchecked.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->message_type->full_name(), std::string("sundrel.sysevent.") + row.event);
    EXPECT_EQ(def->message_type->file()->name(), kFile);
    EXPECT_EQ(def->category(), CATEGORY_ACTIVITY);
    EXPECT_EQ(def->type(), TYPE_ISCSI);
    EXPECT_FALSE(def->message_type->options().deprecated());
    ExpectTexts(*def, row.severity, nullptr, row.title, row.description, row.panels);
    EXPECT_EQ(DeclaredFields(def->data_type, true), row.data);
    EXPECT_EQ(PanelReferences(def->panel_data_type), row.panel_data);
    // These events carry no mail: no mail data fields and, in the next check, empty mail texts.
    EXPECT_EQ(DeclaredFields(def->mail_data_type), Strings{});
    ExpectMail(*def, "", "");
    ExpectTopFields(*def, true, true, false);
  }
}

// Works from the catalog back to the table, so it also catches an iSCSI event that has no row in
// kEvents, which the lookup test above cannot notice.
TEST(ISCSICatalog, ListsTheFileInDeclarationOrder) {
  Strings want;
  for (const auto& row : kEvents) want.push_back(row.event);
  Strings got;
  for (const auto& def : GetAllEventDefinitions()) {
    if (def.type() == TYPE_ISCSI) got.push_back(def.event_name);
  }
  EXPECT_EQ(got, want);
}

TEST(ISCSICatalog, GeneralNamesInOrderOfFirstMember) {
  // No event of the file sets a general name: each is its own, its name
  // without the version.
  const std::vector<GeneralNameRow> want = {
      {"LunCreated", "LUN Created", {"LunCreatedV1"}},
      {"LunMappedToHostGroup", "LUN Mapped to Host Group", {"LunMappedToHostGroupV1"}},
      {"LunUnmappedFromHostGroup", "LUN Unmapped from Host Group", {"LunUnmappedFromHostGroupV1"}},
      {"LunSizeChanged", "LUN Size Changed", {"LunSizeChangedV1"}},
      {"LunRemoved", "LUN Removed", {"LunRemovedV1"}},
      {"HostGroupCreated", "Host Group Created", {"HostGroupCreatedV1"}},
      {"HostGroupDeleted", "Host Group Deleted", {"HostGroupDeletedV1"}},
      {"HostGroupEnabled", "Host Group Enabled", {"HostGroupEnabledV1"}},
      {"HostGroupDisabled", "Host Group Disabled", {"HostGroupDisabledV1"}},
  };
  // The predicate keeps other types out of the comparison, so general names added elsewhere in the
  // catalog leave this test alone.
  ExpectGeneralNames(want, [](const EventDefinitionWithName& first) { return first.type() == TYPE_ISCSI; });
}

}  // namespace
}  // namespace sundrel::sysevent
