#pragma once

// Distinguished names of the customer's directory (RFC 4514 strings) and the
// account names Samba's username map gives the domain's users.
//
//   GetDomainFromDN("CN=Users,DC=corp,DC=example,DC=com")   // "corp.example.com"
//   GetUsernameFromDN("CN=svc-join,CN=Users,DC=corp")       // "svc-join"
//   GetDomainUsername("CORP", "John Doe")                   // "\"CORP\\John Doe\""

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sundrel::userservice::ad {

// One attribute of a relative name: its type as written and its value with
// the escapes resolved.
struct DNAttribute {
  std::string type;
  std::string value;
};

// The attributes of every relative name, in order (a multi-valued name
// gives one entry per value). Throws vask::errors::Error (kind invalid,
// "invalid DN: ...") for text that is not a distinguished name.
std::vector<DNAttribute> ParseDN(std::string_view dn);

// The values of the "dc" attributes (any case) joined by "."; empty for a
// name without them. Throws as ParseDN.
std::string GetDomainFromDN(std::string_view dn);

// The value of the first "cn" attribute (any case); the input unchanged when
// it does not parse or has no "cn".
std::string GetUsernameFromDN(std::string_view dn);

// The value escaped for a distinguished name (RFC 4514).
std::string EscapeDNValue(std::string_view value);

// "<workgroup>\<name>", wrapped in double quotes when it holds a space.
std::string GetDomainUsername(std::string_view workgroup, std::string_view name);

}  // namespace sundrel::userservice::ad
