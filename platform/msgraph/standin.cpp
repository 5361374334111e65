/*
 * Answers, in process and on three listeners, a set of Microsoft identity platform, Microsoft
 * Graph and file transfer calls from state held in memory. Serve counts a request and applies a
 * delay rule. Handle then takes the lock, logs the request, tries the fault rules and routes it by
 * origin to Identity, Graph or Files. Graph checks the tokens Identity issues, and Files redeems
 * the download and upload URLs that the drive routes hand out. Control, and the StandIn methods
 * built on it, fill and change that same state. Start must run before a URL or port is asked for.
 */
#include "platform/msgraph/standin.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/msgraph/listener.h"
#include "vask/encoding/base64.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::msgraph {

using nlohmann::json;
using Fault = HttpAnswer::Fault;

namespace {

// Base64 in the URL-safe alphabet with the padding cut, the form used for JWT parts and x5t
// values. A 20-byte SHA-1 encodes to 28 characters ending in one "=", so it comes out as 27.
std::string B64URL(std::string_view bytes) {
  std::string out = vask::encoding::Base64Encode(bytes, vask::encoding::Base64Alphabet::kURLSafe);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Puts back the padding that B64URL cuts, up to the next multiple of four, before decoding: "QUI"
// becomes "QUI=" and decodes to "AB". Text the decoder refuses gives nullopt, which SplitJWT turns
// into "not a token".
std::optional<std::string> B64URLDecode(std::string_view text) {
  std::string s(text);
  while (s.size() % 4 != 0) s += '=';
  return vask::encoding::Base64Decode(s, vask::encoding::Base64Alphabet::kURLSafe);
}

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

// `bytes` counts random bytes, not characters: RandomHex(6) is 12 hex digits. Ids, secrets and URL
// tokens are all made from it, and their uniqueness rests on the length alone, as no caller looks
// for a clash.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<std::size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  return Hex(b.data(), b.size());
}

// Decodes form encoding: "+" is a space and "%XX" one byte, so "a%2Fb+c" gives "a/b c". A "%" with
// fewer than two characters after it is kept as it stands. Digits that stoi cannot read make it
// throw; for a request, Serve answers that with a 500.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped "&" or "=" inside a value does not cut it. A
// key without "=" maps to an empty string, and of a repeated key the last value stays: "a=1&a=2"
// gives "2".
std::map<std::string, std::string> ParseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    auto eq = pair.find('=');
    out[FormDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

HttpAnswer JSONAnswer(int status, const json& body) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = body.dump();
  return a;
}

// The error shape of Graph: an object under "error" with a code and a message. The identity routes
// use LoginError instead, whose "error" is a plain string, so the two cannot be swapped without
// changing what a client parses.
HttpAnswer GraphError(int status, const std::string& code, const std::string& message) {
  return JSONAnswer(status, {{"error", {{"code", code}, {"message", message}}}});
}

HttpAnswer LoginError(int status, const std::string& error, const std::string& description) {
  return JSONAnswer(status, {{"error", error}, {"error_description", description}});
}

// The x5t of a PEM certificate, and its public key.
struct Cert {
  // Base64url of the SHA-1 over the DER form. App::certs uses it as its key, and CheckAssertion
  // looks it up by the x5t of the assertion's header, so both sides must encode it alike.
  std::string x5t;
  std::string pem;
};

// Takes the first certificate of the PEM text and hashes its DER form, not the text, so line
// breaks or text around the PEM do not change the x5t. Text without a certificate gives nullopt.
std::optional<Cert> ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(len), d);
  // i2d_X509 allocated this buffer because `der` was null when it was called, so it is ours to
  // free, and not before the digest above has read it.
  OPENSSL_free(der);
  return Cert{B64URL(std::string_view(reinterpret_cast<const char*>(d), sizeof d)), pem};
}

// The certificate of DER bytes as a Cert, if they are one.
std::optional<Cert> CertFromDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::nullopt;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text must be copied out before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return ReadCert(pem);
}

// The 20 raw digest bytes, not hex. Directory compares them with a decoded customKeyIdentifier,
// and Sha1HexUpper prints them.
std::string Sha1(std::string_view bytes) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Eight capital letters, as the identity platform's user codes.
std::string RandomLetters(int n) {
  std::vector<unsigned char> b(static_cast<std::size_t>(n));
  RAND_bytes(b.data(), n);
  std::string out;
  for (unsigned char c : b) out += static_cast<char>('A' + c % 26);
  return out;
}

// Checks an RSA or other public-key signature with SHA-256 over `input`, using the key inside the
// certificate. Just the result 1 counts as a match: OpenSSL also has 0 and negative results, and a
// plain truth test would take a negative one for success.
bool VerifyRS256(const std::string& pem, std::string_view input, std::string_view sig) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return false;
  EVP_PKEY* key = X509_get_pubkey(x);
  X509_free(x);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

struct JWT {
  json header, claims;
  // `input` is "header.payload" exactly as it was sent. The signature covers those bytes, so it
  // must not be built again from the parsed JSON, where spacing or key order could differ.
  // `signature` holds the decoded bytes.
  std::string input, signature;
};

// Cuts the token at its first two dots and decodes the three parts. It checks form alone: no
// signature and no expiry are looked at, which is why Verify and CheckAssertion do that
// themselves, while Handle uses the bare result for its log.
std::optional<JWT> SplitJWT(std::string_view token) {
  auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto h = B64URLDecode(token.substr(0, a));
  auto c = B64URLDecode(token.substr(a + 1, b - a - 1));
  auto s = B64URLDecode(token.substr(b + 1));
  if (!h || !c || !s) return std::nullopt;
  JWT jwt;
  // With exceptions off, a parse failure gives a discarded value, which is not an object and so is
  // caught by the check below together with arrays and plain values.
  jwt.header = json::parse(*h, nullptr, false);
  jwt.claims = json::parse(*c, nullptr, false);
  if (!jwt.header.is_object() || !jwt.claims.is_object()) return std::nullopt;
  jwt.input = std::string(token.substr(0, b));
  jwt.signature = *s;
  return jwt;
}

// Restorations: a rule's path with a "*" matches any run of characters
// there (fnmatch without FNM_PATHNAME); one without is compared exactly.
bool RulePathMatches(const std::string& pattern, const std::string& path) {
  // Without a "*" the characters "?" and "[" are literal, as the pattern never reaches fnmatch;
  // with one they get their fnmatch meaning too. "/v1.0/users*" thus matches "/v1.0/users/delta",
  // since "*" also runs across slashes.
  if (pattern.find('*') == std::string::npos) return pattern == path;
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// Reads a string member without throwing: a missing key, another type, or a `j` that is no object
// at all gives "". Callers therefore treat missing and empty alike.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The integer counterpart of Str: missing, fractional or non-numeric gives 0. For a token's "exp"
// that means a missing one counts as long expired, and for "nbf" as already begun.
std::int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::map<std::string, std::string> ParseQuery(const std::string& raw) { return ParseForm(raw); }

// Whether a drive item may have this name: not empty, none of the
// characters the drive refuses, no trailing dot or space.
bool ValidItemName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  return name.find_first_of("\"*:<>?/\\|") == std::string_view::npos;
}

// The Graph host name the HTTPS front answers for.
constexpr const char* kGraphHost = "graph.microsoft.com";

// The drive's content hash of business drives: a 160-bit XOR of the bytes,
// each placed 11 bits after the one before it (cyclically), with the length
// XORed into the last 8 bytes, in standard base64.
std::string QuickXorHash(std::string_view data) {
  constexpr int kWidth = 160;
  constexpr int kShift = 11;
  unsigned char cells[kWidth / 8] = {};
  int bit = 0;
  for (unsigned char b : data) {
    // A byte spans at most two cells of the 20-byte ring.
    const int byte = bit / 8, offset = bit % 8;
    const unsigned v = static_cast<unsigned>(b) << offset;
    cells[byte] ^= static_cast<unsigned char>(v & 0xff);
    cells[(byte + 1) % (kWidth / 8)] ^= static_cast<unsigned char>(v >> 8);
    bit = (bit + kShift) % kWidth;
  }
  std::uint64_t length = data.size();
  // The length goes in least significant byte first, into cells 12 to 19. Data that differs just
  // by zero bytes at its end, which XOR alone cannot tell apart, thus still hashes differently.
  for (int i = 0; i < 8; ++i) cells[kWidth / 8 - 8 + i] ^= static_cast<unsigned char>(length >> (8 * i));
  return vask::encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(cells), sizeof cells));
}

std::string Sha1HexUpper(std::string_view bytes) {
  const std::string d = Sha1(bytes);
  return vask::strings::ToUpperAscii(Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size()));
}

}  // namespace

// All mutable state of one StandIn. Handle, TakeDelay, Enter, Leave, Control and some StandIn
// methods lock `mu` themselves; the other methods here take no lock and expect the caller to hold
// it. As std::mutex cannot be locked twice by one thread, none of the locking ones may be called
// from code that already holds it.
struct StandIn::State {
  Options opts;
  mutable std::mutex mu;
  // Null until StandIn::Start makes them. IdentityURL, GraphOrigin and FilesURL read the ports
  // through these pointers, so nothing that builds a URL can run before that.
  std::unique_ptr<Listener> identity, graph, files;
  // Signs and checks our own tokens. It is made once for each State and Reset leaves it, so a
  // token issued before a Reset still verifies and is then refused for its tenant until that
  // tenant is added again.
  std::string hmac_key = RandomHex(32);

  struct App {
    // SHA-256 in hex of the one secret that is accepted now. Empty means there is none, and
    // Identity then refuses whatever secret is sent.
    std::string secret_hash;
    std::map<std::string, std::string> certs;  // x5t -> PEM
  };
  struct UserRow {
    json data;
    // The value of State::version at the user's last change; the user delta lists rows whose
    // version is above its token.
    std::int64_t version = 0;
    // A removed user stays in the list so that a later delta can report it with "@removed". Every
    // lookup has to skip such rows.
    bool removed = false;
  };
  struct Item {
    // The item as Graph JSON, without what Render adds: download URL, hashes and current path. It
    // can hold "permissions", which Render strips unless they were asked for.
    json meta;
    std::string content;
    // A deleted item stays in its drive's map, content included, so that the delta can list it and
    // the quota can count it. Code walking the items must check this flag.
    bool deleted = false;
    bool malware = false;
    bool change_after_first_range = false;
    bool change_on_refresh = false;  // changes when its download URL is asked for again
    // Counts renders of a file by Render, each of which hands out a URL. The redirect of
    // "/content" calls DownloadURL directly and is not counted.
    int urls_issued = 0;
    std::int64_t version = 0;  // the tag counter at its last change
    std::vector<std::string> replaced;  // earlier contents, oldest first
    // The content's hashes, made when first rendered after a change.
    std::optional<std::pair<std::string, std::string>> hashes;  // quickXor (base64), SHA-1 (hex)
  };
  struct DriveState {
    std::string id, owner;
    std::string root_id;
    // "business", "personal" or "documentLibrary": which hashes its files carry.
    std::string drive_type = "business";
    std::int64_t quota_total = 1LL << 40;
    std::map<std::string, Item> items;
    std::int64_t delta_expired_through = -1;  // delta tokens up to this answer 410
  };
  struct TempAuth {
    std::string tenant, drive, item;
    std::chrono::system_clock::time_point expires;
  };
  struct UploadState {
    std::string tenant, drive, parent, name, conflict, received;
    // The full size, unknown (-1) until the first accepted fragment names it; later fragments must
    // name the same one.
    std::int64_t total = -1;
    json file_system_info;  // as the session's item asked, else null
  };
  // What a refresh token stands for (kept by its hash): a delegated sign-in
  // of one public client. It stays valid when used, as a client that cannot
  // save the new one keeps the old.
  struct RefreshGrant {
    std::string tenant, name, client_id, scope;
  };
  struct Tenant {
    std::string display_name;
    // Keyed by client id: the credentials Identity accepts. `applications` below is the
    // directory's view of an app, keyed by object id, and an app registered through Control is put
    // here alone. An app made through Graph is in both maps, joined by its "appId".
    std::map<std::string, App> apps;
    std::vector<UserRow> users;
    std::map<std::string, json> applications;        // by object id
    std::map<std::string, json> service_principals;  // by object id
    std::map<std::string, std::vector<json>> assignments;  // by principal id
    std::map<std::string, DriveState> drives;               // by drive id
    std::map<std::string, std::string> user_drive;          // user id -> drive id
    std::int64_t key_lifetime_days = 0;                     // 0: the global setting
  };
  struct DeviceCode {
    // `state` runs from "pending" to "approved", "declined" or "expired". `tenant` and `name` are
    // empty until the approval gives them, and they then decide whose token is issued.
    std::string device_code, user_code, client_id, scope, state = "pending", tenant, name;
    bool slow_down = false;
    std::chrono::system_clock::time_point expires;
  };
  struct PageSet {
    // The finished JSON of the whole collection, made when the first page was asked for. Later
    // pages are cut from this copy, so changes made between two pages do not shift or repeat
    // entries.
    std::vector<json> items;
    std::size_t offset = 0;
    std::string base;        // the collection's URL, for next links
    std::string delta_link;  // set for delta passes
    std::size_t size = 100;
    std::string prefer;  // of a delta enumeration's first request
    bool delta = false;
  };

