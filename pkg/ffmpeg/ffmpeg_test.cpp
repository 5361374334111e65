/*
 * Runs the real ffprobe and ffmpeg on a generated clip and checks what they leave behind. The
 * fixture gives each test a fresh directory holding the clip, and most tests remux or probe it
 * through the public calls. Where the way the transcoder was started matters, a record file
 * written at its start shows the priority and processors it got. Other tests cover refused inputs,
 * ended contexts and the checking of processor lists, the last without the fixture.
 */
#include "pkg/ffmpeg/ffmpeg.h"

#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/ffmpeg/errors.h"
#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "vask/errors/codes.h"

namespace sundrel::ffmpeg {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;

class FfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes running side by side apart. Tests within one process
    // reuse the name, so the directory is cleared before use as well as afterwards.
    dir_ = fs::temp_directory_path() / ("ffmpeg-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    clip_ = (dir_ / "clip.mp4").string();
    testing::MakeClip(clip_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string clip_;
  Tools tools_;
};

TEST_F(FfmpegTest, MultimediaStreamsListsTheVideoAndAudioStreams) {
  auto streams = MultimediaStreams(vask::ctx::Background(), tools_, clip_);
  // The remux tests rely on this layout when they pass 0 for the video and 1 for the audio stream.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].index, 0);
  EXPECT_EQ(streams[0].codec_type, "video");
  EXPECT_EQ(streams[0].codec_name, "h264");
  EXPECT_EQ(streams[0].disposition.default_, 1);
  EXPECT_EQ(streams[1].index, 1);
  EXPECT_EQ(streams[1].codec_type, "audio");
  EXPECT_EQ(streams[1].codec_name, "aac");
  EXPECT_EQ(streams[1].profile, "LC");
}

TEST_F(FfmpegTest, ProbeFailuresAndFilesWithoutStreams) {
  std::ofstream(dir_ / "notes.txt") << "just some text\n";
  try {
    MultimediaStreams(vask::ctx::Background(), tools_, (dir_ / "notes.txt").string());
    FAIL() << "a text file has streams";
  } catch (const Error& e) {
    const std::string text = e.what();
    // Only the two ends of the text are compared, because the tool's own output stands between
    // them.
    EXPECT_EQ(text.rfind("ffmpeg output: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(", exit: exit status 1")) << text;
  }
  // Streams only the remux cannot carry: none of audio or video.
  EXPECT_EQ(std::string(ErrUnsupportedStreams().what()), "unsupported multimedia streams");
  EXPECT_EQ(std::string(ErrUnsupportedVideoCodec().what()), "unsupported video codec");
  EXPECT_EQ(std::string(ErrUnsupportedAudioCodec().what()), "unsupported audio codec");
  // Looks for the code the error carries, not for its text, as a caller would to tell an unusable
  // file from a failed run.
  EXPECT_TRUE(ErrUnsupportedAudioCodec().Has(kErrUnsupported));
}

TEST_F(FfmpegTest, RemuxToHLSWritesASingleFileStreamTheProbeReadsBack) {
  const std::string media = (dir_ / "media.mp4").string();
  const std::string playlist = (dir_ / "vod.m3u8").string();
  RemuxToHLS(vask::ctx::Background(), tools_, clip_, media, playlist, 0, 1, {WithHLSInitTime(1), WithHLSTime(2)});
  std::ifstream in(playlist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos) << text;
  // The playlist names the media file without its directory, though RemuxToHLS was given a full
  // path, so the two files have to stay side by side.
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"media.mp4\""), std::string::npos) << text;
  // Key frames every second: the short segment times give several segments.
  std::size_t segments = 0;
  for (auto at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1)) ++segments;
  EXPECT_GE(segments, 2u) << text;
  // The three entries are the clip, the media file and the playlist.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // no segment files
  auto back = MultimediaStreams(vask::ctx::Background(), tools_, media);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].codec_name, "h264");
  EXPECT_EQ(back[1].codec_name, "aac");

  // Players read the playlist: so does the probe, unguarded.
  osext::RunOptions o;
  // MultimediaStreams would not do here: the HLS demuxer is not in kContainerFormats, so the guard
  // refuses a playlist.
  auto r = osext::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", playlist}, o);
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"ffprobe"}) << r.err;
  EXPECT_NE(r.out.find("video\naudio\n"), std::string::npos) << r.out;
}

