/*
 * Builds the API's error values: plain sentinels expanded from the header's list, and derived ones
 * that wrap a sentinel under their own code and text. Both the derived errors and WrapSuffix go
 * through Around, which takes its kind from the wrapped error.
 */
#include "internal/api/frame/errors.h"

namespace sundrel::api::frame {

using vask::errors::Error;
using vask::errors::Kind;

// The `kind` after `Kind::` is the macro parameter, so ErrBusy() returns Error(Kind::kConflict,
// "busy", "ErrBusy").
#define SUNDREL_API_SENTINEL_DEF(name, text, kind) \
  Error name() { return Error(Kind::kind, text, std::string(k##name)); }
SUNDREL_API_SENTINELS(SUNDREL_API_SENTINEL_DEF)
#undef SUNDREL_API_SENTINEL_DEF

namespace {
// An error with its own code and text that keeps `inner` in its chain.
Error Around(std::string_view code, std::string text, const Error& inner) {
  // Error(kind, context, cause) builds "context: cause"; these texts put the
  // cause elsewhere, so the wrapper is built with the cause and its text set
  // apart.
  struct Texted : Error {
    Texted(std::string_view code, std::string text, const Error& inner)
        : Error(inner.kind(), "", inner, std::string(code)) {
      // Replaces just the base's message; the kind, code and cause set by the constructor stay.
      static_cast<std::runtime_error&>(*this) = std::runtime_error(text);
    }
  };
  // Returning by value slices to Error, so Texted must not gain fields or overrides: they would be
  // lost here.
  return Texted(code, std::move(text), inner);
}
}  // namespace

Error NotAvailable(std::string_view what) { return vask::errors::Unavailable(std::string(what) + " not available"); }
Error ErrAccess() { return Around(kErrAccess, "access prohibited", ErrProhibited()); }
Error ErrManagerOnly() {
  return Around(kErrManagerOnly, "no permission: operation is restricted to system managers only", ErrNoPermission());
}
Error ErrOwnerOnly() {
  return Around(kErrOwnerOnly, "no permission: operation is restricted to owner only", ErrNoPermission());
}
Error ErrUsernameUpdate() { return Around(kErrUsernameUpdate, "username update prohibited", ErrProhibited()); }
Error ErrInvalidNFSClient() { return Around(kErrInvalidNFSClient, "invalid NFS client", ErrInvalidNFS()); }
Error ErrInvalidNFSSettings() { return Around(kErrInvalidNFSSettings, "invalid NFS settings", ErrInvalidNFS()); }
Error ErrInvalidNFSPermission() {
  return Around(kErrInvalidNFSPermission, "invalid NFS permission", ErrInvalidNFS());
}

// Keeps the sentinel's own code: ErrInvalidPath with detail "x" reads "invalid path: x".
Error WrapSuffix(const Error& sentinel, std::string_view detail) {
  return Around(sentinel.code(), std::string(sentinel.what()) + ": " + std::string(detail), sentinel);
}

Error WrapAs(std::string_view code, std::string_view context, const std::exception& cause) {
  return Error(vask::errors::KindOf(cause), std::string(context), cause, std::string(code));
}

int CallerLookupStatus(const std::exception& e) {
  // A bare ErrProhibited gives 500, because ErrAccess wraps it and not the reverse.
  return vask::errors::HasCode(e, kErrAccess) || vask::errors::HasCode(e, kErrInvalidUserID) ? 403 : 500;
}

}  // namespace sundrel::api::frame
