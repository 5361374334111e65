#pragma once

// Test helpers: what the event center hands its legacy handlers.

#include <mutex>
#include <string>
#include <vector>

#include "internal/eventcenter/center.h"

namespace sundrel::storageevents {

// Lines written from any thread.
class LineLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every legacy event handed over, as "<type> key=text[#id] ...".
class RecordingHandler : public eventcenter::EventHandler {
 public:
  void HandleEvents(const std::vector<eventcenter::SysEvent>& events) override {
    for (const auto& e : events) {
      std::string line = e.type;
      for (const auto& [key, p] : e.data.params) {
        if (!p) continue;
        line += " " + key + "=" + p->text;
        if (!p->id.empty()) line += "#" + p->id;
      }
      lines_.Add(std::move(line));
    }
  }
  std::vector<std::string> Lines() const { return lines_.Get(); }

 private:
  LineLog lines_;
};

}  // namespace sundrel::storageevents
