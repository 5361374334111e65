/*
 * Builds the cloud storage's error values and recognises them again along a chain of wrapped
 * errors. Identity rests on the error code, while the HTTP status of a storage error lives only in
 * its text: CloudStorageError writes it behind a fixed prefix and CloudStorageStatus parses it
 * back. IsCloudUnreachable combines codes, kind, status and, as a last resort, a text search.
 */
#include "internal/ncs/ncs.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/strings/strings.h"

namespace sundrel::ncs {

namespace errs = vask::errors;

namespace {

// Passes the same text as message and as code, so HasCode can be asked with the constant itself.
errs::Error Value(errs::Kind kind, std::string_view text) {
  return errs::Error(kind, std::string(text), std::string(text));
}

// Shared by the writer and the parser of the status. The digits must follow it directly, or
// from_chars finds no number.
constexpr std::string_view kStatusPrefix = "ncs: cloud storage status ";

}  // namespace

errs::Error ErrQuotaExceeded() { return Value(errs::Kind::kConflict, kQuotaExceeded); }
errs::Error ErrNoSubscription() { return Value(errs::Kind::kForbidden, kNoSubscription); }
errs::Error ErrSubscriptionExpired() { return Value(errs::Kind::kForbidden, kSubscriptionExpired); }
errs::Error ErrDeviceSuspended() { return Value(errs::Kind::kForbidden, kDeviceSuspended); }
errs::Error ErrUnreachable() { return Value(errs::Kind::kUnavailable, kUnreachable); }
errs::Error ErrUnauthorized() { return Value(errs::Kind::kUnauthorized, kUnauthorized); }
errs::Error ErrUnprocessableEntity() { return Value(errs::Kind::kInvalid, kUnprocessableEntity); }
errs::Error ErrServerError() { return Value(errs::Kind::kUnavailable, kServerError); }
errs::Error ErrHostNotFound() { return Value(errs::Kind::kNotFound, kHostNotFound); }
errs::Error ErrHostConflict() { return Value(errs::Kind::kConflict, kHostConflict); }

errs::Error CloudStorageError(int status, std::string_view message) {
  const errs::Kind kind = status == 0 || status >= 500 ? errs::Kind::kUnavailable : errs::Kind::kInternal;
  return errs::Error(kind, fmt::format("{}{}: {}", kStatusPrefix, status, message),
                     std::string(kCloudStorageErrorCode));
}

std::optional<int> CloudStorageStatus(const std::exception& e) {
  const auto* err = dynamic_cast<const errs::Error*>(&e);
  // Goes from the outermost error inwards. If e is not a vask error the cast gives null and the
  // loop does not run.
  for (; err != nullptr; err = err->cause().get()) {
    if (err->code() != kCloudStorageErrorCode) continue;
    std::string_view text = err->what();
    const auto at = text.find(kStatusPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kStatusPrefix.size());
    int status = 0;
    // Parsing stops at the first character that is no digit, so "503: busy" gives 503.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), status);
    if (res.ec != std::errc()) return std::nullopt;
    return status;
  }
  return std::nullopt;
}

bool IsCloudUnreachable(const std::exception& e) {
  if (errs::HasCode(e, kUnreachable) || errs::HasCode(e, errs::codes::kDeadlineExceeded)) return true;
  // The account API's own 5xx answers: the cloud is there but not serving.
  if (errs::HasCode(e, kServerError)) return true;
  if (errs::KindOf(e) == errs::Kind::kTimeout) return true;
  // Of the statuses, 0 and 503 count as unreachable, while 404 means that the storage did answer.
  if (const auto status = CloudStorageStatus(e); status && (*status == 0 || *status >= 500)) return true;
  // Network failures reach here as the system's or the HTTP library's texts.
  // The framework's client reports libcurl's own texts ("Couldn't connect to
  // server", "Couldn't resolve host name").
  static constexpr std::array<std::string_view, 11> kNetwork = {
      "connection refused", "connection reset",  "connection timed out", "operation timed out",
      "i/o timeout",        "could not resolve", "name or service not known", "temporary failure in name resolution",
      "couldn't connect",   "couldn't resolve",  "failed to connect"};
  // The table is in lower case, so the text is lowered once to match any capitalisation, such as
  // "Connection refused".
  const std::string text = vask::strings::ToLowerAscii(e.what());
  for (const auto n : kNetwork) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sundrel::ncs
