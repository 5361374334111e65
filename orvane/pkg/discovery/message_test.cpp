/*
 * Pins down how discovery messages are parsed, read, packed and printed. Hand-built byte strings
 * go into ParseMessage, while messages filled by setters go out through Pack and String. A frame
 * has a four-byte header, whose second byte is the command and whose last two are the big-endian
 * payload length, then fields made of a code byte, a two-byte big-endian length and the value.
 * Failures are expected as vask errors, compared by full text for bad frames and by code for the
 * readers. The last test feeds altered and random frames through the same path.
 */
#include "orvane/pkg/discovery/message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vask/errors/error.h"

namespace orvane::discovery {
namespace {

// Takes ints so that values such as 0xff need no cast at the call, and appends one byte at a time
// so that zero bytes stay in the string, where a C literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out += static_cast<char>(v);
  return out;
}

// One refused frame with the exact error text. The positions in that text count from the start of
// the datagram, header included: a field cut after its code at offset 4 is reported at pos 5 of 6
// bytes.
struct BadFrame {
  const char* name;
  std::string datagram;
  const char* error;
};

TEST(ParseMessage, RefusesMalformedFramesWhole) {
  // The announced total is the payload length plus the four header bytes: 5 gives 9, and 0x0410
  // gives 1040 + 4 = 1044 against the 1024 bytes present. Where the totals agree, the field walk
  // must still catch a length that cannot be read or a value that would end too late, such as 7 +
  // 10 in a frame of 9 bytes.
  const std::vector<BadFrame> cases = {
      {"three bytes", Bytes({1, 0, 0}), "invalid format, less than 4: 3"},
      {"empty", "", "invalid format, less than 4: 0"},
      {"announces 5 on 8", Bytes({1, 0, 0, 5, 3, 0, 1, 'a'}), "invalid total 9 and data length 8"},
      {"half a field header", Bytes({1, 0, 0, 2, 7, 0}), "invalid format, length does not match 1, pos: 5, 6"},
      {"value runs past the end", Bytes({1, 0, 0, 5, 3, 0, 10, 'a', 'b'}),
       "invalid format, length does not match 2, pos: 7, len: 10"},
      {"good field then a cut one", Bytes({1, 0, 0, 6, 3, 0, 1, 'a', 11, 0}),
       "invalid format, length does not match 1, pos: 9, 10"},
      {"cut at the read buffer", std::string(Bytes({1, 0, 0x04, 0x10, 3, 0x04, 0x0d})) + std::string(1017, 'x'),
       "invalid total 1044 and data length 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseMessage(c.datagram, {"10.0.0.1", 10001});
      // Not fatal, so the remaining frames are still tried; the trace above names the frame that
      // was accepted.
      ADD_FAILURE() << "parsed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.what(), std::string(c.error));
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
  }
}

// A payload length of 0 is valid: the header alone makes a whole message, and the sender passed
// next to the datagram comes back as host:port.
TEST(ParseMessage, TheDiscoveryRequestHasNoFields) {
  auto m = ParseMessage(Bytes({1, 0, 0, 0}), {"10.0.0.2", 5555});
  EXPECT_TRUE(m.IsDiscoveryRequest());
  EXPECT_FALSE(m.IsDiscoveryResponse());
  EXPECT_FALSE(m.IsBeacon());
  EXPECT_EQ(m.RawData(), Bytes({1, 0, 0, 0}));
  EXPECT_EQ(m.From().String(), "10.0.0.2:5555");
}

TEST(ParseMessage, EmptyValuesAndRepeatedCodes) {
  // code 3 empty; code 11 twice, the second wins.
  auto m = ParseMessage(Bytes({2, 6, 0, 15, 3, 0, 0, 11, 0, 1, 'a', 11, 0, 2, 'b', 'c', 3, 0, 0}));
  // The payload adds up to 3 + 4 + 5 + 3 = 15 bytes. A field of length 0 is present with an empty
  // value, which differs from a missing field.
  EXPECT_EQ(m.GetValue(kFirmware), "");
  EXPECT_EQ(m.Hostname(), "bc");
  // Four fields on the wire leave two entries, because a repeated code replaces the earlier value.
  EXPECT_EQ(m.Data().size(), 2u);
  // Command 6 counts as a beacon and as a response at once, so the two predicates do not exclude
  // each other.
  EXPECT_TRUE(m.IsBeacon());
  EXPECT_TRUE(m.IsDiscoveryResponse());
}

// Returns the code of the vask error that f throws, or an empty string if f returns normally.
// Exceptions of other types pass through and fail the test.
std::string CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vask::errors::Error& e) {
    return e.code();
  }
  return "";
}