TEST_F(FfmpegTest, TheTranscoderStartsThroughItsWrapperAndTheProbeDirectly) {
  const std::string cpu = LowPriorityCpus();
  const std::string record = (dir_ / "started-with").string();
  tools_.transcoder_wrapper = testing::RecordingLowPriorityWrapper(SUNDREL_NICEWRAP, cpu, record);
  const std::string media = (dir_ / "media.mp4").string();
  RemuxToHLS(vask::ctx::Background(), tools_, clip_, media, (dir_ / "vod.m3u8").string(), 0, 1);
  std::ifstream in(record);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 19 is the weakest nice value on Linux; the second line is the list of processors the process
  // was allowed to run on.
  EXPECT_EQ(text, "19\n" + cpu + "\n");
  // Removed so that a record found after the probe could only have come from the probe passing
  // through the wrapper.
  fs::remove(record);
  EXPECT_EQ(MultimediaStreams(vask::ctx::Background(), tools_, media).size(), 2u);
  EXPECT_FALSE(fs::exists(record)) << "the probe runs without the wrapper";
}

// The transcoder path naming nicewrap: it starts the transcoder its
// setting names, or the ffmpeg on PATH, with the media calls' arguments,
// also behind the separate wrapper.
TEST_F(FfmpegTest, TheTranscoderPathMayNameNicewrap) {
  const std::string cpu = LowPriorityCpus();
  const std::string record = (dir_ / "started-with").string();
  const fs::path recorder = dir_ / "recording-ffmpeg";
  // The script notes its priority and processors, then becomes the real ffmpeg with the same
  // arguments, so the remux still works. Nice is field 19 of /proc/self/stat; the sed cuts the
  // process number and the name, which may itself contain spaces, and so it becomes field 17. The
  // values are those of the sed processes, which inherit them from the shell.
  std::ofstream(recorder) << "#!/bin/sh\n"
                          << "{ sed 's/.*) //' /proc/self/stat | cut -d' ' -f17; "
                             "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; } >'"
                          << record << "'\nexec ffmpeg \"$@\"\n";
  fs::permissions(recorder, fs::perms::owner_all);
  struct Case {
    const char* what;
    bool named;    // NICEWRAP_TRANSCODER names the recorder
    bool wrapped;  // the separate wrapper stands in front too
  };
  for (const Case& c : {Case{"the named transcoder", true, false}, Case{"the ffmpeg on PATH", false, false},
                        Case{"behind the separate wrapper", true, true}}) {
    SCOPED_TRACE(c.what);
    // Without this, the record of the case before could pass for one written by this case.
    fs::remove(record);
    if (c.named) ::setenv("NICEWRAP_TRANSCODER", recorder.c_str(), 1);
    Tools tools = tools_;
    tools.ffmpeg = SUNDREL_NICEWRAP;
    if (c.wrapped) tools.transcoder_wrapper = LowPriorityWrapper(SUNDREL_NICEWRAP, cpu);
    const std::string media = (dir_ / "media.mp4").string();
    // Caught here and not left to escape, so that a failed remux still reaches the unsetenv below
    // and the next case starts without the variable.
    EXPECT_NO_THROW(RemuxToHLS(vask::ctx::Background(), tools, clip_, media, (dir_ / "vod.m3u8").string(), 0, 1));
    ::unsetenv("NICEWRAP_TRANSCODER");
    EXPECT_EQ(MultimediaStreams(vask::ctx::Background(), tools, media).size(), 2u);
    // The ffmpeg on PATH writes no record, so for that case the finished remux is the whole proof.
    if (c.named) {
      std::ifstream in(record);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "19\n" + cpu + "\n");
    }
    // Otherwise the next case's probe could read back this case's output and hide a remux that
    // wrote nothing.
    fs::remove(media);
  }
}

