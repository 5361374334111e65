/*
 * Runs the thumbnail generator on media made on the spot and measures what it writes. The fixture
 * gives a test an empty folder with an "out" folder inside; sources go in the first, thumbnails in
 * the second, and the folder is removed afterwards. Tests that need other tools or limits build
 * their own generator, because these are passed in at construction. The last test needs no files
 * and checks type detection on literal bytes alone.
 */
#include "pkg/thumbnail/thumbnail.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "pkg/thumbnail/errors.h"
#include "vask/errors/codes.h"

namespace sundrel::thumbnail {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;

struct Size {
  int width = 0, height = 0;
};

// The size of a JPEG, as vipsheader reads it.
Size JPEGSize(const fs::path& p) {
  // A file that cannot be opened leaves the three bytes zero, so the signature check fails and
  // names the path.
  std::ifstream in(p, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  EXPECT_EQ(std::string(head, 3), "\xFF\xD8\xFF") << p << " is no JPEG";
  auto w = osext::Run({"vipsheader", "-f", "width", p.string()});
  auto h = osext::Run({"vipsheader", "-f", "height", p.string()});
  // atoi stops at the newline after the number and gives 0 for output that is no number, which
  // then fails the caller's size check.
  return {std::atoi(w.out.c_str()), std::atoi(h.out.c_str())};
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the name, so each start clears the folder first.
    dir_ = fs::temp_directory_path() / ("thumbnail-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string In(const std::string& name) const { return (dir_ / name).string(); }
  // The whole source name is kept, so "clip.mp4" becomes "clip.mp4.thumb.jpg". ExpectNoLeftovers
  // relies on this ending to tell a thumbnail from a working file.
  fs::path Out(const std::string& name) const { return dir_ / "out" / (name + ".thumb.jpg"); }
  // Nothing but finished thumbnails in the output folder.
  void ExpectNoLeftovers() const {
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
      EXPECT_TRUE(e.path().string().ends_with(".thumb.jpg")) << e.path();
    }
  }

  fs::path dir_;
  Generator gen_;
};

TEST_F(GeneratorTest, ThumbnailsOfEachKindFitTheBoxAndAreNeverEnlarged) {
  ffmpeg::testing::MakeImage(In("wide.jpg"), 4000, 3000);
  ffmpeg::testing::MakeImage(In("tall.png"), 300, 3000);
  ffmpeg::testing::MakeImage(In("small.png"), 100, 50);
  ffmpeg::testing::MakeClip(In("clip.mp4"), 1);
  ffmpeg::testing::MakePDF(In("doc.pdf"));
  fs::copy_file(In("small.png"), In("named-like-a-text.txt"));  // the content decides
  struct Case {
    std::string name;
    Size want;
  };
  // The box is 310 wide and at most 620 high. 4000 x 3000 scales to 310 x 232.5, and 300 x 3000 is
  // held by its height: 300 * 620 / 3000 = 62.
  const Case cases[] = {
      {"wide.jpg", {310, 232}},    // 4000 x 3000 into 310 wide
      {"tall.png", {62, 620}},     // at most twice as high as wide
      {"small.png", {100, 50}},    // never enlarged
      {"named-like-a-text.txt", {100, 50}},
      {"clip.mp4", {160, 120}},    // a frame, not enlarged
      {"doc.pdf", {200, 100}},     // the first page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gen_.Gen(vask::ctx::Background(), In(c.name), Out(c.name).string(), 310);
    const Size got = JPEGSize(Out(c.name));
    // One pixel of tolerance lets 232.5 round either way.
    EXPECT_NEAR(got.width, c.want.width, 1);
    EXPECT_NEAR(got.height, c.want.height, 1);
  }
  ExpectNoLeftovers();
}

// A video's frame comes from the transcoder through its wrapper; an
// image's thumbnail does not start the transcoder.
TEST_F(GeneratorTest, TheTranscoderStartsThroughItsWrapper) {
  ffmpeg::testing::MakeClip(In("clip.mp4"), 1);
  ffmpeg::testing::MakeImage(In("photo.jpg"), 400, 300);
  const std::string cpu = ffmpeg::LowPriorityCpus();
  const std::string record = (dir_ / "started-with").string();
  GeneratorTools tools;
  // The wrapper writes to the record file when it is started, so the file's presence shows whether
  // the transcoder ran.
  tools.media.transcoder_wrapper = ffmpeg::testing::RecordingLowPriorityWrapper(SUNDREL_NICEWRAP, cpu, record);
  Generator gen(tools);
  // The image has to go first: once the clip has run, the record exists and could no longer show
  // that the image did without the transcoder.
  gen.Gen(vask::ctx::Background(), In("photo.jpg"), Out("photo.jpg").string(), 310);
  EXPECT_FALSE(fs::exists(record));
  gen.Gen(vask::ctx::Background(), In("clip.mp4"), Out("clip.mp4").string(), 310);
  EXPECT_EQ(JPEGSize(Out("clip.mp4")).width, 160);
  std::ifstream in(record);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "19\n" + cpu + "\n");
}

TEST_F(GeneratorTest, RefusalsAndBadInput) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // generator reads it.
  std::ofstream(In("notes.txt")) << "hello, this is text\n";
  fs::create_directories(In("folder"));
  // A JPEG that stops after its header, a video cut short.
  std::ofstream(In("corrupt.jpg"), std::ios::binary) << std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11)
                                                     << std::string(200, '\x5A');
  ffmpeg::testing::MakeClip(In("full.mp4"), 2);
  {
    // The inner block closes the full clip once its first 3000 bytes are copied.
    std::ifstream full(In("full.mp4"), std::ios::binary);
    std::string head(3000, '\0');
    full.read(head.data(), 3000);
    std::ofstream(In("truncated.mp4"), std::ios::binary) << head;
  }
  struct Case {
    std::string name;
    std::string error;  // the start of the error text
    std::string code;   // a code in its chain
  };
  const Case cases[] = {
      {"missing.jpg", "stat " + In("missing.jpg") + ": No such file or directory", "ENOENT"},
      {"folder", "source is a directory", std::string(kErrSourceIsDirectory)},
      {"notes.txt", "unsupported file", std::string(kErrUnsupported)},
      {"corrupt.jpg", "make thumbnail of " + In("corrupt.jpg"), ""},
      {"truncated.mp4", "make thumbnail of " + In("truncated.mp4"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      gen_.Gen(vask::ctx::Background(), In(c.name), Out(c.name).string(), 310);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "made a thumbnail";
    } catch (const Error& e) {
      // A backward search from position 0 can match only there, which makes this a prefix test;
      // whatever follows the prefix is free to vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      if (!c.code.empty()) {
        EXPECT_TRUE(e.Has(c.code)) << e.what();
      }
    }
    EXPECT_FALSE(fs::exists(Out(c.name)));
  }
  ExpectNoLeftovers();
}

