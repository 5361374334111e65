/*
 * Builds and reads what a drive backup task keeps in the cloud: object keys, JSON version records,
 * gzip-compressed manifests and item ids. The key builders all start from TaskPrefix, so its nil
 * check holds for each of them. The manifest functions pass their JSON lines through Gzip and
 * Gunzip, and DecodeManifest and ParseItemID share the path check of IsSafeItemPath. On bad input
 * the decoders throw an invalid error, while VersionOfKey and ParseItemID return an empty
 * optional. Outside the digest context in Sha256 no state is kept between calls.
 */
#include "internal/remotebackup/ncsbackup/layout.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
using nlohmann::json;

std::string TaskPrefix(const model::Uuid& task_id) {
  if (task_id.IsNil()) throw errs::Invalid("ncsbackup: nil task id");
  return std::string(kTasksPrefix) + task_id.String() + "/";
}

std::string VersionsPrefix(const model::Uuid& task_id) { return TaskPrefix(task_id) + "versions/"; }

std::string VersionKey(const model::Uuid& task_id, std::uint64_t version) {
  return VersionsPrefix(task_id) + std::to_string(version) + ".json";
}

// The closing "/" matters when this is used as a prefix: "versions/1/" does not match the objects
// of version 12, "versions/1" would.
std::string VersionDataPrefix(const model::Uuid& task_id, std::uint64_t version) {
  return VersionsPrefix(task_id) + std::to_string(version) + "/";
}

std::string ManifestKey(const model::Uuid& task_id, std::uint64_t version, const model::Uuid& drive_id) {
  return VersionDataPrefix(task_id, version) + "drives/" + drive_id.String() + ".manifest.gz";
}

std::string BlobsPrefix(const model::Uuid& task_id) { return TaskPrefix(task_id) + "blobs/"; }

// The key holds the task and the hash but no version, so files of equal content in several
// versions of a task name the same blob.
std::string BlobKey(const model::Uuid& task_id, std::string_view sha256_hex) {
  return BlobsPrefix(task_id) + std::string(sha256_hex);
}

