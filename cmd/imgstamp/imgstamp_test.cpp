// The program run as the photo backup runs it, on image files made here
// with vips and tagged with exiftool.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/imgstamp/capture_time.h"
#include "pkg/osext/run.h"

namespace sundrel::imgstamp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a scratch folder of its own, in which Image makes a picture with one tool and
// tags it with another, and Stamp runs the built program on the paths a test hands it. The tests
// compare the whole JSON answer and the exit status, so they see what a caller of the program
// sees. MetadataTimeTest at the end stands apart: it calls the date converter directly and needs
// neither the tools nor the folder.
class ImgstampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/vips", "/usr/bin/exiftool"}) {
      // The skip returns from SetUp and keeps the test body from running; TearDown still runs,
      // with dir_ empty.
      if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool;
    }
    char tmpl[] = "/tmp/imgstamp-XXXXXX";
    // mkdtemp writes the folder's name over the X's, so the template has to be a writable array. A
    // fatal failure here keeps the body from running with an empty dir_, where Image would write
    // into the working folder.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With the error_code overload a failed removal does not throw out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A small image (big enough that HEIF keeps its metadata out of the
  // inline item data) of the type its name gives, with the exiftool tag
  // assignments.
  fs::path Image(const std::string& name, const std::vector<std::string>& tags) {
    const fs::path p = dir_ / name;
    const std::vector<std::string> make = {"/usr/bin/vips", "black", p.string(), "64", "64", "--bands", "3"};
    auto r = osext::Run(make);
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and this method
    // returns a path. After a failure the test goes on with whatever file there is.
    EXPECT_TRUE(r.Succeeded()) << r.Failure(make) << r.err;
    // Without tags exiftool does not run at all and the file stays as vips wrote it, which is how
    // undated.jpg is made.
    if (!tags.empty()) {
      std::vector<std::string> tag = {"/usr/bin/exiftool", "-overwrite_original"};
      tag.insert(tag.end(), tags.begin(), tags.end());
      tag.insert(tag.end(), {"--", p.string()});
      auto t = osext::Run(tag);
      EXPECT_TRUE(t.Succeeded()) << t.Failure(tag) << t.out << t.err;
    }
    return p;
  }

  // The program's one JSON object and its exit status.
  std::pair<json, int> Stamp(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SUNDREL_IMGSTAMP};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = osext::Run(argv);
    EXPECT_TRUE(r.Started());
    // With exceptions off, output that is not JSON (an empty one, say) becomes a discarded value,
    // which equals no object, so the caller's comparison fails instead of a throw ending the test.
    return {json::parse(r.out, nullptr, false), r.exit_code};
  }

  fs::path dir_;
};

TEST_F(ImgstampTest, PrintsTheCaptureTimeInThePhotoToolsOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string want;
  };
  // In the first row the offset and the digits "25" are joined to the original time, giving
  // 12:34:56.25+02:00, and the create date of 2020 loses to it. Most other rows carry a single
  // date source, so that a row fails only for its own source or file type.
  const std::vector<Case> cases = {
      {"original.jpg",
       {"-DateTimeOriginal=2021:07:04 12:34:56", "-OffsetTimeOriginal=+02:00", "-SubSecTimeOriginal=25",
        "-CreateDate=2020:01:01 00:00:00"},
       "2021-07-04T12:34:56.25+02:00"},
      {"no-offset.jpg", {"-DateTimeOriginal=2021:07:04 12:34:56"}, "2021-07-04T12:34:56Z"},
      {"create-date.jpg", {"-CreateDate=2019:02:03 04:05:06", "-OffsetTimeDigitized=-05:00"},
       "2019-02-03T04:05:06-05:00"},
      // A camera that did not know the time writes zeros: the next tag counts.
      {"zero-original.jpg", {"-DateTimeOriginal=0000:00:00 00:00:00", "-CreateDate=2018:05:06 07:08:09"},
       "2018-05-06T07:08:09Z"},
      {"xmp.jpg", {"-XMP-exif:DateTimeOriginal=2017-08-09T10:11:12+09:30"}, "2017-08-09T10:11:12+09:30"},
      {"xmp-photoshop.jpg", {"-XMP-photoshop:DateCreated=2016-01-02T03:04:05"}, "2016-01-02T03:04:05Z"},
      {"iptc.jpg", {"-IPTC:DateCreated=2015:03:04", "-IPTC:TimeCreated=05:06:07+01:00"}, "2015-03-04T05:06:07+01:00"},
      {"photo.heic", {"-DateTimeOriginal=2022:12:31 23:59:58", "-OffsetTimeOriginal=+01:00"},
       "2022-12-31T23:59:58+01:00"},
      {"screen.png", {"-DateTimeOriginal=2023:06:07 08:09:10"}, "2023-06-07T08:09:10Z"},
      {"scan.tif", {"-DateTimeOriginal=2014:10:11 12:13:14"}, "2014-10-11T12:13:14Z"},
  };
  for (const auto& c : cases) {
    const fs::path p = Image(c.name, c.tags);
    auto [out, status] = Stamp({p.string()});
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(out, json({{"datetime", c.want}})) << c.name;
  }
}

