/*
 * Builds the JSON envelope of a message box event around data that SetData replaces; the
 * constructor stores a JSON null first, so Payload can be called before any data is set.
 */
#include "orvane/pkg/messagebox/messagebox.h"

#include <nlohmann/json.hpp>

namespace orvane::messagebox {

Event::Event(std::string event_type, std::string name_space, std::string name)
    : event_type_(std::move(event_type)),
      namespace_(std::move(name_space)),
      name_(std::move(name)),
      data_(std::make_unique<nlohmann::json>()) {}

Event::~Event() = default;

nlohmann::json Event::Payload() const {
  return {{"type", event_type_}, {"namespace", namespace_}, {"name", name_}, {"payload", {{"data", *data_}}}};
}

void Event::SetData(const nlohmann::json& data) { *data_ = data; }

}  // namespace orvane::messagebox
