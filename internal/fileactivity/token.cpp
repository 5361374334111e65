/*
 * Turns paging state into a text token and back, and a decoded system-log query into the journal's
 * own options. Bad tokens end in exceptions, so a caller that gets past DecodeToken has a parsed
 * message.
 */
#include "internal/fileactivity/token.h"

#include <google/protobuf/message.h>

#include "internal/fileactivity/activity.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::fileactivity {

using vask::encoding::Base64Alphabet;

std::string EncodeToken(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) throw vask::errors::Internal("encode next token failed");
  return vask::encoding::Base64Encode(bytes, Base64Alphabet::kURLSafe);
}

void DecodeToken(std::string_view token, google::protobuf::Message& message) {
  auto bytes = vask::encoding::Base64Decode(token, Base64Alphabet::kURLSafe);
  if (!bytes) {
    throw vask::errors::Invalid(std::string(kErrInvalidNextTokenEncoding), std::string(kErrInvalidNextTokenEncoding));
  }
  // A token that is not base64 leaves the message untouched, but from here on its old content is
  // lost, even if parsing fails.
  message.Clear();
  if (!message.ParseFromString(*bytes)) {
    throw vask::errors::Invalid(std::string(kErrInvalidNextToken), std::string(kErrInvalidNextToken));
  }
}

namespace {

// Adds before converting, so 5 s and 1500000000 ns give 6.5 s.
Time Instant(const UnixTime& t) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(t.sec()) +
                                                         std::chrono::nanoseconds(t.nsec())));
}

}  // namespace

SysLogQueryOptions ToQueryOptions(const FileActivitySysLogQuery& query, int limit) {
  SysLogQueryOptions o;
  if (query.has_drive_id()) o.DriveID = query.drive_id();
  o.StartID = query.start_id();
  o.Limit = limit;
  // Presence decides, not value: a bound at second 0 still counts.
  if (query.has_before()) o.Before = Instant(query.before());
  if (query.has_after()) o.After = Instant(query.after());
  return o;
}

}  // namespace sundrel::fileactivity