  std::map<std::string, Tenant> tenants;
  // Shared by all tenants and clients, and kept until Reset: an assertion's jti is good for one
  // use.
  std::set<std::string> seen_jti;
  std::map<std::string, DeviceCode> device_codes;  // by device code
  std::vector<FaultRule> faults;
  // Requests being answered now, and the most at one time, per origin.
  std::map<std::string, int> in_flight, max_in_flight;
  std::vector<LoggedRequest> log;
  std::map<std::string, PageSet> pages;
  // Counts changes to users, across all tenants. Drive items have their own counter,
  // `tag_counter`, and tokens of the two deltas cannot stand in for one another.
  std::int64_t version = 0;
  int page_size = 100;
  std::int64_t key_lifetime_days = 0;  // 0: any lifetime
  // Client ids allowed to start a device-code flow; empty: any.
  std::set<std::string> public_clients;
  std::chrono::seconds url_lifetime{3600};
  bool delta_parents = false;
  // Raised by Retag for each change to an item of any drive. It supplies eTags, cTags, item
  // versions and drive delta tokens, so it must never go back: a delta finds changes by comparing
  // versions with an older value of it.
  std::int64_t tag_counter = 0;
  std::map<std::string, TempAuth> tempauth;      // by token
  std::map<std::string, UploadState> uploads;    // by session id
  std::chrono::seconds token_lifetime{3600};
  std::map<std::string, RefreshGrant> refresh_grants;  // by the token's SHA-256
  std::map<std::string, std::string> monitors;         // copy monitors: id -> the copy's item id
  // The origin next links and delta links of this request name: the one it
  // came in through (a provider host name behind the HTTPS front, else the
  // Graph listener).
  std::string link_origin;

