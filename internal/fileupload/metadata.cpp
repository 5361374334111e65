/*
 * Keeps the pairs of an upload header in base64, as they came, and decodes a value only when it is
 * read. The filename lives in a field of its own and the other keys in an ordered map, so the
 * accessors branch on the key first. Parsing checks no value; writing joins the two stores into
 * one header again.
 */
#include "internal/fileupload/metadata.h"

#include "vask/encoding/base64.h"

namespace sundrel::fileupload {

namespace {
// A value that does not decode reads as empty, just like a missing key; Raw shows what was really
// stored.
std::string Decode(std::string_view raw) { return vask::encoding::Base64Decode(raw).value_or(std::string()); }
}  // namespace

std::string Metadata::Filename() const { return Decode(filename_); }

std::string Metadata::Get(std::string_view key) const {
  if (key == kFilename) return Filename();
  auto it = extra_.find(key);
  return it == extra_.end() ? std::string() : Decode(it->second);
}

void Metadata::Set(std::string_view key, std::string_view value) {
  std::string encoded = vask::encoding::Base64Encode(value);
  if (key == kFilename) {
    filename_ = std::move(encoded);
  } else {
    extra_.insert_or_assign(std::string(key), std::move(encoded));
  }
}

std::string Metadata::Raw(std::string_view key) const {
  if (key == kFilename) return filename_;
  auto it = extra_.find(key);
  return it == extra_.end() ? std::string() : it->second;
}

bool Metadata::Has(std::string_view key) const {
  // An empty filename counts as absent, while any other key counts as present even without a
  // value, as "is-final" does.
  return key == kFilename ? !filename_.empty() : extra_.find(key) != extra_.end();
}

void Metadata::Del(std::string_view key) {
  if (key == kFilename) {
    filename_.clear();
    return;
  }
  if (auto it = extra_.find(key); it != extra_.end()) extra_.erase(it);
}

std::vector<std::string> Metadata::Keys() const {
  std::vector<std::string> out;
  out.reserve(extra_.size());
  for (const auto& [k, v] : extra_) out.push_back(k);
  return out;
}

std::string Metadata::String() const {
  std::string out = std::string(kFilename) + " " + filename_;
  for (const auto& [k, v] : extra_) out += "," + k + " " + v;
  return out;
}

Metadata NewMetadata(std::string_view header) {
  Metadata m;
  if (header.empty()) return m;
  std::size_t start = 0;
  // The last piece sets end to the size, so start becomes size + 1 and the loop stops.
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = header.substr(start, end - start);
    std::size_t blank = piece.find(' ');
    std::string_view key = piece.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? std::string_view() : piece.substr(blank + 1);
    if (key == kFilename) {
      m.filename_ = std::string(value);
    } else {
      m.extra_.insert_or_assign(std::string(key), std::string(value));
    }
    start = end + 1;
  }
  return m;
}

void StripHandlerOwnedKeys(Metadata& meta) {
  // Keys returns a copy, so deleting from the map inside the loop does not disturb the iteration.
  for (const auto& key : meta.Keys()) {
    if (key == "is-thumbnail" || key == "thumbnail-final-path" || key == "owner" || key == "owner-id" ||
        key.rfind("upload-", 0) == 0) {
      meta.Del(key);
    }
  }
}

}  // namespace sundrel::fileupload
