/*
 * Builds catalog event messages by name through protobuf reflection, so callers need no generated
 * type for each event. The constructor creates an empty message from the generated pool, and the
 * chainable setters fill fields in its data, mail_data and panel_data parts, all going through
 * Part. An unknown message, part or field, or a value of the wrong type, is skipped without an
 * error, so a misspelled name shows up only as a missing value.
 */
#include "internal/storageevents/message.h"

#include <google/protobuf/descriptor.h>

#include "internal/sysevent/catalog.h"
#include "proto/sysevent/panel.pb.h"

namespace sundrel::storageevents {

namespace pb = google::protobuf;

CatalogMessage::CatalogMessage(std::string_view name) {
  // Naming the catalog keeps every catalog file's code in the program, so
  // the generated pool knows its messages.
  static const bool registered = !sysevent::CatalogFiles().empty();
  (void)registered;
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(sysevent::kPackage) + "." +
                                                                  std::string(name));
  if (d == nullptr) return;
  // The factory keeps ownership of the prototype; New makes a separate instance that message_
  // owns.
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  if (prototype != nullptr) message_.reset(prototype->New());
}

// Finds a singular field inside a submessage, returning the submessage and writing *out only on
// success. MutableMessage creates the part on first use.
pb::Message* CatalogMessage::Part(std::string_view part, std::string_view field, const pb::FieldDescriptor** out) {
  if (!message_) return nullptr;
  const pb::FieldDescriptor* p = message_->GetDescriptor()->FindFieldByName(std::string(part));
  // Protobuf treats a reflection call on the wrong kind of field as a fatal error, so the kind is
  // checked first.
  if (p == nullptr || p->is_repeated() || p->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  pb::Message* m = message_->GetReflection()->MutableMessage(message_.get(), p);
  const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(std::string(field));
  if (f == nullptr || f->is_repeated()) return nullptr;
  *out = f;
  return m;
}

namespace {

void SetScalar(pb::Message* m, const pb::FieldDescriptor* f, const std::string& value) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) m->GetReflection()->SetString(m, f, value);
}
void SetScalar(pb::Message* m, const pb::FieldDescriptor* f, bool value) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) m->GetReflection()->SetBool(m, f, value);
}

}  // namespace

// V decides the SetScalar overload. Callers pass std::string or bool; a bare string literal would
// convert to bool instead.
template <typename V>
CatalogMessage& CatalogMessage::Set(std::string_view part, std::string_view field, const V& value) {
  const pb::FieldDescriptor* f = nullptr;
  if (pb::Message* m = Part(part, field, &f)) SetScalar(m, f, value);
  return *this;
}

CatalogMessage& CatalogMessage::Data(std::string_view field, const std::string& value) {
  return Set("data", field, value);
}
CatalogMessage& CatalogMessage::DataFlag(std::string_view field, bool value) { return Set("data", field, value); }
CatalogMessage& CatalogMessage::Mail(std::string_view field, const std::string& value) {
  return Set("mail_data", field, value);
}
CatalogMessage& CatalogMessage::MailFlag(std::string_view field, bool value) { return Set("mail_data", field, value); }

CatalogMessage& CatalogMessage::Panel(std::string_view field, const pb::Message& panel) {
  const pb::FieldDescriptor* f = nullptr;
  // CopyFrom needs identical types, so the descriptors are compared by pointer. A drive panel
  // offered to a pool field is dropped, and a second call replaces the first panel.
  if (pb::Message* m = Part("panel_data", field, &f);
      m && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && f->message_type() == panel.GetDescriptor()) {
    m->GetReflection()->MutableMessage(m, f)->CopyFrom(panel);
  }
  return *this;
}

sysevent::PanelDataStoragePool PoolPanel(const std::string& pool_id) {
  sysevent::PanelDataStoragePool p;
  p.set_id(pool_id);
  return p;
}

sysevent::PanelDataHardDrive DrivePanel(const std::string& slot_id) {
  sysevent::PanelDataHardDrive p;
  p.set_id(slot_id);
  return p;
}

}  // namespace sundrel::storageevents
