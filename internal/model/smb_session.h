/*
 * Holds plain records for SMB sessions and file-access events, along with their JSON forms.
 * Sessions describe their fields through static tables of names and member pointers, while an
 * event builds its view by hand. Both leave out empty values, so a reader must take a missing key
 * as the field's default.
 */
#pragma once

// SMB sessions and file-service access events as the file-service watcher
// reports them.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

struct SambaSession {
  std::string user;
  std::string group;
  std::string machine;
  std::string protocol_version;
  std::string encryption;
  std::string signing;
  // Each entry ties a field name and JSON key to a member; omitempty drops the key when the text
  // is empty. A new member needs an entry here to appear in the JSON.
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SambaSession;
    return vask::meta::Record("SambaSession", F("User", "user,omitempty", &R::user),
                              F("Group", "group,omitempty", &R::group), F("Machine", "machine,omitempty", &R::machine),
                              F("ProtocolVersion", "protocolVersion,omitempty", &R::protocol_version),
                              F("Encryption", "encryption,omitempty", &R::encryption),
                              F("Signing", "signing,omitempty", &R::signing));
  }
};

struct SambaSessionList {
  std::vector<SambaSession> sessions;
  static constexpr auto Fields() {
    return vask::meta::Record("SambaSessionList",
                              vask::meta::F("Sessions", "sessions,omitempty", &SambaSessionList::sessions));
  }
};

// File-service operations of the file service contract.
inline constexpr int kSambaOperationUnspecified = 0;
// These numbers are shared with the file service, so they must not be renumbered.
inline constexpr int kSambaOperationConnect = 1;
inline constexpr int kSambaOperationDisconnect = 2;
inline constexpr int kSambaOperationUnlink = 3;

struct SambaEvent {
  Time timestamp{};
  std::string user;
  std::string hostname;
  std::string ip;
  int operation = kSambaOperationUnspecified;
  bool succeeded = false;
  std::string path;
  // The JSON object; every key is left out when empty (the zero time too).
  View ToView() const {
    View v;
    // The default time means "not set" and would otherwise show as a real date.
    if (timestamp != Time{}) v.emplace("timestamp", JSONTime(timestamp));
    if (!user.empty()) v.emplace("user", user);
    if (!hostname.empty()) v.emplace("hostname", hostname);
    if (!ip.empty()) v.emplace("ip", ip);
    if (operation != 0) v.emplace("operation", operation);
    // A false result is left out too: a failed connect by "ann" shows just the user and operation
    // 1, with no succeeded key.
    if (succeeded) v.emplace("succeeded", succeeded);
    if (!path.empty()) v.emplace("path", path);
    return v;
  }
};

}  // namespace sundrel::model
