/*
 * Defines plain value types that managers and the daemon interface exchange, with no behaviour
 * beyond comparison. Every enum reserves 0 for kUnspecified, and enum fields in the structs start
 * there, so a default-built value makes no choice. Equality is memberwise, so a field added to a
 * struct joins its comparison automatically. Optional fields are used where false or 0 is a
 * meaningful value that must differ from absent.
 */
#pragma once

// The values that cross the configuration daemon's interface. They mirror the
// daemon's messages field for field; enumerators keep the numbers the daemon
// uses, so a value this build does not name still travels unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sundrel::client {

// The reply status. Every value but kOk and kNoContent is a failure.
enum class Status : int {
  // Counts as a failure too, so a reply that never set its status is not taken for success.
  kUnspecified = 0,
  kOk = 200,
  kNoContent = 204,
  kBadRequest = 400,
  kForbidden = 403,
  kNotFound = 404,
  kConflict = 409,
  kInternalServerError = 500,
  kNotImplemented = 501,
};

enum class QuotaGroup : int { kUnspecified = 0, kGlobal = 1, kPersonalDrive = 2, kShareDrive = 3, kInternal = 4 };

enum class EcryptfsMountType : int { kUnspecified = 0, kPassphrase = 1, kSystem = 2, kHybrid = 3 };

enum class SambaShareFilesystem : int { kUnspecified = 0, kBtrfs = 1, kZfs = 2 };

enum class PropSync : int { kUnspecified = 0, kStandard = 1, kAlways = 2, kDisabled = 3 };

enum class PropRecordsize : int {
  kUnspecified = 0,
  // The numbers are positions, not sizes. The size in bytes is 512 << (value - 1): k128K is 9, and
  // 512 << 8 is 131072.
  k512 = 1,
  k1K = 2,
  k2K = 3,
  k4K = 4,
  k8K = 5,
  k16K = 6,
  k32K = 7,
  k64K = 8,
  k128K = 9,
  k256K = 10,
  k512K = 11,
  k1M = 12,
  k2M = 13,
  k4M = 14,
  k8M = 15,
  k16M = 16,
};

enum class PropCompression : int {
  kUnspecified = 0,
  kOff = 1,
  kLz4 = 2,
  // Zstd without a level has its own value, which shifts the levels by three: kZstd1 is 4 and
  // kZstd19 is 22. Casting a level straight to this enum picks the wrong entry, since 9 is kZstd6.
  kZstd = 3,
  kZstd1 = 4,
  kZstd2 = 5,
  kZstd3 = 6,
  kZstd4 = 7,
  kZstd5 = 8,
  kZstd6 = 9,
  kZstd7 = 10,
  kZstd8 = 11,
  kZstd9 = 12,
  kZstd10 = 13,
  kZstd11 = 14,
  kZstd12 = 15,
  kZstd13 = 16,
  kZstd14 = 17,
  kZstd15 = 18,
  kZstd16 = 19,
  kZstd17 = 20,
  kZstd18 = 21,
  kZstd19 = 22,
};

enum class PropDedup : int {
  kUnspecified = 0,
  kOff = 1,
  kOn = 2,
  // Verification is part of the value, not a separate flag, so a test for SHA-256 must accept both
  // 4 and 5.
  kVerify = 3,
  kSha256 = 4,
  kSha256Verify = 5,
  kSha512 = 6,
  kSha512Verify = 7,
};

enum class PropEncryption : int {
  kUnspecified = 0,
  kOff = 1,
  // kOn names no cipher, while the later values do. Testing for kOn alone therefore misses
  // datasets with an explicit cipher.
  kOn = 2,
  kAes128Ccm = 3,
  kAes192Ccm = 4,
  kAes256Ccm = 5,
  kAes128Gcm = 6,
  kAes192Gcm = 7,
  kAes256Gcm = 8,
};

enum class SambaADConfigStatus : int { kUnspecified = 0, kEnabled = 1, kDisabled = 2, kError = 3 };

enum class SambaADErrorCode : int { kUnspecified = 0, kNoPermissionToJoin = 1 };

enum class NFSExportDriveType : int { kUnspecified = 0, kPersonal = 1, kShared = 2 };

