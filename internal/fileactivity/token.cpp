#include "internal/fileactivity/token.h"

#include <google/protobuf/message.h>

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
  message.Clear();
  if (!message.ParseFromString(*bytes)) {
    throw vask::errors::Invalid(std::string(kErrInvalidNextToken), std::string(kErrInvalidNextToken));
  }
}

}  // namespace sundrel::fileactivity
