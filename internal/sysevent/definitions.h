#pragma once

// The run-time index of system event messages: every top-level message of the
// catalog that carries the `event_definition` option, found once, with its
// nested Data, PanelData and MailData types and its general event name.
//
//   if (const auto* def = sundrel::sysevent::GetEventDefinition("SMBConnectivityEnabledV1")) {
//     auto data = def->NewDataMessage();   // an empty ...V1::Data
//     def->title();                        // "SMB Connectivity Enabled"
//   }
//
// Lookups never fail: an unknown name is simply not found. The index is built
// on first use from the registered catalog (catalog.h) and is read-only
// afterwards, so any thread may read it and keep the pointers it returns.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/sysevent/sysevent.pb.h"

namespace sundrel::sysevent {

struct EventDefinitionWithName {
  // Short message name without the package, e.g. "RsyncEnabledV1".
  std::string event_name;
  std::shared_ptr<const EventDefinition> event_definition;
  const google::protobuf::Descriptor* message_type = nullptr;
  // Null when the event has no such nested message.
  const google::protobuf::Descriptor* data_type = nullptr;
  const google::protobuf::Descriptor* panel_data_type = nullptr;
  const google::protobuf::Descriptor* mail_data_type = nullptr;

  Category category() const { return event_definition->category(); }
  Type type() const { return event_definition->type(); }
  bool has_name() const { return event_definition->has_name(); }
  const std::string& name() const { return event_definition->name(); }
  Severity severity() const { return event_definition->severity(); }
  const std::string& title() const { return event_definition->title(); }
  const std::string& description() const { return event_definition->description(); }
  const google::protobuf::RepeatedPtrField<Panel>& panels() const { return event_definition->panels(); }
  bool has_mail_definition() const { return event_definition->has_mail_definition(); }
  const MailDefinition& mail_definition() const { return event_definition->mail_definition(); }

  // A new empty event message.
  std::unique_ptr<google::protobuf::Message> NewMessage() const;
  // New empty nested messages; null when the event has none of that name.
  std::unique_ptr<google::protobuf::Message> NewDataMessage() const;
  std::unique_ptr<google::protobuf::Message> NewPanelDataMessage() const;
  std::unique_ptr<google::protobuf::Message> NewMailDataMessage() const;

  // Prototypes the New... functions copy from; owned by the message factory.
  const google::protobuf::Message* message_prototype = nullptr;
  const google::protobuf::Message* data_prototype = nullptr;
  const google::protobuf::Message* panel_data_prototype = nullptr;
  const google::protobuf::Message* mail_data_prototype = nullptr;
};

// The messages that share one general event name, in discovery order; the
// title is that of the first of them.
struct GeneralEventName {
  std::string name;
  std::string title;
  std::vector<std::string> message_names;
};

// Null when no catalog event has this short message name.
const EventDefinitionWithName* GetEventDefinition(std::string_view message_name);
// Every event in catalog order (files in registration order, messages in
// declaration order).
const std::vector<EventDefinitionWithName>& GetAllEventDefinitions();
// Every general name in order of its first member.
const std::vector<GeneralEventName>& GetAllGeneralEventNames();
// Null when no general name is spelled like this.
const GeneralEventName* GetGeneralEventNameByName(std::string_view general_name);

struct DiscoveredEvents {
  std::vector<EventDefinitionWithName> definitions;
  std::vector<GeneralEventName> general_names;
};

// Calls `visit` for every top-level message of `files`, in order, that the
// pool knows by its full name and whose options hold an `event_definition`.
void RangeEventMessageTypes(
    const std::vector<const google::protobuf::FileDescriptor*>& files, const google::protobuf::DescriptorPool& pool,
    const std::function<void(const google::protobuf::Descriptor&, const EventDefinition&)>& visit);

// The discovery walk behind the index, over any set of files: the index uses
// the registered catalog, the generated pool and the generated factory.
DiscoveredEvents DiscoverEventDefinitions(const std::vector<const google::protobuf::FileDescriptor*>& files,
                                          const google::protobuf::DescriptorPool& pool,
                                          google::protobuf::MessageFactory& factory);

// The general name a message forms without an explicit one: the short name
// without its last "V<digits>" suffix, or the whole name when it has none
// ("SnapshotDeletedV2" -> "SnapshotDeleted", "AbcV2a" -> "AbcV2a").
std::string ParseGeneralEventName(std::string_view message_name);

}  // namespace sundrel::sysevent
