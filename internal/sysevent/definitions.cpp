/*
 * Finds the protobuf messages that carry the event option and serves them from one process-wide
 * index. Discovery walks the files in the order given, turns each matching message into a
 * definition and files its short name under a general name. The index runs that walk once, over
 * the generated pool and factory, and then builds two hash maps that point into the resulting
 * lists. The public lookups and list getters read that shared index, while discovery itself keeps
 * no state and can run over any pool.
 */
#include "internal/sysevent/definitions.h"

#include <algorithm>
#include <unordered_map>

#include "internal/sysevent/catalog.h"

namespace sundrel::sysevent {
namespace {

std::unique_ptr<google::protobuf::Message> NewFrom(const google::protobuf::Message* prototype) {
  if (prototype == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// False for an empty string, so a bare trailing V, as in "AbcV", does not count as a version.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The maps own nothing: their keys view strings inside the vectors of `events`, and their values
// point at the elements. The vectors must not grow or be reordered once the maps are filled, and a
// copied Index would still point into the one it was copied from.
struct Index {
  DiscoveredEvents events;
  std::unordered_map<std::string_view, const EventDefinitionWithName*> by_message;
  std::unordered_map<std::string_view, const GeneralEventName*> by_general_name;
};

const Index& TheIndex() {
  // The initializer runs once, even when several threads arrive together. CatalogFiles() is read
  // only during that run, so files registered later do not enter the index.
  static const Index index = [] {
    Index ix;
    ix.events = DiscoverEventDefinitions(CatalogFiles(), *google::protobuf::DescriptorPool::generated_pool(),
                                         *google::protobuf::MessageFactory::generated_factory());
    ix.by_message.reserve(ix.events.definitions.size());
    for (const auto& d : ix.events.definitions) {
      // emplace keeps the first entry for a key. If two messages shared a short name, lookup would
      // find the earlier one, though the list would hold both.
      ix.by_message.emplace(d.event_name, &d);
    }
    ix.by_general_name.reserve(ix.events.general_names.size());
    for (const auto& g : ix.events.general_names) {
      ix.by_general_name.emplace(g.name, &g);
    }
    // Moving the vectors hands over their buffers without relocating the elements, so the pointers
    // and views in the maps stay valid.
    return ix;
  }();
  return index;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> EventDefinitionWithName::NewMessage() const {
  return NewFrom(message_prototype);
}
std::unique_ptr<google::protobuf::Message> EventDefinitionWithName::NewDataMessage() const {
  return NewFrom(data_prototype);
}
std::unique_ptr<google::protobuf::Message> EventDefinitionWithName::NewPanelDataMessage() const {
  return NewFrom(panel_data_prototype);
}
std::unique_ptr<google::protobuf::Message> EventDefinitionWithName::NewMailDataMessage() const {
  return NewFrom(mail_data_prototype);
}

std::string ParseGeneralEventName(std::string_view message_name) {
  // Scans from the end and stops at the last V followed only by digits: "AbcVV1" is cut at index 4
  // and gives "AbcV". The decrement inside the condition lets the unsigned index reach 0 without
  // wrapping into the body.
  for (std::size_t i = message_name.size(); i-- > 0;) {
    if (message_name[i] == 'V' && IsDigits(message_name.substr(i + 1))) {
      return std::string(message_name.substr(0, i));
    }
  }
  return std::string(message_name);
}

void RangeEventMessageTypes(
    const std::vector<const google::protobuf::FileDescriptor*>& files, const google::protobuf::DescriptorPool& pool,
    const std::function<void(const google::protobuf::Descriptor&, const EventDefinition&)>& visit) {
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      // The descriptor is looked up again by name, so visitors get the pool's own descriptor, the
      // one its factory can work with.
      const google::protobuf::Descriptor* type = pool.FindMessageTypeByName(file->message_type(i)->full_name());
      if (type == nullptr || !type->options().HasExtension(event_definition)) {
        continue;
      }
      visit(*type, type->options().GetExtension(event_definition));
    }
  }
}

DiscoveredEvents DiscoverEventDefinitions(const std::vector<const google::protobuf::FileDescriptor*>& files,
                                          const google::protobuf::DescriptorPool& pool,
                                          google::protobuf::MessageFactory& factory) {
  DiscoveredEvents out;
  RangeEventMessageTypes(files, pool, [&](const google::protobuf::Descriptor& type, const EventDefinition& def) {
    EventDefinitionWithName entry;
    entry.event_name = type.name();
    // The option is copied once here, and copies of the entry share it. The descriptor and
    // prototype pointers are borrowed, so the pool and the factory must outlive the result.
    entry.event_definition = std::make_shared<const EventDefinition>(def);
    entry.message_type = &type;
    entry.message_prototype = factory.GetPrototype(&type);
    for (int i = 0; i < type.nested_type_count(); ++i) {
      const std::string& nested_name = type.nested_type(i)->name();
      const google::protobuf::Descriptor** slot = nullptr;
      const google::protobuf::Message** prototype = nullptr;
      if (nested_name == "Data") {
        slot = &entry.data_type;
        prototype = &entry.data_prototype;
      } else if (nested_name == "PanelData") {
        slot = &entry.panel_data_type;
        prototype = &entry.panel_data_prototype;
      } else if (nested_name == "MailData") {
        slot = &entry.mail_data_type;
        prototype = &entry.mail_data_prototype;
      } else {
        continue;
      }
      if (const auto* nested = pool.FindMessageTypeByName(type.nested_type(i)->full_name())) {
        *slot = nested;
        *prototype = factory.GetPrototype(nested);
      }
    }

    // Presence decides, not content: a name explicitly set to an empty string forms its own group
    // instead of falling back to the suffix rule.
    const std::string general = def.has_name() ? def.name() : ParseGeneralEventName(entry.event_name);
    auto it = std::find_if(out.general_names.begin(), out.general_names.end(),
                           [&](const GeneralEventName& g) { return g.name == general; });
    if (it != out.general_names.end()) {
      it->message_names.push_back(entry.event_name);
    } else {
      out.general_names.push_back({general, def.title(), {entry.event_name}});
    }
    // Moved last, because the grouping above still reads entry.event_name.
    out.definitions.push_back(std::move(entry));
  });
  return out;
}

const EventDefinitionWithName* GetEventDefinition(std::string_view message_name) {
  const auto& ix = TheIndex();
  auto it = ix.by_message.find(message_name);
  return it == ix.by_message.end() ? nullptr : it->second;
}

const std::vector<EventDefinitionWithName>& GetAllEventDefinitions() { return TheIndex().events.definitions; }

const std::vector<GeneralEventName>& GetAllGeneralEventNames() { return TheIndex().events.general_names; }

const GeneralEventName* GetGeneralEventNameByName(std::string_view general_name) {
  const auto& ix = TheIndex();
  auto it = ix.by_general_name.find(general_name);
  return it == ix.by_general_name.end() ? nullptr : it->second;
}

}  // namespace sundrel::sysevent
