/*
 * Checks the wire form of a message against bytes put together by hand, and what parsing accepts
 * or refuses. Seg makes the raw segments, so the expected bytes do not come from Message itself.
 * The remaining cases cover round trips, swapped segments, cut or overlong input, and payloads
 * that are empty, malformed or wrongly marked as compressed.
 */
#include "orvane/pkg/vodor/vodor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::vodor {
namespace {

using nlohmann::json;
using segment::Content;

// Makes one uncompressed segment by hand, with the length field taken from the payload, so a test
// can choose type and format freely, even ones that do not match the payload.
std::string Seg(std::uint8_t type, std::uint8_t format, std::string payload) {
  segment::Header h{type, format, false, 0, static_cast<std::uint32_t>(payload.size())};
  return h.Bytes() + payload;
}

TEST(VodorTest, BuildGoldenBytes) {
  Message m;
  m.SetHeader(Content(json{{"id", "a"}})).SetBody(Content(std::string("ok")));
  std::string expected = Seg(1, 1, R"({"id":"a"})") + Seg(2, 2, "ok");
  EXPECT_EQ(m.Build(), expected);
  // The payload {"id":"a"} is 10 characters long; the length counts the payload without the
  // segment header.
  EXPECT_EQ(m.Header()->header.length, 10u);
  EXPECT_EQ(m.Body()->header.format, segment::kFormatText);
}

TEST(VodorTest, BuildNeedsBothSegments) {
  Message m;
  m.SetHeader(Content(json::object()));
  EXPECT_THROW(m.Build(), vask::errors::Error);
}

TEST(VodorTest, RoundTripWithCompressionOnBothSegments) {
  Message m;
  m.SetHeader(Content(json{{"type", "event"}}), true).SetBody(Content(segment::Bytes{1, 2, 3}), true);
  auto back = CreateMessage(m.Build());
  ASSERT_TRUE(back);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(back->Header()->content.JSON(), (json{{"type", "event"}}));
  EXPECT_EQ(back->Body()->content.Bytes(), (segment::Bytes{1, 2, 3}));
  EXPECT_TRUE(back->Body()->header.compression);
}

TEST(VodorTest, BodyFirstIsSwapped) {
  auto m = CreateMessage(Seg(2, 2, "body") + Seg(1, 1, R"({"id":"x"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body()->content.Text(), "body");
  EXPECT_EQ(m->Header()->content.JSON(), (json{{"id", "x"}}));
}

TEST(VodorTest, SecondTypeIsNotChecked) {
  // Both segments carry type 1. The first becomes the header and the second is still taken as the
  // body.
  auto m = CreateMessage(Seg(1, 1, "{}") + Seg(1, 2, "b"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body()->content.Text(), "b");
}

TEST(VodorTest, LengthsAndTrailingBytes) {
  std::string wire = Seg(1, 1, R"({"a":1})") + Seg(2, 2, "xyz");
  EXPECT_TRUE(CreateMessage(wire));
  // With the last byte gone, the body announces 3 bytes but only "xy" is there.
  EXPECT_FALSE(CreateMessage(wire.substr(0, wire.size() - 1)));
  auto extra = CreateMessage(wire + "trailing");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Body()->content.Text(), "xyz");
  EXPECT_FALSE(CreateMessage(""));
  // Seven bytes are fewer than the 8 of a segment header, so not even the first header can be
  // read.
  EXPECT_FALSE(CreateMessage(wire.substr(0, 7)));
  EXPECT_FALSE(CreateMessage(Seg(1, 1, "{}")));  // no second segment
  EXPECT_FALSE(CreateMessage(Seg(1, 1, "{}") + "\x02\x02\x00"));
}

TEST(VodorTest, EmptyBodyIsNullAndReadsAsEmptyObject) {
  Message m;
  m.SetHeader(Content(json::object())).SetBody(Content());
  std::string wire = m.Build();
  // The header segment is 8 header bytes plus the 2 of {}, so the body segment starts at offset
  // 10.
  EXPECT_EQ(wire.substr(10), Seg(2, 1, "null"));
  auto back = CreateMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Body()->content.JSON(), json::object());
  EXPECT_TRUE(back->Body()->content.IsNull());
}

// The header of a message whose body is not JSON stays readable, so that the
// request waiting on it can be failed instead of left to its time-out.
TEST(VodorTest, BodyThatIsNotJSONKeepsTheHeader) {
  auto m = CreateMessage(Seg(1, 1, R"({"id":"r1"})") + Seg(2, 1, "{garbage"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header()->content.JSON(), (json{{"id", "r1"}}));
  EXPECT_TRUE(m->Body()->content.IsMalformed());
  EXPECT_THROW((void)m->Body()->content.JSON(), vask::errors::Error);
}

TEST(VodorTest, BadCompressedHeaderYieldsNothing) {
  // The compression flag is set but the payload is the plain text null, which does not inflate.
  // The intact body that follows does not save the message.
  segment::Header h{1, 1, true, 0, 4};
  EXPECT_FALSE(CreateMessage(h.Bytes() + "null" + Seg(2, 2, "x")));
}

}  // namespace
}  // namespace orvane::vodor
