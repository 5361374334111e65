#include "internal/eventcenter/center.h"

#include <thread>
#include <utility>

namespace sundrel::eventcenter {

struct EventCenter::State {
  std::shared_ptr<EventService> service;
  WaitWindow window;
  std::vector<std::shared_ptr<EventHandler>> handlers;

  bool Up() const { return service != nullptr && service->Initialized(); }

  void Process(const std::vector<SysEvent>& events) const {
    for (const auto& handler : handlers) handler->HandleEvents(events);
  }

  void Report(std::unique_ptr<google::protobuf::Message> message) const {
    if (service != nullptr) service->Report(std::move(message));
  }
};

namespace {

// Runs the work now when the service is up, else in a task that checks for
// it once a period and gives up after the window's last check.
template <class State, class Work>
void WhenInitialized(const std::shared_ptr<State>& state, Work work) {
  if (state->Up()) {
    work(*state);
    return;
  }
  std::thread([state, work = std::move(work)]() mutable {
    for (int check = 0; check < state->window.checks; ++check) {
      if (check > 0) std::this_thread::sleep_for(state->window.period);
      if (state->Up()) {
        work(*state);
        return;
      }
    }
  }).detach();
}

}  // namespace

EventCenter::EventCenter(std::shared_ptr<EventService> service, WaitWindow window)
    : state_(std::make_shared<State>(State{std::move(service), window, {}})) {}

void EventCenter::AddHandler(std::shared_ptr<EventHandler> handler) { state_->handlers.push_back(std::move(handler)); }

void EventCenter::ProcessEvents(std::vector<SysEvent> events) {
  WhenInitialized(state_, [events = std::move(events)](const State& s) { s.Process(events); });
}

void EventCenter::ProcessAndReportNewEvent(SysEvent event, std::unique_ptr<google::protobuf::Message> message) {
  WhenInitialized(state_, [state = state_, event = std::move(event), message = std::move(message)](const State& s) mutable {
    std::thread([state, events = std::vector<SysEvent>{event}] { state->Process(events); }).detach();
    s.Report(std::move(message));
  });
}

void EventCenter::ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) {
  WhenInitialized(state_, [message = std::move(message)](const State& s) mutable { s.Report(std::move(message)); });
}

}  // namespace sundrel::eventcenter
