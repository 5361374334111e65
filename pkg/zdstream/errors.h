#pragma once

// The stream's error codes; publishers and consumers test for them.

#include <string_view>

namespace sundrel::zdstream {

inline constexpr std::string_view kErrConsumerAlreadyExists = "consumer already exists";
inline constexpr std::string_view kErrPublishMemStreamTimeout = "publish mem stream timeout";
// Code of the error a decoder throws for bytes that are not a message of its
// type; such a message is never delivered again.
inline constexpr std::string_view kErrUndecodable = "undecodable message";

}  // namespace sundrel::zdstream
