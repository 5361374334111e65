/*
 * Checks the event index in two ways: against tables that spell out part of the real catalog, and
 * against a small schema assembled at run time. The catalog tests compare lookups, list order,
 * general names and new messages with those tables, leaving out the categories and types that
 * other tests cover. The fixture builds its own descriptor pool, runs discovery over one file
 * before each of its tests, and lets them inspect the result. It covers cases such as a missing
 * option, an empty explicit name and an unmatched nested type.
 */
#include "internal/sysevent/definitions.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "internal/sysevent/catalog_testing.h"
#include "proto/sysevent/settings_fileServices.pb.h"

namespace sundrel::sysevent {
namespace {

// One expected event. Panels are written as "key:value" and fields as "name=number", so a
// renumbered field fails just like a renamed one. An empty field list means the event is expected
// to lack that nested message.
struct CatalogRow {
  const char* event;
  Category category;
  Type type;
  Severity severity;
  const char* general_name;  // null: none set
  const char* title;
  const char* description;
  Strings panels;
  Strings data;
  Strings panel_data;
  Strings mail_data;
};

// Objects at namespace scope that need run-time construction are built in order of definition
// within a source file. These shared lists therefore have to stay above kCatalog, whose rows copy
// them.
const Strings kAccessData{"user=1", "address=2", "platform=3"};
const Strings kLinkData{"drive=1", "path=2", "address=3"};
const Strings kTargetUser{"targetUser=1"};
const Strings kPerformedBy{"performedBy=1"};

// Row order is part of the expectation: the order test compares it with the index, so a new
// event's row belongs at its place in the catalog, not at the end. The general name is given only
// where the definition sets one. UsbPermissionRevokedV1, for example, names
// "UsbPermissionUpdated", which its own suffix rule would not yield.
const CatalogRow kCatalog[] = {
    {"UsbDriveMountedV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_LOW, nullptr, "USB Drive Mounted",
     "A USB drive was plugged into KELVO and mounted as {usb}.", {"usb:{usb}"}, {"usb=1"}, {"usb=1"}, {}},
    {"UsbDriveEjectedV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_LOW, nullptr, "USB Drive Ejected",
     "{user} ejected {usb}.", {"targetUser:{user}", "usb:{usb}"}, {"user=1", "usb=2"}, {"targetUser=1", "usb=2"}, {}},
    {"UsbDriveRemovedUnsafelyV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_MEDIUM, nullptr,
     "USB Drive Removed Unsafely", "The USB drive, {usb}, was unsafely unplugged.", {"usb:{usb}"}, {"usb=1"},
     {"usb=1"}, {}},
    // No fields and no nested messages at all.
    {"UsbDriveNotRecognizedV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_LOW, nullptr,
     "USB Drive Not Recognized", "An unknown USB drive was detected.", {}, {}, {}, {}},
    {"UsbPermissionUpdatedV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_LOW, "UsbPermissionUpdated",
     "USB Permission Updated", "{admin} made {user} {roleWithArticle} of {usb}.",
     {"performedBy:{admin}", "targetUser:{user}", "usb:{usb}"}, {"admin=1", "user=2", "roleWithArticle=3", "usb=5"},
     {"performedBy=1", "targetUser=2", "usb=3"}, {}},
    {"UsbPermissionRevokedV1", CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, SEVERITY_MEDIUM, "UsbPermissionUpdated",
     "USB Permission Updated", "{admin} revoked {user}'s {role} role from {usb}.",
     {"performedBy:{admin}", "targetUser:{user}", "usb:{usb}"}, {"admin=1", "user=2", "role=3", "usb=4"},
     {"performedBy=1", "targetUser=2", "usb=3"}, {}},
    {"SundrelAccessedV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed", "Sundrel Accessed",
     "{user} accessed Sundrel via portal.norvi.example. Source IP: {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:portal.norvi.example {address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SundrelAccessedDirectV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed",
     "Sundrel Accessed", "{user} accessed Sundrel from {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:{address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SundrelAccessedIdentityV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed",
     "Sundrel Accessed", "{user} accessed Sundrel via Idrelle. Source IP: {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:Idrelle {address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SundrelAccessedFileServiceV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed",
     "Sundrel Accessed", "{user} accessed Sundrel via an {protocol} connection from {address}.",
     {"targetUser:{user}", "accessedFrom:{protocol} connection {address}"}, {"user=1", "protocol=2", "address=3"},
     kTargetUser, {}},
    {"SundrelAccessFailedV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_MEDIUM, "SundrelAccessFailed",
     "Sundrel Access Failed",
     "{user} could not access Sundrel via portal.norvi.example. Source IP: {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:portal.norvi.example {address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SundrelAccessFailedDirectV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_MEDIUM, "SundrelAccessFailed",
     "Sundrel Access Failed", "{user} could not access Sundrel from {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:{address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SundrelAccessFailedIdentityV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_MEDIUM, "SundrelAccessFailed",
     "Sundrel Access Failed", "{user} could not access Sundrel via Idrelle. Source IP: {address}({platform}).",
     {"targetUser:{user}", "accessedFrom:Idrelle {address}({platform})"}, kAccessData, kTargetUser, {}},
    {"SharedLinkAccessSuccessfulV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_LOW, nullptr,
     "Shared Link Access Successful", "The shared link for {drive}{path} was accessed from {address}.",
     {"path:{drive}{path}"}, kLinkData, {"path=1"}, {}},
    {"SharedLinkAccessFailedV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_MEDIUM, nullptr,
     "Shared Link Access Failed", "The shared link for {drive}{path} could not be accessed from {address}.",
     {"path:{drive}{path}"}, kLinkData, {"path=1"}, {}},
    {"SharedLinkRemovedAfterFailedAttemptsV1", CATEGORY_ACTIVITY, TYPE_USER_ACCESS, SEVERITY_HIGH, nullptr,
     "Shared Link Removed After Failed Attempts",
     "The shared link for {drive}{path} was removed after more than 5 failed password attempts from {address}.",
     {"path:{drive}{path}"}, kLinkData, {"path=1"}, {}},
    {"SMBConnectivityEnabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_LOW, nullptr,
     "SMB Connectivity Enabled", "SMB connectivity was enabled by {user}.", {"performedBy:{user}"}, {"user=1"},
     kPerformedBy, {}},
    {"SMBConnectivityDisabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, nullptr,
     "SMB Connectivity Disabled", "SMB connectivity was disabled by {user}.", {"performedBy:{user}"}, {"user=1"},
     kPerformedBy, {}},
    {"TimeMachineEnabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_LOW, nullptr, "Time Machine Enabled",
     "Time Machine was enabled by {user}.", {"performedBy:{user}"}, {"user=1"}, kPerformedBy, {}},
    {"TimeMachineDisabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, nullptr,
     "Time Machine Disabled", "Time Machine was disabled by {user}.", {"performedBy:{user}"}, {"user=1"},
     kPerformedBy, {}},
    {"NFSConnectivityEnabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_LOW, nullptr,
     "NFS Connectivity Enabled", "NFS connectivity was enabled by {user}.", {"performedBy:{user}"}, {"user=1"},
     kPerformedBy, {}},
    {"NFSConnectivityDisabledV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, nullptr,
     "NFS Connectivity Disabled", "NFS connectivity was disabled by {user}.", {"performedBy:{user}"}, {"user=1"},
     kPerformedBy, {}},
    {"NFSConnectionsAddedV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_LOW, nullptr, "NFS Connections Added",
     "{user} added NFS connections for clients: {clients}.", {"performedBy:{user}"}, {"user=1", "clients=2"},
     kPerformedBy, {}},
    {"NFSConnectionRemovedV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_LOW, nullptr,
     "NFS Connection Removed",
     "{user} removed NFS connection for {client}. Client no longer has access to shared drives.",
     {"performedBy:{user}"}, {"user=1", "client=2"}, kPerformedBy, {}},
    {"InvalidNFSHostnameV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "InvalidNFSHostname",
     "Invalid NFS Hostname", "Unable to connect NFS client {hostname}.", {}, {"hostname=2"}, {}, {}},
    {"InvalidNFSHostnameMultipleV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "InvalidNFSHostname",
     "Invalid NFS Hostname", "Unable to connect NFS clients: {hostnames}.", {}, {"hostnames=2"}, {}, {}},
    {"NFSSharedDriveSquashOptionChangedV1", CATEGORY_SETTINGS, TYPE_FILE_SERVICES, SEVERITY_MEDIUM, nullptr,
     "NFS Shared Drive Squash Option Changed",
     "{user} set NFS squash to Isolated on {drive}. Web/mobile browsing and SMB access to {drive} are now disabled.",
     {"performedBy:{user}"}, {"user=1", "drive=2"}, kPerformedBy, {"user_name=1", "shared_drive=2"}},
    {"SharedLinksPermissionEnabledV1", CATEGORY_SETTINGS, TYPE_SHARED_LINKS, SEVERITY_LOW, nullptr,
     "Shared Links Permission Enabled", "Shared links permission was enabled by {user}.", {"performedBy:{user}"},
     {"user=1"}, kPerformedBy, {}},
    {"SharedLinksPermissionDisabledV1", CATEGORY_SETTINGS, TYPE_SHARED_LINKS, SEVERITY_MEDIUM, nullptr,
     "Shared Links Permission Disabled", "Shared links permission was disabled by {user}.", {"performedBy:{user}"},
     {"user=1"}, kPerformedBy, {}},
};

// Goes from table to index, so it catches a missing or changed event but not an extra one. The
// order test below covers the other direction.
TEST(EventDefinitionIndex, FindsEveryCatalogEventWithItsDefinition) {
  for (const auto& row : kCatalog) {
    // Adds the event name to failure messages from the helpers too, which otherwise would not say
    // which row they were checking.
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    // A missing event ends the whole test here, since the checks below dereference the pointer.
    // Rows after it are then not reported on.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->event_name, row.event);
    // The index is keyed by short name, so the full name is compared as well to pin the package.
    EXPECT_EQ(def->message_type->full_name(), std::string("sundrel.sysevent.") + row.event);
    EXPECT_EQ(def->category(), row.category);
    EXPECT_EQ(def->type(), row.type);
    ExpectTexts(*def, row.severity, row.general_name, row.title, row.description, row.panels);
    EXPECT_EQ(DeclaredFields(def->data_type), row.data);
    EXPECT_EQ(DeclaredFields(def->panel_data_type), row.panel_data);
    EXPECT_EQ(DeclaredFields(def->mail_data_type), row.mail_data);
    // Ties the two halves of a mail event together: in this table a mail definition and a MailData
    // message appear together or not at all. Only the NFS squash event has them.
    EXPECT_EQ(def->has_mail_definition(), !row.mail_data.empty());

    // The flags say which of data, panel data and mail data the event is expected to have, derived
    // from whether the row lists fields for it.
    ExpectTopFields(*def, !row.data.empty(), !row.panel_data.empty(), !row.mail_data.empty());
  }
}

// The settings files of settings_catalog_test.cpp.
bool InSettingsCatalogTest(Type type) {
  // Shared by the order test and the general name test, so that both leave out the same settings
  // types.
  return type == TYPE_BACKUPS || type == TYPE_DRIVE_ENCRYPTION || type == TYPE_FAN_MODE ||
         type == TYPE_M365_BACKUPS || type == TYPE_SNAPSHOTS;
}

// Compares whole lists, so an event that is in the index but has no row fails as surely as one out
// of place. An event of a new category or type must either get a row in kCatalog or be skipped in
// the loop below.
TEST(EventDefinitionIndex, ListsTheCatalogInFileThenDeclarationOrder) {
  Strings want;
  for (const auto& row : kCatalog) {
    want.push_back(row.event);
  }
  Strings got;
  for (const auto& def : GetAllEventDefinitions()) {
    // The skips remove events without disturbing the relative order of those that remain, which is
    // why the rest can be compared with the table directly.
    if (def.category() == CATEGORY_STORAGE) continue;  // storage_catalog_test.cpp
    if (def.type() == TYPE_USER_AND_DRIVE_MANAGEMENT) continue;  // user_catalog_test.cpp
    if (def.type() == TYPE_FILE_ACTIVITY) continue;  // internal/fileactivity/catalog_test.cpp
    if (InSettingsCatalogTest(def.type())) continue;
    if (def.type() == TYPE_ISCSI) continue;  // iscsi_catalog_test.cpp
    if (def.type() == TYPE_DIRECTORY_INTEGRATION) continue;  // directory_integration_catalog_test.cpp
    got.push_back(def.event_name);
  }
  EXPECT_EQ(got, want);
}

// The table only records whether a mail definition exists. Its two identifiers are checked here,
// for the one event in the table that has it.
TEST(EventDefinitionIndex, MailDefinitionOfTheSquashEvent) {
  const auto* def = GetEventDefinition("NFSSharedDriveSquashOptionChangedV1");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->mail_definition().alarm_id(), "settings.nfs.shared.drive.squash.option.changed");
  EXPECT_EQ(def->mail_definition().template_name(), "drive-app-nfs-shared-drive-squash-option-changed");
}

TEST(EventDefinitionIndex, NewMessagesAreEmptyInstancesOfTheRightTypes) {
  const auto* squash = GetEventDefinition("NFSSharedDriveSquashOptionChangedV1");
  ASSERT_NE(squash, nullptr);
  auto event = squash->NewMessage();
  ASSERT_NE(event, nullptr);
  // The cast succeeds because the index takes its prototypes from the generated factory, which
  // yields the compiled classes. A dynamic message of the same schema would fail here.
  EXPECT_NE(dynamic_cast<NFSSharedDriveSquashOptionChangedV1*>(event.get()), nullptr);
  // Zero bytes on the wire means that no field is set.
  EXPECT_EQ(event->ByteSizeLong(), 0u);
  auto mail = squash->NewMailDataMessage();
  ASSERT_NE(mail, nullptr);
  // Descriptors of one pool are unique per type, so comparing addresses is enough to prove that
  // this is the MailData of this very event.
  EXPECT_EQ(mail->GetDescriptor(), NFSSharedDriveSquashOptionChangedV1::MailData::descriptor());

  // Data only: no panel data, no mail data; its one field is number 2.
  const auto* invalid = GetEventDefinition("InvalidNFSHostnameV1");
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->NewPanelDataMessage(), nullptr);
  EXPECT_EQ(invalid->NewMailDataMessage(), nullptr);
  auto data = invalid->NewDataMessage();
  ASSERT_NE(data, nullptr);
  // Fills the compiled class and sends its bytes through the message made by the index, which is
  // how a caller that knows only the event name would read stored data.
  InvalidNFSHostnameV1::Data filled;
  filled.set_hostname("nas-client");
  ASSERT_TRUE(data->ParseFromString(filled.SerializeAsString()));
  // A field's leading byte is its number shifted left by three, plus its wire type. Field 2 with
  // wire type 2, used for strings, gives 2 * 8 + 2 = 18.
  EXPECT_EQ(filled.SerializeAsString().at(0), char(2 << 3 | 2));
  // `data` is known only as a Message, so the field has to be found by name and read through
  // reflection.
  EXPECT_EQ(data->GetReflection()->GetString(*data, data->GetDescriptor()->FindFieldByName("hostname")),
            "nas-client");
}

