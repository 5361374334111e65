#include "internal/eventcenter/center.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <google/protobuf/message.h>

namespace sundrel::eventcenter {

struct EventCenter::State {
  std::shared_ptr<EventService> service;
  WaitWindow window;
  std::vector<std::shared_ptr<EventHandler>> handlers;

  // The tasks the center started and that have not ended yet; once closed,
  // waiting tasks give up and none hands events to a handler.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int tasks = 0;
  mutable bool closed = false;

  bool Up() const { return service != nullptr && service->Initialized(); }
  bool Closed() const {
    std::lock_guard lk(mu);
    return closed;
  }

  void Process(const std::vector<SysEvent>& events) const {
    for (const auto& handler : handlers) {
      if (Closed()) return;
      handler->HandleEvents(events);
    }
  }

  void Report(std::unique_ptr<google::protobuf::Message> message) const {
    if (service != nullptr) service->Report(std::move(message));
  }
};

namespace {

// Starts a task the center counts until it ends; none once it is closed.
template <class State, class Fn>
void StartTask(const std::shared_ptr<State>& state, Fn fn) {
  {
    std::lock_guard lk(state->mu);
    if (state->closed) return;
    ++state->tasks;
  }
  // Detached on purpose: Close waits a bounded time, so a task holds the shared state.
  std::thread([state, fn = std::move(fn)]() mutable {
    fn();
    std::lock_guard lk(state->mu);
    if (--state->tasks == 0) state->cv.notify_all();
  }).detach();
}

// Runs the work now when the service is up, else in a task that checks for
// it once a period and gives up after the window's last check or when the
// center closes.
template <class State, class Work>
void WhenInitialized(const std::shared_ptr<State>& state, Work work) {
  if (state->Closed()) return;
  if (state->Up()) {
    work(*state);
    return;
  }
  StartTask(state, [state, work = std::move(work)]() mutable {
    for (int check = 0; check < state->window.checks; ++check) {
      if (check > 0) {
        std::unique_lock lk(state->mu);
        if (state->cv.wait_for(lk, state->window.period, [&] { return state->closed; })) return;
      }
      if (state->Up()) {
        if (!state->Closed()) work(*state);
        return;
      }
    }
  });
}

}  // namespace

EventCenter::EventCenter(std::shared_ptr<EventService> service, WaitWindow window)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->window = window;
}

void EventCenter::AddHandler(std::shared_ptr<EventHandler> handler) { state_->handlers.push_back(std::move(handler)); }

void EventCenter::ProcessEvents(std::vector<SysEvent> events) {
  WhenInitialized(state_, [events = std::move(events)](const State& s) { s.Process(events); });
}

void EventCenter::ProcessAndReportNewEvent(SysEvent event, std::unique_ptr<google::protobuf::Message> message) {
  WhenInitialized(state_, [state = state_, event = std::move(event), message = std::move(message)](const State& s) mutable {
    StartTask(state, [state, events = std::vector<SysEvent>{event}] { state->Process(events); });
    s.Report(std::move(message));
  });
}

void EventCenter::ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) {
  WhenInitialized(state_, [message = std::move(message)](const State& s) mutable { s.Report(std::move(message)); });
}

bool EventCenter::Close(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  return state_->cv.wait_for(lk, limit, [this] { return state_->tasks == 0; });
}

}  // namespace sundrel::eventcenter