  // All expiry checks and timestamps in here go through this method, so a clock given in the
  // options moves tokens, device codes and download URLs together.
  std::chrono::system_clock::time_point Now() const {
    return opts.now ? opts.now() : std::chrono::system_clock::now();
  }
  std::int64_t UnixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  std::string IdentityURL() const { return fmt::format("http://{}:{}", opts.address, identity->Port()); }
  std::string GraphOrigin() const { return fmt::format("http://{}:{}", opts.address, graph->Port()); }
  std::string GraphURL() const { return GraphOrigin() + "/v1.0"; }
  std::string LinkOrigin() const { return link_origin.empty() ? GraphOrigin() : link_origin; }
  std::string IsoNow() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(Now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
  std::string FilesURL() const { return fmt::format("http://{}:{}", opts.address, files->Port()); }

  // Builds an HS256 JWT: header and claims are encoded, joined by a dot, and the HMAC is taken
  // over that very text. Verify recomputes it over the text as received.
  std::string Sign(const json& claims) const {
    std::string input = B64URL(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + B64URL(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + B64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
  }

  // The claims of a valid token of ours.
  std::optional<json> Verify(std::string_view token) const {
    auto jwt = SplitJWT(token);
    // Pinning the algorithm keeps tokens that name any other "alg" out before the HMAC is
    // compared.
    if (!jwt || Str(jwt->header, "alg") != "HS256") return std::nullopt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
         reinterpret_cast<const unsigned char*>(jwt->input.data()), jwt->input.size(), mac, &len);
    if (jwt->signature != std::string_view(reinterpret_cast<const char*>(mac), len)) return std::nullopt;
    // The second named by "exp" is already too late: with exp 1000 the token works at 999 and
    // fails at 1000.
    if (Int(jwt->claims, "exp") <= UnixNow()) return std::nullopt;
    return jwt->claims;
  }

  // An empty `name` makes an app-only token with "appid" and "roles"; any other makes a delegated
  // one with "name" and "scp", and `app_id` is then not used. Graph's "/me" depends on this
  // difference, as it reads the "name" claim.
  std::string Issue(const std::string& tenant, const std::string& app_id, const std::string& name) {
    json claims = {{"tid", tenant}, {"exp", UnixNow() + token_lifetime.count()}, {"jti", RandomHex(8)}};
    if (name.empty()) {
      claims["appid"] = app_id;
      claims["roles"] = json::array({"Files.ReadWrite.All", "User.Read.All"});
    } else {
      claims["name"] = name;
      claims["scp"] = "Application.ReadWrite.All AppRoleAssignment.ReadWrite.All";
    }
    return Sign(claims);
  }

  json TokenAnswer(const std::string& token, const std::string& scope) const {
    return {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", token_lifetime.count()},
            {"scope", scope}};
  }

  // Looks for `want` as a whole space-separated word. In "openid offline_access" the words span 0
  // to 6 and 7 to 21, and the second matches; a longer word that merely begins with `want` does
  // not. A plain find would accept that too.
  static bool HasScope(const std::string& scope, const std::string& want) {
    for (std::size_t i = 0; i < scope.size();) {
      std::size_t j = std::min(scope.find(' ', i), scope.size());
      if (scope.compare(i, j - i, want) == 0 && j - i == want.size()) return true;
      i = j + 1;
    }
    return false;
  }

  // A delegated token answer; with "offline_access" in the scope it carries
  // a refresh token for the same user and client.
  json UserTokenAnswer(const RefreshGrant& grant) {
    json out = TokenAnswer(Issue(grant.tenant, "", grant.name), grant.scope);
    if (HasScope(grant.scope, "offline_access")) {
      std::string refresh = "rt." + RandomHex(24);
      refresh_grants[Sha256Hex(refresh)] = grant;
      out["refresh_token"] = refresh;
    }
    return out;
  }

  // The refresh grant of a public client: the client id must be the one the
  // token was given to, and no secret is asked for.
  HttpAnswer RefreshToken(const std::string& authority, std::map<std::string, std::string>& form) {
    auto it = refresh_grants.find(Sha256Hex(form["refresh_token"]));
    if (form["refresh_token"].empty() || it == refresh_grants.end()) {
      return LoginError(400, "invalid_grant", "the refresh token is not valid");
    }
    const RefreshGrant& grant = it->second;
    if (form["client_id"] != grant.client_id) {
      return LoginError(400, "invalid_grant", "the refresh token was issued to another client");
    }
    // "common" and "organizations" accept a token of any tenant, while a path naming a tenant must
    // name the one the grant belongs to.
    if (authority != "common" && authority != "organizations" && authority != grant.tenant) {
      return LoginError(400, "invalid_grant", "the refresh token belongs to another tenant");
    }
    RefreshGrant next = grant;
    return JSONAnswer(200, UserTokenAnswer(next));
  }

  // ---- identity

  HttpAnswer Identity(const HttpRequest& req) {
    // "/{authority}/oauth2/v2.0/{token|devicecode}"
    auto parts = Split(req.path);
    if (req.method != "POST" || parts.size() != 4 || parts[1] != "oauth2" || parts[2] != "v2.0") return Unlisted();
    const std::string& authority = parts[0];
    auto form = ParseForm(req.body);
    if (parts[3] == "devicecode") return DeviceCodeStart(authority, form);
    if (parts[3] != "token") return Unlisted();
    if (!req.Header("authorization").empty() && authority == "common") {
      return LoginError(401, "invalid_client", "basic client authentication is not accepted on this authority");
    }
    std::string grant = form["grant_type"];
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") return DeviceCodeToken(form);
    if (grant == "refresh_token") return RefreshToken(authority, form);
    if (grant != "client_credentials") return LoginError(400, "unsupported_grant_type", "grant type not supported");
    auto tenant_it = tenants.find(authority);
    if (tenant_it == tenants.end()) return LoginError(400, "invalid_tenant", "tenant not found");
    auto& tenant = tenant_it->second;
    auto app_it = tenant.apps.find(form["client_id"]);
    if (app_it == tenant.apps.end()) {
      return LoginError(400, "unauthorized_client", "application not found in tenant");
    }
    // The scope must be this exact text, which StandIn::DefaultScope returns. It names the Graph
    // listener's own origin even when the request reaches Graph under its public host name.
    if (form["scope"] != GraphOrigin() + "/.default offline_access") {
      return LoginError(400, "invalid_scope", "the scope is not valid");
    }
    // Presence is tested with contains because operator[] would create the field and make every
    // request look like one with a secret. When both credentials are sent the secret alone
    // decides.
    if (form.contains("client_secret")) {
      if (app_it->second.secret_hash.empty() || Sha256Hex(form["client_secret"]) != app_it->second.secret_hash) {
        return LoginError(401, "invalid_client", "invalid client secret");
      }
    } else if (form.contains("client_assertion")) {
      if (form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
        return LoginError(400, "invalid_request", "unknown assertion type");
      }
      std::string why = CheckAssertion(authority, form["client_id"], app_it->second, form["client_assertion"]);
      if (!why.empty()) return LoginError(401, "invalid_client", why);
    } else {
      return LoginError(401, "invalid_client", "no client credential");
    }
    // The tenant claim is the authority from the path, which was found in `tenants` above; Graph
    // looks it up there again on each call.
    return JSONAnswer(200, TokenAnswer(Issue(authority, form["client_id"], ""), form["scope"]));
  }

  // Returns the reason for a refusal, or "" when the assertion is good. The certificate is picked
  // by x5t among those of this app, and the signature is checked before any claim is believed.
  std::string CheckAssertion(const std::string& tenant, const std::string& client_id, const App& app,
                             const std::string& assertion) {
    auto jwt = SplitJWT(assertion);
    if (!jwt || Str(jwt->header, "alg") != "RS256") return "malformed assertion";
    auto cert = app.certs.find(Str(jwt->header, "x5t"));
    if (cert == app.certs.end()) return "unknown certificate thumbprint";
    if (!VerifyRS256(cert->second, jwt->input, jwt->signature)) return "assertion signature invalid";
    const json& c = jwt->claims;
    // The audience is this tenant's token endpoint on the identity listener, port included, so an
    // assertion made for another tenant or another instance's port is refused.
    if (Str(c, "aud") != IdentityURL() + "/" + tenant + "/oauth2/v2.0/token") return "assertion audience invalid";
    if (Str(c, "iss") != client_id || Str(c, "sub") != client_id) return "assertion issuer invalid";
    std::int64_t now = UnixNow();
    // Valid from "nbf" up to but not including "exp": with 100 and 160, the seconds 100 to 159
    // pass.
    if (Int(c, "nbf") > now || now >= Int(c, "exp")) return "assertion not valid now";
    std::string jti = Str(c, "jti");
    // This comes last on purpose, because insert records the jti as used. Placed earlier, an
    // assertion refused for its time or audience would use up its jti, and a corrected retry with
    // the same one would be called a replay.
    if (jti.empty() || !seen_jti.insert(jti).second) return "assertion replayed";
    return "";
  }

  // Stores a pending code that waits for the control side to approve, decline or expire it by its
  // user code. The tenant is not known yet, which is why just the two shared authorities are
  // accepted. The interval of 5 is told to the client, but polls are not timed against it.
  HttpAnswer DeviceCodeStart(const std::string& authority, std::map<std::string, std::string>& form) {
    if (authority != "organizations" && authority != "common") return LoginError(400, "invalid_request", "authority");
    if (!public_clients.empty() && !public_clients.contains(form["client_id"])) {
      return LoginError(400, "unauthorized_client", "the client is not a known public client");
    }
    DeviceCode dc;
    dc.device_code = RandomHex(16);
    dc.user_code = RandomLetters(8);
    dc.client_id = form["client_id"];
    dc.scope = form["scope"];
    dc.expires = Now() + std::chrono::seconds(900);
    device_codes[dc.device_code] = dc;
    return JSONAnswer(200, {{"device_code", dc.device_code},
                            {"user_code", dc.user_code},
                            {"verification_uri", IdentityURL() + "/devicelogin"},
                            {"expires_in", 900},
                            {"interval", 5},
                            {"message", "enter the code " + dc.user_code}});
  }

  // Answers one poll. The order of checks decides what a client sees: an ended code first, then a
  // one-time "slow_down", which hides even an approval for that poll, then "pending", and last the
  // tokens.
  HttpAnswer DeviceCodeToken(std::map<std::string, std::string>& form) {
    auto it = device_codes.find(form["device_code"]);
    if (it == device_codes.end()) return LoginError(400, "invalid_grant", "unknown device code");
    auto& dc = it->second;
    // Time ends a pending code alone; one that was approved or declined keeps that state.
    if (dc.state == "pending" && Now() >= dc.expires) dc.state = "expired";
    if (dc.state == "expired") return LoginError(400, "expired_token", "the device code expired");
    if (dc.state == "declined") return LoginError(400, "authorization_declined", "the user declined");
    if (dc.slow_down) {
      dc.slow_down = false;
      return LoginError(400, "slow_down", "poll less often");
    }
    if (dc.state == "pending") return LoginError(400, "authorization_pending", "waiting for the user");
    // Copied out before the erase, since `dc` refers into the map entry. With the entry gone a
    // second poll gets "invalid_grant", so a code yields tokens once.
    RefreshGrant grant{dc.tenant, dc.name, dc.client_id, dc.scope};
    device_codes.erase(it);
    return JSONAnswer(200, UserTokenAnswer(grant));
  }

  DeviceCode* ByUserCode(const std::string& user_code) {
    for (auto& [k, dc] : device_codes) {
      if (dc.user_code == user_code) return &dc;
    }
    return nullptr;
  }

  // ---- Graph

  static std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
      auto j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) out.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // The answer for a route that is not served. 501 with its own code keeps a call that is missing
  // here apart from a 404 for a missing item.
  static HttpAnswer Unlisted() {
    return GraphError(501, "notImplementedInStandIn", "this call is not implemented by the stand-in");
  }

  // Checks the version prefix and the bearer token, finds the tenant by the token's "tid", then
  // routes. No path names another tenant's data except by failing: the lookups that follow all
  // start from this one tenant.
  HttpAnswer Graph(const HttpRequest& req) {
    auto parts = Split(req.path);
    if (parts.empty() || parts[0] != "v1.0") return Unlisted();
    // Later code counts segments from the resource on, so "/v1.0/users/delta" is {"users",
    // "delta"} with size 2.
    parts.erase(parts.begin());
    std::string auth = req.Header("authorization");
    std::optional<json> claims;
    if (auth.starts_with("Bearer ")) claims = Verify(std::string_view(auth).substr(7));
    if (!claims) return GraphError(401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
    std::string tid = Str(*claims, "tid");
    auto tenant_it = tenants.find(tid);
    if (tenant_it == tenants.end()) return GraphError(401, "InvalidAuthenticationToken", "unknown tenant");
    Tenant& tenant = tenant_it->second;
    auto query = ParseQuery(req.raw_query);

    if (req.method == "GET" && parts.size() == 1 && parts[0] == "me") {
      std::string name = Str(*claims, "name");
      if (name.empty()) return GraphError(400, "BadRequest", "/me needs a delegated token");
      for (const auto& u : tenant.users) {
        if (!u.removed && Str(u.data, "displayName") == name) return JSONAnswer(200, u.data);
      }
      return JSONAnswer(200, {{"id", MeID(tenant, tid, name)}, {"displayName", name}});
    }
    if (req.method == "GET" && parts.size() == 2 && parts[0] == "organization") {
      if (parts[1] != tid) return GraphError(404, "Request_ResourceNotFound", "organization not found");
      return JSONAnswer(200, {{"id", tid}, {"displayName", tenant.display_name}});
    }
    // This test has to come before the users route: "/users/{id}/drive" also begins with "users",
    // but belongs to the drive code along with everything below it.
    if ((!parts.empty() && parts[0] == "drives") || (parts.size() >= 3 && parts[0] == "users" && parts[2] == "drive") ||
        (parts.size() >= 2 && parts[0] == "me" && parts[1] == "drive")) {
      return DriveRoute(req, parts, tenant, tid, *claims);
    }
    if (req.method == "GET" && !parts.empty() && parts[0] == "users" && parts.size() <= 2) {
      bool delta = parts.size() == 2;
      if (delta && parts[1] != "delta") return UserByID(tenant, parts[1]);
      // A next link already names its page set, so nothing is collected anew; the set made for the
      // first page is read on.
      if (auto tok = query.find("$skiptoken"); tok != query.end()) return NextPage(tok->second, "");
      std::vector<json> items;
      std::string delta_link;
      if (delta) {
        // -1 marks a first enumeration, which leaves removed users out. With a token, rows changed
        // after it are listed, removed ones as a tombstone: after token 5, a user removed at
        // version 6 comes back as its id and "@removed".
        std::int64_t since = -1;
        if (auto d = query.find("$deltatoken"); d != query.end()) since = std::atoll(d->second.c_str());
        for (const auto& u : tenant.users) {
          if (since < 0 && u.removed) continue;
          if (since >= 0 && u.version <= since) continue;
          items.push_back(u.removed ? json{{"id", Str(u.data, "id")}, {"@removed", {{"reason", "changed"}}}} : u.data);
        }
        // The token is the counter as it stands when the first page is made. A user changed while
        // the client is still paging has a higher version and so appears in the next pass.
        delta_link = fmt::format("{}/users/delta?$deltatoken={}", GraphURL(), version);
      } else {
        for (const auto& u : tenant.users) {
          if (!u.removed) items.push_back(u.data);
        }
      }
      int size = page_size;
      // "$top" can make pages smaller but not larger than the setting: with a page size of 100,
      // 500 gives 100, 20 gives 20, and 0 gives 1.
      if (auto top = query.find("$top"); top != query.end()) size = std::min(size, std::max(1, std::atoi(top->second.c_str())));
      return FirstPage(std::move(items), req.path, delta_link, size);
    }
    return Directory(req, parts, tenant, tid);
  }

  // Reads up to the seconds and takes them as UTC; whatever follows, such as "Z" or a fraction, is
  // not looked at. Text that does not fit gives nullopt, which matters for a key's end date but
  // falls back to now for its start.
  static std::optional<std::int64_t> ParseTime(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
  }

  // Puts the service principal of Graph itself into the tenant, once. Directory calls it on each
  // request, so a tenant needs no setup of its own and the principal is there again after a Reset.
  void SeedGraphPrincipal(Tenant& t, const std::string& tid) {
    std::string id = "sp-graph-" + tid;
    if (t.service_principals.contains(id)) return;
    auto role = [](const std::string& id, const std::string& value, bool enabled) {
      return json{{"id", id}, {"value", value}, {"displayName", value}, {"isEnabled", enabled},
                  {"allowedMemberTypes", {"Application"}}};
    };
    t.service_principals[id] = {{"id", id},
                                {"appId", "00000003-0000-0000-c000-000000000000"},
                                {"displayName", "Microsoft Graph"},
                                {"servicePrincipalType", "Application"},
                                {"appRoles",
                                 {role("role-files-old", "Files.ReadWrite.All", false),
                                  role("role-files", "Files.ReadWrite.All", true), role("role-mail", "Mail.Read", true),
                                  role("role-users", "User.Read.All", true)}}};
  }

  // Applications, their passwords and certificates, service principals and role assignments. It
  // changes the same `apps` map that Identity reads, so a credential made here works for the next
  // token request.
  HttpAnswer Directory(const HttpRequest& req, const std::vector<std::string>& parts, Tenant& t,
                       const std::string& tid) {
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return GraphError(400, "BadRequest", "body is not JSON");
    SeedGraphPrincipal(t, tid);
    const auto n = parts.size();
    if (n >= 1 && parts[0] == "applications") {
      if (n == 1 && req.method == "POST") {
        // Certificates named by their SHA-1, within the tenant's (else the
        // global) key lifetime policy counted from the key's start or now.
        std::vector<Cert> certs;
        // A tenant's own limit wins when it is above 0, otherwise the global one applies, and 0
        // there means no limit.
        const std::int64_t policy = t.key_lifetime_days > 0 ? t.key_lifetime_days : key_lifetime_days;
        if (body.contains("keyCredentials")) {
          if (!body["keyCredentials"].is_array()) return GraphError(400, "BadRequest", "keyCredentials");
          for (auto& k : body["keyCredentials"]) {
            auto start = ParseTime(Str(k, "startDateTime"));
            auto end = ParseTime(Str(k, "endDateTime"));
            if (!end) return GraphError(400, "BadRequest", "endDateTime");
            // A limit of 90 days is 7776000 seconds: a key lasting exactly that long passes and
            // one second more is refused.
            if (policy > 0 && *end - start.value_or(UnixNow()) > policy * 86400) {
              return GraphError(400, "CredentialInvalidLifetimeAsPerAppPolicy",
                                "Credential lifetime exceeds the max value allowed as per assigned policy.");
            }
            auto der = vask::encoding::Base64Decode(Str(k, "key"));
            auto id = vask::encoding::Base64Decode(Str(k, "customKeyIdentifier"));
            std::optional<Cert> cert = der ? CertFromDER(*der) : std::nullopt;
            if (!cert) return GraphError(400, "KeyCredentialsInvalidKey", "the key is not a certificate");
            // The identifier decodes to raw digest bytes and is compared with the SHA-1 of the DER
            // as sent. The x5t stored for the app is that kind of digest too, just in base64url.
            if (!id || *id != Sha1(*der)) {
              return GraphError(400, "InvalidKeyCredential", "customKeyIdentifier is not the certificate's SHA-1");
            }
            // Groups of 4, 2, 2, 2 and 6 random bytes give the 8-4-4-4-12 digits of a GUID. It is
            // written into the body, so both the stored application and the answer carry it.
            k["keyId"] = fmt::format("{}-{}-{}-{}-{}", RandomHex(4), RandomHex(2), RandomHex(2), RandomHex(2),
                                     RandomHex(6));
            // Collected first and stored after the loop, so a request refused at its second key
            // leaves no half-made application behind.
            certs.push_back(*cert);
          }
        }
        body["id"] = "app-obj-" + RandomHex(6);
        body["appId"] = "app-" + RandomHex(6);
        body["createdDateTime"] = "2026-01-01T00:00:00Z";
        t.applications[body["id"]] = body;
        App& app = t.apps[body["appId"].get<std::string>()];
        for (const auto& c : certs) app.certs[c.x5t] = c.pem;
        return JSONAnswer(201, body);
      }
      if (n < 2) return Unlisted();
      auto app = t.applications.find(parts[1]);
      if (app == t.applications.end()) return GraphError(404, "Request_ResourceNotFound", "application not found");
      if (n == 2 && req.method == "GET") return JSONAnswer(200, app->second);
      if (n == 2 && req.method == "DELETE") {
        // Its service principal and the principal's grants go with it.
        const std::string app_id = Str(app->second, "appId");
        for (auto sp = t.service_principals.begin(); sp != t.service_principals.end();) {
          if (Str(sp->second, "appId") == app_id) {
            t.assignments.erase(sp->first);
            // erase returns the next entry; stepping an iterator to the erased one would be
            // undefined. The principal's assignments go just before, while its id can still be
            // read.
            sp = t.service_principals.erase(sp);
          } else {
            ++sp;
          }
        }
        t.apps.erase(app_id);
        t.applications.erase(app);
        HttpAnswer a;
        a.status = 204;
        return a;
      }
      if (n == 3 && parts[2] == "addPassword" && req.method == "POST") {
        json cred = body.value("passwordCredential", json::object());
        cred["keyId"] = "key-" + RandomHex(6);
        std::string secret = "s~" + RandomHex(16);
        cred["secretText"] = secret;
        cred["hint"] = secret.substr(0, 3);
        // An App holds one secret hash, so the new password takes the place of the one before it.
        // The plain secret leaves in this answer alone; the stored application keeps the key id
        // and a three-character hint.
        t.apps[Str(app->second, "appId")].secret_hash = Sha256Hex(secret);
        app->second["passwordCredentials"].push_back({{"keyId", cred["keyId"]}, {"hint", cred["hint"]}});
        return JSONAnswer(200, cred);
      }
      if (n == 3 && parts[2] == "removePassword" && req.method == "POST") {
        auto& creds = app->second["passwordCredentials"];
        if (creds.is_array()) {
          for (auto it = creds.begin(); it != creds.end(); ++it) {
            if ((*it)["keyId"] == body.value("keyId", "")) {
              creds.erase(it);
              // With the hash empty, Identity refuses every secret for this app until another is
              // set; its certificates go on working.
              t.apps[Str(app->second, "appId")].secret_hash.clear();
              HttpAnswer a;
              a.status = 204;
              return a;
            }
          }
        }
        return GraphError(404, "Request_ResourceNotFound", "key not found");
      }
      return Unlisted();
    }
    if (n >= 1 && parts[0] == "servicePrincipals") {
      if (n == 1 && req.method == "GET") {
        auto q = ParseQuery(req.raw_query);
        std::string want;
        // Takes the text between the first and the last single quote and compares it with "appId",
        // whatever property the filter names: "appId eq 'app-1'" looks for "app-1". Without a
        // quoted value all principals are listed.
        if (auto f = q.find("$filter"); f != q.end()) {
          auto a = f->second.find('\'');
          auto b = f->second.rfind('\'');
          if (a != std::string::npos && b > a) want = f->second.substr(a + 1, b - a - 1);
        }
        json value = json::array();
        for (const auto& [id, sp] : t.service_principals) {
          if (want.empty() || Str(sp, "appId") == want) value.push_back(sp);
        }
        return JSONAnswer(200, {{"value", value}});
      }
      if (n == 1 && req.method == "POST") {
        json sp = {{"id", "sp-" + RandomHex(6)}, {"appId", body.value("appId", "")},
                   {"servicePrincipalType", "Application"}, {"appRoles", json::array()}};
        t.service_principals[sp["id"]] = sp;
        return JSONAnswer(201, sp);
      }
      if (n < 2) return Unlisted();
      auto sp = t.service_principals.find(parts[1]);
      if (sp == t.service_principals.end()) return GraphError(404, "Request_ResourceNotFound", "no such principal");
      if (n == 2 && req.method == "GET") return JSONAnswer(200, sp->second);
      if (n == 3 && parts[2] == "appRoleAssignedTo" && req.method == "POST") {
        json a = {{"id", "assign-" + RandomHex(6)}, {"principalId", body.value("principalId", "")},
                  {"resourceId", parts[1]}, {"appRoleId", body.value("appRoleId", "")},
                  {"principalType", "ServicePrincipal"}};
        // Filed under the principal that receives the role, not under the resource in the path, so
        // that it can be listed from the principal and goes away with it.
        t.assignments[a["principalId"]].push_back(a);
        return JSONAnswer(201, a);
      }
      if (n == 3 && parts[2] == "appRoleAssignments" && req.method == "GET") {
        auto& list = t.assignments[parts[1]];
        int size = std::max<int>(1, static_cast<int>((list.size() + 1) / 2));
        return FirstPage(list, req.path, "", size);
      }
    }
    return Unlisted();
  }

  HttpAnswer UserByID(Tenant& tenant, const std::string& id) {
    for (const auto& u : tenant.users) {
      if (!u.removed && Str(u.data, "id") == id) return JSONAnswer(200, u.data);
    }
    return GraphError(404, "Request_ResourceNotFound", "user not found");
  }

  // Page sets stay until they are many, so that a page asked for again (a
  // retry, a run resumed from a saved link) is the same page: a next link
  // names its set and its offset.
  std::deque<std::string> page_order;
  static constexpr std::size_t kMaxPageSets = 256;

  // Stores the whole collection as a set and answers its first page through NextPage, so first and
  // later pages are cut by the same code. The caller's `size` is raised to at least 1; with 0 a
  // page would never move forward.
  HttpAnswer FirstPage(std::vector<json> items, const std::string& path, const std::string& delta_link, int size,
                       const std::string& prefer = "", bool delta = false) {
    std::string token = RandomHex(8);
    PageSet set;
    set.items = std::move(items);
    // The next link is built from the origin this request came in through, so a client that used
    // the public host name keeps using it.
    set.base = LinkOrigin() + path;
    set.delta_link = delta_link;
    set.size = static_cast<std::size_t>(std::max(1, size));
    set.prefer = prefer;
    set.delta = delta;
    pages[token] = std::move(set);
    page_order.push_back(token);
    // The oldest set goes once there are more than 256; a link into it is then answered 400 as an
    // unknown skip token.
    while (page_order.size() > kMaxPageSets) {
      pages.erase(page_order.front());
      page_order.pop_front();
    }
    return NextPage(token + "-0", prefer);
  }

  // `skiptoken`: "{set}-{offset}".
  HttpAnswer NextPage(const std::string& skiptoken, const std::string& prefer) {
    auto dash = skiptoken.rfind('-');
    if (dash == std::string::npos) return GraphError(400, "BadRequest", "unknown skip token");
    auto it = pages.find(skiptoken.substr(0, dash));
    if (it == pages.end()) return GraphError(400, "BadRequest", "unknown skip token");
    auto& set = it->second;
    // A delta enumeration is answered under the preferences it began with.
    if (set.delta && prefer != set.prefer) {
      return GraphError(400, "BadRequest", "the Prefer header differs from the one the enumeration began with");
    }
    std::size_t offset = static_cast<std::size_t>(std::strtoull(skiptoken.c_str() + dash + 1, nullptr, 10));
    // An offset equal to the size is allowed: an empty collection starts at 0 of 0 and must answer
    // an empty page, with its delta link, instead of an error.
    if (offset > set.items.size()) return GraphError(400, "BadRequest", "unknown skip token");
    json value = json::array();
    std::size_t end = std::min(set.items.size(), offset + set.size);
    for (std::size_t i = offset; i < end; ++i) value.push_back(set.items[i]);
    json body = {{"@odata.context", GraphURL() + "/$metadata"}, {"value", value}};
    if (end < set.items.size()) {
      body["@odata.nextLink"] = fmt::format("{}?$skiptoken={}-{}", set.base, it->first, end);
    } else if (!set.delta_link.empty()) {
      body["@odata.deltaLink"] = set.delta_link;
    }
    return JSONAnswer(200, body);
  }


  // ---- drives

  static std::string Content(std::int64_t size, std::uint64_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x & 0xff);
    }
    return out;
  }

