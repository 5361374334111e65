/*
 * Builds the two things that surround a daemon request: the Options that go into it and the
 * StatusError that reports a failed reply. Each With... function captures its argument in a
 * closure that writes one field, and Apply runs those closures in list order over a default
 * Options. StatusError derives its kind and text from the reply's status, then takes over the
 * whole message.
 */
#include "client/daemon.h"

#include <utility>

#include "proto/zdc/zdc.pb.h"

namespace sundrel::client {

namespace errors = vask::errors;
namespace pb = ::sundrel::zdc;

namespace {

// The default branch takes 500, the unspecified status and numbers without a case. It would also
// turn 200 or 204 into kInternal, so callers must pass failures only.
errors::Kind KindOfStatus(pb::Status status) {
  switch (status) {
    case pb::STATUS_BAD_REQUEST: return errors::Kind::kInvalid;
    case pb::STATUS_FORBIDDEN: return errors::Kind::kForbidden;
    case pb::STATUS_NOT_FOUND: return errors::Kind::kNotFound;
    case pb::STATUS_CONFLICT: return errors::Kind::kConflict;
    case pb::STATUS_NOT_IMPLEMENTED: return errors::Kind::kUnsupported;
    default: return errors::Kind::kInternal;
  }
}

std::string StatusName(pb::Status status) {
  // Protobuf returns an empty name for a number outside the enum, so 418 would become
  // "STATUS_418".
  const std::string& name = pb::Status_Name(status);
  // A value this build does not know still gets a stable text.
  return name.empty() ? "STATUS_" + std::to_string(static_cast<int>(status)) : name;
}

}  // namespace

// The move must come last. Members initialize in the order the class declares them, so declaring
// response_ before detail_ would make detail_ read a moved-from message. Copies of the error share
// one immutable reply.
StatusError::StatusError(pb::Response response)
    : errors::Error(KindOfStatus(response.status()), StatusName(response.status()), StatusName(response.status())),
      status_(static_cast<Status>(response.status())),
      detail_(response.message()),
      response_(std::make_shared<const pb::Response>(std::move(response))) {}

Options Apply(const OptionList& opts) {
  Options o;
  for (const auto& opt : opts) {
    // Calling an empty std::function throws std::bad_function_call. When two options write the
    // same field, the later one wins.
    if (opt) opt(o);
  }
  return o;
}

Option WithProperties(Prop prop) {
  // Copies rather than moves out of the capture, so one Option can be applied repeatedly.
  return [prop = std::move(prop)](Options& o) { o.properties = prop; };
}
Option WithEncryptionPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.encryption_password = password; };
}
Option WithDataChecksum() {
  return [](Options& o) { o.data_checksum = true; };
}
Option WithDeferredDeletion() {
  return [](Options& o) { o.deferred_deletion = true; };
}
// Sets the name only; deferred_deletion stays false unless WithDeferredDeletion is passed too.
Option WithCustomDeferredDeletionName(std::string name) {
  return [name = std::move(name)](Options& o) { o.custom_deferred_deletion_name = name; };
}
Option WithCustomDestination(std::string snapshot_path) {
  return [p = std::move(snapshot_path)](Options& o) { o.custom_destination = p; };
}
// Independent of WithReadOnlyPerm: passing both leaves both flags true.
Option WithWritePerm() {
  return [](Options& o) { o.write_perm = true; };
}
Option WithReadOnlyPerm() {
  return [](Options& o) { o.read_only_perm = true; };
}
Option WithMountType(EcryptfsMountType type) {
  return [type](Options& o) { o.mount_type = type; };
}
Option WithFieldMask(std::vector<std::string> names) {
  return [names = std::move(names)](Options& o) { o.field_mask = names; };
}
Option WithRootPath(std::string root_path) {
  return [p = std::move(root_path)](Options& o) { o.root_path = p; };
}
Option WithEncrypted(bool encrypted) {
  return [encrypted](Options& o) { o.encrypted = encrypted; };
}
Option WithFilesystem(SambaShareFilesystem filesystem) {
  return [filesystem](Options& o) { o.filesystem = filesystem; };
}
// Replaces the list, so a second use drops the names from the first.
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> usernames) {
  return [u = std::move(usernames)](Options& o) { o.additional_usernames_for_smb_session_kill = u; };
}
Option WithWritesUncommitted() {
  return [](Options& o) { o.writes_uncommitted = true; };
}
Option WithMountSource(std::string source) {
  return [s = std::move(source)](Options& o) { o.mount_source_filter = s; };
}
Option WithMountTarget(std::string target) {
  return [t = std::move(target)](Options& o) { o.mount_target_filter = t; };
}

}  // namespace sundrel::client