TEST(EventDefinitionIndex, UnknownNamesAreNotFound) {
  // Keys are short names of top-level messages that carry the option. The fully qualified name,
  // the general name without its version and the nested type name "Data" therefore all miss,
  // although each of them belongs to real events.
  for (const char* name : {"", "EventDefinition", "PanelDataUser", "sundrel.sysevent.SMBConnectivityEnabledV1",
                           "SMBConnectivityEnabled", "Data"}) {
    EXPECT_EQ(GetEventDefinition(name), nullptr) << name;
  }
}

TEST(GeneralEventNames, GroupTheCatalogInOrderOfFirstMember) {
  // The 29 rows of kCatalog fold into 22 groups here. Seven events join an earlier group through
  // an explicit name: one USB permission event, three accesses, two failed accesses and one
  // invalid hostname.
  const std::vector<GeneralNameRow> want = {
      {"UsbDriveMounted", "USB Drive Mounted", {"UsbDriveMountedV1"}},
      {"UsbDriveEjected", "USB Drive Ejected", {"UsbDriveEjectedV1"}},
      {"UsbDriveRemovedUnsafely", "USB Drive Removed Unsafely", {"UsbDriveRemovedUnsafelyV1"}},
      {"UsbDriveNotRecognized", "USB Drive Not Recognized", {"UsbDriveNotRecognizedV1"}},
      {"UsbPermissionUpdated", "USB Permission Updated", {"UsbPermissionUpdatedV1", "UsbPermissionRevokedV1"}},
      {"SundrelAccessed", "Sundrel Accessed",
       {"SundrelAccessedV1", "SundrelAccessedDirectV1", "SundrelAccessedIdentityV1", "SundrelAccessedFileServiceV1"}},
      {"SundrelAccessFailed", "Sundrel Access Failed",
       {"SundrelAccessFailedV1", "SundrelAccessFailedDirectV1", "SundrelAccessFailedIdentityV1"}},
      {"SharedLinkAccessSuccessful", "Shared Link Access Successful", {"SharedLinkAccessSuccessfulV1"}},
      {"SharedLinkAccessFailed", "Shared Link Access Failed", {"SharedLinkAccessFailedV1"}},
      {"SharedLinkRemovedAfterFailedAttempts", "Shared Link Removed After Failed Attempts",
       {"SharedLinkRemovedAfterFailedAttemptsV1"}},
      {"SMBConnectivityEnabled", "SMB Connectivity Enabled", {"SMBConnectivityEnabledV1"}},
      {"SMBConnectivityDisabled", "SMB Connectivity Disabled", {"SMBConnectivityDisabledV1"}},
      {"TimeMachineEnabled", "Time Machine Enabled", {"TimeMachineEnabledV1"}},
      {"TimeMachineDisabled", "Time Machine Disabled", {"TimeMachineDisabledV1"}},
      {"NFSConnectivityEnabled", "NFS Connectivity Enabled", {"NFSConnectivityEnabledV1"}},
      {"NFSConnectivityDisabled", "NFS Connectivity Disabled", {"NFSConnectivityDisabledV1"}},
      {"NFSConnectionsAdded", "NFS Connections Added", {"NFSConnectionsAddedV1"}},
      {"NFSConnectionRemoved", "NFS Connection Removed", {"NFSConnectionRemovedV1"}},
      {"InvalidNFSHostname", "Invalid NFS Hostname", {"InvalidNFSHostnameV1", "InvalidNFSHostnameMultipleV1"}},
      {"NFSSharedDriveSquashOptionChanged", "NFS Shared Drive Squash Option Changed",
       {"NFSSharedDriveSquashOptionChangedV1"}},
      {"SharedLinksPermissionEnabled", "Shared Links Permission Enabled", {"SharedLinksPermissionEnabledV1"}},
      {"SharedLinksPermissionDisabled", "Shared Links Permission Disabled", {"SharedLinksPermissionDisabledV1"}},
  };
  // storage_catalog_test.cpp, user_catalog_test.cpp, settings_catalog_test.cpp,
  // iscsi_catalog_test.cpp, directory_integration_catalog_test.cpp and the file
  // activity catalog test check the names of their files.
  ExpectGeneralNames(want, [](const EventDefinitionWithName& first) {
    // These exclusions match the skips in the order test. When a type moves to or from another
    // test, both places have to change together.
    return first.category() != CATEGORY_STORAGE && first.type() != TYPE_USER_AND_DRIVE_MANAGEMENT &&
           first.type() != TYPE_FILE_ACTIVITY && first.type() != TYPE_ISCSI &&
           first.type() != TYPE_DIRECTORY_INTEGRATION && !InSettingsCatalogTest(first.type());
  });
  // Message names and general names live in separate maps, so a message name is not found here
  // even though it is a member of the SundrelAccessed group.
  EXPECT_EQ(GetGeneralEventNameByName("SundrelAccessedV1"), nullptr);
  // The lookup compares exact bytes, so a different case in the first letter is enough to miss.
  EXPECT_EQ(GetGeneralEventNameByName("sundrelAccessed"), nullptr);
}