  // Must follow every change to an item that a delta should report, and must come after the new
  // content is in place, as it refreshes the size from it. eTag and version always move, while
  // cTag moves just with the content, which lets a client tell a rename from new bytes. At counter
  // 7 the eTag of "item-ab" is "{item-ab},7", quotes included.
  void Retag(Item& item, bool content_changed) {
    std::string id = Str(item.meta, "id");
    ++tag_counter;
    item.version = tag_counter;
    item.meta["eTag"] = fmt::format("\"{{{}}},{}\"", id, tag_counter);
    if (content_changed) {
      item.meta["cTag"] = fmt::format("\"c:{{{}}},{}\"", id, tag_counter);
      // Render fills the hashes when they are missing, so a content change that left them here
      // would publish the old hash with the new bytes.
      item.hashes.reset();
    }
    if (item.meta.contains("file")) item.meta["size"] = item.content.size();
  }

  // Deletes the item and, as Graph does, everything below it; each is listed
  // deleted by the next delta.
  void DeleteSubtree(DriveState& d, Item& item) {
    // A work list instead of recursion, so the depth of a tree does not matter. The pointers stay
    // good because nothing is added to or erased from the map meanwhile. A folder is tagged before
    // its children, so it gets the lower version.
    std::vector<Item*> todo = {&item};
    while (!todo.empty()) {
      Item* cur = todo.back();
      todo.pop_back();
      if (cur->deleted) continue;
      cur->deleted = true;
      Retag(*cur, false);
      std::string id = Str(cur->meta, "id");
      for (auto& [child_id, child] : d.items) {
        if (child.deleted) continue;
        // Read in place: a copy of each item's parent reference per deleted
        // item made large deletes quadratic in copies.
        auto parent = child.meta.find("parentReference");
        if (parent != child.meta.end() && parent->is_object() && Str(*parent, "id") == id) {
          todo.push_back(&child);
        }
      }
    }
  }

  // Walks up by parent ids and joins the names from the top: an item "b" in folder "a" gives
  // "/drive/root:/a/b", and the root itself "/drive/root:". An unknown parent ends the walk with
  // what was found so far. The chain must not loop, which is why moves through PATCH ask Within
  // first.
  std::string ItemPath(DriveState& d, const std::string& id) {
    std::vector<std::string> names;
    std::string cur = id;
    while (cur != d.root_id) {
      auto it = d.items.find(cur);
      if (it == d.items.end()) break;
      names.push_back(Str(it->second.meta, "name"));
      cur = Str(it->second.meta["parentReference"], "id");
    }
    std::string path = "/drive/root:";
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += "/" + *n;
    return path;
  }

  // Puts a new item into the drive and returns a copy of its JSON; to change the item, look it up
  // by the returned id. An empty parent or "root" means the drive's root. Neither the parent's
  // existence nor a clash of names is checked here, so the routes do that before they call.
  json NewItem(DriveState& d, const std::string& parent, const std::string& name, bool folder,
               std::string content) {
    Item item;
    std::string id = "item-" + RandomHex(6);
    std::string parent_id = parent.empty() || parent == "root" ? d.root_id : parent;
    item.meta = {{"id", id},
                 {"name", name},
                 {"createdDateTime", "2026-01-01T00:00:00Z"},
                 {"lastModifiedDateTime", "2026-01-01T00:00:00Z"},
                 {"parentReference", {{"driveId", d.id}, {"id", parent_id}, {"path", ItemPath(d, parent_id)}}},
                 {"fileSystemInfo",
                  {{"createdDateTime", "2026-01-01T00:00:00Z"}, {"lastModifiedDateTime", "2026-01-01T00:00:00Z"}}}};
    if (folder) {
      item.meta["folder"] = {{"childCount", 0}};
      item.meta["size"] = 0;
    } else {
      item.meta["file"] = {{"mimeType", "application/octet-stream"}};
    }
    item.content = std::move(content);
    // Gives the item its first tags, its size if it is a file, and a version above every delta
    // token handed out so far. Callers may therefore go on editing the new item without another
    // Retag as long as they hold the lock.
    Retag(item, true);
    d.items[id] = std::move(item);
    return d.items[id].meta;
  }

  // Makes a drive with just its root, replacing one of the same id and everything in it. With an
  // owner given, "/users/{id}/drive" and "/me/drive" lead to it; without one it is reached by
  // drive id alone.
  void MakeDrive(Tenant& t, const std::string& drive_id, const std::string& user, const std::string& drive_type) {
    DriveState d;
    d.id = drive_id;
    d.owner = user;
    d.root_id = "root-" + drive_id;
    d.drive_type = drive_type;
    Item root;
    // The root's parent reference has no "id". The walks in SharedAbove and Within end on that,
    // and Render leaves its path alone.
    root.meta = {{"id", d.root_id}, {"name", "root"}, {"root", json::object()}, {"folder", {{"childCount", 0}}},
                 {"size", 0}, {"parentReference", {{"driveId", d.id}, {"driveType", d.drive_type}}}};
    Retag(root, true);
    d.items[d.root_id] = std::move(root);
    t.drives[drive_id] = std::move(d);
    if (!user.empty()) t.user_drive[user] = drive_id;
  }

  // Each call makes a new token bound to tenant, drive and item. Earlier ones are not withdrawn,
  // so several URLs of a file work side by side until each runs out.
  std::string DownloadURL(const std::string& tenant, const DriveState& d, const std::string& item) {
    std::string token = RandomHex(12);
    tempauth[token] = {tenant, d.id, item, Now() + url_lifetime};
    return fmt::format("{}/download/{}?tempauth={}", FilesURL(), item, token);
  }

  // Makes the JSON a client sees, and is not a pure read: for a file it counts the render, issues
  // a download URL and may change the content first. Call it after Retag, so the tags it copies
  // are the new ones.
  json Render(const std::string& tenant, DriveState& d, Item& item, bool with_permissions) {
    if (item.meta.contains("file")) {
      // The first render leaves the file alone and a later one alters its first byte, once. The
      // change has to come before the copy of the metadata below, so that the answer shows the new
      // tags and hashes.
      if (item.change_on_refresh && item.urls_issued > 0) {
        item.change_on_refresh = false;
        item.content[0] = static_cast<char>(item.content[0] ^ 0x55);
        Retag(item, true);
      }
      ++item.urls_issued;
    }
    json out = item.meta;
    if (out.contains("file")) {
      out["@microsoft.graph.downloadUrl"] = DownloadURL(tenant, d, Str(out, "id"));
      // Business drives and libraries hash with quickXor only; personal
      // drives carry SHA-1 beside it.
      if (!item.hashes) item.hashes.emplace(QuickXorHash(item.content), Sha1HexUpper(item.content));
      json hashes = {{"quickXorHash", item.hashes->first}};
      if (d.drive_type == "personal") hashes["sha1Hash"] = item.hashes->second;
      out["file"]["hashes"] = hashes;
    }
    // The path as it is now: a folder above may have moved since.
    if (out.contains("parentReference") && out["parentReference"].contains("id")) {
      out["parentReference"]["path"] = ItemPath(d, Str(out["parentReference"], "id"));
      out["parentReference"]["driveType"] = d.drive_type;
    }
    if (with_permissions) {
      out["permissions"] = item.meta.value("permissions", json::array());
    } else {
      out.erase("permissions");
    }
    return out;
  }

  // Facets a control request sets on a new item: "package" (instead of
  // "file"), "shared" and "permissions" as given; "bare" drops the file and
  // folder facets, for an entry the backup cannot classify.
  void ApplyFacets(Item& item, const json& spec) {
    for (const char* facet : {"package", "shared", "permissions"}) {
      if (spec.contains(facet)) item.meta[facet] = spec[facet];
    }
    if (spec.contains("package")) {
      item.meta.erase("file");
      item.meta["size"] = 0;
    }
    if (spec.value("bare", false)) {
      item.meta.erase("file");
      item.meta.erase("folder");
    }
  }

  // Items of a tree under `parent`: {"name", "folder": true, "children": [...]}
  // for a folder; {"name", "size", "seed"} or {"name", "content"} for a file;
  // facets as ApplyFacets takes them. The error text, or "" when all were made.
  std::string BuildTree(DriveState& d, const std::string& parent, const json& nodes, json& made) {
    for (const auto& node : nodes) {
      if (!node.is_object() || !node.contains("name") || !node["name"].is_string()) {
        return "every item needs a name";
      }
      // Having "children" is enough to be a folder, even without "folder": true.
      bool folder = node.value("folder", false) || node.contains("children");
      std::string content;
      if (!folder) {
        content = node.contains("content") && node["content"].is_string()
                      ? node["content"].get<std::string>()
                      : Content(node.value("size", static_cast<std::int64_t>(0)), node.value("seed", 1));
      }
      json meta = NewItem(d, parent, node["name"].get<std::string>(), folder, std::move(content));
      // The reference survives the recursion below, as a std::map does not move its entries when
      // others are added.
      Item& item = d.items[Str(meta, "id")];
      ApplyFacets(item, node);
      made.push_back(item.meta);
      if (node.contains("children")) {
        if (!node["children"].is_array()) return "children must be an array";
        std::string err = BuildTree(d, Str(meta, "id"), node["children"], made);
        if (!err.empty()) return err;
      }
    }
    return "";
  }

  // Starts at the parent, so an item shared itself gives false unless something above it is shared
  // as well. The delta uses this to hand a folder's sharing down.
  bool SharedAbove(DriveState& d, const std::string& id) {
    std::string cur = Str(d.items[id].meta.value("parentReference", json::object()), "id");
    while (!cur.empty() && d.items.contains(cur)) {
      if (d.items[cur].meta.contains("shared")) return true;
      cur = Str(d.items[cur].meta.value("parentReference", json::object()), "id");
    }
    return false;
  }

  // Looks through all items of the drive for a live one with this parent and exactly this name,
  // case included. Deleted items are passed over, which frees their names for new ones. The
  // pointer stays good while the drive exists, as items are flagged deleted and not erased.
  Item* FindChild(DriveState& d, const std::string& parent, const std::string& name) {
    for (auto& [id, item] : d.items) {
      if (!item.deleted && item.meta.contains("parentReference") &&
          Str(item.meta["parentReference"], "id") == parent && Str(item.meta, "name") == name) {
        return &item;
      }
    }
    return nullptr;
  }

  // Creates, replaces or refuses by the conflict behaviour; the answer is the item.
  // Times of a file written through Graph: the server's now, and the file
  // system times the client gave (else now too).
  void Stamp(Item& item, const json& file_system_info, bool created) {
    const std::string now = IsoNow();
    item.meta["lastModifiedDateTime"] = now;
    if (created) item.meta["createdDateTime"] = now;
    json& fsi = item.meta["fileSystemInfo"];
    if (!fsi.is_object()) fsi = json::object();
    fsi["lastModifiedDateTime"] = now;
    if (created) fsi["createdDateTime"] = now;
    if (file_system_info.is_object()) {
      for (const char* key : {"createdDateTime", "lastModifiedDateTime"}) {
        if (file_system_info.contains(key) && file_system_info[key].is_string()) fsi[key] = file_system_info[key];
      }
    }
  }

  // Creates, replaces or refuses by the conflict behaviour; the answer is the item.
  std::pair<int, json> PutFile(const std::string& tenant, DriveState& d, const std::string& parent,
                               const std::string& name, const std::string& conflict, std::string content,
                               const json& file_system_info = nullptr) {
    if (Item* existing = FindChild(d, parent, name)) {
      if (conflict == "fail" || !existing->meta.contains("file")) {
        return {409, {{"error", {{"code", "nameAlreadyExists"}, {"message", "An item with this name exists."}}}}};
      }
      if (conflict == "replace") {
        // The old content is moved into the history before the new one takes its place. Stamp,
        // Retag and Render follow in this order because each shows what the one before it set.
        existing->replaced.push_back(std::move(existing->content));
        existing->content = std::move(content);
        Stamp(*existing, file_system_info, false);
        Retag(*existing, true);
        return {200, Render(tenant, d, *existing, false)};
      }
    }
    std::string unique = name;
    for (int n = 1; FindChild(d, parent, unique) != nullptr; ++n) unique = fmt::format("{} {}", name, n);
    Item& made = d.items[Str(NewItem(d, parent, unique, false, std::move(content)), "id")];
    Stamp(made, file_system_info, true);
    return {201, Render(tenant, d, made, false)};
  }

