/*
 * Exercises messages by building them, framing them to bytes and parsing those bytes back through
 * the request, response and event wrappers. Where the exact wire form matters, the expected bytes
 * are put together from segment headers and text. Frame supplies headers that New would not
 * produce, such as a list or one with a key left out.
 */
#include "orvane/pkg/ncpv4/ncpv4.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "vask/errors/error.h"

namespace orvane::ncpv4 {
namespace {

using nlohmann::json;
using vodor::segment::Content;

// Goes straight to the framing layer, so the header can be any JSON value and no id or timestamp
// is filled in.
std::string Frame(const json& header, Content body = Content()) {
  vodor::Message m;
  m.SetHeader(Content(header)).SetBody(std::move(body));
  return m.Build();
}

TEST(NcpTest, RequestsGetFreshIdsAndTheirAction) {
  auto a = message::request::New("info");
  auto b = message::request::New("info");
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.ID().size(), 36u);
  // The version digit of a UUID follows two groups and two dashes: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(a.ID()[14], '4');
  EXPECT_EQ(a.Action(), "info");
  EXPECT_EQ(a.Header()->GetType(), "request");
}

TEST(NcpTest, RequestWireHeaderKeysInByteOrder) {
  auto r = message::request::New("getUserById");
  r.SetPayload(std::string("u1"));
  std::string wire = r.Build();
  std::string expected_header = fmt::format(R"({{"action":"getUserById","id":"{}","timestamp":{},"type":"request"}})",
                                            r.ID(), r.Header()->Timestamp());
  // Types 1 and 2 mark the header and the body segment. The JSON header has format 1 and the text
  // payload format 2; the last number is the content's length, 2 for "u1".
  vodor::segment::Header h{1, 1, false, 0, static_cast<std::uint32_t>(expected_header.size())};
  vodor::segment::Header b{2, 2, false, 0, 2};
  EXPECT_EQ(wire, h.Bytes() + expected_header + b.Bytes() + "u1");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Leaves two seconds of slack, as the clock may move on between New and this line.
  EXPECT_LE(std::abs(now.count() - r.Header()->Timestamp()), 2);
}

TEST(NcpTest, ResponseCarriesTheGivenIdAndRoundTrips) {
  auto r = message::response::New("req-1", 3, "boom");
  r.SetHeader("serviceErrCode", 42).SetResult(Content(json{{"ok", false}}));
  // Reading from the parsed frame rather than from r shows that the values survive encoding.
  auto back = CreateMessage(r.Build());
  ASSERT_TRUE(back);
  ASSERT_NE(back->Header(), nullptr);
  message::response::Response parsed(*back);
  EXPECT_EQ(parsed.ID(), "req-1");
  EXPECT_EQ(parsed.ReturnCode(), 3);
  EXPECT_EQ(parsed.ErrorMessage(), "boom");
  EXPECT_EQ(parsed.Header()->Extra("serviceErrCode"), 42);
  EXPECT_EQ(parsed.Result().JSON(), (json{{"ok", false}}));
}

TEST(NcpTest, EventRoundTrip) {
  auto e = message::event::New("userChanged");
  e.SetPayload(Content(json{{"action", "add"}}));
  auto back = CreateMessage(e.Build());
  ASSERT_TRUE(back);
  message::event::Event parsed(*back);
  EXPECT_EQ(parsed.Name(), "userChanged");
  EXPECT_EQ(parsed.Header()->GetType(), "event");
  EXPECT_EQ(parsed.Payload().JSON(), (json{{"action", "add"}}));
}

TEST(NcpTest, CreateHeaderRules) {
  auto h = CreateHeader(json{{"id", "e1"}, {"type", "event"}, {"timestamp", 12.9}, {"name", "n"}, {"more", json::array({1})}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID(), "e1");
  EXPECT_EQ(h->GetType(), "event");
  EXPECT_EQ(h->Timestamp(), 12);
  // The fixed keys have been taken out, so just the remaining ones are left as extras.
  EXPECT_EQ(h->Extras(), (json{{"name", "n"}, {"more", json::array({1})}}));

  // Mistyped fixed keys are dropped instead of being kept as extras, so nothing is left of the
  // three entries.
  auto odd = CreateHeader(json{{"id", 5}, {"type", 7}, {"timestamp", "soon"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ID(), "");
  EXPECT_EQ(odd->GetType(), "");
  EXPECT_EQ(odd->Timestamp(), 0);
  EXPECT_TRUE(odd->Extras().empty());

  // The fraction is cut towards zero: -3.7 gives -3, where rounding down would give -4.
  EXPECT_EQ(CreateHeader(json{{"timestamp", -3.7}})->Timestamp(), -3);
  EXPECT_FALSE(CreateHeader(json::array()));
  EXPECT_FALSE(CreateHeader(json("x")));
}

TEST(NcpTest, ExtraIdOverridesOnTheWire) {
  auto m = New(std::string(kTypeEvent));
  m.Header()->Add("id", "forced");
  m.Header()->Add("timestamp", 1);
  EXPECT_EQ(m.Header()->Serialize(), (json{{"id", "forced"}, {"type", "event"}, {"timestamp", 1}}));
  // The extra id replaced the fixed one during Serialize, so the parser meets one "id" key and
  // stores it as the ordinary id.
  auto back = CreateMessage(m.Build());
  EXPECT_EQ(back->Header()->ID(), "forced");
}

TEST(NcpTest, HeaderThatIsNotAnObjectGivesAMessageWithoutHeader) {
  auto m = CreateMessage(Frame(json::array({json{{"id", "x"}}}), std::string("b")));
  ASSERT_TRUE(m);
  // The object inside the list does not count, because CreateHeader looks at the outermost value.
  // The body still arrives, whereas bytes that are no frame give no message at all.
  EXPECT_EQ(m->Header(), nullptr);
  EXPECT_EQ(m->Body().Text(), "b");
  EXPECT_FALSE(CreateMessage("garbage"));
}

TEST(NcpTest, ErrorMessageAndReturnCodeForms) {
  struct Case {
    json error;
    std::string text;
  };
  // In the third case 1000000 has exponent 6 and 0.00001 has exponent -5, both just outside the
  // range -4 to 5 that prints without an exponent.
  const Case cases[] = {
      {"plain", "plain"},
      {json::array({"a", "b"}), "[a b]"},
      {json::array({1, 1.5, true, nullptr, 1000000, 0.00001}), "[1 1.5 true <nil> 1e+06 1e-05]"},
      {json::array({json::array({"x"}), json{{"k", "v"}}}), "[[x] map[k:v]]"},
      {json::array(), "[]"},
  };
  for (const auto& c : cases) {
    // The code 1.0 stays a float on the wire, so ReturnCode takes its floating-point branch and
    // cuts it to 1.
    auto m = CreateMessage(Frame(json{{"id", "1"}, {"type", "response"}, {"errorCode", 1.0}, {"error", c.error}}));
    ASSERT_TRUE(m);
    message::response::Response r(*m);
    EXPECT_EQ(r.ErrorMessage(), c.text);
    EXPECT_EQ(r.ReturnCode(), 1);
  }
  // The absent errorCode reads as null and the error 3 is neither a text nor a list, so both
  // readers throw.
  auto missing = CreateMessage(Frame(json{{"id", "1"}, {"type", "response"}, {"error", 3}}));
  message::response::Response r(*missing);
  EXPECT_THROW(r.ReturnCode(), vask::errors::Error);
  EXPECT_THROW(r.ErrorMessage(), vask::errors::Error);
}

TEST(NcpTest, NewAppliesOptionsInOrder) {
  auto m = New("cancel", {WithID("first"), WithID("second")});
  EXPECT_EQ(m.Header()->ID(), "second");
  EXPECT_TRUE(m.Body().IsNull());
}

TEST(NcpTest, JSONBytesEventKeepsTheEncodedBodyAsItStands) {
  // Keys out of order and spacing that a re-encoding would change.
  const std::string body = R"({"pool": "p1", "a":[1, 2]})";
  std::string wire = MarshalJSONBytesEvent("storageChanged", body);

  // A frame holds two segment headers of 8 bytes each, so 16 is the least it can measure.
  ASSERT_GE(wire.size(), 16u);
  vodor::segment::Header head{};
  std::size_t used = 0;
  // used receives the length of the first segment. The header text therefore runs from byte 8 up
  // to used, and the body segment begins at used.
  auto first = vodor::segment::CreateSegment(wire, &used);
  EXPECT_EQ(first.header.type, 1);
  EXPECT_EQ(first.header.format, 1);
  std::string header_text = wire.substr(8, used - 8);
  json header = json::parse(header_text);
  ASSERT_TRUE(header["id"].is_string());
  std::string id = header["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(now.count() - header["timestamp"].get<std::int64_t>()), 2);
  // Id and timestamp differ from run to run, so they are taken from the frame itself; the check is
  // on key order and on the absence of blanks.
  EXPECT_EQ(header_text, fmt::format(R"({{"id":"{}","name":"storageChanged","timestamp":{},"type":"event"}})", id,
                                     header["timestamp"].get<std::int64_t>()));

  head = {2, 1, false, 0, static_cast<std::uint32_t>(body.size())};
  // Compares raw bytes, since comparing parsed values would hide reordered keys or lost blanks.
  EXPECT_EQ(wire.substr(used), head.Bytes() + body);

  auto back = CreateMessage(wire);
  ASSERT_TRUE(back);
  message::event::Event parsed(*back);
  EXPECT_EQ(parsed.Name(), "storageChanged");
  EXPECT_EQ(parsed.Payload().JSON(), json::parse(body));

  auto other = CreateMessage(MarshalJSONBytesEvent("storageChanged", body));
  ASSERT_TRUE(other && other->Header());
  EXPECT_NE(other->Header()->ID(), id) << "every event gets a fresh id";
}

TEST(NcpTest, JSONBytesEventRefusesANameJSONCannotCarry) {
  try {
    // The byte 0xff cannot occur in UTF-8, so encoding the header fails.
    MarshalJSONBytesEvent("bad\xff", "{}");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("encode header failed: ")) << e.what();
  }
}

}  // namespace
}  // namespace orvane::ncpv4
