/*
 * Checks tokens from both ends: messages must survive encoding and decoding unchanged, and damaged
 * tokens must be refused with the code that names the failing stage, base64 or message parsing.
 */
#include "internal/fileactivity/token.h"

#include <gtest/gtest.h>

#include "proto/fileactivity/drives.pb.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::fileactivity {
namespace {

// An empty result means the token was accepted, which is what the "good" case below expects.
std::string CodeOf(std::string_view token) {
  ListChildrenNextToken t;
  try {
    DecodeToken(token, t);
    return "";
  } catch (const vask::errors::Error& e) {
    return e.code();
  }
}

TEST(TokenTest, RoundTripsAsPaddedUrlSafeBase64) {
  ListChildrenNextToken t;
  t.set_name("a?b>~");  // bytes that need both alphabet's last symbols
  t.set_is_dir(true);
  t.set_size(1 << 20);
  t.set_order_by("name");
  t.set_limit(2);
  const std::string token = EncodeToken(t);
  EXPECT_EQ(token.find_first_of("+/"), std::string::npos) << token;
  EXPECT_EQ(token.size() % 4, 0u);
  ListChildrenNextToken back;
  DecodeToken(token, back);
  // Comparing serialised bytes covers all fields at once, including those left unset.
  EXPECT_EQ(back.SerializeAsString(), t.SerializeAsString());
}

TEST(TokenTest, RefusesOtherEncodingsAndOtherBytes) {
  // A token whose text holds the two symbols the alphabets differ in.
  ListChildrenNextToken t;
  std::string good;
  // Tries sizes 1, 4, 13, 40 and so on until the token holds a symbol that the standard alphabet
  // writes differently.
  for (std::int64_t size = 1; good.find_first_of("-_") == std::string::npos; size = size * 3 + 1) {
    t.set_size(size);
    good = EncodeToken(t);
  }
  std::string standard = good;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard, good);
  // Two bytes encode to three symbols and one "=", so "YWI=" loses its padding and becomes "YWI".
  std::string unpadded = vask::encoding::Base64Encode("ab", vask::encoding::Base64Alphabet::kURLSafe);
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  struct Case {
    const char* name;
    std::string token;
    std::string_view code;
  };
  // The bytes ff ff ff are valid base64 content but no message: each has its continuation bit set,
  // so the first field tag never ends.
  for (const Case& c : {Case{"standard alphabet", standard, kErrInvalidNextTokenEncoding},
                        Case{"padding removed", unpadded, kErrInvalidNextTokenEncoding},
                        Case{"not a message", vask::encoding::Base64Encode("\xff\xff\xff", vask::encoding::Base64Alphabet::kURLSafe),
                             kErrInvalidNextToken},
                        Case{"good", good, ""}}) {
    EXPECT_EQ(CodeOf(c.token), c.code) << c.name;
  }
}

TEST(TokenTest, PresenceOfOptionalBoundsTravels) {
  FileActivitySysLogQuery q;
  // Zero is the field's default, yet touching the submessage makes it present; the bound must not
  // vanish on the way.
  q.mutable_after()->set_sec(0);
  FileActivitySysLogQuery back;
  DecodeToken(EncodeToken(q), back);
  EXPECT_TRUE(back.has_after());
  EXPECT_FALSE(back.has_before());
  EXPECT_FALSE(back.has_drive_id());
}

}  // namespace
}  // namespace sundrel::fileactivity
