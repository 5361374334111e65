/*
 * Builds the snapshot errors and translates any error back into the short code that run records
 * and clients receive. Each factory returns a fresh Error with a kind, a text and a code, and
 * ToErrCode looks only at the code, so rewording a text does not change the translation.
 */
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::errors {

using vask::errors::Error;
using vask::errors::Kind;

Error ErrNotFound() { return Error(Kind::kNotFound, "not found", std::string(kCodeNotFound)); }
// Has no row in the table of ToErrCode, so it is reported as E_UNKNOWN.
Error ErrOperationFailed() {
  return Error(Kind::kInternal, "snapshot operation failed", std::string(kCodeOperationFailed));
}
Error ErrTimeout() { return Error(Kind::kTimeout, "snapshot operation timeout", std::string(kCodeTimeout)); }
Error ErrConcurrent() {
  return Error(Kind::kConflict, "concurrent snapshot operation", std::string(kCodeConcurrent));
}
Error ErrLimitExceeded() {
  return Error(Kind::kConflict, "snapshot limit exceeded", std::string(kCodeLimitExceeded));
}
Error ErrFailedRetentionCond() {
  return Error(Kind::kConflict, "snapshot retention can't be performed", std::string(kCodeFailedRetentionCond));
}
Error ErrTotalLimitReached() {
  return Error(Kind::kConflict, "total snapshot limit reached", std::string(kCodeTotalLimitReached));
}
Error ErrScheduleNotEnabled() {
  return Error(Kind::kInvalid, "snapshot schedule not enabled", std::string(kCodeScheduleNotEnabled));
}
Error ErrStoragePoolFull() {
  return Error(Kind::kConflict, "storage pool is full", std::string(kCodeStoragePoolFull));
}
Error ErrPaused() { return Error(Kind::kConflict, "snapshot paused", std::string(kCodePaused)); }
Error ErrPausedAlready() { return Error(Kind::kConflict, "paused already", std::string(kCodePausedAlready)); }
Error ErrDuplicateKey() { return Error(Kind::kConflict, "duplicate key", std::string(kCodeDuplicateKey)); }

std::string ToErrCode(const std::exception* err) {
  if (err == nullptr) return "";
  struct Mapping {
    std::string_view code;
    std::string_view err_code;
  };
  // The order decides when a chain carries several codes: a not-found wrapped around a timeout
  // gives E_SNAPSHOT_TIMEOUT. A code without a row here, such as the paused or limit ones, falls
  // through to E_UNKNOWN.
  static constexpr Mapping kOrder[] = {
      {kCodeTimeout, kErrCodeSnapshotTimeout},
      {kCodeConcurrent, kErrCodeConcurrentSnapshot},
      {kCodeFailedRetentionCond, kErrCodeFailedRetentionCond},
      {kCodeStoragePoolFull, kErrCodeStoragePoolFull},
      {kCodeNotFound, kErrCodeNotFound},
  };
  for (const auto& m : kOrder) {
    if (vask::errors::HasCode(*err, m.code)) return std::string(m.err_code);
  }
  return std::string(kErrCodeUnknown);
}

std::string ToErrCode(const std::exception_ptr& err) {
  if (!err) return "";
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown and caught at once; the
    // result is an own string that outlives the caught exception.
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return ToErrCode(&e);
  } catch (...) {
    // Reached by thrown values not derived from std::exception, which have no code to search for.
    return std::string(kErrCodeUnknown);
  }
}

}  // namespace sundrel::snapshot::errors
