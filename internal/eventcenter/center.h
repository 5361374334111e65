#pragma once

// The one object through which components report what happened: a legacy
// event for the registered handlers, a system event message for the system
// event service, or both.
//
//   auto center = std::make_shared<EventCenter>(system_event_service);
//   trigger_handle = center->Attach(alarm_trigger);  // kept by the trigger's owner
//   center->ProcessAndReportNewEvent(
//       NewSysEvent("smbConnectivityEnabled", model::SysEventDataSMBConnectivity{.admin = admin}),
//       std::move(message));
//
// No entry point fails. Until the service is initialised every report waits
// in a task of its own, checking once a period (1 s) up to 60 times, and is
// dropped silently when the service does not come up in that window; the
// held reports reach the service in the order they were made. Once it is up,
// the work runs in the caller's thread, which therefore waits for the
// handlers of ProcessEvents and for room in the service's queue. Handlers
// must accept concurrent calls.

#include <chrono>
#include <memory>
#include <vector>

#include "internal/model/sys_event.h"
#include "vask/observer/hooks/hooks.h"

// Reporters hand over messages of their own generated types; only the
// center's source and the services that read a message need the full type.
namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::eventcenter {

using model::NewSysEvent;
using model::SysEvent;

// Receives legacy events; deals with its own failures.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void HandleEvents(const std::vector<SysEvent>& events) = 0;
};

// What the center needs of the system event service.
class EventService {
 public:
  virtual ~EventService() = default;
  // Becomes true once, when the service is initialised, and stays true.
  // Called from any thread.
  virtual bool Initialized() const = 0;
  // Stamps the message with the current time and queues it, waiting while
  // the queue is full. A null message is ignored.
  virtual void Report(std::unique_ptr<google::protobuf::Message> message) = 0;
};

// How long a report made before the service is up waits for it.
struct WaitWindow {
  std::chrono::milliseconds period{1000};  // between two checks
  int checks = 60;                          // the first one at once
};

class EventCenter {
 public:
  // A null service is one that never comes up: every report is held for the
  // window and dropped.
  explicit EventCenter(std::shared_ptr<EventService> service, WaitWindow window = {});
  EventCenter(const EventCenter&) = delete;
  EventCenter& operator=(const EventCenter&) = delete;

  // Adds the handler after the others; duplicates are kept. Once the handle
  // is reset the handler is given no more events, and a call of it under
  // way on another thread has ended. The handle may outlive the center.
  [[nodiscard]] vask::observer::hooks::Handle Attach(std::shared_ptr<EventHandler> handler);

  // Hands the events to every handler in the order they were added.
  void ProcessEvents(std::vector<SysEvent> events);
  // Hands the event to the handlers in a task of its own and reports the
  // message; the legacy event is handled even when the message is null.
  void ProcessAndReportNewEvent(SysEvent event, std::unique_ptr<google::protobuf::Message> message);
  void ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message);

  // For the program's end: reports still waiting for the service give up,
  // later ones are dropped, and no handler is given events any more. Waits
  // up to `limit` for the tasks handling events to end; false when some
  // were still running.
  bool Close(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct State;
  // Shared with the waiting tasks, which may outlive the center.
  std::shared_ptr<State> state_;
};

}  // namespace sundrel::eventcenter