TEST(ParseGeneralEventName, DropsOnlyATrailingVersion) {
  struct Row {
    const char* message;
    const char* general;
  };
  // "AbcV12" shows that a version may have several digits, and "VolumeV1" that only the last V
  // matters. "AbcV2a" keeps its whole name because "2a" is not all digits and no earlier V
  // qualifies. "V1" is cut at index 0 and leaves an empty name.
  const Row rows[] = {
      {"SnapshotDeletedV2", "SnapshotDeleted"},
      {"FileServicesPasswordResetV1", "FileServicesPasswordReset"},
      {"AbcV12", "Abc"},
      {"AbcV2a", "AbcV2a"},
      {"AbcV", "AbcV"},
      {"AbcVV1", "AbcV"},
      {"VolumeV1", "Volume"},
      {"Abc", "Abc"},
      {"V1", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ParseGeneralEventName(r.message), r.general) << r.message;
  }
}

// A small schema built at run time, so that discovery's rules can be checked
// on names the real catalog does not have.
class DiscoveryFixture : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every test gets its own pool, factory and discovery
  // result.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    file.set_name("fixture/events.proto");
    file.set_package("fixture");
    file.set_syntax("proto3");
    // The import is resolved through the pool's underlay, the generated pool, where sysevent.proto
    // is already registered. BuildFile fails when it cannot find a dependency.
    file.add_dependency("proto/sysevent/sysevent.proto");
    // The order of these calls is the declaration order that the tests rely on. PlainV1 yields no
    // definition, so AbcV1 ends up at index 0, XyzDirectV1 at 1 and AbcV2 at 2. Inserting an event
    // before AbcV2 shifts the indexes used below.
    AddEvent(file, "AbcV1", "Abc One", std::nullopt, true);
    AddEvent(file, "XyzDirectV1", "Xyz Direct", "Xyz", true);
    file.add_message_type()->set_name("PlainV1");  // no definition option
    AddEvent(file, "AbcV2", "Abc Two", std::nullopt, false);
    AddEvent(file, "NameV2a", "Odd", std::nullopt, false);
    AddEvent(file, "XyzV1", "Xyz", std::nullopt, false);
    AddEvent(file, "BlankV1", "Blank", "", false);
    file_ = pool_.BuildFile(file);
    // BuildFile returns null for a schema it rejects. A fatal failure in SetUp also keeps the test
    // body from running, so no test sees an empty result by mistake.
    ASSERT_NE(file_, nullptr);
    events_ = DiscoverEventDefinitions({file_}, pool_, factory_);
  }

  // Appends one message with the event option to the file under construction. `general` separates
  // two cases that discovery treats differently: nullopt leaves the name unset, while an empty
  // string sets it to empty.
  static void AddEvent(google::protobuf::FileDescriptorProto& file, const std::string& name, const std::string& title,
                       std::optional<std::string> general, bool nested) {
    auto* msg = file.add_message_type();
    msg->set_name(name);
    EventDefinition* def = msg->mutable_options()->MutableExtension(event_definition);
    // Discovery copies the definition without looking at the category, so the value has no effect
    // on these tests.
    def->set_category(CATEGORY_STORAGE);
    def->set_title(title);
    if (general) {
      def->set_name(*general);
    }
    if (nested) {
      // "Extra" sits between the two recognized names to show that an unmatched nested type is
      // passed over and does not end the scan.
      for (const char* n : {"Data", "Extra", "PanelData"}) {
        auto* sub = msg->add_nested_type();
        sub->set_name(n);
        auto* f = sub->add_field();
        f->set_name("id");
        f->set_number(1);
        f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      }
    }
  }

  // Searches the fixture's own result, not the process-wide index. The pointer goes into events_
  // and is null when no group has this name.
  const GeneralEventName* General(const std::string& name) const {
    for (const auto& g : events_.general_names) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  // Declaration order matters, because members are destroyed in reverse. events_ borrows pointers
  // from the factory and the pool, and the factory works on the pool's descriptors, so the pool
  // must come first and go last.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
  // Types built at run time have no compiled class, so the generated factory cannot supply their
  // prototypes. The dynamic factory creates them from the descriptors.
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  const google::protobuf::FileDescriptor* file_ = nullptr;
  DiscoveredEvents events_;
};

