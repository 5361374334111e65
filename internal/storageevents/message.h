#pragma once

// A catalog event message looked up by its name and filled field by field
// under the names the catalog declares.
//
//   auto m = CatalogMessage("StoragePoolCreatedV1")
//                .Data("storagePool", "Storage Pool 1")
//                .Panel("storagePool", PoolPanel(pool_id))
//                .Take();
//
// The detectors name fields as the catalog does, so a message is built from
// the catalog's own names. A message the catalog does not hold gives null
// from Take (the event center then hands over the legacy event alone); a
// field it does not declare, or one of another kind, is left unset. Neither
// fails or logs.

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

// Generated from proto/sysevent/panel.proto; the callers of the panel
// references include proto/sysevent/panel.pb.h.
namespace sundrel::sysevent {
class PanelDataStoragePool;
class PanelDataHardDrive;
}  // namespace sundrel::sysevent

namespace sundrel::storageevents {

class CatalogMessage {
 public:
  explicit CatalogMessage(std::string_view name);

  // A text or boolean field of the message's Data part.
  CatalogMessage& Data(std::string_view field, const std::string& value);
  CatalogMessage& DataFlag(std::string_view field, bool value);
  // A panel reference of its PanelData part.
  CatalogMessage& Panel(std::string_view field, const google::protobuf::Message& panel);
  // A field of its MailData part.
  CatalogMessage& Mail(std::string_view field, const std::string& value);
  CatalogMessage& MailFlag(std::string_view field, bool value);

  std::unique_ptr<google::protobuf::Message> Take() { return std::move(message_); }

 private:
  template <typename V>
  CatalogMessage& Set(std::string_view part, std::string_view field, const V& value);
  google::protobuf::Message* Part(std::string_view part, std::string_view field,
                                  const google::protobuf::FieldDescriptor** out);

  std::unique_ptr<google::protobuf::Message> message_;
};

// Panel references.
sysevent::PanelDataStoragePool PoolPanel(const std::string& pool_id);
sysevent::PanelDataHardDrive DrivePanel(const std::string& slot_id);

}  // namespace sundrel::storageevents
