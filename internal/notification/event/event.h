#pragma once

// One client event: a name clients dispatch on, a to-all flag, the user ids
// it goes to (36-character UUID texts) and a JSON body.

#include <string>
#include <vector>

namespace sundrel::notification::event {

struct Event {
  std::string name;
  bool to_all = false;        // true: every connected client, `to` is empty
  std::vector<std::string> to;
  std::string body;           // JSON text; empty when the event has none

  // The body to send: an event without one carries {}.
  std::string Body() const { return body.empty() ? std::string("{}") : body; }
  bool operator==(const Event&) const = default;
};

using Events = std::vector<Event>;

}  // namespace sundrel::notification::event