TEST_F(DiscoveryFixture, SkipsMessagesWithoutTheOption) {
  Strings names;
  for (const auto& d : events_.definitions) {
    names.push_back(d.event_name);
  }
  // PlainV1 stands between XyzDirectV1 and AbcV2 in the file and is the only message missing here,
  // so a skip does not stop the walk.
  EXPECT_EQ(names, (Strings{"AbcV1", "XyzDirectV1", "AbcV2", "NameV2a", "XyzV1", "BlankV1"}));
}

TEST_F(DiscoveryFixture, MergesGeneralNamesAndKeepsTheFirstTitle) {
  Strings names;
  for (const auto& g : events_.general_names) {
    names.push_back(g.name);
  }
  // Groups stand where their first member was found: "Xyz" comes second because of XyzDirectV1,
  // long before XyzV1. "NameV2a" has no version suffix and forms a group under its full name.
  EXPECT_EQ(names, (Strings{"Abc", "Xyz", "NameV2a", ""}));
  ASSERT_NE(General("Abc"), nullptr);
  // AbcV2 carries the title "Abc Two", which is dropped because the group already exists when it
  // arrives.
  EXPECT_EQ(General("Abc")->title, "Abc One");
  EXPECT_EQ(General("Abc")->message_names, (Strings{"AbcV1", "AbcV2"}));
  // The explicit name of XyzDirectV1 and the suffix of XyzV1 meet.
  ASSERT_NE(General("Xyz"), nullptr);
  EXPECT_EQ(General("Xyz")->title, "Xyz Direct");
  EXPECT_EQ(General("Xyz")->message_names, (Strings{"XyzDirectV1", "XyzV1"}));
  // An explicit name counts even when it is empty.
  ASSERT_NE(General(""), nullptr);
  // Had the explicit name been ignored, BlankV1 would be listed under "Blank" by the suffix rule.
  EXPECT_EQ(General("")->message_names, (Strings{"BlankV1"}));
}

