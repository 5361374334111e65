/*
 * Builds the argument lists for the probe and the transcoder, runs them as child processes and
 * turns the outcome into streams or errors. MultimediaStreams and RemuxToHLS both put InputGuard's
 * options ahead of the input, go through RunTool for limits and cancellation, and pass an
 * unsuccessful run to RunFailure. The wrapper from Tools goes in front of the transcoder only.
 */
#include "pkg/ffmpeg/ffmpeg.h"

#include <sched.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/ffmpeg/run.h"
#include "pkg/ffmpeg/errors.h"
#include "vask/errors/codes.h"

namespace sundrel::ffmpeg {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A local path as the tools' file protocol names it, so that no part of a
// file name is read as another protocol.
std::string FileURL(const std::string& path) { return "file:" + path; }

// The options that keep an input to local files in accepted containers.
std::vector<std::string> InputGuard() {
  // The tools apply options to the file named after them, so these must come before "-i"; behind
  // it they would no longer restrict the input.
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kContainerFormats)};
}

}  // namespace

// Call it only once the context has ended: without a stop request it reports a passed deadline. A
// stop request wins when both hold.
Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) {
    return Error(Kind::kCanceled, std::string(vask::errors::codes::kContextCanceled),
                 std::string(vask::errors::codes::kContextCanceled));
  }
  return Error(Kind::kTimeout, std::string(vask::errors::codes::kDeadlineExceeded),
               std::string(vask::errors::codes::kDeadlineExceeded));
}

osext::RunResult RunTool(const vask::ctx::Context& ctx, const Tools& tools, const std::vector<std::string>& argv,
                         osext::StderrMode stderr_mode) {
  if (ctx.Done()) throw ContextError(ctx);
  osext::RunOptions o;
  o.stderr_mode = stderr_mode;
  o.max_output = 4u << 20;
  o.timeout = tools.timeout;
  if (auto deadline = ctx.Deadline()) {
    // Rounded up so that the run does not time out just before the deadline, which would make the
    // ctx.Done() test below miss it. With 0.4 ms left this gives 1 ms, and a deadline already past
    // is raised to 1 ms too.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - vask::ctx::Context::Clock::now());
    o.timeout = std::min(o.timeout, std::max(left, std::chrono::milliseconds(1)));
  }
  o.kill_grace = std::chrono::seconds(1);
  o.memory_limit = tools.memory_limit;
  o.cpu_seconds = tools.cpu_seconds;
  o.stop = ctx.StopToken();
  auto r = osext::Run(argv, o);
  // A run that hit tools.timeout while the context is still live is returned, not thrown, so
  // callers have to check the result.
  if (r.cancelled || (r.timed_out && ctx.Done())) throw ContextError(ctx);
  return r;
}

Error RunFailure(const osext::RunResult& r, const std::vector<std::string>& argv) {
  std::string out = r.out + r.err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return Error(Kind::kInternal, fmt::format("ffmpeg output: {}, exit: {}", out, r.Failure(argv)));
}

Error ErrUnsupportedVideoCodec() {
  // The code shared by the three errors lets a caller recognise them with one
  // Has(kErrUnsupported), whatever the text says.
  return Error(Kind::kUnsupported, fmt::format("{} video codec", kErrUnsupported), std::string(kErrUnsupported));
}
Error ErrUnsupportedAudioCodec() {
  return Error(Kind::kUnsupported, fmt::format("{} audio codec", kErrUnsupported), std::string(kErrUnsupported));
}
Error ErrUnsupportedStreams() {
  return Error(Kind::kUnsupported, fmt::format("{} multimedia streams", kErrUnsupported),
               std::string(kErrUnsupported));
}

std::string LowPriorityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Stays 0 when the affinity mask cannot be read. Otherwise the loop overwrites it with each
  // allowed processor in turn, so for 0, 2 and 3 it ends at 3.
  int last = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) last = c;
    }
  }
  return std::to_string(last);
}

