#pragma once

// Paging tokens: a message of proto/fileactivity/drives.proto in its binary
// encoding, as padded URL-safe base64.
//
//   std::string next = fileactivity::EncodeToken(token_message);
//   fileactivity::DecodeToken(request_token, message);  // throws on a bad token

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace sundrel::fileactivity {

inline constexpr std::string_view kErrInvalidNextTokenEncoding = "invalid next token encoding";
inline constexpr std::string_view kErrInvalidNextToken = "invalid next token";

// Throws vask::errors::Error (kind internal) when the message cannot be
// serialised.
std::string EncodeToken(const google::protobuf::Message& message);

// Fills `message` from the token. Throws vask::errors::Error of kind invalid
// with the code and text kErrInvalidNextTokenEncoding when the token is not
// padded URL-safe base64, kErrInvalidNextToken when its bytes are no such
// message.
void DecodeToken(std::string_view token, google::protobuf::Message& message);

}  // namespace sundrel::fileactivity