TEST(Readers, MacAndIPv4) {
  Message m(2, kCmdBeacon);
  EXPECT_EQ(CodeOf([&] { m.Mac(); }), kErrNotExists);
  // Address and IP share one field here, six bytes followed by four, and both readers take their
  // part from it.
  m.SetMacAndIPv4({0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03}, IPv4Mapped(10, 1, 2, 3));
  EXPECT_EQ(MacText(m.Mac()), "aa:bb:cc:01:02:03");
  EXPECT_EQ(IPText(m.IPv4()), "10.1.2.3");
  // A malformed code 1 wins over a good code 2.
  m.SetString(kMac, "12345");
  EXPECT_EQ(CodeOf([&] { m.Mac(); }), kErrParseFailed);
  // Nine bytes, one short of the 6 + 4 that the combined field needs.
  m.SetString(kMacAndIPv4, "123456789");
  EXPECT_EQ(CodeOf([&] { m.IPv4(); }), kErrParseFailed);
}

TEST(Readers, Integers) {
  Message m;
  EXPECT_EQ(CodeOf([&] { m.Port(); }), kErrNotExists);
  // A port that is present but too short reads as 0, while a missing one throws; callers see two
  // different outcomes.
  m.SetString(kPort, "\x01\x02");
  EXPECT_EQ(m.Port(), 0);
  m.SetPort(8443);
  EXPECT_EQ(m.Port(), 8443);
  // The first four bytes form a signed big-endian number: 0xfffffffe is -2.
  m.SetString(kPort, Bytes({0xff, 0xff, 0xff, 0xfe, 9, 9}));  // extra bytes ignored
  EXPECT_EQ(m.Port(), -2);
  m.SetRevision(-5);
  EXPECT_EQ(m.Revision(), -5);
  // Seven bytes of revision also read as 0 without an error, although a port would already be
  // taken from its first four.
  m.SetString(kRevision, "1234567");
  EXPECT_EQ(m.Revision(), 0);
  m.SetUptimeSeconds(125);
  EXPECT_EQ(m.UptimeSeconds(), 125);
  m.SetMode("standalone");
  EXPECT_EQ(m.Mode(), "standalone");
  EXPECT_EQ(m.Data().count(kUptime), 1u);
}

