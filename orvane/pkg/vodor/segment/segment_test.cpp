/*
 * Pins the segment wire format from both sides: exact bytes for what is written, and hand-built
 * heads for what is read. Most tests go through Segment::Bytes or CreateSegment and then compare
 * kind, content, length or error code. Hand-built input reaches cases the writer does not produce,
 * such as unknown formats, false lengths and broken compressed streams. Round trips then check
 * that the two directions agree.
 */
#include "orvane/pkg/vodor/segment/segment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::vodor::segment {
namespace {

using nlohmann::json;

// The loop variable is unsigned so that bytes of 0x80 and above give a digit index of 0 to 15;
// 0x1b becomes "1b".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Leaves format and length at 0, since Segment::Bytes() fills in both from the content.
Segment Make(std::uint8_t type, Content content, bool compress = false) {
  Segment s;
  s.header.type = type;
  s.header.compression = compress;
  s.content = std::move(content);
  return s;
}

TEST(SegmentTest, GoldenBytesByContentKind) {
  struct Case {
    const char* name;
    Content content;
    std::string hex;
  };
  // Each expected string is the head in hex followed by the payload. In "020100000000001b" the
  // bytes are type 2, format 1, no compression, reserved 0 and length 0x1b, the 27 bytes of the
  // escaped object. The object's keys come out sorted and its angle brackets escaped, while the
  // record text keeps "z" before "a".
  const Case cases[] = {
      {"empty body is null", Content(), "0201000000000004" + Hex("null")},
      {"text", Content(std::string("hi")), "0202000000000002" + Hex("hi")},
      {"bytes", Content(Bytes{0x00, 0xff, 0x10}), "020300000000000300ff10"},
      {"object, keys in byte order", Content(json{{"b", 1}, {"a", "<x>"}}),
       "020100000000001b" + Hex(R"({"a":"\u003cx\u003e","b":1})")},
      {"record text as it stands", Content::EncodedJSON(R"({"z":1,"a":2})"), "020100000000000d" + Hex(R"({"z":1,"a":2})")},
  };
  for (const auto& c : cases) {
    Segment s = Make(kTypeBody, c.content);
    EXPECT_EQ(Hex(s.Bytes()), c.hex) << c.name;
  }
}

TEST(SegmentTest, LengthAboveSixteenBitsIsBigEndian) {
  // The size, 74565, has different values in its three low bytes, so any swap in the byte order
  // shows up in the head.
  Segment s = Make(kTypeHeader, Content(std::string(0x012345, 'x')));
  std::string wire = s.Bytes();
  EXPECT_EQ(Hex(wire.substr(0, 8)), "0102000000012345");
  EXPECT_EQ(s.header.length, 0x012345u);
}

TEST(SegmentTest, ReadsByFormat) {
  struct Case {
    const char* name;
    std::string wire;
    Content::Kind kind;
    json expected;  // JSON content; for text and bytes the text
  };
  // Builds the wire form without Content, so a row can pair any format byte with any payload and
  // still have a correct length.
  auto seg = [](std::uint8_t format, std::string payload) {
    Header h{1, format, false, 0, static_cast<std::uint32_t>(payload.size())};
    return h.Bytes() + payload;
  };
  const Case cases[] = {
      {"object", seg(1, R"({"a":1})"), Content::Kind::kJSON, json{{"a", 1}}},
      {"null reads as an empty body that looks like an empty object", seg(1, "null"), Content::Kind::kNull,
       json::object()},
      {"length 0 reads as an empty list", seg(1, ""), Content::Kind::kJSON, json::array()},
      {"list of objects", seg(1, R"([{"a":1},{}])"), Content::Kind::kJSON, json::parse(R"([{"a":1},{}])")},
      {"null in a list of objects reads as an empty object", seg(1, R"([null,{"a":1}])"), Content::Kind::kJSON,
       json::parse(R"([{},{"a":1}])")},
      {"bare string keeps its value", seg(1, R"("x")"), Content::Kind::kJSON, "x"},
      {"bare number keeps its value", seg(1, "12"), Content::Kind::kJSON, 12},
      {"list of numbers keeps its value", seg(1, "[1,2]"), Content::Kind::kJSON, json::array({1, 2})},
      {"text", seg(2, "héllo"), Content::Kind::kText, "héllo"},
      {"bytes", seg(3, "ab"), Content::Kind::kBytes, "ab"},
      {"unknown format reads as bytes", seg(9, "ab"), Content::Kind::kBytes, "ab"},
  };
  for (const auto& c : cases) {
    Segment s = CreateSegment(c.wire);
    // The kind decides which accessor is called below, and a wrong one would throw, so a mismatch
    // ends the test here.
    ASSERT_EQ(s.content.kind(), c.kind) << c.name;
    // An empty body is compared here too, because JSON() gives an empty object for it.
    if (c.kind == Content::Kind::kJSON || c.kind == Content::Kind::kNull) {
      EXPECT_EQ(s.content.JSON(), c.expected) << c.name;
    } else if (c.kind == Content::Kind::kText) {
      EXPECT_EQ(s.content.Text(), c.expected.get<std::string>()) << c.name;
    } else {
      const Bytes& b = s.content.Bytes();
      EXPECT_EQ(std::string(b.begin(), b.end()), c.expected.get<std::string>()) << c.name;
    }
  }
}

// A JSON payload that does not parse is not some empty value: its content
// says so, and reading it as JSON is an error, while the segment around it
// (and so the message it belongs to) still parses.
TEST(SegmentTest, JSONPayloadThatDoesNotParseIsMalformed) {
  // In order: a broken object, text after a complete value, an unclosed list, a cut-off null, a
  // string with invalid UTF-8, and a number too large for a double.
  const std::string payloads[] = {"{oops", R"({"a":1} x)", "[1,", "nul", "{\"a\":\"\xff\"}", R"({"a":1e400})"};
  for (const auto& payload : payloads) {
    Header h{2, 1, false, 0, static_cast<std::uint32_t>(payload.size())};
    std::size_t consumed = 0;
    Segment s = CreateSegment(h.Bytes() + payload, &consumed);
    // The whole payload counts as consumed even though it is not JSON, so a reader can still find
    // what follows the segment.
    EXPECT_EQ(consumed, 8 + payload.size()) << payload;
    ASSERT_EQ(s.content.kind(), Content::Kind::kMalformed) << payload;
    EXPECT_TRUE(s.content.IsMalformed()) << payload;
    EXPECT_FALSE(s.content.IsObject()) << payload;
    EXPECT_FALSE(s.content.IsList()) << payload;
    try {
      (void)s.content.JSON();
      // Reached only if JSON() did not throw. It records the failure without leaving the loop, so
      // the other payloads still run.
      ADD_FAILURE() << payload << ": read as JSON";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.code(), kErrMalformed) << payload;
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << payload;
    }
    // Passed on, it goes out as it came in.
    EXPECT_EQ(s.Bytes(), h.Bytes() + payload) << payload;
  }
}

