#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "cmd/sundrel/waiters.h"
#include "orvane/internal/ncore/core_client.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

// The console as the console core client sees it.
//
// Connected: a system information answer has come over the websocket and a
// console status has come over its stream. The client offers no view of the
// websocket itself, so an answer of the information loop (which only the
// websocket carries) stands for it; both are noticed through the client's
// subjects, which tell only about changes from their empty starting values,
// so an answer that is itself entirely empty does not count. Once both have
// arrived it stays connected: the waiters need only the first connection.
//
// Set up: the "isSetup" flag of the latest system information.
class NCoreConsoleState : public ConsoleState {
 public:
  explicit NCoreConsoleState(orvane::ncore::CoreClient& ncore);
  ~NCoreConsoleState() override;
  NCoreConsoleState(const NCoreConsoleState&) = delete;
  NCoreConsoleState& operator=(const NCoreConsoleState&) = delete;

  bool Connected() const override;
  bool IsSetup() const override;

 private:
  struct Seen {
    std::atomic<bool> info{false};
    std::atomic<bool> status{false};
  };

  orvane::ncore::CoreClient& ncore_;
  // Shared with the subscribers, which the subjects may call until they are
  // unregistered.
  std::shared_ptr<Seen> seen_;
  std::vector<std::pair<vask::observer::subject::Subject*, std::shared_ptr<vask::observer::subscriber::Subscriber>>>
      registered_;
};

}  // namespace sundrel::cmd
