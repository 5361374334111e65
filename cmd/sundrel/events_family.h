#pragma once

// The events family of the start-up: the system event service and the file
// activity journal that reports through it, then the analytics reporting,
// the event center and the service's runner, which starts the service once
// the console is set up and converts the journal's older rows beside it.
// The members go in reverse order of construction.
//
//   s.events = WireFileActivities(app, s.directory, s.console, *s.cron, s.teardowns);
//   WireEvents(app, *s.events, s.encryption, *s.cron, s.StartupPhases());
//   events.SetAlarmMail(trigger);
//   handle = events.Center().Attach(trigger);

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"

namespace sundrel::analytics {
class Manager;
}  // namespace sundrel::analytics
namespace sundrel::fileactivity {
class Service;
}  // namespace sundrel::fileactivity
namespace sundrel::syseventservice {
class Runner;
class MailSender;
class Service;
}  // namespace sundrel::syseventservice
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::model {
struct SysEvent;
}  // namespace sundrel::model
namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::cmd {

class CronJobs;
class EncryptionFamily;
class Steps;
class Teardowns;

class EventsFamily {
 public:
  // The first step's peers. The cron must outlive the family; the directory
  // may be null.
  struct Peers {
    // Kept by the journal's directory look-ups.
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::string file_system_type;
    CronJobs& cron;
    // The pools' service paths, which outlive the family; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // The second step's. The encryption family's slot is read by each
  // analytics report (it is built later, or not at all).
  struct CenterPeers {
    const std::unique_ptr<EncryptionFamily>& encryption;
    CronJobs& cron;
  };

  // Builds the system event service, uninitialised until the console is set
  // up (reports before then are dropped), and the journal of section
  // "fileActivity" with its teardown and retention job.
  EventsFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  ~EventsFamily();
  EventsFamily(const EventsFamily&) = delete;
  EventsFamily& operator=(const EventsFamily&) = delete;

  // Builds the analytics reporting and installs the process-wide error
  // reporter, then the event center and the runner, with the service's
  // start in `post_setup`, their teardowns and the retention job of section
  // "systemEvent".
  void WireCenter(orvane::application::Application& app, const CenterPeers& peers, Steps& post_setup,
                  Teardowns& teardowns);
  // The sender of the system events' mails, handed to the service when it
  // starts; until it is set, every mail fails with a clear error.
  void SetAlarmMail(std::shared_ptr<sundrel::syseventservice::MailSender> mail);
  // The storage change detectors' subscriptions, which report through the
  // center; taken back first when the family goes.
  void KeepStorageSubscriptions(std::vector<std::shared_ptr<vask::observer::subject::Registrations>> subscriptions) {
    storage_subscriptions_ = std::move(subscriptions);
  }

  // Shared with the reporters and handlers that hold them. The center and
  // the analytics are null before the second step.
  const std::shared_ptr<sundrel::syseventservice::Service>& EventService() const { return service_; }
  const std::shared_ptr<sundrel::fileactivity::Service>& Journal() const { return journal_; }
  const std::shared_ptr<sundrel::analytics::Manager>& Analytics() const { return analytics_; }
  const std::shared_ptr<sundrel::eventcenter::EventCenter>& SharedCenter() const { return center_; }
  sundrel::eventcenter::EventCenter& Center() const { return *center_; }

 private:
  std::shared_ptr<sundrel::syseventservice::Service> service_;
  std::shared_ptr<sundrel::fileactivity::Service> journal_;
  // The conversion of the journal's older rows into system events.
  std::jthread migration_;
  std::shared_ptr<sundrel::analytics::Manager> analytics_;
  std::shared_ptr<sundrel::eventcenter::EventCenter> center_;
  std::unique_ptr<sundrel::syseventservice::Runner> runner_;
  std::shared_ptr<sundrel::syseventservice::MailSender> mail_;
  std::vector<std::shared_ptr<vask::observer::subject::Registrations>> storage_subscriptions_;
};

// The family's steps (wiring_events.cpp): the family with the system event
// service and the file activity journal, after the directory (which may be
// null); its second step, analytics, the error reporter, the event center
// and the system event service's runner, whose analytics reports read the
// encryption family's slot where the start-up left it.
std::unique_ptr<EventsFamily> WireFileActivities(orvane::application::Application& app,
                                                 const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                                 const sundrel::consolecontext::ConsoleContext& console,
                                                 CronJobs& cron, Teardowns& teardowns);
void WireEvents(orvane::application::Application& app, EventsFamily& events,
                const std::unique_ptr<EncryptionFamily>& encryption, CronJobs& cron, const Phases& phases);

// A system event reported through the family's event center, as the routes
// and hooks take the report; it holds the center weakly and reports nothing
// once the center is gone (or where there is none: no family, or before
// WireEvents).
std::function<void(sundrel::model::SysEvent, std::unique_ptr<google::protobuf::Message>)> SystemEventReport(
    const EventsFamily* events);

}  // namespace sundrel::cmd
