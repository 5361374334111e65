/*
 * Translates between gRPC statuses and the project's errors, and carries context deadlines over to
 * gRPC calls. StatusError puts the code name both in the message and in the error's code;
 * StatusCodeOf later needs both to recover the status, also through a chain of causes. The message
 * prefix and the name table therefore have to stay in step between the two functions.
 */
#include "internal/contracts/rpc.h"

#include <fmt/format.h>

namespace sundrel::contracts {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Indexed by the numeric gRPC code, 0 for OK to 16 for Unauthenticated, so the order must not
// change.
constexpr std::string_view kCodeNames[] = {
    "OK",           "Canceled",          "Unknown",         "InvalidArgument",   "DeadlineExceeded",
    "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",      "OutOfRange",        "Unimplemented",   "Internal",          "Unavailable",
    "DataLoss",     "Unauthenticated",
};

Kind KindOfCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED: return Kind::kCanceled;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE: return Kind::kInvalid;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return Kind::kTimeout;
    case grpc::StatusCode::NOT_FOUND: return Kind::kNotFound;
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::FAILED_PRECONDITION: return Kind::kConflict;
    case grpc::StatusCode::PERMISSION_DENIED: return Kind::kForbidden;
    case grpc::StatusCode::UNAUTHENTICATED: return Kind::kUnauthorized;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return Kind::kUnavailable;
    case grpc::StatusCode::UNIMPLEMENTED: return Kind::kUnsupported;
    case grpc::StatusCode::UNKNOWN: return Kind::kUnknown;
    // Takes INTERNAL and DATA_LOSS, and also OK and numbers outside the enum.
    default: return Kind::kInternal;
  }
}

// The match is exact and case-sensitive, and the index found is the code.
std::optional<grpc::StatusCode> CodeOfName(std::string_view name) {
  for (size_t i = 0; i < std::size(kCodeNames); ++i) {
    if (kCodeNames[i] == name) return static_cast<grpc::StatusCode>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view StatusCodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  // A negative code becomes a huge size_t, so this one bound covers both ends.
  return i < std::size(kCodeNames) ? kCodeNames[i] : std::string_view("Unknown");
}

Error StatusError(const grpc::Status& status) {
  std::string_view name = StatusCodeName(status.error_code());
  return Error(KindOfCode(status.error_code()),
               fmt::format("rpc error: code = {} desc = {}", name, status.error_message()), std::string(name));
}

std::optional<grpc::StatusCode> StatusCodeOf(const std::exception& e) noexcept {
  const auto* err = dynamic_cast<const Error*>(&e);
  while (err != nullptr) {
    // Only errors made by StatusError carry the "rpc error: " text with a code name.
    if (!err->code().empty() && std::string_view(err->what()).starts_with("rpc error: code = ")) {
      if (auto code = CodeOfName(err->code())) return code;
    }
    // Moves on to the wrapped error; a null cause ends the loop.
    err = err->cause().get();
  }
  return std::nullopt;
}

namespace detail {

void ApplyDeadline(grpc::ClientContext& client, const vask::ctx::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    // Carries over the time left rather than the time point, as the two clocks may differ. A
    // deadline already past gives a negative rest and so a past gRPC deadline.
    auto left = *deadline - vask::ctx::Context::Clock::now();
    client.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

}  // namespace detail

}  // namespace sundrel::contracts