TEST(Readers, FlagsSystemIdAndControllerId) {
  struct Case {
    std::string value;
    bool adopted;
  };
  // The adopted flag is inverted on the wire: a byte of 0 means adopted, and 1 or 2 means not
  // adopted.
  for (const auto& c : std::vector<Case>{{Bytes({0}), true}, {Bytes({1}), false}, {Bytes({2, 1}), false}}) {
    Message m;
    m.SetString(kAdopted, c.value);
    EXPECT_EQ(m.Adopted(), c.adopted);
  }
  Message m;
  m.SetString(kAdopted, "");
  EXPECT_EQ(CodeOf([&] { m.Adopted(); }), kErrParseFailed);
  // This flag is not inverted, and the trailing 0 does not clear it. An empty flag value, as
  // above, is a parse error and not false.
  m.SetString(kDefaultCredentials, Bytes({1, 0}));
  EXPECT_TRUE(m.DefaultCredentials());
  // Each byte becomes two lower-case hex digits, so the leading zero of 0a and the final 00 byte
  // both stay.
  m.SetString(kSystemID, Bytes({0x0a, 0xff, 0x00}));
  EXPECT_EQ(m.SystemID(), "0aff00");

  // Caught by hand because CodeOf would lose the message, and here the prefix naming the reader is
  // checked too.
  try {
    m.ControllerID();
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "controller ID: NotExists");
    EXPECT_EQ(e.code(), kErrNotExists);
  }
  m.SetString(kControllerID, std::string(15, 'x'));
  EXPECT_EQ(CodeOf([&] { m.ControllerID(); }), kErrLengthIsNotEnough);
  // Twenty bytes: four that the reader must pass over, then sixteen that form the ID. As i * 17 is
  // 0x11 * i, the bytes run 00, 11, 22 up to ff, and a shift by one byte would show in the text.
  std::string twenty = "skip";
  for (int i = 0; i < 16; ++i) twenty += static_cast<char>(i * 17);
  m.SetString(kControllerID, twenty);
  EXPECT_EQ(m.ControllerID(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Pack, EncodesHeaderAndFieldsAndRoundTrips) {
  Message m(2, 6);
  m.SetFirmware("1.2");
  // The payload length 6 is one code byte, two length bytes and the three characters of the value.
  EXPECT_EQ(m.Pack(), Bytes({2, 6, 0, 6, 3, 0, 3, '1', '.', '2'}));

  m.SetHostName("dev");
  m.SetMacAndIPv4({1, 2, 3, 4, 5, 6}, IPv4Mapped(192, 168, 7, 9));
  m.SetString(99, Bytes({1, 2, 3}));
  auto back = ParseMessage(m.Pack());
  EXPECT_EQ(back.Hostname(), "dev");
  EXPECT_EQ(back.Firmware(), "1.2");
  EXPECT_EQ(IPText(back.IPv4()), "192.168.7.9");
  // Only code 99 may appear here; the codes that have readers of their own are not reported as
  // unknown.
  ASSERT_EQ(back.UnknownField().size(), 1u);
  EXPECT_EQ(back.UnknownField().at(99), Bytes({1, 2, 3}));
}

// Both lengths on the wire have 16 bits, so 65535 is the limit for a value and for the payload.
// The first message breaks it with one value of 70000 bytes. In the second each value of 30000
// fits, but the three fields need 3 * 30003 = 90009 bytes.
TEST(Pack, RefusesWhatDoesNotFitInsteadOfTruncating) {
  Message big;
  big.SetString(kHostname, std::string(70000, 'a'));
  EXPECT_THROW(big.Pack(), vask::errors::Error);
  Message many;
  for (int c = 100; c < 103; ++c) many.SetString(static_cast<std::uint8_t>(c), std::string(30000, 'b'));
  EXPECT_THROW(many.Pack(), vask::errors::Error);
}

TEST(String, PrintsKnownLinesThenUnknownFields) {
  Message m(1, kCmdBeacon);
  m.SetMacAndIPv4({0xde, 0xad, 0xbe, 0xef, 0, 1}, IPv4Mapped(10, 9, 8, 7));
  m.SetUptimeSeconds(3600);
  m.SetAdopted(false);
  m.SetString(99, Bytes({1, 2, 3}));
  // A known code without a line of its own: it must be neither printed nor listed among the
  // unknown fields.
  m.SetAppVersion("not printed");
  EXPECT_EQ(m.String(),
            "message: from unknown\n"
            "Request: false, Response: true, Beacon: true\n"
            "\tmac: de:ad:be:ef:00:01\n"
            "\tip: 10.9.8.7\n"
            "\tuptime:1h0m0s\n"
            "\tAdopted: false\n"
            "\tUnknown 99([1 2 3])\n");
  // Below a minute only seconds appear, while 3600 above keeps its zero minutes and seconds; 125
  // is 2 * 60 + 5.
  EXPECT_EQ(SecondsText(45), "45s");
  EXPECT_EQ(SecondsText(125), "2m5s");
  EXPECT_EQ(SecondsText(0), "0s");
  EXPECT_EQ(SecondsText(-45), "-45s");
}

// Random and mutated frames: the parser either refuses a frame or returns
// fields that lie inside it; every reader and String run without fault. Run
// under the sanitizer build, an over-read stops the test.
TEST(ParseMessage, Fuzz) {
  // The fixed seed lets a failing run be repeated.
  std::mt19937 rng(20240501);
  Message seed(2, kCmdBeacon);
  seed.SetMacAndIPv4({1, 2, 3, 4, 5, 6}, IPv4Mapped(10, 0, 0, 1));
  seed.SetHostName("host");
  seed.SetString(kControllerID, std::string(20, 'c'));
  seed.SetRevision(7);
  const std::string base = seed.Pack();
  int parsed = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string d;
    // Even rounds damage a valid frame with one to four edits, which gets deep into the field
    // walk; odd rounds build short frames from nothing.
    if (i % 2 == 0) {
      d = base;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 3) {
          case 0:
            d[rng() % d.size()] = static_cast<char>(rng());
            break;
          case 1:
            d.resize(rng() % (d.size() + 1));
            break;
          default:
            d.insert(d.begin() + static_cast<long>(rng() % (d.size() + 1)), static_cast<char>(rng()));
        }
        // An empty frame must end the edits, since the next one could take a remainder by its
        // size, which is zero.
        if (d.empty()) break;
      }
    } else {
      d.resize(rng() % 40);
      // Bytes of 0 to 7 keep the announced lengths small. A high length byte other than 0 would
      // announce at least 256 bytes, which a frame of at most 39 can never hold.
      for (auto& c : d) c = static_cast<char>(rng() % 8);
    }
    try {
      auto m = ParseMessage(d);
      ++parsed;
      const auto raw = m.RawData();
      ASSERT_EQ(raw.size(), d.size());
      for (const auto& [code, value] : m.Data()) {
        // Comparing addresses requires that the values and the raw data view the same buffer; a
        // copy on either side would break this check.
        ASSERT_GE(value.data(), raw.data());
        ASSERT_LE(value.data() + value.size(), raw.data() + raw.size());
      }
      (void)m.String();
      (void)ParseMessage(m.Pack());
    } catch (const vask::errors::Error&) {
    }
  }
  EXPECT_GT(parsed, 100);  // the run reached the field walk, not just the length checks
}

}  // namespace
}  // namespace orvane::discovery
