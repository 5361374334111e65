// The file activity events: their message names, field numbers and
// definitions are stored with events and read back by the log, so each is
// checked to the letter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"
#include "proto/sysevent/activity_fileActivity.pb.h"

namespace sundrel::sysevent {
namespace {

// One expected catalog entry. The three lists hold text in the form the test rebuilds from the
// descriptors, so a mismatch prints as readable strings.
struct FileEvent {
  const char* event;
  Severity severity;
  // Null means the event declares no general name; otherwise it is the name that several events
  // may share.
  const char* general_name;
  const char* title;
  const char* description;
  // Each entry is the name of the panel's label definition, a colon and the panel's description
  // template.
  Strings panels;
  // Each entry is field=number, in declaration order; the numbers matter because stored events are
  // decoded by them.
  Strings data;
  // Each entry is field=number:reference, so path=2:driveFile is field 2, named path, referring to
  // a driveFile.
  Strings panel_data;
};

// These shared lists must stay above kFileEvents: objects in one source file are initialised in
// the order they are defined, and the table copies them while it is being built.
const Strings kPathData = {"user=1", "drive=2", "path=3"};
const Strings kPathPanels = {"performedBy:{user}", "path:{drive}{path}"};
const Strings kPathRefs = {"performedBy=1:user", "path=2:driveFile"};
const Strings kTwoPathData = {"user=1", "srcDrive=2", "srcPath=3", "dstDrive=4", "dstPath=5"};
const Strings kTwoPathPanels = {"performedBy:{user}", "srcPath:{srcDrive}{srcPath}", "dstPath:{dstDrive}{dstPath}"};
// The trash move uses this list as well. Its data has a single drive field, but its panels carry
// the same three labels as a copy or a move.
const Strings kTwoPathRefs = {"performedBy=1:user", "srcPath=2:driveFile", "dstPath=3:driveFile"};

// The order of the rows is part of the expectation, because the listing test compares it with the
// order in which the catalog returns the events. A new event goes at the place where the proto
// file declares it, and the severity totals at the end of that test change with it.
const FileEvent kFileEvents[] = {
    {"ItemUploadedV1", SEVERITY_LOW, nullptr, "Item Uploaded", "{user} uploaded an item: {drive}{path}.", kPathPanels,
     kPathData, kPathRefs},
    {"ItemDownloadedV1", SEVERITY_LOW, nullptr, "Item Downloaded",
     "{user} attempted to download an item in {drive}{path}.", kPathPanels, kPathData, kPathRefs},
    {"ItemDuplicatedV1", SEVERITY_LOW, nullptr, "Item Duplicated", "{user} created a duplicate item in {drive}{path}.",
     kPathPanels, kPathData, kPathRefs},
    {"ItemCopiedV1", SEVERITY_LOW, nullptr, "Item Copied",
     "{user} copied an item from {srcDrive}{srcPath} to {dstDrive}{dstPath}.", kTwoPathPanels, kTwoPathData,
     kTwoPathRefs},
    {"ItemMovedV1", SEVERITY_LOW, nullptr, "Item Moved to Another Location",
     "{user} moved an item from {srcDrive}{srcPath} to {dstDrive}{dstPath}.", kTwoPathPanels, kTwoPathData,
     kTwoPathRefs},
    {"ItemMovedToTrashV1", SEVERITY_LOW, nullptr, "Item Moved to Trash", "{user} moved an item in {drive}{srcPath} to Trash.",
     {"performedBy:{user}", "srcPath:{drive}{srcPath}", "dstPath:Trash/{drive}{dstPath}"},
     {"user=1", "drive=2", "srcPath=3", "dstPath=4"}, kTwoPathRefs},
    {"ItemPermanentlyDeletedV1", SEVERITY_MEDIUM, "ItemPermanentlyDeleted", "Item Permanently Deleted",
     "{user} permanently deleted an item: {drive}{path}.", kPathPanels, kPathData, kPathRefs},
    {"ItemPermanentlyDeletedFromTrashV1", SEVERITY_MEDIUM, "ItemPermanentlyDeleted", "Item Permanently Deleted",
     "{user} permanently deleted an item: Trash/{drive}{path}.", kPathPanels, kPathData, kPathRefs},
    {"ItemRestoredFromTrashV1", SEVERITY_MEDIUM, nullptr, "Item Restored from Trash",
     "{user} restored an item from trash to {drive}{path}.", kPathPanels, kPathData, kPathRefs},
    {"ItemRestoredFromSnapshotV1", SEVERITY_MEDIUM, nullptr, "Item Restored from Snapshot",
     "{user} restored an item from snapshot {time} to {drive}{path}.",
     {"performedBy:{user}", "path:{drive}{path}", "snapshotVersion:{time}"},
     {"user=1", "drive=2", "path=3", "time=4"}, {"performedBy=1:user", "path=2:driveFile", "snapshotVersion=3:snapshot"}},
    {"FolderCreatedV1", SEVERITY_LOW, nullptr, "Folder Created", "{user} created a folder in {drive}{path}.",
     kPathPanels, kPathData, kPathRefs},
    {"ItemRenamedV1", SEVERITY_LOW, nullptr, "Item Renamed", "{user} renamed {srcName} to {dstName} in {drive}{folderPath}.",
     {"performedBy:{user}", "path:{drive}{folderPath}/{dstName}"},
     {"user=1", "drive=2", "folderPath=3", "srcName=4", "dstName=5"}, kPathRefs},
    {"SharedLinkCreatedV1", SEVERITY_LOW, nullptr, "Shared Link Created", "{user} created a shared link for {drive}{path}.",
     kPathPanels, kPathData, kPathRefs},
    {"SharedLinkRemovedV1", SEVERITY_MEDIUM, nullptr, "Shared Link Removed",
     "{user} removed a shared link from {drive}{path}.", kPathPanels, kPathData, kPathRefs},
    {"SharedLinksRemovedV1", SEVERITY_HIGH, nullptr, "Shared Links Removed",
     "All shared links removed because {user} disabled Remote Access in Control Plane. Remote Access is required to "
     "create shared links.",
     {"performedBy:{user}"}, {"user=1"}, {"performedBy=1:user"}},
};

TEST(FileActivityCatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kFileEvents) {
    // Adds the event name to any failure inside the loop, which otherwise would not tell which row
    // was being checked.
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    // A missing event ends the whole test here, as the checks below dereference the definition;
    // later rows are then not looked at.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->message_type->file()->name(), "proto/sysevent/activity_fileActivity.proto");
    EXPECT_EQ(def->category(), CATEGORY_ACTIVITY);
    EXPECT_EQ(def->type(), TYPE_FILE_ACTIVITY);
    EXPECT_EQ(def->severity(), row.severity);
    // Presence is checked in both directions, so an event that gains a general name by mistake
    // fails even though its row has null.
    EXPECT_EQ(def->has_name(), row.general_name != nullptr);
    if (row.general_name != nullptr) {
      EXPECT_EQ(def->name(), row.general_name);
    }
    EXPECT_FALSE(def->message_type->options().deprecated());
    EXPECT_EQ(def->title(), row.title);
    EXPECT_EQ(def->description(), row.description);
    Strings panels;
    // Rebuilds the table's form from the label's definition and the description, for example
    // performedBy:{user}.
    for (const Panel& p : def->panels()) panels.push_back(GetDefinition(p.label()).name() + ":" + p.description());
    EXPECT_EQ(panels, row.panels);
    EXPECT_EQ(DeclaredFields(def->data_type), row.data);
    EXPECT_EQ(PanelReferences(def->panel_data_type), row.panel_data);
    // None of these events has a mail form, so both the mail data type and the mail definition
    // must be absent.
    EXPECT_EQ(def->mail_data_type, nullptr);
    EXPECT_FALSE(def->has_mail_definition());
    // The outer message has the same two fields for every event: data is field 1 and panel_data is
    // field 2. The earlier checks looked inside those two types.
    EXPECT_EQ(DeclaredFields(def->message_type), (Strings{"data=1", "panel_data=2"}));
  }
}

TEST(FileActivityCatalog, ListsTheFileInDeclarationOrderWithOneGeneralName) {
  Strings want;
  for (const auto& row : kFileEvents) want.push_back(row.event);
  Strings got;
  std::map<Severity, int> severities;
  for (const auto& def : GetAllEventDefinitions()) {
    // The catalog also returns events of other types; skipping them keeps this test independent of
    // what they contain.
    if (def.type() != TYPE_FILE_ACTIVITY) continue;
    got.push_back(def.event_name);
    ++severities[def.severity()];
  }
  // Comparing whole lists catches a missing, an extra and a reordered event at once.
  EXPECT_EQ(got, want);
  // The totals add up to the 15 rows of the table: 9 low, 5 medium and 1 high.
  EXPECT_EQ(severities, (std::map<Severity, int>{{SEVERITY_LOW, 9}, {SEVERITY_MEDIUM, 5}, {SEVERITY_HIGH, 1}}));
  const GeneralEventName* deleted = GetGeneralEventNameByName("ItemPermanentlyDeleted");
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->title, "Item Permanently Deleted");
  // Deleting from a drive and deleting from the trash are two messages under one general name,
  // listed in declaration order.
  EXPECT_EQ(deleted->message_names, (Strings{"ItemPermanentlyDeletedV1", "ItemPermanentlyDeletedFromTrashV1"}));
}

}  // namespace
}  // namespace sundrel::sysevent