// Dataset properties. An absent readonly, reservation or refquota leaves the
// value unchanged on a set; on a get it is absent when the field mask left
// it out. `used` and `logicalused` are read only.
struct Prop {
  // The enum properties have no optional wrapper; kUnspecified marks them as not given.
  PropSync sync = PropSync::kUnspecified;
  PropRecordsize recordsize = PropRecordsize::kUnspecified;
  PropCompression compression = PropCompression::kUnspecified;
  PropDedup dedup = PropDedup::kUnspecified;
  PropEncryption encryption = PropEncryption::kUnspecified;
  std::optional<bool> readonly;
  // Absent and 0 are different requests: absent keeps the current reservation, while 0 is an
  // explicit value.
  std::optional<std::uint64_t> reservation;
  std::optional<std::uint64_t> refquota;
  std::uint64_t used = 0;
  std::uint64_t logicalused = 0;

  // Compares used and logicalused as well, so a Prop built for a set rarely equals the one read
  // back once the dataset holds data.
  bool operator==(const Prop&) const = default;
};

// Bytes.
struct QuotaInfo {
  // Signed, unlike the byte counts in Prop. Comparing the two directly converts a negative value
  // here into a huge unsigned one.
  std::int64_t avail = 0;
  std::int64_t limit = 0;
  std::int64_t usage = 0;

  bool operator==(const QuotaInfo&) const = default;
};

// Carries no path, so a result can be matched to its request only by its position in the list.
struct SnapshotCoverage {
  std::int64_t protected_space_bytes = 0;
  std::int64_t unprotected_space_bytes = 0;

  bool operator==(const SnapshotCoverage&) const = default;
};

struct EcryptfsMountEntry {
  std::string source;
  std::string target;

  bool operator==(const EcryptfsMountEntry&) const = default;
};

struct SambaShadowShare {
  std::string name;
  std::string valid_user;
  std::string map_to_user;
  std::string root_path;
  bool is_encrypted = false;
  SambaShareFilesystem filesystem = SambaShareFilesystem::kUnspecified;

  bool operator==(const SambaShadowShare&) const = default;
};

struct SambaUserPermission {
  std::string username;
  // All three flags start false, so an entry with only a username filled in states no access, no
  // personal drive and no admin role.
  bool has_samba_access = false;
  bool has_personal_drive = false;
  bool is_admin = false;

  bool operator==(const SambaUserPermission&) const = default;
};

struct SambaADTestResult {
  SambaADConfigStatus winbind_installed = SambaADConfigStatus::kUnspecified;
  SambaADConfigStatus winbind_active = SambaADConfigStatus::kUnspecified;
  SambaADConfigStatus hosts_config = SambaADConfigStatus::kUnspecified;
  SambaADConfigStatus krb5_config = SambaADConfigStatus::kUnspecified;
  SambaADConfigStatus samba_config = SambaADConfigStatus::kUnspecified;
  // Unlike the statuses above, these two have no unspecified state: false can mean a failed check
  // or a field never filled in.
  bool test_join = false;
  bool winbind_ping = false;
  std::string domain;
  std::string workgroup;

  bool operator==(const SambaADTestResult&) const = default;
};

struct SambaADEnableResult {
  SambaADErrorCode error_code = SambaADErrorCode::kUnspecified;
  std::string message;

  bool operator==(const SambaADEnableResult&) const = default;
};

struct SambaADUsernameMapEntry {
  std::string unix_name;
  std::string client_name;

  bool operator==(const SambaADUsernameMapEntry&) const = default;
};

struct NFSExportClient {
  std::string hostname;
  bool readonly = false;
  bool no_subtree_check = false;
  bool crossmnt = false;
  bool all_squash = false;
  // Optional because 0 is a real id, that of root, and must not be confused with no id given.
  std::optional<std::uint32_t> anon_uid;
  std::optional<std::uint32_t> anon_gid;
  bool async = false;
  // Phrased as a negative, so the default false leaves root squashing on.
  bool no_root_squash = false;

  bool operator==(const NFSExportClient&) const = default;
};

struct NFSExportConfig {
  NFSExportDriveType type = NFSExportDriveType::kUnspecified;
  std::string id;
  std::string name;
  // Compared in order: the same clients listed differently make two configurations unequal.
  std::vector<NFSExportClient> clients;
  std::string root_path;

  bool operator==(const NFSExportConfig&) const = default;
};

// What exportfs made of the configuration; no exit code when it did not run.
struct NFSExportfsResult {
  // Check for a value before judging the result. An absent code compares unequal to 0, so a test
  // for != 0 alone would treat "did not run" like a failed run.
  std::optional<std::int32_t> exit_code;
  std::string output;

  bool operator==(const NFSExportfsResult&) const = default;
};

}  // namespace sundrel::client