// A picture far larger than any camera's is shrunk by the tool, in its own
// process under its limits, or refused; either way the call returns.
TEST_F(GeneratorTest, AHugeImageEndsWithinTheLimits) {
  // 30000 x 30000 is 900 million pixels in a single band.
  ffmpeg::testing::MustRun({"vips", "black", In("huge.png") + "[compression=1]", "30000", "30000", "--bands", "1"});
  GeneratorTools tools;
  // Both limits are explicit, so the test does not depend on the defaults: one minute and 2^30
  // bytes.
  tools.media.timeout = std::chrono::seconds(60);
  tools.media.memory_limit = 1ull << 30;
  Generator gen(tools);
  try {
    gen.Gen(vask::ctx::Background(), In("huge.png"), Out("huge.png").string(), 310);
    EXPECT_LE(JPEGSize(Out("huge.png")).width, 310);
  } catch (const Error& e) {
    // A refusal must not leave a partial file under the final name.
    EXPECT_FALSE(fs::exists(Out("huge.png"))) << e.what();
  }
  ExpectNoLeftovers();
}

TEST_F(GeneratorTest, AnEndedContextStopsTheRun) {
  ffmpeg::testing::MakeImage(In("a.jpg"), 800, 600);
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  try {
    gen_.Gen(vask::ctx::Background().WithStopToken(stop.get_token()), In("a.jpg"), Out("a.jpg").string(), 310);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kContextCanceled)) << e.what();
  }
  EXPECT_FALSE(fs::exists(Out("a.jpg")));
}

TEST(DetectMIME, TypesFromTheFirstBytes) {
  // Strings with NUL bytes carry their length, or they would end at the first NUL. The literal is
  // split before "ftyp" because 'f' is a hex digit and would be taken into the \x18 escape. The
  // three "ftyp" cases show that the four bytes after it decide the type.
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1A\nxxxx", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("\0\0\0\x18" "ftypheic", 12), "image/heic"},
      {std::string("\0\0\0\x18" "ftypisom", 12), "video/mp4"},
      {std::string("\0\0\0\x14" "ftypqt  ", 12), "video/quicktime"},
      {"%PDF-1.7", "application/pdf"},
      {"#EXTM3U\n", ""},
      {"", ""},
  };
  for (const auto& [head, mime] : cases) EXPECT_EQ(DetectMIME(head), mime) << head;
  EXPECT_EQ(KindOfMIME("image/heic"), Kind::kImage);
  EXPECT_EQ(KindOfMIME("video/mp4"), Kind::kVideo);
  EXPECT_EQ(KindOfMIME("application/pdf"), Kind::kPDF);
  EXPECT_EQ(KindOfMIME(""), Kind::kUnsupported);
}

}  // namespace
}  // namespace sundrel::thumbnail
