#pragma once

// Rows of the legacy system log are stored under legacy event keys, the type
// names of legacy events ("storagePoolCreated"). The legacy map gives every
// such key the category, type, severity, title and general event name of a
// system event, so that both kinds of rows can be shown and filtered with one
// vocabulary.
//
//   auto def = sundrel::sysevent::GetEventDefinitionForLegacyEvent("storagePoolRAIDTypeUpdated", logger);
//   def->name() == "StoragePoolUpdatedRaidType";
//   sundrel::sysevent::GetLegacyEventNameFromTypes({"storagePool"});  // the 18 pool keys
//
// Nothing here fails: a key outside the map gets a fallback definition (and a
// warning), and names outside the type or severity tables count as 0. Mapped
// definitions are shared and read-only; the map is built once and any thread
// may read it without a lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::sysevent {

// Generated from proto/sysevent/sysevent.proto; readers of a definition
// include proto/sysevent/sysevent.pb.h.
class EventDefinition;

// The mapped definition of `legacy_key`. A key outside the map logs the
// warning "No mapping found for legacy event name: <key>" on every call and
// gets a new definition of its own: severity low, the key's words as title
// (vask::strings::SplitCamelCase), nothing else.
std::shared_ptr<const EventDefinition> GetEventDefinitionForLegacyEvent(std::string_view legacy_key,
                                                                         const vask::logger::Logger& logger);

// The keys whose mapped type is one of the named types (GetTypeEnum: a name
// outside the type table stands for 0, which only the keys of the empty
// definition carry). Each key once, in map order.
std::vector<std::string> GetLegacyEventNameFromTypes(const std::vector<std::string>& type_names);
// The same over severity texts (SeverityStringToEnum; case-sensitive).
std::vector<std::string> GetLegacyEventNameFromSeverities(const std::vector<std::string>& severities);
// The keys whose general name equals one of `general_names` exactly, letter
// case included; keys without a general name never match.
std::vector<std::string> GetLegacyEventNameFromGeneralEventNames(const std::vector<std::string>& general_names);

}  // namespace sundrel::sysevent