TEST(SegmentTest, EncodedFormsReadBackAsTheSameContent) {
  // Only contents that survive a round trip unchanged fit here. Encoded JSON text would read back
  // as kJSON and compare unequal, and a null inside a list of objects would come back as an empty
  // object.
  const Content contents[] = {
      Content(),
      Content(json{{"a", json::array({1, 2.5, "x"})}}),
      Content(json::array({json::object(), json{{"b", nullptr}}})),
      Content(json("scalar")),
      Content(std::string("text")),
      Content(Bytes{0, 1, 2}),
  };
  for (const auto& content : contents) {
    Segment s = Make(kTypeBody, content);
    Segment back = CreateSegment(s.Bytes());
    EXPECT_TRUE(back.content == content) << Hex(s.Bytes());
  }
}

TEST(SegmentTest, CompressedRoundTripKeepsContentAndCompressedLength) {
  // The payload is 527 bytes before compression, mostly one repeated letter, so a length under 100
  // shows that the head holds the compressed size.
  json body = {{"items", json::array({1, 2, 3})}, {"name", std::string(500, 'a')}};
  Segment s = Make(kTypeBody, Content(body), true);
  std::string wire = s.Bytes();
  EXPECT_EQ(static_cast<unsigned char>(wire[2]), 1);
  EXPECT_LT(s.header.length, 100u);
  EXPECT_EQ(wire.size(), 8 + s.header.length);
  std::size_t consumed = 0;
  Segment back = CreateSegment(wire, &consumed);
  EXPECT_EQ(consumed, wire.size());
  EXPECT_TRUE(back.header.compression);
  EXPECT_EQ(back.header.length, s.header.length);
  EXPECT_EQ(back.content.JSON(), body);
  // Inflates the bytes after the head directly, which proves that the payload is a plain zlib
  // stream of the JSON text.
  EXPECT_EQ(Inflate(wire.substr(8)), R"({"items":[1,2,3],"name":")" + std::string(500, 'a') + "\"}");
}

