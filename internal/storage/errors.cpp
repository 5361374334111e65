/*
 * Builds the fixed package errors and adds details to them without losing their codes. Is looks
 * for a code anywhere in an error's chain, so a new message must not cost any link. Rewrite
 * therefore rebuilds the whole chain, and both Prefixed and WrapDetail go through it.
 */
#include "internal/storage/errors.h"

#include <vector>

namespace sundrel::storage {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// A copy of `err`'s chain of kinds and codes under one message.
Error Rewrite(const Error& err, const std::string& message) {
  // Collected from the outermost error to its root cause, then rebuilt in reverse, since a cause
  // must exist before it can be wrapped.
  std::vector<const Error*> chain;
  for (const Error* e = &err; e != nullptr; e = e->cause().get()) chain.push_back(e);
  // Only the root carries the message; the outer links take their text from it, so it appears
  // once.
  Error out(chain.back()->kind(), message, chain.back()->code());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    // An empty context keeps the cause's text as the message.
    out = Error((*it)->kind(), "", out, (*it)->code());
  }
  return out;
}

// `base` wrapped as "<prefix> <base>" under a code of its own.
Error Prefixed(const Error& base, std::string_view prefix, std::string_view code) {
  // For "pool", the root becomes "pool not found" with the code "not found"; the next line wraps
  // it under the code "pool not found".
  Error e = Rewrite(base, std::string(prefix) + " " + base.what());
  return Error(base.kind(), "", e, std::string(code));
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e(Kind::kNotFound, std::string(codes::kNotFound), std::string(codes::kNotFound));
  return e;
}
const Error& ErrPoolNotFound() {
  // Calling ErrNotFound() here builds the base first, whichever accessor is used first.
  static const Error e = Prefixed(ErrNotFound(), "pool", codes::kPoolNotFound);
  return e;
}
const Error& ErrRaidGroupNotFound() {
  static const Error e = Prefixed(ErrNotFound(), "raid group", codes::kRaidGroupNotFound);
  return e;
}
const Error& ErrDiskNotFound() {
  static const Error e = Prefixed(ErrNotFound(), "disk", codes::kDiskNotFound);
  return e;
}
const Error& ErrCacheSlotNotFound() {
  static const Error e = Prefixed(ErrNotFound(), "cache slot", codes::kCacheSlotNotFound);
  return e;
}

#define SUNDREL_STORAGE_ERROR(fn, kind, code)                 \
  const Error& fn() {                                         \
    static const Error e(kind, std::string(code), std::string(code)); \
    return e;                                                 \
  }
SUNDREL_STORAGE_ERROR(ErrTaskIsProcessing, Kind::kConflict, codes::kTaskIsProcessing)
SUNDREL_STORAGE_ERROR(ErrCacheAlreadyExist, Kind::kConflict, codes::kCacheAlreadyExist)
SUNDREL_STORAGE_ERROR(ErrCacheNotExist, Kind::kConflict, codes::kCacheNotExist)
SUNDREL_STORAGE_ERROR(ErrSameCacheMode, Kind::kInvalid, codes::kSameCacheMode)
SUNDREL_STORAGE_ERROR(ErrCacheNotApplicable, Kind::kUnsupported, codes::kCacheNotApplicable)
SUNDREL_STORAGE_ERROR(ErrValidationFailed, Kind::kInvalid, codes::kValidationFailed)
#undef SUNDREL_STORAGE_ERROR

bool Is(const std::exception& e, const Error& target) noexcept {
  // A target without a code matches nothing.
  return !target.code().empty() && vask::errors::HasCode(e, target.code());
}

Error WrapDetail(const Error& err, std::string_view detail) {
  // With "id-1", ErrPoolNotFound() reads "pool not found: id-1" and still has both codes.
  return Rewrite(err, std::string(err.what()) + ": " + std::string(detail));
}

}  // namespace sundrel::storage
