#include "internal/eventcenter/center.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <google/protobuf/message.h>

namespace sundrel::eventcenter {

struct EventCenter::State {
  std::shared_ptr<EventService> service;
  WaitWindow window;
  vask::observer::hooks::List<void(const std::vector<SysEvent>&)> handlers;

  // The tasks the center started and that have not ended yet; once closed,
  // waiting tasks give up and none hands events to a handler.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int tasks = 0;
  mutable bool closed = false;

  // The work of reports made before the service was up, in the order they
  // were made (under mu). Whichever waiting task sees the service up first
  // delivers every held report up to its own, oldest first, one drain at a
  // time, and a report made once the service is up waits for the held ones
  // to be delivered: the service stamps each report with its delivery time,
  // so a report that overtook another would be listed as the older one.
  struct Held {
    std::uint64_t id = 0;
    std::function<void(const State&)> work;
  };
  mutable std::deque<Held> held;
  mutable std::uint64_t next_held = 0;
  mutable int in_delivery = 0;  // taken from `held` and still running (under mu)
  mutable std::mutex deliver_mu;
  bool Behind() const {
    std::lock_guard lk(mu);
    return !held.empty() || in_delivery > 0;
  }

  bool Up() const { return service != nullptr && service->Initialized(); }
  bool Closed() const {
    std::lock_guard lk(mu);
    return closed;
  }

  void Process(const std::vector<SysEvent>& events) const {
    for (const auto& handler : handlers.Snapshot()) {
      if (Closed()) return;
      handler(events);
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

// Set while the thread delivers held reports: a report made by the work it
// runs (a handler's) goes at once instead of waiting for the drain it is in.
thread_local bool delivering = false;

// Delivers the held reports up to and including `id`, oldest first; the ones
// another task delivered already are gone.
template <class State>
void DeliverHeld(const State& state, std::uint64_t id) {
  std::lock_guard deliver(state.deliver_mu);
  delivering = true;
  struct Done {
    ~Done() { delivering = false; }
  } done;
  for (;;) {
    typename State::Held next;
    {
      std::lock_guard lk(state.mu);
      if (state.closed || state.held.empty() || state.held.front().id > id) return;
      next = std::move(state.held.front());
      state.held.pop_front();
      ++state.in_delivery;
    }
    struct Counted {
      const State& state;
      ~Counted() {
        std::lock_guard lk(state.mu);
        --state.in_delivery;
      }
    } counted{state};
    next.work(state);
  }
}

// Runs the work now when the service is up, else in a task that checks for
// it once a period and gives up after the window's last check or when the
// center closes.
template <class State, class Work>
void WhenInitialized(const std::shared_ptr<State>& state, Work work) {
  if (state->Closed()) return;
  if (state->Up()) {
    if (!delivering && state->Behind()) DeliverHeld(*state, std::numeric_limits<std::uint64_t>::max());
    work(*state);
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state->mu);
    if (state->closed) return;
    id = state->next_held++;
    // Held by a shared pointer: the work may hold what cannot be copied.
    state->held.push_back(
        {id, [w = std::make_shared<Work>(std::move(work))](const State& s) { (*w)(s); }});
  }
  auto forget = [state, id] {
    std::lock_guard lk(state->mu);
    std::erase_if(state->held, [id](const auto& h) { return h.id == id; });
  };
  StartTask(state, [state, id, forget] {
    for (int check = 0; check < state->window.checks; ++check) {
      if (check > 0) {
        std::unique_lock lk(state->mu);
        if (state->cv.wait_for(lk, state->window.period, [&] { return state->closed; })) {
          lk.unlock();
          forget();
          return;
        }
      }
      if (state->Up()) {
        DeliverHeld(*state, id);
        return;
      }
    }
    forget();
  });
  // A closed center starts no task; its report is dropped.
  if (state->Closed()) forget();
}

}  // namespace

EventCenter::EventCenter(std::shared_ptr<EventService> service, WaitWindow window)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->window = window;
}

vask::observer::hooks::Handle EventCenter::Attach(std::shared_ptr<EventHandler> handler) {
  return state_->handlers.Add(
      [handler = std::move(handler)](const std::vector<SysEvent>& events) { handler->HandleEvents(events); });
}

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
