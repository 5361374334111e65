#pragma once

// NFS export rules per shared drive and client, the clients, and the
// per-client connection list that the NFS settings show.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "vask/database/db.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

using NFSPermission = std::string;
inline constexpr std::string_view kNFSPermissionReadWrite = "rw";
inline constexpr std::string_view kNFSPermissionReadOnly = "ro";
// Every permission but "rw" is exported read-only.
inline bool NFSPermissionWritable(std::string_view p) { return p == kNFSPermissionReadWrite; }

struct NFSRuleOptions {
  NFSPermission permission;
  bool async = false;
  bool no_root_squash = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NFSRuleOptions;
    return vask::meta::Record("NFSRuleOptions", F("Permission", "permission", &R::permission),
                              F("Async", "async", &R::async),
                              F("NoRootSquash", "noRootSquash,omitempty", &R::no_root_squash));
  }
  // JSON for the options column.
  std::string ToJsonb() const;
  bool operator==(const NFSRuleOptions&) const = default;
};

// Table nfs_clients.
struct NFSClient {
  std::string name;
  std::vector<std::string> error_codes;
};

// Table nfs_shared_drive_rules; (shared drive, client) is the key. A row with
// the nil drive id only registers the client.
struct NFSSharedDriveRule {
  Uuid shared_drive_id;
  std::string client;
  std::string options = "{}";  // NFSRuleOptions as JSON
  Time created_at{};
  Time updated_at{};
  // The client row, when loaded.
  std::optional<NFSClient> nfs_client;
};
using NFSSharedDriveRules = std::vector<NFSSharedDriveRule>;

struct NFSSharedDrive {
  Uuid id;
  std::string name;
  std::string status;
  std::string encryption_status;
  NFSPermission permission;
  bool no_root_squash = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NFSSharedDrive;
    return vask::meta::Record("NFSSharedDrive", F("ID", "id", &R::id), F("Name", "name", &R::name),
                              F("Status", "status", &R::status),
                              F("EncryptionStatus", "encryptionStatus", &R::encryption_status),
                              F("Permission", "permission", &R::permission),
                              F("NoRootSquash", "noRootSquash,omitempty", &R::no_root_squash));
  }
  bool operator==(const NFSSharedDrive&) const = default;
};

struct NFSConnection {
  std::string client;
  bool async = false;
  std::vector<std::string> error_codes;
  std::vector<NFSSharedDrive> shared_drives;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NFSConnection;
    return vask::meta::Record("NFSConnection", F("Client", "client", &R::client), F("Async", "async", &R::async),
                              F("ErrorCodes", "errorCodes", &R::error_codes),
                              F("SharedDrives", "sharedDrives", &R::shared_drives));
  }
};

// What the connection list shows of a shared drive row.
struct NFSDriveFacts {
  std::string name;
  std::string status;
  std::string encryption_status;
};

// The connections of the rules, sorted by client; throws kind invalid on the
// first rule whose options do not decode (no partial list).
std::vector<NFSConnection> ToNFSConnections(const NFSSharedDriveRules& rules,
                                            const std::map<Uuid, NFSDriveFacts>& drives);

struct NFSSettings {
  std::vector<NFSConnection> connections;
  View ToBrief() const { return {{"connections", connections}}; }
  View ToDetail() const { return ToBrief(); }
};

struct NFSResolveHostname {
  std::string hostname;
  std::string error_code;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NFSResolveHostname", F("Hostname", "hostname", &NFSResolveHostname::hostname),
                              F("ErrorCode", "errorCode", &NFSResolveHostname::error_code));
  }
};

struct NFSTestResolveHostnames {
  std::vector<NFSResolveHostname> hostnames;
  static constexpr auto Fields() {
    return vask::meta::Record("NFSTestResolveHostnames",
                              vask::meta::F("Hostnames", "hostnames", &NFSTestResolveHostnames::hostnames));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};

// Row operations.
void SaveNFSClient(vask::database::Executor& db, const NFSClient& client);
// Inserts or replaces the rule of (drive, client); times are set here.
void SaveNFSSharedDriveRule(vask::database::Executor& db, NFSSharedDriveRule& rule);
std::int64_t DeleteNFSSharedDriveRule(vask::database::Executor& db, const Uuid& drive_id, const std::string& client);
// Every rule, each with its client row when there is one, in key order.
NFSSharedDriveRules FindNFSSharedDriveRules(vask::database::Executor& db);

}  // namespace sundrel::model
