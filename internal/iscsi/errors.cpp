/*
 * Builds the error values of the iSCSI service anew on every call, each from a kind, a code and a
 * text. Plain values carry no cause. The LUN, host-group and storage-pool not-found values go
 * through Around, which keeps another error beneath them, so a test for either code matches.
 * InvalidOptions takes the same path with the caller's validation error as the cause.
 */
#include "internal/iscsi/errors.h"

#include <string>

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

namespace {
Error Make(Kind kind, std::string_view code, const char* text) { return Error(kind, text, std::string(code)); }
}  // namespace

Error Around(Kind kind, std::string_view code, std::string text, const Error& inner) {
  // Error(kind, context, cause) writes "context: cause"; these texts place
  // the cause themselves, so the message is replaced after construction.
  struct Texted : Error {
    // The empty context only fills the argument: the text the base makes of it and the cause is
    // overwritten in the body, while the kind, code and chain set here remain.
    Texted(Kind kind, std::string_view code, std::string text, const Error& inner)
        : Error(kind, "", inner, std::string(code)) {
      static_cast<std::runtime_error&>(*this) = std::runtime_error(text);
    }
  };
  // Returning by value cuts the object down to a plain Error. Nothing is lost, since Texted adds
  // no fields and the replaced text sits in the runtime_error base, which is copied along.
  return Texted(kind, code, std::move(text), inner);
}

Error ErrNotFound() { return Make(Kind::kNotFound, kErrNotFound, "not found"); }
Error ErrLUNNotFound() { return Around(Kind::kNotFound, kErrLUNNotFound, "LUN not found", ErrNotFound()); }
Error ErrHostGroupNotFound() {
  return Around(Kind::kNotFound, kErrHostGroupNotFound, "host group not found", ErrNotFound());
}
Error ErrStoragePoolNotFound() {
  return Around(Kind::kNotFound, kErrStoragePoolNotFound, "storage pool not found", ErrNotFound());
}
Error ErrInvalidOptions() { return Make(Kind::kInvalid, kErrInvalidOptions, "invalid options"); }
Error ErrInvalidPortNumber() { return Make(Kind::kInvalid, kErrInvalidPortNumber, "invalid port number"); }
Error ErrInvalidFilePath() { return Make(Kind::kInvalid, kErrInvalidFilePath, "invalid file path"); }
Error ErrNameAlreadyExists() { return Make(Kind::kConflict, kErrNameAlreadyExists, "name already exists"); }
Error ErrShrinkLUNQuota() { return Make(Kind::kInvalid, kErrShrinkLUNQuota, "shrink LUN quota is disallowed"); }
Error ErrUnknownLUNIDs() { return Make(Kind::kInvalid, kErrUnknownLUNIDs, "unknown LUN ids"); }
Error ErrLUNStatusConflict() { return Make(Kind::kConflict, kErrLUNStatusConflict, "LUN status conflict"); }
Error ErrISCSINotSupported() {
  return Make(Kind::kUnsupported, kErrISCSINotSupported, "iSCSI functionality is not supported on this system");
}
Error ErrISCSIBusy() {
  return Make(Kind::kConflict, kErrISCSIBusy, "iSCSI configuration is being changed, please retry");
}

Error InvalidOptions(const Error& validation) {
  // Both stay matchable: the validation error is the cause, the code the
  // sentinel's.
  return Around(Kind::kInvalid, kErrInvalidOptions, std::string("invalid options\n") + validation.what(), validation);
}

}  // namespace sundrel::iscsi
