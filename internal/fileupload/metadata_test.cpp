/*
 * Checks the header parser, the writer and the key filter against each other, with values encoded
 * by the same base64 library that the code uses. The table covers empty, repeated, valueless and
 * undecodable pairs. The other tests build metadata through Set and look at the text and at the
 * keys left.
 */
#include "internal/fileupload/metadata.h"

#include <gtest/gtest.h>

#include "vask/encoding/base64.h"

namespace sundrel::fileupload {
namespace {

std::string B64(std::string_view s) { return vask::encoding::Base64Encode(s); }

TEST(MetadataTest, ParsesTheHeaderForm) {
  struct Case {
    std::string header;
    std::string filename;
    std::map<std::string, std::string> values;  // decoded
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", "", {}, {}},
      {"filename " + B64("a.txt"), "a.txt", {}, {}},
      {"filename " + B64("a") + ",filename " + B64("b"), "b", {}, {}},
      {"is-final", "", {{"is-final", ""}}, {"is-final"}},
      {"dir " + B64("x/y") + ",dir " + B64("z") + ",k " + B64("v w"), "", {{"dir", "z"}, {"k", "v w"}}, {"dir", "k"}},
      {"bad !!!", "", {{"bad", ""}}, {"bad"}},  // a value that is not base64 reads empty
  };
  for (const auto& tc : cases) {
    auto m = NewMetadata(tc.header);
    EXPECT_EQ(m.Filename(), tc.filename) << tc.header;
    EXPECT_EQ(m.Get("filename"), tc.filename) << tc.header;
    for (const auto& [k, v] : tc.values) EXPECT_EQ(m.Get(k), v) << tc.header << " " << k;
    EXPECT_EQ(m.Keys(), tc.keys) << tc.header;
  }
  // Parsing kept the bad value as sent; only the decoding getters turn it into an empty string.
  EXPECT_EQ(NewMetadata("bad !!!").Raw("bad"), "!!!");
  EXPECT_EQ(NewMetadata("").Get("missing"), "");
}

TEST(MetadataTest, StringPutsFilenameFirstAndRoundTrips) {
  // Without a filename its pair is still written, with nothing after the blank.
  auto empty = NewMetadata("dir " + B64("d"));
  EXPECT_EQ(empty.String().substr(0, empty.String().find(',')), "filename ");

  Metadata m;
  m.Set("zeta", "1");
  // A bare comma would split the pair in two when parsed; in base64 it cannot occur.
  m.Set("filename", "f,ü.txt");
  m.Set("alpha", "two words");
  const std::string text = m.String();
  EXPECT_EQ(text.rfind("filename " + B64("f,ü.txt") + ",", 0), 0u) << text;
  auto back = NewMetadata(text);
  EXPECT_EQ(back.Filename(), "f,ü.txt");
  EXPECT_EQ(back.Get("zeta"), "1");
  EXPECT_EQ(back.Get("alpha"), "two words");
  EXPECT_EQ(back.String(), text);
}

TEST(MetadataTest, StripRemovesEveryHandlerOwnedKey) {
  Metadata m;
  for (const char* k : {"is-thumbnail", "thumbnail-final-path", "owner", "owner-id", "upload-name",
                        "upload-bin-path", "upload-final-path", "upload-original-path", "upload-anything"}) {
    m.Set(k, "/etc/passwd");
  }
  // "owners" and "my-upload-name" are near misses: the filter compares whole names, and "upload-"
  // counts only at the start of a key.
  for (const char* k : {"filename", "dir", "shared-drive", "checksum", "modify-time", "conflict-handling", "task-id",
                        "photo-backup-local-id", "owners", "my-upload-name"}) {
    m.Set(k, "kept");
  }
  StripHandlerOwnedKeys(m);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"checksum", "conflict-handling", "dir", "modify-time", "my-upload-name",
                                                "owners", "photo-backup-local-id", "shared-drive", "task-id"}));
  // The filename survives because the filter walks Keys, which leaves it out.
  EXPECT_EQ(m.Filename(), "kept");
}

}  // namespace
}  // namespace sundrel::fileupload