TEST(SegmentTest, ReservedIsWrittenZeroAndReadAsSent) {
  Segment s = Make(kTypeBody, Content(std::string("x")));
  s.header.reserved = 0;
  EXPECT_EQ(static_cast<unsigned char>(s.Bytes()[3]), 0);
  // The length 9 is passed explicitly because the literal contains zero bytes, at which a plain C
  // string would end.
  std::string wire("\x02\x02\x00\x7f\x00\x00\x00\x01x", 9);
  EXPECT_EQ(CreateSegment(wire).header.reserved, 0x7f);
}

TEST(SegmentTest, OnlyCompressionOneMeansCompressed) {
  // The third byte is 2 here. Were it taken as compressed, "hi" would go to Inflate and be
  // refused, so reading the text back shows that it was not.
  std::string wire("\x02\x02\x02\x00\x00\x00\x00\x02hi", 10);
  Segment s = CreateSegment(wire);
  EXPECT_FALSE(s.header.compression);
  EXPECT_EQ(s.content.Text(), "hi");
}

TEST(SegmentTest, RefusesMalformedSegments) {
  std::string good_zlib = Deflate("hello hello hello");
  // Marks any payload as compressed and gives it a matching length, so the refusal has to come
  // from Inflate and not from the length check.
  auto compressed = [](std::string payload) {
    Header h{2, 2, true, 0, static_cast<std::uint32_t>(payload.size())};
    return h.Bytes() + payload;
  };
  struct Case {
    const char* name;
    std::string wire;
  };
  std::string bad_checksum = good_zlib;
  // A zlib stream ends with its checksum, so flipping a bit in the last byte leaves the compressed
  // data intact and fails only that check.
  bad_checksum.back() ^= 0x01;
  // The two rows with a false length hold 4 payload bytes after the head but claim 5 and
  // 0xffffffff. Their literals are split before "abcd" because those letters are hex digits and
  // would be read as part of the escape. Cutting 6 bytes off the stream removes the 4-byte
  // checksum and the last 2 bytes of data.
  const Case cases[] = {
      {"short head", std::string("\x01\x01\x00", 3)},
      {"length past the end", std::string("\x01\x02\x00\x00\x00\x00\x00\x05" "abcd", 12)},
      {"huge length", std::string("\x01\x02\x00\x00\xff\xff\xff\xff" "abcd", 12)},
      {"not a zlib header", compressed("plain text")},
      {"zlib stream broken off", compressed(good_zlib.substr(0, good_zlib.size() - 6))},
      {"checksum mismatch", compressed(bad_checksum)},
      {"empty compressed payload", compressed("")},
  };
  for (const auto& c : cases) {
    try {
      CreateSegment(c.wire);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.code(), kErrMalformed) << c.name;
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.name;
    }
  }
}

TEST(SegmentTest, CompressedBombIsRefused) {
  // 8 MiB of zeros shrink to under 10000 bytes, so the size on the wire gives no hint of the
  // inflated size.
  std::string bomb = Deflate(std::string(8u << 20, '\0'));
  ASSERT_LT(bomb.size(), 10000u);
  Header h{2, 3, true, 0, static_cast<std::uint32_t>(bomb.size())};
  EXPECT_THROW(CreateSegment(h.Bytes() + bomb, nullptr, 1u << 20), vask::errors::Error);
  // The same bytes pass when the limit equals the inflated size exactly, so the limit is
  // inclusive.
  EXPECT_EQ(CreateSegment(h.Bytes() + bomb, nullptr, 8u << 20).content.Bytes().size(), 8u << 20);
}

TEST(SegmentTest, GetReadsObjectKeysOnly) {
  Segment s = Make(kTypeHeader, Content(json{{"id", "e1"}}));
  EXPECT_EQ(s.Get("id"), "e1");
  // An absent key gives JSON null, while content that is not an object throws, so callers can tell
  // the two cases apart.
  EXPECT_TRUE(s.Get("missing").is_null());
  Segment text = Make(kTypeHeader, Content(std::string("x")));
  EXPECT_THROW(text.Get("id"), vask::errors::Error);
}

}  // namespace
}  // namespace orvane::vodor::segment
