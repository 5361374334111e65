/*
 * Pins down the exact text that Run, IsSensitiveKey and URL give back. RunText sends a table of
 * JSON texts through three of Run's overloads, while the Run tests cover a null pointer, header
 * maps and values already decoded. Results are compared as whole strings, so key order, spacing,
 * number form and escapes count as much as the redaction itself. The last two tests call the key
 * check and the query string search directly, without JSON around them.
 */
#include "vask/logger/redact/redact.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vask::logger::redact {
namespace {

// One row of the table: the input and the exact output wanted. The name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
  // Test names and failure lines show the case by its name.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class RunText : public ::testing::TestWithParam<TextCase> {};

// Every row must give the same result as a std::string, a string_view and a byte vector, so the
// overloads cannot drift apart.
TEST_P(RunText, GivesRedactedJSON) {
  const auto& c = GetParam();
  // The redact:: prefix is needed: inside a test body a plain Run would find the member function
  // of that name in testing::Test.
  EXPECT_EQ(redact::Run(c.in), c.want);
  EXPECT_EQ(redact::Run(std::string_view(c.in)), c.want);
  EXPECT_EQ(redact::Run(std::vector<std::uint8_t>(c.in.begin(), c.in.end())), c.want);
}

// A sensitive key loses its whole value, be it object, list, number or null. Text inside a value
// is rewritten only when something in it was redacted, so "{ \"b\": 1 }" keeps its spaces. In a
// query the parameter's name decides, not its value: q=token stays. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, and becomes 9007199254740992. Exponents appear at 1e21 and 1e-7, but
// not at 1e20 or 0.000001. 1e400 fits no double, so the whole document gives the fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunText,
    ::testing::Values(
        TextCase{"KeyCaseIgnored", R"({"user":"bob","Password":"hunter2"})", R"({"Password":"REDACTED","user":"bob"})"},
        TextCase{"KeyTrimmed", R"({" Token ":"abc"})", R"({" Token ":"REDACTED"})"},
        TextCase{"AnyValueKind", R"({"secret":{"a":1},"pw":[1,2],"psk":null,"wep":true,"creds":3})",
                 R"({"creds":"REDACTED","psk":"REDACTED","pw":"REDACTED","secret":"REDACTED","wep":"REDACTED"})"},
        // Parts of keys count too, so compound names of secrets are caught.
        TextCase{"ContainedWords", R"({"access_token":"a","refresh_token":"b","secretKey":"c","X-Api-Key":"d"})",
                 R"({"X-Api-Key":"REDACTED","access_token":"REDACTED","refresh_token":"REDACTED","secretKey":"REDACTED"})"},
        TextCase{"OrdinaryKeysKept", R"({"username":"u","name":"n","size":1,"Content-Type":"t"})",
                 R"({"Content-Type":"t","name":"n","size":1,"username":"u"})"},
        TextCase{"ListInListInObject", R"({"a":[[{"secret":12,"ok":1}],"s",[[3]]]})",
                 R"({"a":[[{"ok":1,"secret":"REDACTED"}],"s",[[3]]]})"},
        TextCase{"NestedObject", R"({"user":{"name":"n","cookie":"c","deep":{"authorization":"Bearer x"}}})",
                 R"({"user":{"cookie":"REDACTED","deep":{"authorization":"REDACTED"},"name":"n"}})"},
        TextCase{"PasswdAndCredentialKeys",
                 R"({"passwd":"a","smbCredential":{"user":"u","pass":"p"},"Credentials":["c"],"user":"u"})",
                 R"({"Credentials":"REDACTED","passwd":"REDACTED","smbCredential":"REDACTED","user":"u"})"},
        // "auth" carries a Basic or Bearer value; as a part of a key it is not a secret.
        TextCase{"AuthIsAWholeKey", R"({"auth":"Basic dXNlcjpwYXNz","author":"Ann","oauthProvider":"x"})",
                 R"({"auth":"REDACTED","author":"Ann","oauthProvider":"x"})"},
        // An rclone remote's "pass" is a secret; "bypass" and "passage" are not.
        TextCase{"PassIsAWholeKey", R"({"pass":"s3cret","bypass":"on","passage":"x"})",
                 R"({"bypass":"on","pass":"REDACTED","passage":"x"})"},
        // JSON held in a text value is redacted as a document of its own.
        TextCase{"JSONInText", R"({"data":"{\"password\":\"p\",\"b\":1}"})",
                 R"({"data":"{\"b\":1,\"password\":\"REDACTED\"}"})"},
        TextCase{"JSONListInText", R"({"data":"[{\"token\":\"t\"},2]"})", R"({"data":"[{\"token\":\"REDACTED\"},2]"})"},
        TextCase{"JSONInTextInText", R"({"a":"{\"b\":\"{\\\"secret\\\":1}\"}"})",
                 R"({"a":"{\"b\":\"{\\\"secret\\\":\\\"REDACTED\\\"}\"}"})"},
        TextCase{"JSONInTextWithoutSecretsKeptAsWritten", R"({"data":"{ \"b\": 1 }"})", R"({"data":"{ \"b\": 1 }"})"},
        TextCase{"TextThatLooksLikeJSONKept", R"({"data":"{not json"})", R"({"data":"{not json"})"},
        // Sensitive parameters of query strings in text values.
        TextCase{"QueryTokenInLink", R"({"link":"https://h/p?access_token=abc&x=1#f"})",
                 R"({"link":"https://h/p?access_token=REDACTED\u0026x=1#f"})"},
        TextCase{"QueryInSentence", R"({"msg":"GET /a?x=1&Token=abc failed"})",
                 R"({"msg":"GET /a?x=1\u0026Token=REDACTED failed"})"},
        TextCase{"FormBodyInText", R"({"body":"password=p&user=u"})", R"({"body":"password=REDACTED\u0026user=u"})"},
        TextCase{"PercentEncodedParameterName", R"({"u":"/p?access%5Ftoken=abc"})",
                 R"({"u":"/p?access%5Ftoken=REDACTED"})"},
        TextCase{"OrdinaryQueryKept", R"({"link":"https://h/p?page=2&q=token"})",
                 R"({"link":"https://h/p?page=2\u0026q=token"})"},
        TextCase{"TextsInListsSearched", R"({"a":["x?token=1","{\"secret\":2}","plain"]})",
                 R"({"a":["x?token=REDACTED","{\"secret\":\"REDACTED\"}","plain"]})"},
        TextCase{"KeysSorted", R"({"b":1,"a":2,"C":3,"_":4})", R"({"C":3,"_":4,"a":2,"b":1})"},
        TextCase{"HTMLEscaped", R"({"x":"<a&b>"})", R"({"x":"\u003ca\u0026b\u003e"})"},
        TextCase{"BigIntegerLosesPrecision", R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
        TextCase{"TrailingZeroDropped", R"({"f":1.50,"g":-2.0,"h":100})", R"({"f":1.5,"g":-2,"h":100})"},
        TextCase{"ExponentForms", R"({"big":1e21,"below":1e20,"tiny":1e-7,"small":0.000001})",
                 R"({"below":100000000000000000000,"big":1e+21,"small":0.000001,"tiny":1e-7})"},
        TextCase{"Null", "null", "null"},
        TextCase{"NullWithSpace", " null\n", "null"},
        TextCase{"EmptyBody", "", "sensitive data redacted"},
        TextCase{"NotJSON", "password=hunter2", "sensitive data redacted"},
        TextCase{"TopLevelList", R"([{"password":"x"}])", "sensitive data redacted"},
        TextCase{"TopLevelText", R"("password")", "sensitive data redacted"},
        TextCase{"TopLevelNumber", "3", "sensitive data redacted"},
        TextCase{"TrailingGarbage", R"({"a":1} x)", "sensitive data redacted"},
        TextCase{"OutOfRangeNumber", R"({"a":1e400})", "sensitive data redacted"},
        TextCase{"EmptyObject", "{}", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing value is told apart from an empty one: a null pointer gives "null", while the empty
// text in the table above gives the fallback.
TEST(Run, AbsentValueGivesNull) {
  EXPECT_EQ(redact::Run(static_cast<const char*>(nullptr)), "null");
  EXPECT_EQ(redact::Run(nlohmann::json()), "null");
}

// The list of a sensitive header is replaced as one value, so both cookies become a single
// "REDACTED" and their number does not show. Other headers keep their lists, even with one entry.
TEST(Run, HeaderMapRedactsWholeListOfSensitiveHeader) {
  std::map<std::string, std::vector<std::string>> headers{
      {"Cookie", {"a=1", "b=2"}},
      {"Content-Type", {"application/json"}},
      {"X-Csrf-Token", {"t"}},
      {"X-UserId", {"42"}},
  };
  EXPECT_EQ(redact::Run(headers),
            R"({"Content-Type":["application/json"],"Cookie":"REDACTED","X-Csrf-Token":"REDACTED","X-UserId":["42"]})");
}

TEST(Run, DecodedValues) {
  nlohmann::json body = {{"Password", "x"}, {"user", "bob"}, {"count", 3}};
  EXPECT_EQ(redact::Run(body), R"({"Password":"REDACTED","count":3,"user":"bob"})");
  // A decoded text is not an object, so it gives the fallback just as the quoted text "password"
  // does in the table.
  EXPECT_EQ(redact::Run(nlohmann::json("just text")), "sensitive data redacted");
  EXPECT_EQ(redact::Run(nlohmann::json::array({1, 2})), "sensitive data redacted");
  // The input value itself is not changed.
  EXPECT_EQ(body["Password"], "x");
}

// Upper case and outer white space must not matter: "\tSet-Cookie " matches through "cookie" and "
// AUTH " as the whole word.
TEST(IsSensitiveKey, WholeSetAndNormalisation) {
  for (const char* key : {"password", "pw", "psk", "key", "token", "secret", "passphrase", "wep", "wpa",
                          "signature", "community", "anonymous_device_id", "anonymousdeviceid", "anon_id",
                          "anonid", "devicepassword", "creds", "x-csrf-token", "x-expected-csrf-token",
                          "x-provided-csrf-token", "cookie", "x-token", "authorization", "AUTHORIZATION",
                          "\tSet-Cookie ", "SessionKey", "passwd", "smbCredential", "credentials", "auth",
                          " AUTH "}) {
    EXPECT_TRUE(IsSensitiveKey(key)) << key;
  }
  // "author" and "oauthProvider" contain "auth", which counts only as a whole key. The empty key
  // is not sensitive.
  for (const char* key : {"", "user", "Content-Type", "path", "X-UserId", "size", "author", "oauthProvider"}) {
    EXPECT_FALSE(IsSensitiveKey(key)) << key;
  }
}

TEST(URL, RedactsSensitiveQueryParametersOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "sig" is kept while "X-Amz-Signature" is caught through "signature". A sensitive parameter
  // with an empty value stays empty, the fragment after # survives, and & stays plain because URL
  // does not write JSON.
  const Case cases[] = {
      {"https://h/p?access_token=abc&x=1", "https://h/p?access_token=REDACTED&x=1"},
      {"https://h/p?sig=1&X-Amz-Signature=zz&key=k#top", "https://h/p?sig=1&X-Amz-Signature=REDACTED&key=REDACTED#top"},
      {"http://127.0.0.1:80/api/cloud/dm/sundrel", "http://127.0.0.1:80/api/cloud/dm/sundrel"},
      {"/p?a=1&b=&token=", "/p?a=1&b=&token="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vask::logger::redact
