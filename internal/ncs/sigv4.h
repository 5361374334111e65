#pragma once

// Signature version 4 of S3 requests, and the small pieces of the S3 wire
// that the object store client needs: path encoding, and element texts of
// the XML answers.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sundrel::ncs {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SigningKey {
  std::string key_id;
  std::string secret;
  std::string region;
  std::string service = "s3";
};

// Percent-encodes every byte but letters, digits and "-._~"; with
// keep_slash, "/" stays too (object keys in paths).
std::string UriEncode(std::string_view text, bool keep_slash);

std::string Sha256Hex(std::string_view data);

// Adds "x-amz-date", "x-amz-content-sha256" and "Authorization" to
// `headers` for the request. `encoded_path` is the path exactly as sent,
// `query` the decoded query pairs, `headers` what goes out besides (names
// in any case; "host" must be among them). Every header given is signed.
void SignV4(const SigningKey& key, std::string_view method, std::string_view encoded_path, const Pairs& query,
            Pairs& headers, std::string_view payload_sha256, std::chrono::system_clock::time_point now);

// The query text of the pairs, encoded and in the order given.
std::string EncodeQuery(const Pairs& query);

// The unescaped texts (or inner XML) of every element `name`, in order.
std::vector<std::string> XmlTexts(std::string_view xml, std::string_view name);
// The first text of `name`, or "".
std::string XmlText(std::string_view xml, std::string_view name);

}  // namespace sundrel::ncs
