// The user and drive management events: accounts, personal and shared drives
// and the roles on shared drives. Their message names, field numbers and
// definitions are stored with events and read back by the log, so each is
// checked to the letter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"

namespace sundrel::sysevent {
namespace {

// One row is the whole expected definition of an event, and the tests below read the same rows in
// two ways: field by field against the definition found by name, and as an ordered list of names
// against the complete catalog. A new event of this type therefore needs a row at its place in
// declaration order, a matching severity total and an entry in the general names.
struct UserEvent {
  // Short message name including its version suffix; the first test puts the "sundrel.sysevent."
  // package in front of it to get the full name.
  const char* event;
  // Checked twice: here for the single event, and again through the totals per severity, so
  // changing one event's severity means editing both.
  Severity severity;
  // Events that share a value form one group, as AdminAddedV1 and AdminAddedWithStorageV1 do under
  // "AdminAdded". An event with null still has a group of its own in the general names test,
  // called by its message name without "V1": FileServicesPasswordResetV1 is listed there as
  // "FileServicesPasswordReset".
  const char* general_name;  // null: none set
  // Members of one group carry the same title, and that title is also the one expected for the
  // group.
  const char* title;
  // A name in braces stands for the data field of the same name, so renaming a data field means
  // changing the text here as well. "{admin} added {user}." needs the fields admin and user.
  const char* description;
  // A label does not need a stored reference behind it: driveSize is text only and has no
  // counterpart in panel_data, and UserDeletedWithDriveV1 shows the fixed text "User Removed" for
  // its drive. The template may use data fields under another name, as "targetUser:{admin}" does.
  Strings panels;  // "<label name>:<template>"
  // Written as "name=number" in declaration order. The numbers identify the fields in stored
  // bytes, so a different number would make old events unreadable under the new definition even
  // though the names still agree.
  Strings data;
  // The numbers are independent of those in data and need not start at 1 or be contiguous.
  // SharedDriveFullV1 has sharedDrive=1 in its data but sharedDrive=3 here.
  Strings panel_data;  // "name=number:panel data type"
};

// Every event of the file, in declaration order.
const UserEvent kUserEvents[] = {
    {"AdminAddedV1", SEVERITY_LOW, "AdminAdded", "Admin Added",
     "{admin} is now an admin.",
     {"targetUser:{admin}"},
     {"admin=1"}, {"targetUser=1:user"}},
    {"AdminAddedWithStorageV1", SEVERITY_LOW, "AdminAdded", "Admin Added",
     "{admin} is now an admin, and their personal storage size is {storageSize}.",
     {"targetUser:{admin}", "personalDrive:{admin}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "storageSize=2"}, {"targetUser=1:user", "personalDrive=2:drive"}},
    {"UserAddedV1", SEVERITY_LOW, "UserAdded", "User Added",
     "{admin} added {user}.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"UserAddedWithStorageV1", SEVERITY_LOW, "UserAdded", "User Added",
     "{admin} added {user} and set their personal storage size to {storageSize}.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "user=2", "storageSize=3"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"UserDeactivatedV1", SEVERITY_MEDIUM, "UserDeactivated", "User Deactivated",
     "{admin} deactivated {user}.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"UserDeactivatedWithDriveV1", SEVERITY_MEDIUM, "UserDeactivated", "User Deactivated",
     "{admin} deactivated {user} and their personal drive.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"UserReactivatedV1", SEVERITY_LOW, "UserReactivated", "User Reactivated",
     "{admin} activated {user}.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"UserReactivatedWithDriveV1", SEVERITY_LOW, "UserReactivated", "User Reactivated",
     "{admin} activated {user}. Personal storage size is set to {storageSize}.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "user=2", "storageSize=3"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"UserDeletedV1", SEVERITY_HIGH, "UserDeleted", "User Deleted",
     "{admin} deleted {user}.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"UserDeletedWithDriveV1", SEVERITY_HIGH, "UserDeleted", "User Deleted",
     "{admin} deleted {user}. Personal drive is marked as \"User Removed\" in All Files.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:User Removed"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"AdminDeactivatedV1", SEVERITY_HIGH, "AdminDeactivated", "Admin Deactivated",
     "{admin} deactivated {deactivatedAdmin}. Personal access is also disabled.",
     {"performedBy:{admin}", "targetUser:{deactivatedAdmin}", "personalDrive:{deactivatedAdmin}'s Deactivated Drive"},
     {"admin=1", "deactivatedAdmin=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"AdminDeactivatedWithDriveV1", SEVERITY_HIGH, "AdminDeactivated", "Admin Deactivated",
     "{admin} deactivated {deactivatedAdmin}. Personal access is also disabled.",
     {"performedBy:{admin}", "targetUser:{deactivatedAdmin}", "personalDrive:{deactivatedAdmin}'s Deactivated Drive"},
     {"admin=1", "deactivatedAdmin=2"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"AdminReactivatedV1", SEVERITY_MEDIUM, "AdminReactivated", "Admin Reactivated",
     "{admin} reactivated {deactivatedAdmin}.",
     {"performedBy:{admin}", "targetUser:{deactivatedAdmin}"},
     {"admin=1", "deactivatedAdmin=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"AdminReactivatedWithDriveV1", SEVERITY_MEDIUM, "AdminReactivated", "Admin Reactivated",
     "{admin} reactivated {deactivatedAdmin}. Personal storage is set to {storageSize}.",
     {"performedBy:{admin}", "targetUser:{deactivatedAdmin}", "personalDrive:{deactivatedAdmin}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "deactivatedAdmin=2", "storageSize=3"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"AdminRemovedV1", SEVERITY_HIGH, "AdminRemoved", "Admin Removed",
     "{admin} removed {deletedAdmin}.",
     {"performedBy:{admin}", "targetUser:{deletedAdmin}"},
     {"admin=1", "deletedAdmin=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"AdminRemovedWithDriveV1", SEVERITY_HIGH, "AdminRemoved", "Admin Removed",
     "{admin} removed {deletedAdmin}. Personal drive is marked as \"User Removed\" in All Files.",
     {"performedBy:{admin}", "targetUser:{deletedAdmin}", "personalDrive:{deletedAdmin}'s Drive"},
     {"admin=1", "deletedAdmin=2"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"FileServicesPasswordResetV1", SEVERITY_MEDIUM, nullptr, "File Services Password Reset",
     "{admin} reset {user}'s file services password.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"PersonalDriveTransferredV1", SEVERITY_MEDIUM, nullptr, "Personal Drive Transferred",
     "{user}'s personal drive was transferred to {destinationDrive}.",
     {"targetUser:{user}", "destinationDrive:{destinationDrive}"},
     {"user=1", "destinationDrive=2"}, {"targetUser=1:user", "destinationDrive=2:drive"}},
    {"PersonalDriveActivatedV1", SEVERITY_LOW, nullptr, "Personal Drive Activated",
     "{admin} activated {user}'s personal drive. Personal storage is set to {storageSize}.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "user=2", "storageSize=3"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"PersonalDriveDeactivatedV1", SEVERITY_HIGH, nullptr, "Personal Drive Deactivated",
     "{admin} deactivated {user}'s personal drive.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"PersonalDriveDeletedV1", SEVERITY_HIGH, nullptr, "Personal Drive Deleted",
     "{admin} deleted {user}'s personal drive.",
     {"performedBy:{admin}", "targetUser:{user}"},
     {"admin=1", "user=2"}, {"performedBy=1:user", "targetUser=2:user"}},
    {"PersonalDriveStorageSizeChangedV1", SEVERITY_LOW, nullptr, "Personal Drive Storage Size Changed",
     "{admin} changed {user}'s personal storage size to {storageSize}.",
     {"performedBy:{admin}", "targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{storageSize}"},
     {"admin=1", "user=2", "storageSize=3"}, {"performedBy=1:user", "targetUser=2:user", "personalDrive=3:drive"}},
    {"PersonalDriveAlmostFullV1", SEVERITY_MEDIUM, nullptr, "Personal Drive Almost Full",
     "{user} is approaching their personal drive storage limit: {used}/{total}.",
     {"targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{total}"},
     {"user=1", "used=2", "total=3"}, {"targetUser=1:user", "personalDrive=2:drive"}},
    {"PersonalDriveFullV1", SEVERITY_MEDIUM, nullptr, "Personal Drive Full",
     "{user} reached their {total} personal storage size.",
     {"targetUser:{user}", "personalDrive:{user}'s Drive", "driveSize:{total}"},
     {"user=1", "total=2"}, {"targetUser=1:user", "personalDrive=2:drive"}},
    {"SharedDriveCreatedV1", SEVERITY_LOW, nullptr, "Shared Drive Created",
     "{admin} created a new shared drive, {sharedDrive}. Its storage size is {storageSize}.",
     {"performedBy:{admin}", "sharedDrive:{sharedDrive}", "driveSize:{storageSize}"},
     {"admin=1", "sharedDrive=2", "storageSize=3"}, {"performedBy=1:user", "sharedDrive=2:drive"}},
    {"SharedDriveReactivatedV1", SEVERITY_LOW, nullptr, "Shared Drive Reactivated",
     "{admin} reactivated a shared drive: {sharedDrive}. Its storage size is {storageSize}.",
     {"performedBy:{admin}", "sharedDrive:{sharedDrive}", "driveSize:{storageSize}"},
     {"admin=1", "sharedDrive=2", "storageSize=3"}, {"performedBy=1:user", "sharedDrive=2:drive"}},
    {"SharedDriveDeactivatedV1", SEVERITY_HIGH, nullptr, "Shared Drive Deactivated",
     "{admin} deactivated a shared drive: {sharedDrive}.",
     {"performedBy:{admin}", "sharedDrive:{sharedDrive}"},
     {"admin=1", "sharedDrive=2"}, {"performedBy=1:user", "sharedDrive=2:drive"}},
    {"SharedDriveDeletedV1", SEVERITY_HIGH, nullptr, "Shared Drive Deleted",
     "{admin} deleted a shared drive: {sharedDrive}.",
     {"performedBy:{admin}"},
     {"admin=1", "sharedDrive=2"}, {"performedBy=1:user"}},
    {"SharedDriveStorageSizeChangedV1", SEVERITY_LOW, nullptr, "Shared Drive Storage Size Changed",
     "{admin} changed {sharedDrive}'s storage size to {storageSize}.",
     {"performedBy:{admin}", "sharedDrive:{sharedDrive}", "driveSize:{storageSize}"},
     {"admin=1", "sharedDrive=2", "storageSize=3"}, {"performedBy=1:user", "sharedDrive=2:drive"}},
    {"SharedDriveRenamedV1", SEVERITY_LOW, nullptr, "Shared Drive Renamed",
     "{admin} renamed the shared drive from {oldName} to {newName}.",
     {"performedBy:{admin}", "sharedDrive:{newName}"},
     {"admin=1", "oldName=2", "newName=3"}, {"performedBy=1:user", "sharedDrive=2:drive"}},
    {"SharedDrivePermissionUpdatedV1", SEVERITY_LOW, "SharedDrivePermissionUpdated", "Shared Drive Permission Updated",
     "{admin} made {user} {role} of {sharedDrive}.",
     {"performedBy:{admin}", "targetUser:{user}", "sharedDrive:{sharedDrive}"},
     {"admin=1", "user=2", "role=3", "sharedDrive=4"}, {"performedBy=1:user", "targetUser=2:user", "sharedDrive=3:drive"}},
    {"SharedDrivePermissionRevokedV1", SEVERITY_MEDIUM, "SharedDrivePermissionUpdated", "Shared Drive Permission Updated",
     "{admin} revoked {user}'s {role} role in {sharedDrive}.",
     {"performedBy:{admin}", "targetUser:{user}", "sharedDrive:{sharedDrive}"},
     {"admin=1", "user=2", "role=3", "sharedDrive=4"}, {"performedBy=1:user", "targetUser=2:user", "sharedDrive=3:drive"}},
    {"SharedDriveAlmostFullV1", SEVERITY_MEDIUM, nullptr, "Shared Drive Almost Full",
     "{sharedDrive} is approaching its storage limit: {used}/{total}.",
     {"sharedDrive:{sharedDrive}"},
     {"sharedDrive=1", "used=2", "total=3"}, {"sharedDrive=3:drive"}},
    {"SharedDriveFullV1", SEVERITY_MEDIUM, nullptr, "Shared Drive Full",
     "{sharedDrive} reached its {total} storage size.",
     {"sharedDrive:{sharedDrive}"},
     {"sharedDrive=1", "total=2"}, {"sharedDrive=3:drive"}},
    {"SharedDriveAddedToUserGroupV1", SEVERITY_LOW, nullptr, "Shared Drive Added to User Group",
     "{admin} made the users of {userGroup} {role} of {sharedDrive}.",
     {"performedBy:{admin}", "userGroup:{userGroup}", "sharedDrive:{sharedDrive}"},
     {"admin=1", "userGroup=2", "role=3", "sharedDrive=4"}, {"performedBy=1:user", "userGroup=2:userGroup", "sharedDrive=3:drive"}},
    {"SharedDriveRemovedFromUserGroupV1", SEVERITY_MEDIUM, nullptr, "Shared Drive Removed from User Group",
     "{admin} removed a shared drive {sharedDrive} from the user group {userGroup}.",
     {"performedBy:{admin}", "userGroup:{userGroup}", "sharedDrive:{sharedDrive}"},
     {"admin=1", "userGroup=2", "sharedDrive=3"}, {"performedBy=1:user", "userGroup=2:userGroup", "sharedDrive=3:drive"}},
};

// Goes from the table to the catalog: each row must be found by name and agree in full. It cannot
// notice an event that the table lacks; the next test covers that direction.
TEST(UserCatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kUserEvents) {
    // Adds the event name to a failure message, since the expectations in the loop are the same
    // source lines for all rows.
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    // A failed ASSERT returns from the whole test, which keeps the dereferences below from
    // touching null; the rows after the missing one are then not examined in that run.
    ASSERT_NE(def, nullptr);
    // The left side is a full name with its package. Building a std::string on the right makes the
    // comparison one of text, not of pointers.
    EXPECT_EQ(def->message_type->full_name(), std::string("sundrel.sysevent.") + row.event);
    // This is the path the proto file was compiled under, so moving or renaming the file fails
    // here even when its messages stay the same.
    EXPECT_EQ(def->message_type->file()->name(), "proto/sysevent/activity_userAndDriveManagement.proto");
    EXPECT_EQ(def->category(), CATEGORY_ACTIVITY);
    EXPECT_EQ(def->type(), TYPE_USER_AND_DRIVE_MANAGEMENT);
    // Marking one of these messages as deprecated in the proto file is enough to fail the row.
    EXPECT_FALSE(def->message_type->options().deprecated());
    // The nullable general name is passed on as it is, so a row with null also states that the
    // definition sets none.
    ExpectTexts(*def, row.severity, row.general_name, row.title, row.description, row.panels);
    // Compares names, numbers and order together; swapping two declarations fails even if each
    // field keeps its number.
    EXPECT_EQ(DeclaredFields(def->data_type), row.data);
    // Each data field has to be a string, sizes and roles included, so values such as storageSize
    // are stored as finished text and put into the description unchanged. The null test in the
    // loop condition lets a definition without a data type reach the remaining checks.
    for (int i = 0; def->data_type != nullptr && i < def->data_type->field_count(); ++i) {
      EXPECT_EQ(def->data_type->field(i)->type(), google::protobuf::FieldDescriptor::TYPE_STRING)
          << def->data_type->field(i)->name();
    }
    // Covers the reference's name, its number and the panel data type it points to, for example
    // "userGroup=2:userGroup".
    EXPECT_EQ(PanelReferences(def->panel_data_type), row.panel_data);
    // None of the events in the table has a mail form, neither a data type nor a definition.
    // Giving one a mail means that these two expectations can no longer hold for all rows alike.
    EXPECT_EQ(def->mail_data_type, nullptr);
    EXPECT_FALSE(def->has_mail_definition());
    ExpectTopFields(*def, true, true, false);
  }
}

// Goes from the catalog to the table, so an event of this type that has no row is reported here,
// as is one that stands in another position.
TEST(UserCatalog, ListsTheFileInDeclarationOrderWithItsSeverities) {
  // Filled from the table itself, so that the expected order is kept in one place only.
  Strings want;
  for (const auto& row : kUserEvents) {
    want.push_back(row.event);
  }
  Strings got;
  std::map<Severity, int> severities;
  // The walk covers the whole catalog; events of other types are skipped and may stand anywhere
  // between these without affecting the result.
  for (const auto& def : GetAllEventDefinitions()) {
    if (def.type() != TYPE_USER_AND_DRIVE_MANAGEMENT) continue;
    got.push_back(def.event_name);
    // A severity seen for the first time starts at 0 in the map and is then raised to 1, so a
    // severity without events has no entry at all.
    ++severities[def.severity()];
  }
  // Vectors compare element by element, so the same names in another order are a failure too.
  EXPECT_EQ(got, want);
  // The totals add up to 14 + 12 + 10 = 36, the number of rows in the table. Adding a low event,
  // for instance, means 15 here as well as the new row.
  EXPECT_EQ(severities, (std::map<Severity, int>{{SEVERITY_LOW, 14}, {SEVERITY_MEDIUM, 12}, {SEVERITY_HIGH, 10}}));
}

// Each event of the table belongs to exactly one group: nine groups have two members and eighteen
// have one, which gives 18 + 18 = 36 events.
TEST(UserCatalog, GeneralNamesInOrderOfFirstMember) {
  // A group stands where its first member stands in the table. SharedDrivePermissionUpdated also
  // holds the revoked event, although the names differ, because both rows carry that general name.
  const std::vector<GeneralNameRow> want = {
      {"AdminAdded", "Admin Added", {"AdminAddedV1", "AdminAddedWithStorageV1"}},
      {"UserAdded", "User Added", {"UserAddedV1", "UserAddedWithStorageV1"}},
      {"UserDeactivated", "User Deactivated", {"UserDeactivatedV1", "UserDeactivatedWithDriveV1"}},
      {"UserReactivated", "User Reactivated", {"UserReactivatedV1", "UserReactivatedWithDriveV1"}},
      {"UserDeleted", "User Deleted", {"UserDeletedV1", "UserDeletedWithDriveV1"}},
      {"AdminDeactivated", "Admin Deactivated", {"AdminDeactivatedV1", "AdminDeactivatedWithDriveV1"}},
      {"AdminReactivated", "Admin Reactivated", {"AdminReactivatedV1", "AdminReactivatedWithDriveV1"}},
      {"AdminRemoved", "Admin Removed", {"AdminRemovedV1", "AdminRemovedWithDriveV1"}},
      {"FileServicesPasswordReset", "File Services Password Reset", {"FileServicesPasswordResetV1"}},
      {"PersonalDriveTransferred", "Personal Drive Transferred", {"PersonalDriveTransferredV1"}},
      {"PersonalDriveActivated", "Personal Drive Activated", {"PersonalDriveActivatedV1"}},
      {"PersonalDriveDeactivated", "Personal Drive Deactivated", {"PersonalDriveDeactivatedV1"}},
      {"PersonalDriveDeleted", "Personal Drive Deleted", {"PersonalDriveDeletedV1"}},
      {"PersonalDriveStorageSizeChanged", "Personal Drive Storage Size Changed", {"PersonalDriveStorageSizeChangedV1"}},
      {"PersonalDriveAlmostFull", "Personal Drive Almost Full", {"PersonalDriveAlmostFullV1"}},
      {"PersonalDriveFull", "Personal Drive Full", {"PersonalDriveFullV1"}},
      {"SharedDriveCreated", "Shared Drive Created", {"SharedDriveCreatedV1"}},
      {"SharedDriveReactivated", "Shared Drive Reactivated", {"SharedDriveReactivatedV1"}},
      {"SharedDriveDeactivated", "Shared Drive Deactivated", {"SharedDriveDeactivatedV1"}},
      {"SharedDriveDeleted", "Shared Drive Deleted", {"SharedDriveDeletedV1"}},
      {"SharedDriveStorageSizeChanged", "Shared Drive Storage Size Changed", {"SharedDriveStorageSizeChangedV1"}},
      {"SharedDriveRenamed", "Shared Drive Renamed", {"SharedDriveRenamedV1"}},
      {"SharedDrivePermissionUpdated", "Shared Drive Permission Updated",
       {"SharedDrivePermissionUpdatedV1", "SharedDrivePermissionRevokedV1"}},
      {"SharedDriveAlmostFull", "Shared Drive Almost Full", {"SharedDriveAlmostFullV1"}},
      {"SharedDriveFull", "Shared Drive Full", {"SharedDriveFullV1"}},
      {"SharedDriveAddedToUserGroup", "Shared Drive Added to User Group", {"SharedDriveAddedToUserGroupV1"}},
      {"SharedDriveRemovedFromUserGroup", "Shared Drive Removed from User Group",
       {"SharedDriveRemovedFromUserGroupV1"}},
  };
  // The predicate narrows the comparison to groups of this type by looking at a single definition
  // of the group, so groups of other types need no entry in the list.
  ExpectGeneralNames(
      want, [](const EventDefinitionWithName& first) { return first.type() == TYPE_USER_AND_DRIVE_MANAGEMENT; });
}

// The two shared-drive usage events store their drive reference under field
// 3: the stored bytes say so, and reading them back through the definition
// finds the drive.
TEST(UserCatalog, SharedDriveUsageReferencesAreStoredUnderThree) {
  // The value only has to be recognizable after the round trip; nothing in the test interprets it.
  const std::string drive_id = "0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10";
  // Built with the generated classes, while the reading half below goes through the definition's
  // own message and reflection. The two halves meet only in the serialized bytes, as a writer and
  // a later reader of the log do.
  SharedDriveAlmostFullV1::PanelData almost_full;
  // The generated accessor is in lower case although the field is called sharedDrive; protobuf's
  // C++ accessors drop the capitals of a field name.
  almost_full.mutable_shareddrive()->set_id(drive_id);
  SharedDriveFullV1::PanelData full;
  full.mutable_shareddrive()->set_id(drive_id);
  // Serialized up front and paired with the event name, so one loop can check both events without
  // knowing their types.
  const std::pair<const char*, std::string> stored[] = {
      {"SharedDriveAlmostFullV1", almost_full.SerializeAsString()},
      {"SharedDriveFullV1", full.SerializeAsString()},
  };
  for (const auto& [event, bytes] : stored) {
    SCOPED_TRACE(event);
    // Guards the access to the first byte: at(0) on an empty string would throw instead of giving
    // a readable failure.
    ASSERT_FALSE(bytes.empty());
    // A protobuf field starts with its tag, the field number shifted left by three, combined with
    // the wire type; 2 means length-delimited, which embedded messages use. For field 3 that is 24
    // | 2 = 26, or 0x1A; under field 1 the byte would be 0x0A. Numbers up to 15 fit in a single
    // tag byte, so one byte is enough to compare.
    EXPECT_EQ(bytes.at(0), char(3 << 3 | 2));
    const auto* def = GetEventDefinition(event);
    ASSERT_NE(def, nullptr);
    // Comes from the definition and not from the generated class, so the test exercises the type
    // that the catalog itself associates with the event.
    auto panel_data = def->NewPanelDataMessage();
    ASSERT_NE(panel_data, nullptr);
    // Success alone proves little, because protobuf accepts unknown field numbers and merely sets
    // them aside. The lookups below show that the bytes reached the declared field.
    ASSERT_TRUE(panel_data->ParseFromString(bytes));
    // Looked up by number on purpose: finding it by name would also succeed if the field had been
    // given another number.
    const auto* field = panel_data->GetDescriptor()->FindFieldByNumber(3);
    ASSERT_NE(field, nullptr);
    // For an unset field, reflection returns a default message with an empty id rather than
    // failing, so it is the comparison of the id that shows the reference was really read.
    const auto& drive = panel_data->GetReflection()->GetMessage(*panel_data, field);
    EXPECT_EQ(drive.GetReflection()->GetString(drive, drive.GetDescriptor()->FindFieldByName("id")), drive_id);
    // Number 1 has to stay undeclared in these two messages. A reference moved there could not be
    // read from bytes stored under 3.
    EXPECT_EQ(panel_data->GetDescriptor()->FindFieldByNumber(1), nullptr);
  }
}

}  // namespace
}  // namespace sundrel::sysevent