TEST_F(ImgstampTest, AnswersAnErrorObjectForWhatHasNoCaptureTime) {
  const fs::path dated = Image("dated.jpg", {"-DateTimeOriginal=2021:07:04 12:34:56"});
  const fs::path undated = Image("undated.jpg", {});
  const fs::path text = dir_ / "notes.txt";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the program opens it.
  std::ofstream(text) << "not an image\n";
  const fs::path link = dir_ / "link.jpg";
  fs::create_symlink(dated, link);
  fs::create_directories(dir_ / "folder.jpg");
  // Nobody opens this FIFO for writing, so a blocking open for reading would wait here without
  // end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {undated, "no capture time in the metadata"},
      {text, "unsupported image format"},
      // The link's target has a date; the link is not followed to it.
      {link, "is a symbolic link"},
      {dir_ / "folder.jpg", "is a directory"},
      {dir_ / "fifo.jpg", "not a regular file"},
      {dir_ / "missing.jpg", "open: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [out, status] = Stamp({c.path.string()});
    // A file without a date still exits 0; a caller tells the two answers apart by the key, not by
    // the status.
    EXPECT_EQ(status, 0) << c.path;
    EXPECT_EQ(out, json({{"error", c.error}})) << c.path;
  }
}

TEST_F(ImgstampTest, AWrongCommandLineIsAUsageError) {
  const fs::path dated = Image("dated.jpg", {"-DateTimeOriginal=2021:07:04 12:34:56"});
  // The rows are no name, an empty name and two names. Stamp is not used for them, because a usage
  // error leaves standard output empty and the text to check is on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {dated.string(), dated.string()}}) {
    std::vector<std::string> argv = {SUNDREL_IMGSTAMP};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = osext::Run(argv);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: imgstamp"), std::string::npos);
  }
  // "--" ends the options, so that a name may start with "-".
  fs::copy_file(dated, dir_ / "-dated.jpg");
  auto [out, status] = Stamp({"--", (dir_ / "-dated.jpg").string()});
  EXPECT_EQ(status, 0);
  // An error object has no "datetime" key, so value() gives "" and the comparison fails.
  EXPECT_EQ(out.value("datetime", ""), "2021-07-04T12:34:56Z");
}

TEST(MetadataTimeTest, ReadsTheFormsMetadataWritesDatesIn) {
  struct Case {
    std::string text, offset, subsec;
    std::optional<std::string> want;
  };
  // The row with the NUL gives its length, 19 characters and the NUL, because a plain literal
  // would end before it. An unusable offset or fraction is dropped and the date kept ("junk" and
  // "x1" give plain "Z"), while an impossible date such as 30 February, hour 24 or mixed
  // separators gives none.
  const std::vector<Case> cases = {
      {"2021:07:04 12:34:56", "", "", "2021-07-04T12:34:56Z"},
      // Exif text ends in a NUL.
      {std::string("2021:07:04 12:34:56\0", 20), "+02:00", "", "2021-07-04T12:34:56+02:00"},
      {"2021:07:04 12:34:56", "+0530", "123", "2021-07-04T12:34:56.123+05:30"},
      // The text's own zone and fraction go before the separate tags'.
      {"2021-07-04T12:34:56.5-03:00", "+01:00", "9", "2021-07-04T12:34:56.5-03:00"},
      {"2021-07-04T12:34", "", "", "2021-07-04T12:34:00Z"},
      {"2021-07-04", "", "", "2021-07-04T00:00:00Z"},
      {"2021:07:04 12:34:56 odd camera text", "", "", "2021-07-04T12:34:56Z"},
      {"2021:07:04 12:34:56", "junk", "x1", "2021-07-04T12:34:56Z"},
      {"0000:00:00 00:00:00", "", "", std::nullopt},
      {"    :  :     :  :  ", "", "", std::nullopt},
      {"2021:02:30 12:00:00", "", "", std::nullopt},
      {"2021:07:04 24:00:00", "", "", std::nullopt},
      {"2021:07-04 12:00:00", "", "", std::nullopt},
      {"yesterday", "", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetadataTimeToRFC3339(c.text, c.offset, c.subsec), c.want) << c.text;
  }
}

}  // namespace
}  // namespace sundrel::imgstamp
