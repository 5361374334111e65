#pragma once

// The upload metadata of the tus "Upload-Metadata" header: comma-separated
// pairs of a key, one blank and the value in standard base64. Values are
// kept in their base64 form; "filename" is kept apart.
//
//   auto meta = fileupload::NewMetadata(r.headers.Get("Upload-Metadata"));
//   fileupload::StripHandlerOwnedKeys(meta);
//   meta.Set("owner", user.username);
//   r.headers.Set("Upload-Metadata", meta.String());

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::fileupload {

inline constexpr std::string_view kFilename = "filename";

class Metadata {
 public:
  // The decoded value; "" when the key is missing or its value is not
  // base64.
  std::string Filename() const;
  std::string Get(std::string_view key) const;
  // Stores the base64 form of the value.
  void Set(std::string_view key, std::string_view value);
  // The stored base64 form.
  std::string Raw(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Every key but "filename", in byte order.
  std::vector<std::string> Keys() const;
  // "filename" first (always, also when empty), then every other pair,
  // joined with ",".
  std::string String() const;

 private:
  friend Metadata NewMetadata(std::string_view header);
  std::string filename_;
  std::map<std::string, std::string, std::less<>> extra_;
};

// The empty header gives empty metadata. Pieces are split at ","; each is
// cut at its first blank (a piece without one is a key with an empty
// value); a later key replaces an earlier one.
Metadata NewMetadata(std::string_view header);

// Removes what only the handlers may set: "is-thumbnail",
// "thumbnail-final-path", "owner", "owner-id" and every "upload-" key, so
// that a client cannot choose the staging file, the destination or the
// owner of an upload, or make it a thumbnail.
void StripHandlerOwnedKeys(Metadata& meta);

}  // namespace sundrel::fileupload
