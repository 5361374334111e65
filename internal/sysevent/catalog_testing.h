#pragma once

// Helpers of the catalog tests: the declared shape of an event's messages as
// short texts a table row can spell out, and the check of the general names
// that a part of the catalog forms.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/sysevent/definitions.h"
#include "internal/sysevent/tables.h"

namespace sundrel::sysevent {

using Strings = std::vector<std::string>;

// "name=number" for each field of `type` in declaration order; with
// `with_types`, ":<type>" behind every field that is not a string. Empty for
// a null type.
inline Strings DeclaredFields(const google::protobuf::Descriptor* type, bool with_types = false) {
  Strings out;
  for (int i = 0; type != nullptr && i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    std::string text = field->name() + "=" + std::to_string(field->number());
    if (with_types && field->type() != google::protobuf::FieldDescriptor::TYPE_STRING) {
      text += std::string(":") + field->type_name();
    }
    out.push_back(std::move(text));
  }
  return out;
}

// "name=number:key" with the panel data type key of the referenced message,
// which a log entry gives beside each reference.
inline Strings PanelReferences(const google::protobuf::Descriptor* type) {
  Strings out;
  for (int i = 0; type != nullptr && i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    const std::string key =
        field->message_type() == nullptr ? "?" : field->message_type()->options().GetExtension(panel_data_type);
    out.push_back(field->name() + "=" + std::to_string(field->number()) + ":" + key);
  }
  return out;
}

// "<label name>:<template>" for each panel of the event.
inline Strings PanelTexts(const EventDefinitionWithName& def) {
  Strings out;
  for (const Panel& p : def.panels()) {
    out.push_back(GetDefinition(p.label()).name() + ":" + p.description());
  }
  return out;
}

// Severity, general name (null: none set), title, description and panels of
// the definition.
inline void ExpectTexts(const EventDefinitionWithName& def, Severity severity, const char* general_name,
                        const char* title, const char* description, const Strings& panels) {
  EXPECT_EQ(def.severity(), severity);
  EXPECT_EQ(def.has_name(), general_name != nullptr);
  if (general_name != nullptr) {
    EXPECT_EQ(def.name(), general_name);
  }
  EXPECT_EQ(def.title(), title);
  EXPECT_EQ(def.description(), description);
  EXPECT_EQ(PanelTexts(def), panels);
}

// The mail routing of the definition; an empty alarm id stands for none.
inline void ExpectMail(const EventDefinitionWithName& def, const char* alarm_id, const char* template_name) {
  EXPECT_EQ(def.has_mail_definition(), *alarm_id != '\0');
  EXPECT_EQ(def.mail_definition().alarm_id(), alarm_id);
  EXPECT_EQ(def.mail_definition().template_name(), template_name);
}

// The fields the service reads values from, each backed by a nested type of
// the event, and no other field or nested type.
inline void ExpectTopFields(const EventDefinitionWithName& def, bool data, bool panel_data, bool mail_data) {
  Strings fields;
  if (data) fields.push_back("data=1");
  if (panel_data) fields.push_back("panel_data=2");
  if (mail_data) fields.push_back("mail_data=3");
  EXPECT_EQ(DeclaredFields(def.message_type), fields);
  EXPECT_EQ(def.message_type->nested_type_count(), static_cast<int>(fields.size()));
}

struct GeneralNameRow {
  const char* name;
  const char* title;
  Strings members;
};

// The general names whose first member `owns` are exactly `want`, in catalog
// order, each found by its name.
inline void ExpectGeneralNames(const std::vector<GeneralNameRow>& want,
                               const std::function<bool(const EventDefinitionWithName&)>& owns) {
  std::vector<const GeneralEventName*> got;
  for (const auto& g : GetAllGeneralEventNames()) {
    const auto* first = GetEventDefinition(g.message_names.front());
    ASSERT_NE(first, nullptr) << g.name;
    if (owns(*first)) got.push_back(&g);
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i]->name, want[i].name);
    EXPECT_EQ(got[i]->title, want[i].title);
    EXPECT_EQ(got[i]->message_names, want[i].members);
    EXPECT_EQ(GetGeneralEventNameByName(want[i].name), got[i]);
  }
}

}  // namespace sundrel::sysevent