  // Copies an item (a folder with everything below it) into `parent` under
  // `name`; the copy keeps the file system times. Its id.
  std::string CopySubtree(DriveState& d, const std::string& id, const std::string& parent, const std::string& name) {
    Item& from = d.items[id];
    const bool folder = from.meta.contains("folder");
    std::string made = Str(NewItem(d, parent, name, folder, from.content), "id");
    Item& to = d.items[made];
    const std::string now = IsoNow();
    to.meta["createdDateTime"] = to.meta["lastModifiedDateTime"] = now;
    if (from.meta.contains("fileSystemInfo")) to.meta["fileSystemInfo"] = from.meta["fileSystemInfo"];
    if (folder) {
      // The children are gathered before any is copied, so the loop does not run over a map that
      // the recursion is adding to.
      std::vector<std::pair<std::string, std::string>> children;
      for (auto& [child_id, child] : d.items) {
        if (!child.deleted && child.meta.contains("parentReference") && Str(child.meta["parentReference"], "id") == id) {
          children.emplace_back(child_id, Str(child.meta, "name"));
        }
      }
      for (const auto& [child_id, child_name] : children) CopySubtree(d, child_id, made, child_name);
    }
    return made;
  }

  // Whether `id` is `ancestor` or lies below it.
  bool Within(DriveState& d, std::string id, const std::string& ancestor) {
    while (!id.empty()) {
      if (id == ancestor) return true;
      auto it = d.items.find(id);
      if (it == d.items.end() || !it->second.meta.contains("parentReference")) return false;
      id = Str(it->second.meta["parentReference"], "id");
    }
    return false;
  }

  // The live item at a Graph path ("/drive/root:/a/b", "/drives/{d}/root:/a"), or "".
  std::string ItemAtPath(DriveState& d, const std::string& path) {
    auto colon = path.find("root:");
    if (colon == std::string::npos) return "";
    std::string cur = d.root_id;
    for (const auto& name : Split(path.substr(colon + 5))) {
      Item* child = FindChild(d, cur, name);
      if (child == nullptr) return "";
      cur = Str(child->meta, "id");
    }
    return cur;
  }

  // Sums file contents, either of the live items or of the deleted ones. Replaced contents are not
  // part of it.
  std::int64_t SizeOf(const DriveState& d, bool deleted) const {
    std::int64_t n = 0;
    for (const auto& [id, item] : d.items) {
      if (item.deleted == deleted && item.meta.contains("file")) n += static_cast<std::int64_t>(item.content.size());
    }
    return n;
  }

  // Works in two stages. First the address in `rest` is resolved to an item id and a tail naming
  // the action; uploads by path and the drive itself are answered there. Then the item is looked
  // up once, and each action tests `tail` and the method. What matches nothing is answered by
  // Unlisted.
  HttpAnswer DriveCall(const HttpRequest& req, const std::string& tenant_id, DriveState& d,
                       const std::string& rest) {
    auto query = ParseQuery(req.raw_query);
    // The body of a PUT is file content and must not be parsed as JSON; an empty body counts as an
    // empty object.
    json body = req.body.empty() || req.method == "PUT" ? json::object() : json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return GraphError(400, "BadRequest", "body is not JSON");
    // Path-addressed items: "/root:/a/b", "/root:/a/b:/children", "/items/{id}:/a/name:/content",
    // "/items/{id}:/name:/createUploadSession"; the ":/action" after the path is optional.
    std::string item_id;
    std::vector<std::string> tail;  // what follows the item: "content", "children", ...
    // Example: "/root:/a/b:/children" splits into the base "/root", the path "/a/b" and the action
    // "/children".
    auto colon = rest.find(":/");
    if (colon != std::string::npos) {
      std::string base = rest.substr(0, colon);
      std::string path = rest.substr(colon + 1);
      std::string action;
      if (auto c = path.find(':'); c != std::string::npos) {
        action = path.substr(c + 1);
        path = path.substr(0, c);
      }
      std::string start = base == "/root" ? d.root_id : base.starts_with("/items/") ? base.substr(7) : "";
      auto start_it = d.items.find(start);
      if (start.empty() || start_it == d.items.end() || start_it->second.deleted) {
        return GraphError(404, "itemNotFound", "The resource could not be found.");
      }
      auto names = Split(path);
      const bool upload = (action == "/content" && req.method == "PUT") ||
                          (action == "/createUploadSession" && req.method == "POST");
      // Must come before the names are used, since back() on an empty list is undefined.
      if (upload && names.empty()) return GraphError(400, "invalidRequest", "the path names no file");
      if (upload && !ValidItemName(names.back())) return GraphError(400, "invalidRequest", "The name is not valid.");
      std::string cur = start;
      // For an upload the last name need not exist yet, so the walk stops one short: of "a" and
      // "b.txt" it resolves "a" alone. For any other call every name must be there.
      for (std::size_t i = 0; i + (upload ? 1 : 0) < names.size(); ++i) {
        Item* child = FindChild(d, cur, names[i]);
        if (child == nullptr) return GraphError(404, "itemNotFound", "The resource could not be found.");
        cur = Str(child->meta, "id");
      }
      if (upload && !d.items[cur].meta.contains("folder")) {
        return GraphError(400, "invalidRequest", "the parent is not a folder");
      }
      if (action == "/content" && req.method == "PUT") {
        auto [status, item] = PutFile(tenant_id, d, cur, names.back(),
                                      query.count("@microsoft.graph.conflictBehavior")
                                          ? query["@microsoft.graph.conflictBehavior"]
                                          : "replace",
                                      req.body);
        return JSONAnswer(status, item);
      }
      if (action == "/createUploadSession" && req.method == "POST") {
        std::string id = RandomHex(10);
        const json asked = body.contains("item") && body["item"].is_object() ? body["item"] : json::object();
        UploadState u{tenant_id, d.id, cur, names.back(), asked.value("@microsoft.graph.conflictBehavior", "replace"),
                      "", -1, asked.contains("fileSystemInfo") ? asked["fileSystemInfo"] : json(nullptr)};
        // Refuses early, before the client sends anything. PutFile asks the same question again at
        // the end, as the name may be taken while the fragments arrive.
        if (u.conflict == "fail" && FindChild(d, cur, u.name) != nullptr) {
          return GraphError(409, "nameAlreadyExists", "An item with this name exists.");
        }
        uploads[id] = u;
        return JSONAnswer(200, {{"uploadUrl", fmt::format("{}/upload/{}?tempauth={}", FilesURL(), id, RandomHex(12))},
                                {"expirationDateTime", "2030-01-01T00:00:00Z"},
                                {"nextExpectedRanges", {"0-"}}});
      }
      item_id = cur;
      tail = Split(action);
    } else {
      auto parts = Split(rest);
      if (parts.empty() && req.method == "GET") {
        const std::int64_t used = SizeOf(d, false);
        json owner = {{"user", {{"id", d.owner}, {"displayName", d.owner}}}};
        return JSONAnswer(200, {{"id", d.id},
                                {"driveType", d.drive_type},
                                {"name", "OneDrive"},
                                {"owner", owner},
                                {"quota",
                                 {{"total", d.quota_total},
                                  {"used", used},
                                  {"remaining", std::max<std::int64_t>(0, d.quota_total - used)},
                                  {"deleted", SizeOf(d, true)},
                                  {"state", "normal"}}}});
      }
      if (parts.empty()) return Unlisted();
      std::size_t next = 1;
      if (parts[0] == "root") {
        item_id = d.root_id;
      } else if (parts[0] == "items" && parts.size() >= 2) {
        item_id = parts[1];
        next = 2;
      } else {
        return Unlisted();
      }
      // What follows the item: "/items/{id}/permissions/{p}" skips two segments and leaves
      // {"permissions", "{p}"}, while "/root/children" skips one.
      tail.assign(parts.begin() + static_cast<std::ptrdiff_t>(std::min(next, parts.size())), parts.end());
    }
    auto it = d.items.find(item_id);
    if (it == d.items.end() || it->second.deleted) return GraphError(404, "itemNotFound", "The resource could not be found.");
    Item& item = it->second;
    std::string action = tail.empty() ? "" : tail[0];
    if (action.empty() && req.method == "GET") {
      return JSONAnswer(200, Render(tenant_id, d, item, query["$expand"] == "permissions"));
    }
    if (action.empty() && req.method == "DELETE") {
      if (item_id == d.root_id) return GraphError(403, "accessDenied", "The root of a drive cannot be deleted.");
      DeleteSubtree(d, item);
      HttpAnswer a;
      a.status = 204;
      return a;
    }
    // All checks run before the first change, so a refused PATCH leaves the item as it was. The
    // new parent, by id or else by path, must be a live folder.
    if (action.empty() && req.method == "PATCH") {
      // A move (parentReference by id or by path) and/or rename, file system
      // times merged into the ones there, and any other property as given.
      std::string parent = Str(item.meta.value("parentReference", json::object()), "id");
      std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>()
                                                                             : Str(item.meta, "name");
      if (body.contains("parentReference") && body["parentReference"].is_object()) {
        const json& ref = body["parentReference"];
        std::string to = Str(ref, "id");
        if (to.empty() && ref.contains("path")) to = ItemAtPath(d, Str(ref, "path"));
        if (!to.empty()) {
          auto target = d.items.find(to);
          if (target == d.items.end() || target->second.deleted) {
            return GraphError(404, "itemNotFound", "The new parent could not be found.");
          }
          if (!target->second.meta.contains("folder")) return GraphError(400, "invalidRequest", "the parent is not a folder");
          parent = to;
        }
      }
      if ((body.contains("name") || body.contains("parentReference")) && item_id == d.root_id) {
        return GraphError(400, "invalidRequest", "The root of a drive cannot be moved or renamed.");
      }
      if (body.contains("name") && !ValidItemName(name)) {
        return GraphError(400, "invalidRequest", "The name is not valid.");
      }
      if (Within(d, parent, item_id)) return GraphError(400, "invalidRequest", "A folder cannot move into itself.");
      // An item that keeps its name and place finds itself here, hence the comparison of
      // addresses. With "replace" the other item is deleted with everything below it, and the
      // delta reports that.
      if (Item* other = FindChild(d, parent, name); other != nullptr && other != &item) {
        std::string conflict = body.value("@microsoft.graph.conflictBehavior", query["@microsoft.graph.conflictBehavior"]);
        if (conflict != "replace") return GraphError(409, "nameAlreadyExists", "An item with this name exists.");
        DeleteSubtree(d, *other);
      }
      for (auto& [k, v] : body.items()) {
        // Name and parent were worked out above and are set below; "@microsoft.graph." keys are
        // instructions for this call, not properties to store.
        if (k == "name" || k == "parentReference" || k.starts_with("@microsoft.graph.")) continue;
        if (k == "fileSystemInfo" && v.is_object()) {
          if (!item.meta["fileSystemInfo"].is_object()) item.meta["fileSystemInfo"] = json::object();
          for (auto& [fk, fv] : v.items()) item.meta["fileSystemInfo"][fk] = fv;
          continue;
        }
        item.meta[k] = v;
      }
      if (item_id != d.root_id) {
        item.meta["name"] = name;
        item.meta["parentReference"] = {{"driveId", d.id}, {"id", parent}, {"path", ItemPath(d, parent)}};
      }
      // Just the moved item is tagged, not those below it. Their ids and parents are the same, and
      // Render works out their new path when they are next shown.
      Retag(item, false);
      return JSONAnswer(200, Render(tenant_id, d, item, false));
    }
    if (action == "content" && req.method == "GET") {
      if (item.malware) return GraphError(403, "malwareDetected", "Malware detected");
      HttpAnswer a;
      a.status = 302;
      // The redirect carries its own token, so the download on the files origin needs no bearer
      // token.
      a.headers.emplace_back("Location", DownloadURL(tenant_id, d, item_id));
      return a;
    }
    if (action == "children" && req.method == "GET") {
      if (auto tok = query.find("$skiptoken"); tok != query.end()) return NextPage(tok->second, "");
      std::vector<json> items;
      for (auto& [id, child] : d.items) {
        if (!child.deleted && child.meta.contains("parentReference") &&
            Str(child.meta["parentReference"], "id") == item_id) {
          // Every child is rendered when the first page is asked for, so the download URLs on
          // later pages have been running since then.
          items.push_back(Render(tenant_id, d, child, false));
        }
      }
      // The path as it was sent: a name in it may need its escapes in a link.
      return FirstPage(std::move(items), req.target.substr(0, req.target.find('?')), "", page_size);
    }
    if (action == "children" && req.method == "POST") {
      std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
      if (!ValidItemName(name)) return GraphError(400, "invalidRequest", "The name is not valid.");
      if (!item.meta.contains("folder")) return GraphError(400, "invalidRequest", "the parent is not a folder");
      std::string conflict = body.value("@microsoft.graph.conflictBehavior", "rename");
      if (Item* existing = FindChild(d, item_id, name)) {
        if (conflict == "fail") return GraphError(409, "nameAlreadyExists", "An item with this name exists.");
        // An existing folder is returned unchanged with 200, contents and all. In the remaining
        // cases, "replace" on something that is no folder included, the new folder gets a numbered
        // name.
        if (conflict == "replace" && existing->meta.contains("folder")) {
          return JSONAnswer(200, Render(tenant_id, d, *existing, false));
        }
        std::string unique = name;
        for (int n = 1; FindChild(d, item_id, unique) != nullptr; ++n) unique = fmt::format("{} {}", name, n);
        name = unique;
      }
      Item& made = d.items[Str(NewItem(d, item_id, name, true, ""), "id")];
      Stamp(made, body.value("fileSystemInfo", json(nullptr)), true);
      return JSONAnswer(201, Render(tenant_id, d, made, false));
    }
    if (action == "delta" && req.method == "GET" && item_id == d.root_id) {
      if (auto tok = query.find("$skiptoken"); tok != query.end()) {
        return NextPage(tok->second, req.Header("prefer"));
      }
      // Without a token `since` stays -1: a full enumeration that leaves deleted items out. The
      // expiry test sits inside the token branch because -1 would otherwise always count as
      // expired.
      std::int64_t since = -1;
      if (auto tok = query.find("token"); tok != query.end()) {
        since = std::atoll(tok->second.c_str());
        // With the limit at 12, token 12 is answered 410 and token 13 is served.
        if (since <= d.delta_expired_through) {
          return GraphError(410, "resyncRequired", "The delta token is no longer valid; resynchronise.");
        }
      }
      std::string prefer = req.Header("prefer");
      std::set<std::string> prefs;
      // Splits the header at commas and trims spaces, so "deltaExcludeParent, hierarchicalsharing"
      // gives two entries. They are compared with case.
      for (std::size_t i = 0; i <= prefer.size();) {
        std::size_t j = std::min(prefer.find(',', i), prefer.size());
        std::string p = prefer.substr(i, j - i);
        p.erase(0, p.find_first_not_of(' '));
        p.erase(p.find_last_not_of(' ') + 1);
        if (!p.empty()) prefs.insert(p);
        i = j + 1;
      }
      // In the order of their last change, so that a folder made before its
      // children comes before them.
      std::vector<std::pair<std::int64_t, std::string>> changed;
      for (auto& [id, child] : d.items) {
        if (child.version <= since) continue;
        if (since < 0 && child.deleted) continue;
        changed.emplace_back(child.version, id);
      }
      // With the setting "deltaParents", an incremental answer without
      // "deltaExcludeParent" also carries the folders above every changed
      // item, as Graph's does.
      if (since >= 0 && delta_parents && !prefs.contains("deltaExcludeParent")) {
        std::set<std::string> listed;
        for (const auto& c : changed) listed.insert(c.second);
        std::vector<std::pair<std::int64_t, std::string>> parents;
        for (const auto& c : changed) {
          std::string cur = Str(d.items[c.second].meta.value("parentReference", json::object()), "id");
          // Stops at the first folder that is listed already. Nothing above it is missed: it
          // either came from an earlier walk that went on to the top, or is itself a changed item
          // whose own walk does so.
          while (!cur.empty() && d.items.contains(cur) && !listed.contains(cur)) {
            listed.insert(cur);
            parents.emplace_back(d.items[cur].version, cur);
            cur = Str(d.items[cur].meta.value("parentReference", json::object()), "id");
          }
        }
        // Added before the sort, so an unchanged folder, having an older version, comes ahead of
        // the item it was added for.
        changed.insert(changed.end(), parents.begin(), parents.end());
      }
      std::sort(changed.begin(), changed.end());
      bool hierarchical = prefs.contains("hierarchicalsharing");
      std::vector<json> items;
      for (const auto& [version, id] : changed) {
        Item& child = d.items[id];
        // A deleted item is reduced to its id, the deleted facet and its last parent.
        if (child.deleted) {
          items.push_back({{"id", id}, {"deleted", {{"state", "deleted"}}},
                           {"parentReference", child.meta.value("parentReference", json::object())}});
          continue;
        }
        json out = Render(tenant_id, d, child, false);
        // Without "hierarchicalsharing" every item below a shared folder
        // reports the sharing too; with it, only the item shared itself.
        if (!hierarchical && !out.contains("shared") && SharedAbove(d, id)) out["shared"] = {{"scope", "users"}};
        items.push_back(std::move(out));
      }
      // The counter is read after the items were rendered, as Render may raise it by changing a
      // file; the new link then does not report a state that this pass has already shown. Later
      // changes get higher versions and appear in the next pass.
      std::string link = fmt::format("{}{}?token={}", LinkOrigin(), req.path, tag_counter);
      return FirstPage(std::move(items), req.path, link, page_size, prefer, true);
    }
    if (action == "copy" && req.method == "POST") {
      // Copied at once; the answer is 202 with a monitor URL (on the files
      // origin, asked without a token) that reports the copy completed.
      if (item_id == d.root_id) return GraphError(400, "invalidRequest", "The root of a drive cannot be copied.");
      std::string parent = Str(item.meta.value("parentReference", json::object()), "id");
      if (body.contains("parentReference") && body["parentReference"].is_object()) {
        const json& ref = body["parentReference"];
        if (!Str(ref, "driveId").empty() && Str(ref, "driveId") != d.id) {
          return GraphError(400, "invalidRequest", "copies to another drive are not served here");
        }
        if (!Str(ref, "id").empty()) parent = Str(ref, "id");
      }
      auto target = d.items.find(parent);
      if (target == d.items.end() || target->second.deleted || !target->second.meta.contains("folder")) {
        return GraphError(404, "itemNotFound", "The destination folder could not be found.");
      }
      std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>()
                                                                             : Str(item.meta, "name");
      if (!ValidItemName(name)) return GraphError(400, "invalidRequest", "The name is not valid.");
      // Without this the copy would turn up among the children of the folder being copied, and
      // CopySubtree would go on copying its own result without end.
      if (Within(d, parent, item_id)) return GraphError(400, "invalidRequest", "A folder cannot be copied into itself.");
      if (FindChild(d, parent, name) != nullptr) {
        return GraphError(409, "nameAlreadyExists", "An item with this name exists.");
      }
      std::string copy = CopySubtree(d, item_id, parent, name);
      std::string monitor = RandomHex(10);
      monitors[monitor] = copy;
      HttpAnswer a;
      a.status = 202;
      a.headers.emplace_back("Location", fmt::format("{}/monitor/{}", FilesURL(), monitor));
      return a;
    }
    if (action == "invite" && req.method == "POST") {
      json perm = {{"id", "perm-" + RandomHex(6)}, {"roles", body.value("roles", json::array())}};
      if (body.contains("recipients") && !body["recipients"].empty()) {
        const json& r = body["recipients"][0];
        perm["grantedToV2"] = {{"user", {{"id", r.value("objectId", "")}, {"email", r.value("email", "")}}}};
        perm["grantedTo"] = perm["grantedToV2"];  // Graph still answers the older form beside it
      }
      // push_back turns a missing member into an array. The list stays inside the item and is
      // shown when permissions are asked for; the tag change makes the next delta list the item.
      item.meta["permissions"].push_back(perm);
      item.meta["shared"] = {{"scope", "users"}};
      Retag(item, false);
      return JSONAnswer(200, {{"value", {perm}}});
    }
    if (action == "permissions" && tail.size() == 2 && req.method == "DELETE") {
      auto& perms = item.meta["permissions"];
      if (perms.is_array()) {
        for (auto p = perms.begin(); p != perms.end(); ++p) {
          if (Str(*p, "id") != tail[1]) continue;
          bool owner = p->contains("roles") && std::find((*p)["roles"].begin(), (*p)["roles"].end(), "owner") !=
                                                   (*p)["roles"].end();
          if (p->contains("inheritedFrom") || owner) {
            return GraphError(403, "accessDenied", "an inherited or owner's permission cannot be removed here");
          }
          // The iterator is invalid after the erase, so the method must leave the loop at once,
          // which the return below does.
          perms.erase(p);
          Retag(item, false);
          HttpAnswer a;
          a.status = 204;
          return a;
        }
      }
      return GraphError(404, "itemNotFound", "permission not found");
    }
    if (action == "permissions" && req.method == "GET") {
      if (auto tok = query.find("$skiptoken"); tok != query.end()) return NextPage(tok->second, "");
      std::vector<json> perms;
      for (const auto& p : item.meta.value("permissions", json::array())) perms.push_back(p);
      return FirstPage(std::move(perms), req.path, "", page_size);
    }
    return Unlisted();
  }

