#pragma once

// What the watcher's tests share: a recorder of what reached the event
// center, and an event handler whose directory knows every user (first name
// as given) and whose traces are kept.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/eventcenter/testing_recorder.h"
#include "internal/fileservice/event_handler.h"

namespace sundrel::fileservice::testing {

// The event center's recorder, with the analytics traces kept beside.
class Recorder final {
 public:
  Recorder() : events(std::make_shared<eventcenter::testing::Recorder>()) {}
  std::vector<std::string> Messages() const { return events->Messages(); }
  std::vector<std::string> Legacy() const { return events->Legacy(); }
  // "<namespace> <JSON>" of every trace.
  void Trace(std::string_view ns, const nlohmann::json& v) {
    std::lock_guard lock(mu_);
    traces_.push_back(std::string(ns) + " " + v.dump());
  }
  std::vector<std::string> Traces() const {
    std::lock_guard lock(mu_);
    return traces_;
  }
  std::shared_ptr<eventcenter::testing::Recorder> events;
  // The recorder's places among the handlers of the centers HandlerDeps built.
  vask::observer::hooks::Handle events_handles;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> traces_;
};

inline EventHandlerDeps HandlerDeps(vask::logger::Logger logger, std::shared_ptr<vask::database::Executor> db,
                                    std::shared_ptr<Recorder> recorder, std::string first_name,
                                    std::function<std::chrono::steady_clock::time_point()> now) {
  auto center = std::make_shared<eventcenter::EventCenter>(recorder->events);
  recorder->events_handles.Adopt(center->Attach(recorder->events));
  return EventHandlerDeps{.logger = std::move(logger),
                          .db = std::move(db),
                          .get_user =
                              [first_name](const std::string& id) {
                                model::NosUser u;
                                u.id = model::Uuid::MustParse(id);
                                u.first_name = first_name;
                                u.last_name = "Lovelace";
                                return u;
                              },
                          .center = center,
                          .send_trace = [recorder](std::string_view ns, const nlohmann::json& v) { recorder->Trace(ns, v); },
                          .now = std::move(now)};
}

}  // namespace sundrel::fileservice::testing