TEST_F(DiscoveryFixture, NestedTypesOnlyByTheirExactNames) {
  const auto& with = events_.definitions.at(0);
  ASSERT_NE(with.data_type, nullptr);
  EXPECT_EQ(with.data_type->full_name(), "fixture.AbcV1.Data");
  ASSERT_NE(with.panel_data_type, nullptr);
  EXPECT_EQ(with.panel_data_type->full_name(), "fixture.AbcV1.PanelData");
  EXPECT_EQ(with.mail_data_type, nullptr);
  auto data = with.NewDataMessage();
  ASSERT_NE(data, nullptr);
  // The new message must have the very descriptor stored in the entry, which shows that type and
  // prototype were filled from the same nested message.
  EXPECT_EQ(data->GetDescriptor(), with.data_type);

  // AbcV2 was added without nested types, so its three nested prototypes stay null and the
  // matching New functions return null.
  const auto& without = events_.definitions.at(2);
  ASSERT_EQ(without.event_name, "AbcV2");
  EXPECT_EQ(without.NewDataMessage(), nullptr);
  EXPECT_EQ(without.NewPanelDataMessage(), nullptr);
  EXPECT_EQ(without.NewMailDataMessage(), nullptr);
  // The event's own prototype does not depend on nested types, so an instance can still be made.
  auto event = without.NewMessage();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetDescriptor()->full_name(), "fixture.AbcV2");
}

// With no files the walk never consults the pool or the factory, and the result is two empty
// lists, not an error.
TEST(Discovery, NoFilesGiveEmptyLists) {
  google::protobuf::DynamicMessageFactory factory;
  auto events = DiscoverEventDefinitions({}, *google::protobuf::DescriptorPool::generated_pool(), factory);
  EXPECT_TRUE(events.definitions.empty());
  EXPECT_TRUE(events.general_names.empty());
}

}  // namespace
}  // namespace sundrel::sysevent