// The inverse of VersionKey: "x/versions/12.json" gives 12.
std::optional<std::uint64_t> VersionOfKey(std::string_view key) {
  constexpr std::string_view kDir = "/versions/";
  constexpr std::string_view kExt = ".json";
  const auto at = key.rfind(kDir);
  if (at == std::string_view::npos || !key.ends_with(kExt)) return std::nullopt;
  // The length cannot wrap below zero: ".json" has no "/", so it cannot overlap the "/" that ends
  // kDir. For "x/versions/12.json" it is 18 - 1 - 10 - 5 = 2.
  const std::string_view digits = key.substr(at + kDir.size(), key.size() - at - kDir.size() - kExt.size());
  // Refusing a leading zero leaves one spelling for each number and rules out version 0. Nineteen
  // digits are at most 9999999999999999999, which fits in 64 bits, so the parse below cannot
  // overflow.
  if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops without an error at the first character that is no digit; the end check is
  // what refuses "1a".
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Returns the first match, or null. The pointer leads into `drives` and holds only while that
// vector is unchanged.
const DriveRecord* VersionRecord::Drive(const model::Uuid& id) const {
  for (const auto& d : drives) {
    if (d.drive_id == id) return &d;
  }
  return nullptr;
}

std::string EncodeVersion(const VersionRecord& v) {
  // Set to an array from the start, so a record without drives is written with [] and not null.
  json drives = json::array();
  for (const auto& d : v.drives) {
    drives.push_back({{"driveId", d.drive_id.String()},
                      {"driveName", d.drive_name},
                      {"driveType", d.drive_type},
                      {"status", d.status},
                      {"itemCount", d.item_count},
                      {"size", d.size}});
  }
  json j = {{"snapshotId", v.snapshot_id.String()},
            {"version", v.version},
            {"taskId", v.task_id.String()},
            {"taskName", v.task_name},
            {"createdAt", v.created_at},
            {"completedAt", v.completed_at},
            {"itemCount", v.item_count},
            {"totalSize", v.total_size},
            {"status", v.status},
            {"drives", std::move(drives)}};
  return j.dump();
}

namespace {

// A missing or non-text field throws the JSON library's own exception here, which DecodeVersion
// turns into an invalid error; a text that does not parse is already one.
model::Uuid UuidField(const json& j, const char* name) {
  const auto parsed = model::Uuid::Parse(j.at(name).get<std::string>());
  if (!parsed) throw errs::Invalid(std::string("ncsbackup: bad ") + name);
  return *parsed;
}

bool KnownStatus(std::string_view s) {
  return s == kStatusInProgress || s == kStatusCompleted || s == kStatusPartiallyCompleted || s == kStatusFailed;
}

}  // namespace

// The two ids, the version, the status and each drive's id must be present. Other fields fall back
// to empty or 0 when absent, but a value of the wrong type still throws.
VersionRecord DecodeVersion(std::string_view text) {
  try {
    const json j = json::parse(text);
    VersionRecord v;
    v.snapshot_id = UuidField(j, "snapshotId");
    v.version = j.at("version").get<std::uint64_t>();
    v.task_id = UuidField(j, "taskId");
    v.task_name = j.value("taskName", "");
    v.created_at = j.value("createdAt", "");
    v.completed_at = j.value("completedAt", "");
    v.item_count = j.value("itemCount", std::int64_t{0});
    v.total_size = j.value("totalSize", std::int64_t{0});
    v.status = j.at("status").get<std::string>();
    if (!KnownStatus(v.status)) throw errs::Invalid("ncsbackup: unknown version status");
    for (const auto& d : j.value("drives", json::array())) {
      DriveRecord r;
      r.drive_id = UuidField(d, "driveId");
      r.drive_name = d.value("driveName", "");
      r.drive_type = d.value("driveType", "");
      // A drive that does not state its status counts as failed, so a gap in the record never
      // reads as a finished backup.
      r.status = d.value("status", std::string(kStatusFailed));
      r.item_count = d.value("itemCount", std::int64_t{0});
      r.size = d.value("size", std::int64_t{0});
      v.drives.push_back(std::move(r));
    }
    // Zero is the default of an unset record, and VersionOfKey accepts no key for it either.
    if (v.version == 0) throw errs::Invalid("ncsbackup: version 0");
    return v;
  } catch (const errs::Error&) {
    // Passed on as it is; the handler below would otherwise wrap an error that already names its
    // cause.
    throw;
  } catch (const std::exception& e) {
    throw errs::Error(errs::Kind::kInvalid, "ncsbackup: decode version record", e);
  }
}

namespace {

// Compresses in a single call. For zlib, 15 is the largest window and the added 16 asks for a gzip
// header and trailer instead of the zlib ones.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw errs::Internal("ncsbackup: deflate init");
  }
  std::string out;
  // deflateBound gives the worst-case size, so one deflate with Z_FINISH has room to end the
  // stream; any result but Z_STREAM_END is therefore a failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  // Frees zlib's state before the check below can throw.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw errs::Internal("ncsbackup: deflate");
  out.resize(written);
  return out;
}

// Inflates through a fixed 64 KiB buffer, so memory grows with what really comes out and not with
// a size the data claims. Each way out, thrown or not, first calls inflateEnd.
std::string Gunzip(std::string_view gz, std::size_t max_bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw errs::Internal("ncsbackup: inflate init");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw errs::Invalid("ncsbackup: manifest is not gzip data");
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Checked after each chunk, so `out` passes the limit by at most one buffer before the data
    // are refused.
    if (out.size() > max_bytes) {
      inflateEnd(&zs);
      throw errs::Invalid("ncsbackup: manifest too large");
    }
    // Input used up with output room to spare means that the stream breaks off early. With a full
    // buffer more output may still be pending, so the loop goes on.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw errs::Invalid("ncsbackup: manifest truncated");
    }
  }
  inflateEnd(&zs);
  return out;
}

bool KnownType(std::string_view t) { return t == kItemFile || t == kItemDir || t == kItemSymlink; }

}  // namespace

// Takes the entries by value, so sorting leaves the caller's vector alone. The order is by bytes:
// "/a", "/a-b", "/a/b". A folder thus comes before its contents, though not always directly before
// them.
std::string EncodeManifest(std::vector<ManifestEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  std::string lines;
  for (const auto& e : entries) {
    json j = {{"path", e.path}, {"type", e.type},   {"size", e.size},     {"mode", e.mode},
              {"mtime", e.mtime}, {"btime", e.btime}, {"sha256", e.sha256}, {"target", e.target}};
    // dump escapes a newline inside a name, so the raw '\n' added below only ever ends an entry.
    // With `replace`, bytes that are not UTF-8 become U+FFFD instead of making dump throw.
    lines += j.dump(-1, ' ', false, json::error_handler_t::replace);
    lines += '\n';
  }
  return Gzip(lines);
}

