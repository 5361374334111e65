/*
 * Builds errors that keep their cause, and answers questions about exceptions of any type.
 * Wrapping joins the texts and stores a copy of the cause, which forms a chain that Has walks from
 * the outermost error inwards. The free functions tell an Error from a foreign exception by its
 * dynamic type and treat the latter as kInternal.
 */
#include "vask/errors/error.h"

namespace vask::errors {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUnknown: return "unknown";
    case Kind::kInvalid: return "invalid";
    case Kind::kNotFound: return "not found";
    case Kind::kConflict: return "conflict";
    case Kind::kForbidden: return "forbidden";
    case Kind::kUnauthorized: return "unauthorized";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kTimeout: return "timeout";
    case Kind::kCanceled: return "canceled";
    case Kind::kUnsupported: return "unsupported";
    case Kind::kInternal: return "internal";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about a kind that has no case.
  return "unknown";
}

namespace {

// Copies the cause so that it outlives the handler that caught it. Copying an Error shares its own
// cause pointer, so deeper levels stay reachable; a foreign exception keeps only its text.
std::shared_ptr<const Error> Capture(const std::exception& cause) {
  if (const auto* err = dynamic_cast<const Error*>(&cause)) {
    return std::make_shared<const Error>(*err);
  }
  return std::make_shared<const Error>(Kind::kInternal, cause.what());
}

std::string Join(const std::string& context, const std::exception& cause) {
  if (context.empty()) return cause.what();
  return context + ": " + cause.what();
}

}  // namespace

Error::Error(Kind kind, std::string message, std::string code)
    : std::runtime_error(std::move(message)), kind_(kind), code_(std::move(code)) {}

Error::Error(std::string context, const std::exception& cause)
    : std::runtime_error(Join(context, cause)),
      kind_(KindOf(cause)),
      cause_(Capture(cause)) {}

Error::Error(Kind kind, std::string context, const std::exception& cause, std::string code)
    : std::runtime_error(Join(context, cause)),
      kind_(kind),
      code_(std::move(code)),
      cause_(Capture(cause)) {}

bool Error::Has(std::string_view code) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // An empty code means none, so Has("") is false even when an error in the chain has no code.
    if (!e->code_.empty() && e->code_ == code) return true;
  }
  return false;
}

Kind KindOf(const std::exception& e) noexcept {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  return Kind::kInternal;
}

bool HasCode(const std::exception& e, std::string_view code) noexcept {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Has(code);
  return false;
}

std::string WhatOf(const std::exception_ptr& err) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Error FromCurrent() {
  try {
    // Needs an active exception: outside a handler a bare throw ends the program through
    // std::terminate.
    throw;
  } catch (const Error& e) {
    // The copy keeps kind, code and cause.
    return e;
  } catch (const std::exception& e) {
    return Error(Kind::kInternal, e.what());
  } catch (...) {
    return Error(Kind::kInternal, "unknown error");
  }
}

}  // namespace vask::errors