  // The origin for file bytes. It asks for no bearer token: a download is granted by the token in
  // its URL, and uploads and copy monitors are found by the id in their path.
  HttpAnswer Files(const HttpRequest& req) {
    auto parts = Split(req.path);
    auto query = ParseQuery(req.raw_query);
    if (parts.size() == 2 && parts[0] == "download" && req.method == "GET") {
      auto ta = tempauth.find(query["tempauth"]);
      // The token must have been made for the very item in the path, and the moment of expiry
      // already counts as too late.
      if (ta == tempauth.end() || ta->second.item != parts[1] || Now() >= ta->second.expires) {
        return GraphError(401, "unauthenticated", "the download URL is no longer valid");
      }
      auto& d = tenants[ta->second.tenant].drives[ta->second.drive];
      auto it = d.items.find(parts[1]);
      if (it == d.items.end() || it->second.deleted) return GraphError(404, "itemNotFound", "gone");
      Item& item = it->second;
      // The eTag moves with every Retag, so a rename during a download ends it with 412 just as a
      // content change does.
      if (auto m = req.Header("if-match"); !m.empty() && m != Str(item.meta, "eTag")) {
        return GraphError(412, "preconditionFailed", "the eTag does not match");
      }
      HttpAnswer a;
      a.headers.emplace_back("Content-Type", "application/octet-stream");
      std::string range = req.Header("range");
      std::int64_t size = static_cast<std::int64_t>(item.content.size());
      if (range.starts_with("bytes=")) {
        std::int64_t first = 0, last = 0;
        // Both ends must be given and lie inside the file: of 10 bytes, "bytes=0-9" is served,
        // while "bytes=0-10" and the open "bytes=0-" are answered 416.
        if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2 || first > last || last >= size) {
          return GraphError(416, "invalidRange", "range not satisfiable");
        }
        a.status = 206;
        a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
        a.body = item.content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        // The body was cut before this change, so the current answer has the old bytes under the
        // old tag, and the following range request meets a new eTag. A download without a range
        // does not set it off.
        if (item.change_after_first_range) {
          item.change_after_first_range = false;
          item.content[0] = static_cast<char>(item.content[0] ^ 0x55);
          Retag(item, true);
        }
      } else {
        a.body = item.content;
      }
      return a;
    }
    if (parts.size() == 2 && parts[0] == "upload" && req.method == "PUT") {
      auto u = uploads.find(parts[1]);
      if (u == uploads.end()) return GraphError(404, "itemNotFound", "no such upload session");
      std::int64_t first = 0, last = 0, total = 0;
      // A fragment must be as long as its range says, start where the received bytes end, and name
      // the same total as before. For 10 bytes, "bytes 0-4/10" with 5 bytes is answered 202 with
      // "5-" as the next range, then "bytes 5-9/10" completes it. A refused fragment changes
      // nothing, so it can be sent again rightly.
      if (std::sscanf(req.Header("content-range").c_str(), "bytes %ld-%ld/%ld", &first, &last, &total) != 3 ||
          last < first || last - first + 1 != static_cast<std::int64_t>(req.body.size()) ||
          first != static_cast<std::int64_t>(u->second.received.size()) || last >= total ||
          (u->second.total >= 0 && total != u->second.total)) {
        return GraphError(416, "invalidRange", "the fragment is out of order");
      }
      u->second.total = total;
      u->second.received += req.body;
      if (static_cast<std::int64_t>(u->second.received.size()) < total) {
        return JSONAnswer(202, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                                {"nextExpectedRanges", {fmt::format("{}-", u->second.received.size())}}});
      }
      // Taken out before the erase, which invalidates `u`. The session ends here whatever follows,
      // so a missing folder or a name conflict cannot be answered by repeating the last fragment.
      UploadState done = std::move(u->second);
      uploads.erase(u);
      auto& d = tenants[done.tenant].drives[done.drive];
      auto parent = d.items.find(done.parent);
      if (parent == d.items.end() || parent->second.deleted) {
        return GraphError(404, "itemNotFound", "the folder of the upload is gone");
      }
      auto [status, item] = PutFile(done.tenant, d, done.parent, done.name, done.conflict, std::move(done.received),
                                    done.file_system_info);
      return JSONAnswer(status, item);
    }
    if (parts.size() == 2 && parts[0] == "monitor" && req.method == "GET") {
      auto m = monitors.find(parts[1]);
      if (m == monitors.end()) return GraphError(404, "itemNotFound", "no such operation");
      // The copy was finished before its monitor was made, so there is no other state to report
      // than completed.
      return JSONAnswer(200, {{"status", "completed"}, {"percentageComplete", 100}, {"resourceId", m->second}});
    }
    if (parts.size() == 2 && parts[0] == "upload" && req.method == "DELETE") {
      if (uploads.erase(parts[1]) == 0) return GraphError(404, "itemNotFound", "no such upload session");
      HttpAnswer a;
      a.status = 204;
      return a;
    }
    if (parts.size() == 2 && parts[0] == "upload" && req.method == "GET") {
      auto u = uploads.find(parts[1]);
      if (u == uploads.end()) return GraphError(404, "itemNotFound", "no such upload session");
      return JSONAnswer(200, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                              {"nextExpectedRanges", {fmt::format("{}-", u->second.received.size())}}});
    }
    return Unlisted();
  }

  // The id /me answers for a delegated token: the user of that display name, else a stable made-up one.
  std::string MeID(const Tenant& t, const std::string& tid, const std::string& name) {
    for (const auto& u : t.users) {
      if (!u.removed && Str(u.data, "displayName") == name) return Str(u.data, "id");
    }
    // Hashing tenant and name gives the same 12 digits on every call, without storing anything,
    // and another id in another tenant.
    return "me-" + Sha256Hex(tid + name).substr(0, 12);
  }

  // Finds the drive behind one of three address forms and hands the rest of the path to DriveCall.
  // The rest is cut from the raw path and not joined from `parts`, because DriveCall needs the
  // ":/" marks and slashes as they were sent.
  HttpAnswer DriveRoute(const HttpRequest& req, const std::vector<std::string>& parts, Tenant& t,
                        const std::string& tid, const json& claims) {
    // "/v1.0/drives/{d}/..." or "/v1.0/users/{u}/drive/..."
    std::string drive_id;
    std::string prefix;
    if (parts.size() >= 2 && parts[0] == "drives") {
      drive_id = parts[1];
      prefix = "/v1.0/drives/" + parts[1];
    } else if (parts.size() >= 2 && parts[0] == "me" && parts[1] == "drive") {
      std::string me = MeID(t, tid, Str(claims, "name"));
      auto it = t.user_drive.find(me);
      if (it == t.user_drive.end()) return GraphError(404, "itemNotFound", "the user has no drive");
      drive_id = it->second;
      prefix = "/v1.0/me/drive";
    } else if (parts.size() >= 3 && parts[0] == "users" && parts[2] == "drive") {
      auto it = t.user_drive.find(parts[1]);
      if (it == t.user_drive.end()) {
        // A directory user without a drive has no licence for one.
        for (const auto& u : t.users) {
          if (!u.removed && Str(u.data, "id") == parts[1]) {
            return GraphError(404, "ResourceNotFound", "User's mysite not found.");
          }
        }
        return GraphError(404, "itemNotFound", "the user has no drive");
      }
      drive_id = it->second;
      prefix = "/v1.0/users/" + parts[1] + "/drive";
    } else {
      return Unlisted();
    }
    auto d = t.drives.find(drive_id);
    if (d == t.drives.end()) return GraphError(404, "itemNotFound", "drive not found");
    // The cut goes by the prefix's length, so the prefix must be spelled just as the path begins.
    // For "/v1.0/me/drive/root/children" this leaves "/root/children".
    return DriveCall(req, tid, d->second, req.path.substr(prefix.size()));
  }

  // ---- all listeners

  HttpAnswer Handle(const std::string& origin, const HttpRequest& req) {
    std::lock_guard lock(mu);
    std::string host = req.Header("host");
    if (auto c = host.find(':'); c != std::string::npos) host.resize(c);
    // Set anew for every request, since an old value would put the wrong origin into the next
    // client's links.
    link_origin = origin == "graph" && host == kGraphHost ? std::string("https://") + kGraphHost : "";
    LoggedRequest entry;
    entry.origin = origin;
    entry.method = req.method;
    entry.path = req.path;
    entry.query = req.raw_query;
    std::string auth = req.Header("authorization");
    entry.authorization = !auth.empty();
    if (auth.starts_with("Bearer ")) {
      // Read without checking the signature, so a request that is then refused with 401 is still
      // logged with the tenant and app it claimed.
      if (auto jwt = SplitJWT(std::string_view(auth).substr(7))) {
        entry.tid = Str(jwt->claims, "tid");
        entry.appid = Str(jwt->claims, "appid");
      }
    }
    entry.prefer = req.Header("prefer");
    entry.range = req.Header("range");
    entry.if_match = req.Header("if-match");
    entry.content_range = req.Header("content-range");
    // Logged before the fault rules, so a request that a rule fails is in the log and in
    // TokenRequests too.
    log.push_back(entry);

    for (auto& rule : faults) {
      // A used-up rule stays in the list with count 0 and is passed over until the rules are
      // cleared. An empty path matches just an empty request path, so a rule needs one, if only
      // "*".
      if (rule.count <= 0 || !RulePathMatches(rule.path, req.path) || (rule.method != "*" && rule.method != req.method)) {
        continue;
      }
      if (rule.kind == "delay") continue;  // taken by TakeDelay
      // Lets that many matching requests by before it acts: with after 2 and count 1, the third
      // request fails and the fourth is served again. The first rule that acts ends the loop, so
      // rules behind it neither act nor count this request.
      if (rule.after > 0) {
        --rule.after;
        continue;
      }
      --rule.count;
      HttpAnswer a = GraphError(rule.status, "standInFault", "fault rule");
      if (!rule.body.empty()) a.body = rule.body;
      if (rule.kind == "drop") a.fault = Fault::kDrop;
      if (rule.kind == "short_body") {
        // Both of these kinds need a body long enough to be cut or held back, so the error is
        // replaced by a 200 with 256 characters of padding, and the rule's own status and body do
        // not apply.
        a = JSONAnswer(200, {{"value", json::array()}, {"padding", std::string(256, 'x')}});
        a.fault = Fault::kShortBody;
      }
      if (rule.kind == "stall") {
        a = JSONAnswer(200, {{"value", json::array()}, {"padding", std::string(256, 'x')}});
        a.fault = Fault::kStall;
      }
      if (!rule.retry_after.empty()) a.headers.emplace_back("Retry-After", rule.retry_after);
      return a;
    }
    if (origin == "identity") return Identity(req);
    if (origin == "graph") return Graph(req);
    return Files(req);
  }

  // One request of a listener or of the HTTPS front: counted in flight,
  // delayed by a "delay" rule, then answered.
  HttpAnswer Serve(const std::string& origin, const HttpRequest& req) {
    Enter(origin);
    // A guard object, so the count goes down again on every way out, whether the answer was made
    // or an exception was caught.
    struct Leave {
      State& s;
      const std::string& origin;
      ~Leave() { s.Leave(origin); }
    } leave{*this, origin};
    try {
      auto delay = TakeDelay(req);
      // Sleeps without holding the lock, so other requests are answered during the delay.
      // TakeDelay and Handle lock separately for that reason.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return Handle(origin, req);
    } catch (const std::exception& e) {
      // Turns what the handlers throw, such as a JSON member of the wrong type or a number that
      // does not parse, into an answer instead of ending the listener's thread.
      return GraphError(500, "standInFailure", e.what());
    }
  }

  // The wait of the first "delay" rule that applies to `req` (consumed), or 0.
  std::chrono::milliseconds TakeDelay(const HttpRequest& req) {
    std::lock_guard lock(mu);
    for (auto& rule : faults) {
      if (rule.kind != "delay" || rule.count <= 0 || !RulePathMatches(rule.path, req.path) ||
          (rule.method != "*" && rule.method != req.method)) {
        continue;
      }
      if (rule.after > 0) {
        --rule.after;
        continue;
      }
      --rule.count;
      return std::chrono::milliseconds(std::max(0, rule.delay_ms));
    }
    return std::chrono::milliseconds(0);
  }

  void Enter(const std::string& origin) {
    std::lock_guard lock(mu);
    int n = ++in_flight[origin];
    max_in_flight[origin] = std::max(max_in_flight[origin], n);
  }
  void Leave(const std::string& origin) {
    std::lock_guard lock(mu);
    --in_flight[origin];
  }

  // ---- control

  std::pair<int, json> Control(const std::string& method, const std::string& path, const std::string& body_text) {
    json body = body_text.empty() ? json::object() : json::parse(body_text, nullptr, false);
    if (body.is_discarded()) return {400, {{"error", "body is not JSON"}}};
    auto parts = Split(path);
    std::lock_guard lock(mu);
    if (parts.size() == 1 && parts[0] == "endpoints" && method == "GET") {
      return {200, {{"identity", IdentityURL()}, {"graph", GraphURL()}, {"files", FilesURL()}}};
    }
    if (parts.size() == 2 && parts[0] == "tenants" && method == "PUT") {
      tenants[parts[1]].display_name = body.value("displayName", parts[1]);
      return {200, {{"ok", true}}};
    }
    if (parts.size() >= 3 && parts[0] == "tenants") {
      auto t = tenants.find(parts[1]);
      if (t == tenants.end()) return {404, {{"error", "no such tenant"}}};
      if (parts.size() == 3 && parts[2] == "policy" && method == "PUT") {
        if (body.contains("keyLifetimeDays")) t->second.key_lifetime_days = body["keyLifetimeDays"].get<std::int64_t>();
        return {200, {{"ok", true}}};
      }
      if (parts.size() == 3 && parts[2] == "directory" && method == "GET") {
        json apps = json::array(), sps = json::array(), grants = json::array();
        for (const auto& [id, a] : t->second.applications) apps.push_back(a);
        for (const auto& [id, sp] : t->second.service_principals) {
          if (Str(sp, "appId") != "00000003-0000-0000-c000-000000000000") sps.push_back(sp);
        }
        for (const auto& [principal, list] : t->second.assignments) {
          for (const auto& a : list) grants.push_back(a);
        }
        return {200, {{"applications", apps}, {"servicePrincipals", sps}, {"appRoleAssignments", grants}}};
      }
      if (parts.size() == 4 && parts[2] == "applications" && method == "PUT") {
        // operator[] makes the app on first use. An empty secret or certificate leaves what is
        // there, and certificates add up by x5t, so calling again with a second one gives an app
        // with two.
        App& app = t->second.apps[parts[3]];
        if (auto s = body.value("secret", ""); !s.empty()) app.secret_hash = Sha256Hex(s);
        if (auto pem = body.value("certificatePem", ""); !pem.empty()) {
          auto cert = ReadCert(pem);
          if (!cert) return {400, {{"error", "certificatePem is not a PEM certificate"}}};
          app.certs[cert->x5t] = cert->pem;
        }
        return {200, {{"ok", true}}};
      }
      if (parts.size() == 4 && parts[2] == "drives" && method == "PUT") {
        const std::string type = body.value("driveType", "business");
        if (type != "business" && type != "personal" && type != "documentLibrary") {
          return {400, {{"error", "driveType must be business, personal or documentLibrary"}}};
        }
        MakeDrive(t->second, parts[3], body.value("user", ""), type);
        if (body.contains("quotaTotal")) t->second.drives[parts[3]].quota_total = body["quotaTotal"].get<std::int64_t>();
        return {200, {{"ok", true}}};
      }
      if (parts.size() >= 5 && parts[2] == "drives") {
        auto d = t->second.drives.find(parts[3]);
        if (d == t->second.drives.end()) return {404, {{"error", "no such drive"}}};
        if (parts.size() == 5 && parts[4] == "items" && method == "POST") {
          std::string content = body.contains("content") ? body["content"].get<std::string>()
                                                         : Content(body.value("size", 0), body.value("seed", 1));
          // Media: binary content as standard base64.
          if (body.contains("contentBase64")) {
            // Takes the place of "content" and of generated bytes when more than one is given.
            auto raw = vask::encoding::Base64Decode(body["contentBase64"].get<std::string>());
            if (!raw) return {400, {{"error", "contentBase64 is not base64"}}};
            content = std::move(*raw);
          }
          json meta = NewItem(d->second, body.value("parent", "root"), body.value("name", "item"),
                              body.value("folder", false), std::move(content));
          Item& made = d->second.items[Str(meta, "id")];
          ApplyFacets(made, body);
          return {200, made.meta};
        }
        if (parts.size() == 5 && parts[4] == "tree" && method == "POST" && body.contains("items")) {
          // A tree given as JSON (see BuildTree); the answer lists every item made.
          if (!body["items"].is_array()) return {400, {{"error", "items must be an array"}}};
          json made = json::array();
          std::string err = BuildTree(d->second, body.value("parent", "root"), body["items"], made);
          if (!err.empty()) return {400, {{"error", err}}};
          return {200, {{"items", made}}};
        }
        if (parts.size() == 5 && parts[4] == "tree" && method == "POST") {
          // {"folders": F, "filesPerFolder": N, "size": S, "seed": K}: F folders under the root, N files in each.
          json made = json::array();
          std::uint64_t seed = body.value("seed", 1);
          for (int f = 0; f < body.value("folders", 1); ++f) {
            json folder = NewItem(d->second, "root", fmt::format("folder-{}", f), true, "");
            for (int i = 0; i < body.value("filesPerFolder", 0); ++i) {
              // The seed runs on across folders: with 2 folders, 3 files each and seed 1, the
              // first folder gets seeds 1 to 3 and the second 4 to 6, so no two files share a
              // seed.
              made.push_back(NewItem(d->second, Str(folder, "id"), fmt::format("file-{}-{}.bin", f, i), false,
                                     Content(body.value("size", 1024), seed++)));
            }
            made.push_back(folder);
          }
          return {200, {{"items", made}}};
        }
        if (parts.size() == 5 && parts[4] == "files" && method == "GET") {
          // Every live item below the root by its path, folders first in each folder.
          json out = json::array();
          for (auto& [id, item] : d->second.items) {
            if (item.deleted || id == d->second.root_id) continue;
            std::string path = ItemPath(d->second, id).substr(std::string_view("/drive/root:").size());
            json entry = {{"path", path}, {"id", id}, {"folder", item.meta.contains("folder")},
                          {"fileSystemInfo", item.meta.value("fileSystemInfo", json::object())}};
            if (!item.meta.contains("folder")) {
              entry["size"] = item.content.size();
              entry["sha256"] = Sha256Hex(item.content);
            }
            out.push_back(std::move(entry));
          }
          // A folder's path is the beginning of the paths inside it, so sorting by path puts it
          // ahead of its contents.
          std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return Str(a, "path") < Str(b, "path"); });
          return {200, {{"items", out}}};
        }
        if (parts.size() >= 6 && parts[4] == "content" && method == "GET") {
          // A file by its path below the root: its bytes in standard base64.
          std::string cur = d->second.root_id;
          // The first five segments are "tenants", the tenant, "drives", the drive and "content";
          // the names of the path start at index 5.
          for (std::size_t i = 5; i < parts.size(); ++i) {
            Item* child = FindChild(d->second, cur, parts[i]);
            if (child == nullptr) return {404, {{"error", "no such item"}}};
            cur = Str(child->meta, "id");
          }
          Item& item = d->second.items[cur];
          if (!item.meta.contains("file")) return {400, {{"error", "not a file"}}};
          return {200, {{"id", cur}, {"size", item.content.size()}, {"sha256", Sha256Hex(item.content)},
                        {"contentBase64", vask::encoding::Base64Encode(item.content)},
                        {"fileSystemInfo", item.meta.value("fileSystemInfo", json::object())}}};
        }
        if (parts.size() == 5 && parts[4] == "expireDelta" && method == "POST") {
          // Every drive delta token given out so far is at or below the counter, so this ends all
          // of them for this drive; other drives keep theirs.
          d->second.delta_expired_through = tag_counter;
          return {200, {{"ok", true}}};
        }
        if (parts.size() >= 6 && parts[4] == "items") {
          auto it = d->second.items.find(parts[5]);
          if (it == d->second.items.end()) return {404, {{"error", "no such item"}}};
          Item& item = it->second;
          // The verbs below change the item directly, without the name and conflict checks of the
          // Graph routes, and call Retag or DeleteSubtree so that the next delta reports the
          // change.
          std::string verb = parts.size() == 7 ? parts[6] : "";
          if (verb == "content" && method == "GET") {
            json replaced = json::array();
            for (const auto& old : item.replaced) replaced.push_back({{"sha256", Sha256Hex(old)}, {"size", old.size()}});
            return {200, {{"sha256", Sha256Hex(item.content)}, {"size", item.content.size()}, {"replaced", replaced}}};
          }
          if (verb == "rename" && method == "POST") {
            item.meta["name"] = body.value("name", Str(item.meta, "name"));
            Retag(item, false);
            return {200, item.meta};
          }
          if (verb == "move" && method == "POST") {
            std::string parent = body.value("parent", d->second.root_id);
            if (!d->second.items.contains(parent)) return {404, {{"error", "no such parent"}}};
            item.meta["parentReference"]["id"] = parent;
            item.meta["parentReference"]["path"] = ItemPath(d->second, parent);
            Retag(item, false);
            return {200, item.meta};
          }
          if (verb == "delete" && method == "POST") {
            DeleteSubtree(d->second, item);
            return {200, {{"ok", true}}};
          }
          if (verb == "share" && method == "POST") {
            item.meta["shared"] = {{"scope", body.value("scope", "users")}};
            item.meta["permissions"].push_back({{"id", "perm-" + RandomHex(6)},
                                                {"roles", body.value("roles", json::array({"read"}))},
                                                {"link", {{"type", "view"}, {"scope", body.value("scope", "users")}}}});
            Retag(item, false);
            return {200, item.meta};
          }
          if (verb == "change" && method == "POST") {
            // The size stays the same unless given. The bytes follow from the seed, so a second
            // change with the same seed and size moves the tags but brings the same content; pass
            // another seed for other bytes.
            item.content = Content(body.value("size", static_cast<std::int64_t>(item.content.size())),
                                   body.value("seed", 7));
            Retag(item, true);
            return {200, item.meta};
          }
          if (verb == "changeAfterFirstRange" && method == "POST") {
            item.change_after_first_range = true;
            return {200, {{"ok", true}}};
          }
          if (verb == "changeOnRefresh" && method == "POST") {
            item.change_on_refresh = true;
            return {200, {{"ok", true}}};
          }
          if (verb == "malware" && method == "POST") {
            item.malware = body.value("malware", true);
            return {200, {{"ok", true}}};
          }
        }
      }
      if (parts.size() == 4 && parts[2] == "users" && method == "PUT") {
        // The id of the path wins over one in the body, so the lookup in UpsertUser and the stored
        // user agree.
        body["id"] = parts[3];
        UpsertUser(t->second, body);
        return {200, {{"ok", true}}};
      }
      if (parts.size() == 4 && parts[2] == "users" && method == "DELETE") {
        for (auto& u : t->second.users) {
          if (Str(u.data, "id") == parts[3]) {
            // Flagged and given a new version instead of being erased, which is what lets the user
            // delta report the removal.
            u.removed = true;
            u.version = ++version;
            return {200, {{"ok", true}}};
          }
        }
        return {404, {{"error", "no such user"}}};
      }
    }
    if (parts.size() == 1 && parts[0] == "settings" && method == "PUT") {
      // Settings not named in the body keep their values. They apply from now on: page sets,
      // tokens and download URLs already made keep the size or expiry they were given.
      if (body.contains("pageSize")) page_size = std::max(1, body["pageSize"].get<int>());
      if (body.contains("deltaParents")) delta_parents = body["deltaParents"].get<bool>();
      if (body.contains("urlLifetimeSeconds")) url_lifetime = std::chrono::seconds(body["urlLifetimeSeconds"].get<int>());
      if (body.contains("keyLifetimeDays")) key_lifetime_days = body["keyLifetimeDays"].get<std::int64_t>();
      if (body.contains("tokenLifetimeSeconds")) token_lifetime = std::chrono::seconds(body["tokenLifetimeSeconds"].get<int>());
      return {200, {{"ok", true}}};
    }
    if (parts.size() == 1 && parts[0] == "faults") {
      if (method == "DELETE") {
        faults.clear();
        return {200, {{"ok", true}}};
      }
      if (method == "POST") {
        // The defaults describe one 503 for any method. "retryAfter" may be a number or text, so a
        // date can be sent as well.
        FaultRule r;
        r.method = body.value("method", "*");
        r.path = body.value("path", "");
        r.count = body.value("count", 1);
        r.after = body.value("after", 0);
        r.kind = body.value("kind", "status");
        r.status = body.value("status", 503);
        r.body = body.value("body", "");
        r.delay_ms = body.value("delayMs", 0);
        if (body.contains("retryAfter")) {
          r.retry_after = body["retryAfter"].is_string() ? body["retryAfter"].get<std::string>()
                                                           : std::to_string(body["retryAfter"].get<long long>());
        }
        faults.push_back(r);
        return {200, {{"ok", true}}};
      }
    }
    if (parts.size() == 1 && parts[0] == "requests") {
      if (method == "DELETE") {
        log.clear();
        // Requests still being answered go on counting, so the new maximum starts from them and
        // not from zero.
        max_in_flight = in_flight;
        return {200, {{"ok", true}}};
      }
      json out = json::array();
      for (const auto& e : log) {
        out.push_back({{"origin", e.origin}, {"method", e.method}, {"path", e.path}, {"query", e.query},
                       {"authorization", e.authorization}, {"tid", e.tid}, {"appid", e.appid},
                       {"prefer", e.prefer}, {"range", e.range}, {"ifMatch", e.if_match},
                       {"contentRange", e.content_range}});
      }
      return {200, {{"requests", out}}};
    }
    if (parts.size() == 3 && parts[0] == "devicecodes" && method == "POST") {
      DeviceCode* dc = ByUserCode(parts[1]);
      if (dc == nullptr) return {404, {{"error", "no such user code"}}};
      if (parts[2] == "approve") {
        dc->state = "approved";
        // These two decide the token of the next poll: the tenant becomes its "tid" and the name
        // its "name" claim, which "/me" looks up by display name.
        dc->tenant = body.value("tenant", "");
        dc->name = body.value("name", "");
      } else if (parts[2] == "decline") {
        dc->state = "declined";
      } else if (parts[2] == "expire") {
        dc->state = "expired";
      } else if (parts[2] == "slow_down") {
        // Leaves the state alone; the next poll is answered "slow_down" once and the one after it
        // by the state.
        dc->slow_down = true;
      } else {
        return {404, {{"error", "unknown device-code action"}}};
      }
      return {200, {{"ok", true}}};
    }
    if (parts.size() == 2 && parts[0] == "publicclients" && method == "PUT") {
      // The first client added here switches the check on: while the set is empty any client id
      // may start a device-code flow.
      public_clients.insert(parts[1]);
      return {200, {{"ok", true}}};
    }
    if (parts.size() == 1 && parts[0] == "devicecodes" && method == "GET") {
      json out = json::array();
      for (const auto& [k, dc] : device_codes) out.push_back({{"userCode", dc.user_code}, {"state", dc.state}});
      return {200, {{"deviceCodes", out}}};
    }
    return {404, {{"error", "unknown control route"}}};
  }

  // Replaces the stored user as a whole, so properties left out are gone. A removed user comes
  // back to life, and either way the new version puts it into the next delta.
  void UpsertUser(Tenant& t, const json& user) {
    for (auto& u : t.users) {
      if (Str(u.data, "id") == Str(user, "id")) {
        u.data = user;
        u.removed = false;
        u.version = ++version;
        return;
      }
    }
    t.users.push_back({user, ++version, false});
  }
};