// `refused` covers only entries that parse. Bad gzip data, a line that is not JSON or a missing
// path or type still throws and gives up the whole manifest.
std::vector<ManifestEntry> DecodeManifest(std::string_view gz, std::size_t max_bytes,
                                          std::vector<std::string>* refused) {
  const std::string text = Gunzip(gz, max_bytes);
  std::vector<ManifestEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack its newline; `start` then moves past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ManifestEntry e;
    try {
      const json j = json::parse(line);
      e.path = j.at("path").get<std::string>();
      e.type = j.at("type").get<std::string>();
      e.size = j.value("size", std::int64_t{0});
      e.mode = j.value("mode", std::uint32_t{0});
      e.mtime = j.value("mtime", std::int64_t{0});
      e.btime = j.value("btime", std::int64_t{0});
      e.sha256 = j.value("sha256", "");
      e.target = j.value("target", "");
    } catch (const std::exception& ex) {
      throw errs::Error(errs::Kind::kInvalid, "ncsbackup: decode manifest", ex);
    }
    // The first failed check names the fault. Only files need a hash, as folders and links have no
    // content blob.
    const char* bad = !KnownType(e.type)           ? "ncsbackup: manifest entry of unknown type"
                      : !IsSafeItemPath(e.path)     ? "ncsbackup: unsafe manifest path"
                      : e.type == kItemFile && !IsSha256Hex(e.sha256) ? "ncsbackup: manifest file without hash"
                                                                       : nullptr;
    if (bad != nullptr) {
      if (refused == nullptr) throw errs::Invalid(bad);
      refused->push_back(json(e.path).dump(-1, ' ', false, json::error_handler_t::replace));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool IsSafeItemName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned: bytes of UTF-8 names from 0x80 up would be negative in a signed char and
  // fail the test against 0x20.
  for (const unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsSafeItemPath(std::string_view path) {
  if (path == "/") return true;
  if (path.size() < 2 || path[0] != '/') return false;
  std::size_t start = 1;
  // `<=` lets a trailing "/" show up as an empty last element: for "/a/" the second round starts
  // at 3, the size, and IsSafeItemName refuses the empty name.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!IsSafeItemName(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Sixteen bytes make 24 base64 characters, two of them "=", so 22 are left once the padding is
// cut.
std::string ItemID(const model::Uuid& drive_id, std::string_view path) {
  std::string b64 = vask::encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(drive_id.bytes.data()), drive_id.bytes.size()),
      vask::encoding::Base64Alphabet::kURLSafe);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64 + ":" + std::string(path);
}

std::string RootID(const model::Uuid& drive_id) { return ItemID(drive_id, "/"); }

std::optional<ParsedItemID> ParseItemID(std::string_view id) {
  // The first colon is the separator, as the base64 alphabet has none; later colons belong to the
  // path.
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string b64(id.substr(0, colon));
  // Only the unpadded form is taken, so an id that still carries its "==" is refused. The padding
  // is then put back for the decoder.
  if (b64.size() != 22) return std::nullopt;
  b64 += "==";
  const auto bytes = vask::encoding::Base64Decode(b64, vask::encoding::Base64Alphabet::kURLSafe);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  ParsedItemID out;
  std::copy(bytes->begin(), bytes->end(), out.drive_id.bytes.begin());
  out.path = std::string(id.substr(colon + 1));
  if (!IsSafeItemPath(out.path)) return std::nullopt;
  return out;
}

// Upper-case digits are refused, which matches what Sha256::Hex writes and keeps one spelling, and
// so one blob key, per hash.
bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_));
    throw errs::Internal("ncsbackup: sha-256 init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_), data.data(), data.size());
}

// Writes the high half of each byte first, so 0x3f gives "3f"; the 32 bytes of a SHA-256 make the
// 64 digits IsSha256Hex asks for.
std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md_), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace sundrel::remotebackup::ncsbackup
