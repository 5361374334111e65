#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vask::errors {

// What went wrong, independent of the words used to say it. The API edge maps
// kinds to HTTP statuses; callers branch on kinds and codes, never on text.
enum class Kind {
  kUnknown,
  kInvalid,       // bad input
  kNotFound,
  kConflict,      // already exists, busy, or state does not allow it
  kForbidden,
  kUnauthorized,
  kUnavailable,   // a peer or resource cannot be reached right now
  kTimeout,
  kCanceled,
  kUnsupported,
  kInternal,
};

std::string_view KindName(Kind kind);

// The project's one error type. It carries a kind, an optional code (the
// system's own error code, for example "E_FILE_NAME_TOO_LONG", or the name of
// a sentinel such as "Resource Not Found"), and the error it wraps, so that a
// wrapped error stays testable by its cause.
class Error : public std::runtime_error {
 public:
  Error(Kind kind, std::string message, std::string code = {});

  // Wraps `cause` under a context phrase: the message becomes
  // "<context>: <cause text>". The kind is taken from the cause (kInternal
  // when it is not an Error); the code is left empty, so code() names only
  // this error's own code while Has still finds the cause's. The other
  // overload sets kind and code explicitly.
  Error(std::string context, const std::exception& cause);
  Error(Kind kind, std::string context, const std::exception& cause, std::string code = {});

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  // The error this one wraps, or null.
  const std::shared_ptr<const Error>& cause() const noexcept { return cause_; }

  // True when this error or any error it wraps has the code.
  bool Has(std::string_view code) const noexcept;

 private:
  Kind kind_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// The kind of any exception: an Error's own kind, kInternal for the rest.
Kind KindOf(const std::exception& e) noexcept;
// True when `e` is an Error whose chain holds `code`.
bool HasCode(const std::exception& e, std::string_view code) noexcept;
// Runs the handler over the active exception and converts anything that is
// not an Error into one of kind kInternal. Use in catch(...) blocks.
Error FromCurrent();
// The text of a stored exception: what() of a std::exception, "unknown error"
// for anything else, "" for none.
std::string WhatOf(const std::exception_ptr& err);

// Formatting helpers: Wrapf(cause, "get drive failed (pool {})", id).
template <typename... Args>
Error Wrapf(const std::exception& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename... Args>
Error Newf(Kind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

inline Error NotFound(std::string message, std::string code = {}) {
  return Error(Kind::kNotFound, std::move(message), std::move(code));
}
inline Error Invalid(std::string message, std::string code = {}) {
  return Error(Kind::kInvalid, std::move(message), std::move(code));
}
inline Error Conflict(std::string message, std::string code = {}) {
  return Error(Kind::kConflict, std::move(message), std::move(code));
}
inline Error Internal(std::string message, std::string code = {}) {
  return Error(Kind::kInternal, std::move(message), std::move(code));
}
inline Error Unavailable(std::string message, std::string code = {}) {
  return Error(Kind::kUnavailable, std::move(message), std::move(code));
}

}  // namespace vask::errors