TEST(LowPriorityWrapperTest, NamesTheProcessorsOrTheLastOne) {
  EXPECT_EQ(LowPriorityWrapper("/x/nicewrap", "2,3"), (std::vector<std::string>{"/x/nicewrap", "--cpus", "2,3", "--"}));
  EXPECT_EQ(LowPriorityWrapper("/x/nicewrap", "0-1,6"),
            (std::vector<std::string>{"/x/nicewrap", "--cpus", "0-1,6", "--"}));
  // An empty setting is replaced before the check, so it yields a list and not an error.
  EXPECT_EQ(LowPriorityWrapper("/x/nicewrap", ""),
            (std::vector<std::string>{"/x/nicewrap", "--cpus", LowPriorityCpus(), "--"}));
  // Each text breaks the pattern differently: a word, an empty item at either end, a range without
  // its end or start, a space, a foreign character, an option.
  for (const std::string bad : {"last", "1,", ",1", "1-", "-1", "1 2", "1;reboot", "--help"}) {
    try {
      LowPriorityWrapper("/x/nicewrap", bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << bad;
    }
  }
}

// A user's file that is really a playlist naming another file of the
// drive: neither tool follows it, so the other file is never read.
TEST_F(FfmpegTest, APlaylistPosingAsAClipIsRefused) {
  const fs::path secret = dir_ / "secret.mp4";
  testing::MakeClip(secret.string(), 1);
  // Both bodies name a real clip by its full path. A tool that followed them would therefore
  // succeed, and a throw shows that it did not.
  for (const std::string body : {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n" + secret.string() + "\n#EXT-X-ENDLIST\n",
                                 "ffconcat version 1.0\nfile '" + secret.string() + "'\n"}) {
    SCOPED_TRACE(body);
    // The unnamed stream is closed at the end of this statement, so the body is on disk before the
    // tools open it.
    std::ofstream(dir_ / "fake.mp4", std::ios::trunc) << body;
    EXPECT_THROW(MultimediaStreams(vask::ctx::Background(), tools_, (dir_ / "fake.mp4").string()), Error);
    // Index -1 leaves audio out, so the throw cannot come from a missing audio stream.
    EXPECT_THROW(RemuxToHLS(vask::ctx::Background(), tools_, (dir_ / "fake.mp4").string(),
                            (dir_ / "out.mp4").string(), (dir_ / "out.m3u8").string(), 0, -1),
                 Error);
    EXPECT_FALSE(fs::exists(dir_ / "out.m3u8"));
  }
  // Without the guard the probe does follow the playlist: the refusal is the guard's.
  std::ofstream(dir_ / "fake.mp4", std::ios::trunc)
      << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n" << secret.string() << "\n#EXT-X-ENDLIST\n";
  auto open = osext::Run({"ffprobe", "-v", "quiet", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                          (dir_ / "fake.mp4").string()});
  EXPECT_NE(open.out.find("video"), std::string::npos);
}

TEST_F(FfmpegTest, AnEndedContextStopsTheRun) {
  std::stop_source stop;
  auto ctx = vask::ctx::Background().WithStopToken(stop.get_token());
  // The context ends before the call, so RunTool throws without starting a process.
  stop.request_stop();
  try {
    MultimediaStreams(ctx, tools_, clip_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kContextCanceled)) << e.what();
  }
  // A negative timeout puts the deadline in the past. No stop was asked for, so ContextError takes
  // its other branch and reports the deadline.
  auto past = vask::ctx::Background().WithTimeout(std::chrono::milliseconds(-1));
  try {
    RemuxToHLS(past, tools_, clip_, (dir_ / "m.mp4").string(), (dir_ / "v.m3u8").string(), 0, 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kDeadlineExceeded)) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::ffmpeg
