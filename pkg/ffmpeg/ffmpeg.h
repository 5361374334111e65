#pragma once

// The media tools: the probe lists a file's streams, the transcoder remuxes
// one video and one audio stream into a single-file fragmented-MP4 HLS
// stream. Both run as child processes (argument vectors, a process group of
// their own, a deadline, memory and processor limits, bounded output), so a
// user's file is never decoded inside the service. They may open local
// files only, and only the container formats of kContainerFormats: a file
// that is really a playlist or a concat script cannot make them read other
// files or reach the network.
//
//   ffmpeg::Tools tools{.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"};
//   auto streams = ffmpeg::MultimediaStreams(ctx, tools, "/volume/P/.../a.mp4");
//   ffmpeg::RemuxToHLS(ctx, tools, src, dir + "/media.mp4", dir + "/vod.m3u8", 0, 1,
//                      {ffmpeg::WithHLSTime(6)});

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::ffmpeg {

// The demuxers the tools may use on an input (MP4/QuickTime, Matroska and
// WebM, AVI, MPEG transport streams).
inline constexpr std::string_view kContainerFormats = "mov,matroska,avi,mpegts";

struct Tools {
  // The transcoder; it may name nicewrap, which then starts the transcoder
  // beside it with these same arguments at low priority.
  std::string ffmpeg = "/usr/bin/ffmpeg";
  std::string ffprobe = "/usr/bin/ffprobe";
  // What starts the transcoder in its place, its arguments ending in "--"
  // (the low-priority wrapper: {"/usr/lib/sundrel/nicewrap", "--cpus", "3",
  // "--"}); empty, the transcoder is started directly.
  std::vector<std::string> transcoder_wrapper;
  // Limits of every run.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  std::uint64_t memory_limit = 2ull << 30;  // bytes of address space
  unsigned cpu_seconds = 600;
};

struct Disposition {
  int default_ = 0;  // "default"
};

struct Stream {
  int index = 0;
  std::string codec_name;
  std::string codec_type;  // "video", "audio", ...
  std::string profile;
  Disposition disposition;
};

// The processors the low-priority transcoder runs on unless a setting names
// others: the last one this process may run on ("3" on a four-core console
// that leaves it all four), where the console's own services are least.
std::string LowPriorityCpus();

// The low-priority wrapper in front of the transcoder: the nicewrap program
// pinning it to `cpus` ("3", "2,3", "0-1,6"; empty for LowPriorityCpus()).
// Throws vask::errors::Error (invalid) for text that is no processor list.
std::vector<std::string> LowPriorityWrapper(const std::string& nicewrap, const std::string& cpus);

// The command that starts the transcoder: the wrapper, then the transcoder.
std::vector<std::string> TranscoderCommand(const Tools& tools);

// The streams of a media file. A failed probe: "ffmpeg output: <output>,
// exit: <failure>"; a file without streams: "unsupported multimedia streams".
std::vector<Stream> MultimediaStreams(const vask::ctx::Context& ctx, const Tools& tools, const std::string& path);

// The errors of a stream the remux cannot carry: "unsupported video codec",
// "unsupported audio codec", "unsupported multimedia streams"; each carries
// the code kErrUnsupported.
vask::errors::Error ErrUnsupportedVideoCodec();
vask::errors::Error ErrUnsupportedAudioCodec();
vask::errors::Error ErrUnsupportedStreams();

struct HLSOptions {
  int init_time = 2;     // seconds of the first segment
  int segment_time = 10;  // seconds of the others
};
using HLSOption = std::function<void(HLSOptions&)>;
HLSOption WithHLSInitTime(int seconds);
HLSOption WithHLSTime(int seconds);

// Remuxes the video stream (index, or below 0 for none) and the audio
// stream of `src` into `media` (the single fMP4 file) and `playlist` (the
// VOD playlist naming it). A failed run: "ffmpeg output: <output>, exit:
// <failure>"; a run stopped by the context ends with the context's error.
void RemuxToHLS(const vask::ctx::Context& ctx, const Tools& tools, const std::string& src, const std::string& media,
                const std::string& playlist, int video_index, int audio_index, const std::vector<HLSOption>& options = {});

// The context's error once it ended ("context canceled", "context deadline
// exceeded"), used by the media runners.
vask::errors::Error ContextError(const vask::ctx::Context& ctx);

}  // namespace sundrel::ffmpeg
