// The listing cursor's token form against the message library that wrote
// the tokens handed out so far: the same bytes for every cursor, and the
// same answer (the cursor, or the same error code) for every token.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/fileactivity/token.h"
#include "internal/filebrowser/listing.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

using vask::encoding::Base64Alphabet;
using vask::encoding::Base64Encode;

fileactivity::ListChildrenNextToken MessageOf(const ListCursor& c) {
  fileactivity::ListChildrenNextToken msg;
  msg.set_name(c.name);
  msg.set_is_dir(c.is_dir);
  msg.set_birth_time_micro(c.birth_time_micros);
  msg.set_modify_time_micro(c.modify_time_micros);
  msg.set_size(c.size);
  msg.set_order_by(c.order_by);
  msg.set_limit(c.limit);
  return msg;
}

void ExpectSameCursor(const ListCursor& got, const ListCursor& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.is_dir, want.is_dir);
  EXPECT_EQ(got.birth_time_micros, want.birth_time_micros);
  EXPECT_EQ(got.modify_time_micros, want.modify_time_micros);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.order_by, want.order_by);
  EXPECT_EQ(got.limit, want.limit);
}

const std::vector<ListCursor>& Cursors() {
  static const std::vector<ListCursor> cursors = {
      {},
      {.name = "a"},
      {.name = "photos", .is_dir = true, .order_by = "name", .limit = 100},
      {.name = "b.txt", .modify_time_micros = 1'700'000'000'123'456, .size = 42, .order_by = "-mtime", .limit = 50},
      {.name = "Übersicht 日本語 🎉", .birth_time_micros = 1, .order_by = "btime"},
      {.name = "old", .birth_time_micros = -62'135'596'800'000'000, .modify_time_micros = -1, .size = -5, .limit = -1},
      {.name = std::string(300, 'x'), .size = INT64_MAX, .order_by = "size", .limit = INT32_MAX},
      {.name = std::string("nul\0inside", 10), .limit = INT32_MIN},
  };
  return cursors;
}

TEST(ListCursorToken, WritesTheBytesTheMessageLibraryWrote) {
  for (const auto& c : Cursors()) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const std::string token = EncodeListCursor(c);
    EXPECT_EQ(token, fileactivity::EncodeToken(MessageOf(c)));
    ExpectSameCursor(DecodeListCursor(token), c);
  }
}

// A name that is no UTF-8 (a folder's entry as an SMB or NFS user named
// it) is written as it was, and its token is read back with the name as it
// is, so that the next page follows it.
TEST(ListCursorToken, ANameThatIsNoUTF8IsWrittenAsBeforeAndReadBack) {
  for (const std::string name : {std::string("caf\xe9.txt"), std::string("\xed\xa0\x80"), std::string("\xc0\x80"),
                                 std::string("\xf4\x90\x80\x80"), std::string("\xff"), std::string("\xe2\x82")}) {
    const ListCursor c{.name = name, .order_by = "name", .limit = 10};
    const std::string token = EncodeListCursor(c);
    EXPECT_EQ(token, fileactivity::EncodeToken(MessageOf(c)));
    ExpectSameCursor(DecodeListCursor(token), c);
  }
}

// Tokens handed out by earlier versions, as they were sent.
TEST(ListCursorToken, ReadsTokensHandedOutBefore) {
  struct Case {
    const char* token;
    ListCursor want;
  };
  const Case cases[] = {
      {"CgZwaG90b3MQATIEbmFtZThk", {.name = "photos", .is_dir = true, .order_by = "name", .limit = 100}},
      {"CgViLnR4dCDAxIDBwcSCAygqMgYtbXRpbWU4Mg==",
       {.name = "b.txt", .modify_time_micros = 1'700'000'000'123'456, .size = 42, .order_by = "-mtime", .limit = 50}},
      {"CgNvbGQ4____________AQ==", {.name = "old", .limit = -1}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    ExpectSameCursor(DecodeListCursor(tc.token), tc.want);
    EXPECT_EQ(EncodeListCursor(tc.want), tc.token);
  }
}

struct Outcome {
  std::optional<ListCursor> cursor;
  std::string code;
};

Outcome Before(const std::string& token) {
  fileactivity::ListChildrenNextToken msg;
  try {
    fileactivity::DecodeToken(token, msg);
  } catch (const vask::errors::Error& e) {
    return {std::nullopt, e.code()};
  }
  return {ListCursor{msg.name(), msg.is_dir(), msg.birth_time_micro(), msg.modify_time_micro(), msg.size(),
                     msg.order_by(), msg.limit()},
          ""};
}

Outcome After(const std::string& token) {
  try {
    return {DecodeListCursor(token), ""};
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    return {std::nullopt, e.code()};
  }
}

std::string Groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "\x4b";  // field 9, group start
  for (int i = 0; i < depth; ++i) s += "\x4c";  // field 9, group end
  return s;
}

// Message bytes of every kind the reader must take or refuse as the
// message library did.
TEST(ListCursorToken, AnswersEveryTokenAsTheMessageLibraryDid) {
  const std::vector<std::string> bytes = {
      std::string(""),
      std::string("\x0a\x05" "abc", 5),                      // text cut short
      std::string("\x00", 1),                                 // tag 0
      std::string("\x0c"),                                    // a group's end with no start
      std::string("\x0b\x0c"),                                // field 1 as an empty group
      std::string("\x0b\x14"),                                // a group closed by another field
      std::string("\x0b"),                                    // a group never closed
      std::string("\x10\x01\x10\x00", 4),                     // repeated: the last counts
      std::string("\x0a\x01" "a" "\x0a\x01" "b"),
      std::string("\x08\x05"),                                // field 1 as a number
      std::string("\x38\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
      std::string("\x38\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),  // eleven bytes
      std::string("\x18\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"),      // bits past 64
      std::string("\x28\xff\xff\xff\xff\x0f"),
      std::string("\x38\x80\x80\x80\x80\x10"),                // a limit past 32 bits
      std::string("\x0e"),                                    // wire types 6 and 7
      std::string("\x0f"),
      std::string("\x45\x01\x02\x03\x04"),                    // field 8 as 32 bits
      std::string("\x41\x01\x02\x03\x04\x05\x06\x07\x08"),    // and as 64 bits
      std::string("\x41\x01"),
      std::string("\x45\x01\x02"),
      std::string("\x42\x02\xc3\x28"),                        // field 8 not UTF-8
      std::string("\x42\x02\xc3\xa9"),
      std::string("\x32\x03\xed\xa0\x80"),                    // a surrogate (order text)
      std::string("\x32\x03\xed\x9f\xbf"),
      std::string("\x32\x02\xc0\x80"),                        // overlong forms
      std::string("\x32\x03\xe0\x80\x80"),
      std::string("\x32\x04\xf0\x80\x80\x80"),
      std::string("\x32\x04\xf4\x90\x80\x80"),                // past U+10FFFF
      std::string("\x32\x04\xf4\x8f\xbf\xbf"),
      std::string("\x32\x01\xff"),
      std::string("\x32\x02\xe2\x82"),                        // a character cut short
      std::string("\x32\x01\x80"),                            // order text not UTF-8
      std::string("\x32\x04" "name"),
      std::string("\xfa\xff\xff\xff\x0f\x00", 6),             // the largest field number
      std::string("\x80\x80\x80\x80\x80\x01"),                // a six-byte tag
      std::string("\x9a\x05\x00", 3),                         // an unknown field
      std::string("\x0a\x80\x00" "", 3),                      // a long length
      std::string("\x8a\x00\x01" "a", 4),                     // a long tag
      std::string("\x0a\xff\xff\xff\xff\x0f"),                // a length past the end
      std::string("\x10\x02"),
      Groups(1),
      Groups(100),
      Groups(101),
      std::string("\x4b\x08\x01\x12\x01" "z" "\x4c"),         // fields inside a group
      std::string("\x4b\x00\x4c", 3),
  };
  for (const auto& b : bytes) {
    const std::string token = Base64Encode(b, Base64Alphabet::kURLSafe);
    SCOPED_TRACE(token);
    const Outcome before = Before(token);
    const Outcome after = After(token);
    EXPECT_EQ(after.code, before.code);
    ASSERT_EQ(after.cursor.has_value(), before.cursor.has_value());
    if (before.cursor) ExpectSameCursor(*after.cursor, *before.cursor);
  }
}

TEST(ListCursorToken, RefusesTextThatIsNoTokenWithTheEncodingCode) {
  for (const std::string token : {"!!!!", "CgZwaG90b3M", "CgZw+G90", "CgZw/G90", "Cg==CgZw"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(After(token).code, kErrInvalidListCursorEncoding);
    EXPECT_EQ(Before(token).code, kErrInvalidListCursorEncoding);
  }
  EXPECT_EQ(After(Base64Encode("\x0a\x05" "abc", Base64Alphabet::kURLSafe)).code, kErrInvalidListCursor);
}

}  // namespace
}  // namespace sundrel::filebrowser
