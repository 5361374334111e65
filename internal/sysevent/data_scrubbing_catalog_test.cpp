// The data scrubbing events. Their message names, field numbers and
// definitions are stored with events and read back by the log, so each is
// checked to the letter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"

namespace sundrel::sysevent {
namespace {

constexpr const char* kFile = "proto/sysevent/storage_dataScrubbing.proto";

struct ScrubbingEvent {
  const char* event;
  Severity severity;
  const char* title;
  const char* description;
  Strings panels;  // "<label name>:<template>"
  Strings data;
  Strings panel_data;
};

const Strings kPoolPanels = {"storagePool:{storagePool}"};
const Strings kPoolData = {"storagePool=1"};
const Strings kPoolPanelData = {"storagePool=1:storagePool"};
const Strings kAdminPanels = {"performedBy:{admin}", "storagePool:{storagePool}"};
const Strings kAdminData = {"admin=1", "storagePool=2"};
const Strings kAdminPanelData = {"performedBy=1:user", "storagePool=2:storagePool"};

const ScrubbingEvent kEvents[] = {
    {"DataScrubbingScheduledStartedV1", SEVERITY_LOW, "Scheduled Scrubbing Started",
     "Scheduled scrubbing initiated for {storagePool}.", kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingScheduleAbortedDegradedV1", SEVERITY_HIGH, "Scheduled Scrubbing Aborted",
     "Scrubbing for {storagePool} is canceled since it is degraded.", kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingScheduleAbortedBusyV1", SEVERITY_MEDIUM, "Scheduled Scrubbing Aborted",
     "Scheduled scrubbing for {storagePool} is skipped because the storage pool is busy, not in a safe state, or "
     "another scrubbing task is already active.",
     kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingCompleteV1", SEVERITY_LOW, "Scrubbing Complete",
     "Scrubbing for {storagePool} completed successfully.", kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingCompleteWithRepairsV1", SEVERITY_LOW, "Scrubbing Complete",
     "Scrubbing for {storagePool} completed successfully. {inconsistencyBytes} inconsistencies were found and "
     "repaired.",
     kPoolPanels, {"storagePool=1", "inconsistencyBytes=2:int64"}, kPoolPanelData},
    {"DataScrubbingFailedV1", SEVERITY_HIGH, "Scrubbing Failed", "Unrecoverable data was detected in {storagePool}.",
     kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingInterruptedV1", SEVERITY_MEDIUM, "Scrubbing Interrupted",
     "Scrubbing for {storagePool} was stopped due to a system error.", kPoolPanels, kPoolData, kPoolPanelData},
    {"DataScrubbingManualStartedV1", SEVERITY_LOW, "Manual Scrubbing Started",
     "{admin} initiated scrubbing for {storagePool}.", kAdminPanels, kAdminData, kAdminPanelData},
    {"DataScrubbingPausedV1", SEVERITY_MEDIUM, "Scrubbing Paused", "{admin} paused scrubbing for {storagePool}.",
     kAdminPanels, kAdminData, kAdminPanelData},
    {"DataScrubbingResumedV1", SEVERITY_LOW, "Scrubbing Resumed", "{admin} resumed scrubbing for {storagePool}.",
     kAdminPanels, kAdminData, kAdminPanelData},
    {"DataScrubbingCanceledV1", SEVERITY_LOW, "Scrubbing Canceled", "{admin} canceled scrubbing for {storagePool}.",
     kAdminPanels, kAdminData, kAdminPanelData},
};

TEST(DataScrubbingCatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kEvents) {
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->message_type->full_name(), std::string("sundrel.sysevent.") + row.event);
    EXPECT_EQ(def->message_type->file()->name(), kFile);
    EXPECT_EQ(def->category(), CATEGORY_STORAGE);
    EXPECT_EQ(def->type(), TYPE_DATA_SCRUBBING);
    EXPECT_FALSE(def->message_type->options().deprecated());
    ExpectTexts(*def, row.severity, nullptr, row.title, row.description, row.panels);
    EXPECT_EQ(DeclaredFields(def->data_type, true), row.data);
    EXPECT_EQ(PanelReferences(def->panel_data_type), row.panel_data);
    EXPECT_EQ(DeclaredFields(def->mail_data_type), Strings{});
    ExpectMail(*def, "", "");
    ExpectTopFields(*def, true, true, false);
  }
}

TEST(DataScrubbingCatalog, ListsTheFileInDeclarationOrder) {
  Strings want;
  for (const auto& row : kEvents) want.push_back(row.event);
  Strings got;
  for (const auto& def : GetAllEventDefinitions()) {
    if (def.type() == TYPE_DATA_SCRUBBING) got.push_back(def.event_name);
  }
  EXPECT_EQ(got, want);
}

TEST(DataScrubbingCatalog, GeneralNamesInOrderOfFirstMember) {
  // No event of the file sets a general name: each is its own, its name
  // without the version.
  const std::vector<GeneralNameRow> want = {
      {"DataScrubbingScheduledStarted", "Scheduled Scrubbing Started", {"DataScrubbingScheduledStartedV1"}},
      {"DataScrubbingScheduleAbortedDegraded", "Scheduled Scrubbing Aborted",
       {"DataScrubbingScheduleAbortedDegradedV1"}},
      {"DataScrubbingScheduleAbortedBusy", "Scheduled Scrubbing Aborted", {"DataScrubbingScheduleAbortedBusyV1"}},
      {"DataScrubbingComplete", "Scrubbing Complete", {"DataScrubbingCompleteV1"}},
      {"DataScrubbingCompleteWithRepairs", "Scrubbing Complete", {"DataScrubbingCompleteWithRepairsV1"}},
      {"DataScrubbingFailed", "Scrubbing Failed", {"DataScrubbingFailedV1"}},
      {"DataScrubbingInterrupted", "Scrubbing Interrupted", {"DataScrubbingInterruptedV1"}},
      {"DataScrubbingManualStarted", "Manual Scrubbing Started", {"DataScrubbingManualStartedV1"}},
      {"DataScrubbingPaused", "Scrubbing Paused", {"DataScrubbingPausedV1"}},
      {"DataScrubbingResumed", "Scrubbing Resumed", {"DataScrubbingResumedV1"}},
      {"DataScrubbingCanceled", "Scrubbing Canceled", {"DataScrubbingCanceledV1"}},
  };
  ExpectGeneralNames(want, [](const EventDefinitionWithName& first) { return first.type() == TYPE_DATA_SCRUBBING; });
}

}  // namespace
}  // namespace sundrel::sysevent
