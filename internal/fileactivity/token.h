#pragma once

// Paging tokens: a message of proto/fileactivity/drives.proto in its binary
// encoding, as padded URL-safe base64.
//
//   std::string next = fileactivity::EncodeToken(token_message);
//   fileactivity::DecodeToken(request_token, message);  // throws on a bad token

#include <string>
#include <string_view>

#include "internal/fileactivity/errors.h"

namespace google::protobuf {
class Message;
}

namespace sundrel::fileactivity {

class FileActivitySysLogQuery;
struct SysLogQueryOptions;  // internal/fileactivity/activity.h

// Throws vask::errors::Error (kind internal) when the message cannot be
// serialised.
std::string EncodeToken(const google::protobuf::Message& message);

// Fills `message` from the token. Throws vask::errors::Error of kind invalid
// with the code and text kErrInvalidNextTokenEncoding when the token is not
// padded URL-safe base64, kErrInvalidNextToken when its bytes are no such
// message.
void DecodeToken(std::string_view token, google::protobuf::Message& message);

// The journal's query of a system-log token: its drive (when present), start
// id and bounds (when present; nanoseconds outside 0..999999999 carry into
// the seconds), and `limit` rows, which the caller chooses rather than the
// token's own limit.
SysLogQueryOptions ToQueryOptions(const FileActivitySysLogQuery& query, int limit);

}  // namespace sundrel::fileactivity
