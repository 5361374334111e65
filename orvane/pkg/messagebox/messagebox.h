/*
 * Describes both directions of message box traffic. The group and user records are incoming
 * changes, decoded by the key names in their Fields tables and then handed on as typed events.
 * Event is the outgoing side: it keeps type, namespace, name and data, and Payload wraps them into
 * one JSON object. The JSON type is only forward-declared here, which shapes how Event stores its
 * data.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/meta/meta.h"

namespace orvane::messagebox {

// A user group as the message box reports its changes.
struct UserGroup {
  std::string unique_id;
  std::string name;
  std::string up_id;
  std::vector<std::string> up_ids;
  std::string system_name;
  // Group times are time points and travel as text with a zone, unlike the plain integers in
  // EventUserDelete.
  std::chrono::system_clock::time_point create_time;
  std::chrono::system_clock::time_point updated_time;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record(
        "UserGroup", F("UniqueID", "unique_id", &UserGroup::unique_id), F("Name", "name", &UserGroup::name),
        F("UpID", "up_id", &UserGroup::up_id), F("UpIDs", "up_ids", &UserGroup::up_ids),
        F("SystemName", "system_name", &UserGroup::system_name), F("CreateTime", "create_time", &UserGroup::create_time),
        F("UpdatedTime", "updated_time", &UserGroup::updated_time));
  }
};

// One type per change, so that each has its own broker.
struct EventUserGroupAdd : UserGroup {
  // Takes over the field table of UserGroup under its own record name, so a field added to the
  // base table reaches the add, update and delete events alike.
  static constexpr auto Fields() {
    return vask::meta::Record<EventUserGroupAdd>("EventUserGroupAdd", vask::meta::Base<UserGroup>());
  }
};
struct EventUserGroupUpdate : UserGroup {
  static constexpr auto Fields() {
    return vask::meta::Record<EventUserGroupUpdate>("EventUserGroupUpdate", vask::meta::Base<UserGroup>());
  }
};
struct EventUserGroupDelete : UserGroup {
  static constexpr auto Fields() {
    return vask::meta::Record<EventUserGroupDelete>("EventUserGroupDelete", vask::meta::Base<UserGroup>());
  }
};

// A deleted user; every key is left out when empty.
struct EventUserDelete {
  std::string unique_id;
  // The key for this member is avatar_rpath2, so renaming either side alone must leave the string
  // in Fields as it is.
  std::string avatar;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string user_email;
  std::string email;
  std::string email_status;
  std::string status;
  // Zero counts as empty: the key is left out, and a reader cannot tell 0 from a missing time. The
  // key is create_time, and updated_time below uses update_time, not the updated_time key of
  // UserGroup.
  std::int64_t created_at = 0;
  std::int64_t last_login = 0;
  // Values of any JSON type, kept under their own keys.
  std::map<std::string, vask::meta::Any> extras;
  std::string sso_id;
  std::string sso_picture;
  std::string nid_sso_id;
  std::vector<vask::meta::Any> roles;
  std::int64_t updated_time = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    using E = EventUserDelete;
    return vask::meta::Record(
        "EventUserDelete", F("UniqueID", "unique_id,omitempty", &E::unique_id),
        F("Avatar", "avatar_rpath2,omitempty", &E::avatar), F("Username", "username,omitempty", &E::username),
        F("FirstName", "first_name,omitempty", &E::first_name), F("LastName", "last_name,omitempty", &E::last_name),
        F("UserEmail", "user_email,omitempty", &E::user_email), F("Email", "email,omitempty", &E::email),
        F("EmailStatus", "email_status,omitempty", &E::email_status), F("Status", "status,omitempty", &E::status),
        F("CreatedAt", "create_time,omitempty", &E::created_at), F("LastLogin", "last_login,omitempty", &E::last_login),
        F("Extras", "extras,omitempty", &E::extras), F("SSOID", "sso_id,omitempty", &E::sso_id),
        F("SSOPicture", "sso_picture,omitempty", &E::sso_picture), F("NIDSSOID", "nid_sso_id,omitempty", &E::nid_sso_id),
        F("Roles", "roles,omitempty", &E::roles), F("UpdatedTime", "update_time,omitempty", &E::updated_time));
  }
};

// What the framework publishes to the console core's message box.
class MessageBoxEvent {
 public:
  // Virtual so that an event may be deleted through a pointer to this interface.
  virtual ~MessageBoxEvent() = default;
  virtual std::string Name() const = 0;
  // {"type", "namespace", "name", "payload": {"data"}}, posted as JSON.
  virtual nlohmann::json Payload() const = 0;
  virtual void SetData(const nlohmann::json& data) = 0;
};

class Event final : public MessageBoxEvent {
 public:
  Event(std::string event_type, std::string name_space, std::string name);
  // Defined in the source file, because destroying the unique_ptr needs the complete JSON type.
  ~Event() override;

  std::string Name() const override { return name_; }
  nlohmann::json Payload() const override;
  // Replaces the earlier data as a whole; nothing is merged.
  void SetData(const nlohmann::json& data) override;

 private:
  std::string event_type_;
  std::string namespace_;
  std::string name_;
  // The pointer itself is set by the constructor and holds a JSON null until SetData. Owning it
  // this way also means that an Event cannot be copied or moved.
  std::unique_ptr<nlohmann::json> data_;  // null until set
};

}  // namespace orvane::messagebox
