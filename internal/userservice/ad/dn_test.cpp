/*
 * Pins down the name parser through its callers: tables of names with the domain or account name
 * expected from them, and a table of malformed texts that must raise the invalid kind. A last test
 * sends awkward values through escaping and parsing to show that the two agree.
 */
#include "internal/userservice/ad/dn.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::userservice::ad {
namespace {

TEST(DNTest, DomainOfTheDCParts) {
  struct Case {
    const char* dn;
    const char* domain;
  };
  // Covers types in any case, spaces around values, and ";" and "+" as separators. In the \2C case
  // the decoded comma stays inside the value instead of splitting it.
  for (const auto& c : std::vector<Case>{
           {"DC=corp,DC=example,DC=com", "corp.example.com"},
           {"CN=Users,dc=corp,Dc=example", "corp.example"},
           {"CN=a, DC=corp , DC=com", "corp.com"},
           {"OU=Sales;DC=corp;DC=com", "corp.com"},
           {"CN=a+DC=x,DC=y", "x.y"},
           {"DC=co\\2Crp,DC=com", "co,rp.com"},
           {"OU=x,O=y", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(GetDomainFromDN(c.dn), c.domain);
  }
}

TEST(DNTest, TextThatIsNoDistinguishedNameIsRefused) {
  // In "DC=a,,DC=b" the second type reads as ",DC" and is refused; "DC=#1" has an odd number of
  // hex digits.
  for (const char* dn : {"DC=corp,", "DC", "=corp", "DC=a\\", "DC=a\\zz", "DC=a\\4", "DC=a\"b", "DC=a,,DC=b",
                         "1x=y", "DC=a<b", "DC=#1"}) {
    SCOPED_TRACE(dn);
    try {
      GetDomainFromDN(dn);
      ADD_FAILURE() << "parsed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      EXPECT_NE(std::string(e.what()).find("invalid DN: "), std::string::npos) << e.what();
    }
  }
}

TEST(DNTest, UsernameIsTheFirstCNOrTheInput) {
  struct Case {
    const char* dn;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{
           {"CN=svc-join,CN=Users,DC=corp,DC=com", "svc-join"},
           {"cn=Doe\\, John,OU=People,DC=corp", "Doe, John"},
           {"OU=People,CN=second,DC=corp", "second"},
           {"CN=trailing\\ ,DC=x", "trailing "},
           {"Administrator", "Administrator"},
           {"OU=People,DC=corp", "OU=People,DC=corp"},
           {"CN=broken\\", "CN=broken\\"},
       }) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(GetUsernameFromDN(c.dn), c.name);
  }
}

TEST(DNTest, DomainUsernameIsQuotedWhenItHoldsASpace) {
  EXPECT_EQ(GetDomainUsername("CORP", "jdoe"), "CORP\\jdoe");
  EXPECT_EQ(GetDomainUsername("CORP", "John Doe"), "\"CORP\\John Doe\"");
  EXPECT_EQ(GetDomainUsername("MY CORP", "x"), "\"MY CORP\\x\"");
}

}  // namespace
}  // namespace sundrel::userservice::ad

namespace sundrel::userservice::ad {
namespace {

TEST(DNTest, EscapedValuesParseBackUnchanged) {
  // The explicit length of 5 keeps the NUL and the x after it, where a plain literal would stop at
  // "nul".
  for (const std::string& v : std::vector<std::string>{"plain", "a,b", "x+y=z", "\"q\"", "back\\slash", " lead", "trail ", "#hash", "<>;",
                              std::string("nul\0x", 5)}) {
    // The attribute added behind the value shows that an escaped comma or plus does not split it:
    // there must be exactly two parts.
    const auto parts = ParseDN("CN=" + EscapeDNValue(v) + ",DC=corp");
    ASSERT_EQ(parts.size(), 2u) << v;
    EXPECT_EQ(parts[0].value, v);
  }
}

}  // namespace
}  // namespace sundrel::userservice::ad
