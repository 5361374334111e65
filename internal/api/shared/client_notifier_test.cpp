/*
 * Pins the event name, user id and JSON body that each notification builder produces. The table
 * covers the variants that change a payload's shape: with and without failed items, a zero and a
 * nonzero status, an empty and a set error code.
 */
#include "internal/api/shared/client_notifier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sundrel::api::shared {
namespace {

TEST(ClientNotifier, PayloadsCarryTheKeysClientsRead) {
  struct Case {
    UserNotification got;
    const char* event;
    const char* payload;
  };
  const Case cases[] = {
      {NewResBatchOperationNotification("u1", "a1", 3, {{"/x", "E_NOT_FOUND"}}), "RESOURCE_BATCH_OP_COMPLETED",
       R"({"asyncID":"a1","totalCnt":3,"failed":[{"path":"/x","errorCode":"E_NOT_FOUND"}]})"},
      {NewResBatchOperationNotification("u1", "a1", 2, {}), "RESOURCE_BATCH_OP_COMPLETED",
       R"({"asyncID":"a1","totalCnt":2,"failed":[]})"},
      {NewResOperationNotification("u1", "a2", 0), "RESOURCE_OP_COMPLETED", R"({"asyncID":"a2"})"},
      {NewResOperationNotification("u1", "a2", 404), "RESOURCE_OP_COMPLETED",
       R"({"asyncID":"a2","errorStatusCode":404})"},
      {NewArchiveCreateProgressNotification("u1", "ar", 1.5, 2048, 40), "ARCHIVE_CREATE_PROGRESS",
       R"({"id":"ar","eta":1.5,"speed":2048.0,"progress":40.0})"},
      {NewArchiveCreateCompletedNotification("u1", "ar", "/api/v1/archives/x", ""), "ARCHIVE_CREATED",
       R"({"id":"ar","location":"/api/v1/archives/x"})"},
      {NewArchiveCreateCompletedNotification("u1", "ar", "/api/v1/archives/x", "E_UNKNOWN"), "ARCHIVE_CREATE_FAILED",
       R"({"id":"ar","location":"/api/v1/archives/x","errorCode":"E_UNKNOWN"})"},
  };
  // The expectations don't stop the loop, so one wrong row still lets the later ones be checked.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.user_id, "u1");
    EXPECT_EQ(c.got.event, c.event);
    // Both sides are parsed, so key order and spacing don't matter, and numbers compare by value:
    // 40 equals 40.0. The event name in the message tells which row failed.
    EXPECT_EQ(nlohmann::json::parse(c.got.payload), nlohmann::json::parse(c.payload)) << c.event;
  }
}

}  // namespace
}  // namespace sundrel::api::shared