StandIn::StandIn(Options options) : state_(std::make_shared<State>()) { state_->opts = std::move(options); }

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  auto s = state_;
  // The listeners belong to the state: their handlers hold it weakly, so
  // that the two do not keep each other alive. The destructor stops (joins)
  // every handler before it lets the state go.
  std::weak_ptr<State> weak = state_;
  // The maker itself holds the state strongly, but lives just as long as Start; the handler it
  // creates gets the weak pointer alone.
  auto make = [s, weak](const std::string& origin, std::uint16_t port) {
    return std::make_unique<Listener>(s->opts.address, port,
                                      [weak, origin](const HttpRequest& req) {
                                        auto s = weak.lock();
                                        if (!s) return GraphError(503, "standInStopped", "the stand-in is stopping");
                                        return s->Serve(origin, req);
                                      });
  };
  // All three are made before any is started, because a handler of one reads the ports of the
  // others: Identity compares the scope with the Graph origin, and Graph hands out URLs of the
  // files listener.
  s->identity = make("identity", s->opts.identity_port);
  s->graph = make("graph", s->opts.graph_port);
  s->files = make("files", s->opts.files_port);
  s->identity->Start();
  s->graph->Start();
  s->files->Start();
}

// Listeners never made are skipped, so this may be called before Start. The lock is not taken,
// since a handler that is being waited for may still need it.
void StandIn::Stop() {
  for (auto* l : {&state_->identity, &state_->graph, &state_->files}) {
    if (*l) (*l)->Stop();
  }
}

