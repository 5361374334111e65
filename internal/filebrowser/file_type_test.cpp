/*
 * Checks the type helpers mostly through tables of inputs and expected answers, each loop naming
 * the failing input. The last test goes through the real lookup table and libmagic, so it depends
 * on the type files and the magic database of the machine it runs on.
 */
#include "internal/filebrowser/file_type.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace sundrel::filebrowser {
namespace {

// The flag bits are written as decimal sums, apart from the shifts in the code: 2147483648 is 2^31
// and 67108864 is 2^26. The plain file's 432 is 0660 with no flag added.
TEST(FileTypeTest, ModeValues) {
  struct Case {
    mode_t mode;
    std::uint32_t value;
  } cases[] = {
      {S_IFDIR | 0770, 2147483648u + 0770},
      {S_IFREG | 0660, 432},
      {S_IFLNK | 0777, 134217728u + 0777},
      {S_IFBLK | 0600, 67108864u + 0600},
      {S_IFCHR | 0620, 67108864u + 2097152u + 0620},
      {S_IFIFO | 0644, 33554432u + 0644},
      {S_IFSOCK | 0755, 16777216u + 0755},
      {S_IFREG | S_ISUID | 0755, 8388608u + 0755},
      {S_IFREG | S_ISGID | 0755, 4194304u + 0755},
      {S_IFDIR | S_ISVTX | 0777, 2147483648u + 1048576u + 0777},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeValue(c.mode), c.value) << std::oct << c.mode;
}

TEST(FileTypeTest, Extensions) {
  struct Case {
    std::string name, ext;
  } cases[] = {
      {"report.pdf", ".pdf"}, {"archive.tar.gz", ".gz"}, {".bashrc", ".bashrc"},
      {"notes", ""},          {"trailing.", "."},         {"a.B.JPG", ".JPG"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionOf(c.name), c.ext) << c.name;
}

// The split literals matter: a hex escape takes in every hex digit that follows, so "\x08" joined
// to "backspace" would swallow the b, a and c. The "nul" case passes its length, or the string
// would end before the zero byte.
TEST(FileTypeTest, Binary) {
  struct Case {
    std::string bytes;
    bool binary;
  } cases[] = {
      {"", false},
      {"plain text\n", false},
      {"tab\tand\r\n", false},
      {std::string("nul\0", 4), true},
      {"\x08" "backspace", true},
      {"abc\xE2\x82", false},               // a character cut at the end
      {"\xFF" "abcdefghi", true},            // a bad byte early on
      {"abcdefghi\xFF", false},              // within the last four characters, the rest all bad
      {"abcdef\xFFgh", true},                // late, but good characters follow it
      {"\xFF" "ab", true},                   // short, and good characters follow it
      {"h\xC3\xA9llo w\xC3\xB6rld", false},  // valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(IsBinary(c.bytes), c.binary) << c.bytes;
}

// The size is passed apart from the bytes, so the limit is tested without a 10 MiB buffer. The
// three zero-to-two bytes in `bin` are binary by IsBinary, which shows where the MIME type alone
// decides.
TEST(FileTypeTest, Classification) {
  const std::string text = "hello";
  const std::string bin("\x00\x01\x02", 3);
  struct Case {
    std::string mime, bytes;
    std::int64_t size;
    std::string type;
  } cases[] = {
      {"video/mp4", bin, 1, "video"},
      {"audio/mpeg", bin, 1, "audio"},
      {"image/svg+xml", text, 1, "image"},
      {"application/pdf", bin, 1, "pdf"},
      {"text/plain; charset=utf-8", bin, 5, "text"},
      {"text/plain", text, kMaxTextFileSize, "text"},
      {"text/plain", text, kMaxTextFileSize + 1, "blob"},
      {"application/json", text, 5, "text"},
      {"application/json", bin, 5, "blob"},
      {"application/octet-stream", "", 0, "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyType(c.mime, c.bytes, c.size), c.type) << c.mime;
}

TEST(FileTypeTest, RegisteredAndSniffedTypes) {
  EXPECT_EQ(MimeTypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(MimeTypeByExtension(".JPG"), "image/jpeg");
  // Only the ending is compared because a system table takes precedence over the built-in entry
  // and may spell the type differently.
  EXPECT_TRUE(MimeTypeByExtension(".pdf").ends_with("pdf"));
  EXPECT_EQ(MimeTypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(MimeTypeByExtension(""), "");
  ContentSniffer sniffer;
  // Answered before libmagic is opened; the next call with bytes loads it.
  EXPECT_EQ(sniffer.Sniff(""), "text/plain");
  EXPECT_EQ(sniffer.Sniff("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), "application/pdf");
  constexpr char kPNG[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";
  // Built with an explicit length, since the data holds zero bytes; the - 1 leaves out the
  // literal's own terminator.
  const std::string png(kPNG, sizeof(kPNG) - 1);
  EXPECT_EQ(ClassifyType(sniffer.Sniff(png), png, static_cast<std::int64_t>(png.size())), "image");
  EXPECT_EQ(ClassifyType(sniffer.Sniff("just words\n"), "just words\n", 11), "text");
}

}  // namespace
}  // namespace sundrel::filebrowser