std::vector<std::string> LowPriorityWrapper(const std::string& nicewrap, const std::string& cpus) {
  // The whole text must match: "0-1,6" passes, "1," and "1-" do not, and neither does an option
  // such as "--help".
  static const std::regex kList("[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*");
  const std::string list = cpus.empty() ? LowPriorityCpus() : cpus;
  if (!std::regex_match(list, kList)) throw Error(Kind::kInvalid, fmt::format("not a processor list: {}", cpus));
  return {nicewrap, "--cpus", list, "--"};
}

std::vector<std::string> TranscoderCommand(const Tools& tools) {
  std::vector<std::string> argv = tools.transcoder_wrapper;
  argv.push_back(tools.ffmpeg);
  return argv;
}

std::vector<Stream> MultimediaStreams(const vask::ctx::Context& ctx, const Tools& tools, const std::string& path) {
  std::vector<std::string> argv{tools.ffprobe};
  for (auto& a : InputGuard()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-i", FileURL(path), "-show_entries", "stream=index,codec_type,codec_name,profile:disposition",
                           "-loglevel", "quiet", "-print_format", "json"});
  // Error output is kept apart so that it cannot get in between the JSON parsed below.
  auto r = RunTool(ctx, tools, argv, osext::StderrMode::kSeparate);
  if (!r.Succeeded()) throw RunFailure(r, argv);
  std::vector<Stream> streams;
  // Parsing without exceptions yields a discarded value for malformed text. That is no object, so
  // it ends as "unsupported multimedia streams", like an empty list.
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_object() && doc.contains("streams") && doc["streams"].is_array()) {
    for (const auto& s : doc["streams"]) {
      if (!s.is_object()) continue;
      Stream st;
      st.index = s.value("index", 0);
      st.codec_name = s.value("codec_name", "");
      st.codec_type = s.value("codec_type", "");
      st.profile = s.value("profile", "");
      if (s.contains("disposition") && s["disposition"].is_object()) {
        st.disposition.default_ = s["disposition"].value("default", 0);
      }
      streams.push_back(std::move(st));
    }
  }
  if (streams.empty()) throw ErrUnsupportedStreams();
  return streams;
}

HLSOption WithHLSInitTime(int seconds) {
  return [seconds](HLSOptions& o) { o.init_time = seconds; };
}
HLSOption WithHLSTime(int seconds) {
  return [seconds](HLSOptions& o) { o.segment_time = seconds; };
}

void RemuxToHLS(const vask::ctx::Context& ctx, const Tools& tools, const std::string& src, const std::string& media,
                const std::string& playlist, int video_index, int audio_index,
                const std::vector<HLSOption>& options) {
  HLSOptions opt;
  // Applied in order, so the later of two options for the same field wins.
  for (const auto& o : options) o(opt);
  std::vector<std::string> argv = TranscoderCommand(tools);
  for (auto& a : InputGuard()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-i", FileURL(src)});
  // The number is the stream's index within input 0, as MultimediaStreams reports it: index 1
  // becomes "0:1". Copying passes the packets on without decoding them.
  if (video_index >= 0) argv.insert(argv.end(), {"-map", fmt::format("0:{}", video_index), "-c:v", "copy"});
  if (audio_index >= 0) {
    // AAC from a transport stream carries ADTS headers, which MP4 does not take; the filter turns
    // them into the codec configuration MP4 needs.
    argv.insert(argv.end(), {"-map", fmt::format("0:{}", audio_index), "-c:a", "copy", "-bsf:a", "aac_adtstoasc"});
  }
  // With single_file the segments are byte ranges of one media file, and list size 0 keeps all of
  // them in the playlist instead of only the latest.
  argv.insert(argv.end(), {"-hls_flags", "single_file", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
                           "-hls_list_size", "0", "-hls_init_time", std::to_string(opt.init_time), "-hls_time",
                           std::to_string(opt.segment_time), "-hls_segment_filename", FileURL(media), "-loglevel",
                           "fatal", FileURL(playlist)});
  auto r = RunTool(ctx, tools, argv, osext::StderrMode::kMerge);
  if (!r.Succeeded()) throw RunFailure(r, argv);
}

}  // namespace sundrel::ffmpeg