// Empties what tests have put in and restores the default settings, while the listeners, the
// signing key and the in-flight counts stay. The counters for versions and tags also go on, so
// tokens and tags made afterwards are higher than any from before.
void StandIn::Reset() {
  std::lock_guard lock(state_->mu);
  state_->tenants.clear();
  state_->seen_jti.clear();
  state_->device_codes.clear();
  state_->faults.clear();
  state_->log.clear();
  state_->max_in_flight = state_->in_flight;
  state_->pages.clear();
  // Goes with `pages`: tokens left in here would count towards the 256 sets and make FirstPage
  // drop newer ones early.
  state_->page_order.clear();
  state_->page_size = 100;
  state_->delta_parents = false;
  state_->key_lifetime_days = 0;
  state_->public_clients.clear();
  state_->url_lifetime = std::chrono::seconds(3600);
  state_->tempauth.clear();
  state_->uploads.clear();
  state_->token_lifetime = std::chrono::seconds(3600);
  state_->refresh_grants.clear();
  state_->monitors.clear();
}

HttpAnswer StandIn::Handle(const std::string& origin, const HttpRequest& req) {
  // Checked here because State::Handle sends any origin it does not know to Files.
  if (origin != "identity" && origin != "graph" && origin != "files") {
    return GraphError(404, "unknownOrigin", "no such origin of the stand-in");
  }
  return state_->Serve(origin, req);
}

// This and the getters below read the listeners through their pointers, so Start must have made
// them first.
std::string StandIn::IdentityURL() const { return state_->IdentityURL(); }
std::string StandIn::GraphURL() const { return state_->GraphURL(); }
std::string StandIn::FilesURL() const { return state_->FilesURL(); }
std::uint16_t StandIn::IdentityPort() const { return state_->identity->Port(); }
std::uint16_t StandIn::GraphPort() const { return state_->graph->Port(); }
std::uint16_t StandIn::FilesPort() const { return state_->files->Port(); }
std::string StandIn::DefaultScope() const { return state_->GraphOrigin() + "/.default offline_access"; }

namespace {
std::string Body(const json& j) { return j.dump(); }
}  // namespace

// This and the following helpers go through Control, so calls in code and control requests have
// the same effect. The id becomes one path segment and must be neither empty nor contain a slash.
// The answer is dropped; call Control directly where the status matters.
void StandIn::AddTenant(const std::string& tenant_id, const std::string& display_name) {
  Control("PUT", "/tenants/" + tenant_id, Body({{"displayName", display_name}}));
}

// The tenant must have been added before. Pass an empty secret or certificate to leave that
// credential as it is.
void StandIn::AddApplication(const std::string& tenant_id, const std::string& app_id, const std::string& secret,
                             const std::string& certificate_pem) {
  Control("PUT", "/tenants/" + tenant_id + "/applications/" + app_id,
          Body({{"secret", secret}, {"certificatePem", certificate_pem}}));
}

// The user's "id" goes into the path and must be there; without it the path has one segment too
// few and no user is stored.
void StandIn::AddUser(const std::string& tenant_id, const json& user) {
  Control("PUT", "/tenants/" + tenant_id + "/users/" + Str(user, "id"), user.dump());
}

void StandIn::RemoveUser(const std::string& tenant_id, const std::string& user_id) {
  Control("DELETE", "/tenants/" + tenant_id + "/users/" + user_id, "");
}

void StandIn::SetPageSize(int size) { Control("PUT", "/settings", Body({{"pageSize", size}})); }

void StandIn::SetTokenLifetime(std::chrono::seconds lifetime) {
  Control("PUT", "/settings", Body({{"tokenLifetimeSeconds", lifetime.count()}}));
}

// Takes the rule as it is, without the defaults and JSON form of the control route. Rules are
// tried in the order they were added.
void StandIn::AddFault(const FaultRule& r) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(r);
}

void StandIn::ClearFaults() { Control("DELETE", "/faults", ""); }

// A copy taken under the lock, so it stays as it is while further requests are logged.
std::vector<LoggedRequest> StandIn::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

void StandIn::ClearRequests() { Control("DELETE", "/requests", ""); }

int StandIn::MaxInFlight(const std::string& origin) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->max_in_flight.find(origin);
  return it == state_->max_in_flight.end() ? 0 : it->second;
}

// Counts requests to the token endpoint from the log, refused and failed ones included;
// device-code starts have another path. ClearRequests sets it back to zero.
int StandIn::TokenRequests() const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& r : state_->log) n += r.origin == "identity" && r.path.ends_with("/oauth2/v2.0/token");
  return n;
}

void StandIn::ApproveDeviceCode(const std::string& user_code, const std::string& tenant_id, const std::string& name) {
  Control("POST", "/devicecodes/" + user_code + "/approve", Body({{"tenant", tenant_id}, {"name", name}}));
}
void StandIn::DeclineDeviceCode(const std::string& user_code) {
  Control("POST", "/devicecodes/" + user_code + "/decline", "");
}
void StandIn::ExpireDeviceCode(const std::string& user_code) {
  Control("POST", "/devicecodes/" + user_code + "/expire", "");
}
void StandIn::SlowDownDeviceCode(const std::string& user_code) {
  Control("POST", "/devicecodes/" + user_code + "/slow_down", "");
}

// A token without any credential exchange: an empty `name` gives an app-only one, otherwise a
// delegated one for that user. The tenant is not checked here, but Graph refuses the token while
// the tenant is unknown.
std::string StandIn::IssueToken(const std::string& tenant_id, const std::string& app_id, const std::string& name) {
  std::lock_guard lock(state_->mu);
  return state_->Issue(tenant_id, app_id, name);
}

std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& body) {
  return state_->Control(method, path, body);
}

}  // namespace sundrel::platform::msgraph
