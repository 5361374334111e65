#pragma once

// The gRPC client's error codes, thrown by New.

#include <string_view>

namespace vask::grpc::client {

// Error codes (vask::errors::Error::code) of New.
inline constexpr std::string_view kErrLoadCACert = "failed to load CA certificate";
inline constexpr std::string_view kErrAddCACert = "failed to add CA certificate to certificate pool";

}  // namespace vask::grpc::client
