#pragma once

// One run of a media tool under the limits of Tools and the caller's
// context (shared by the media runners).

#include <string>
#include <vector>

#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/osext/run.h"

namespace sundrel::ffmpeg {

// Runs the argument vector: its deadline is the earlier of the tools'
// timeout and the context's; the context's end stops it and throws the
// context's error.
osext::RunResult RunTool(const vask::ctx::Context& ctx, const Tools& tools, const std::vector<std::string>& argv,
                         osext::StderrMode stderr_mode);

// "ffmpeg output: <output>, exit: <failure>".
vask::errors::Error RunFailure(const osext::RunResult& r, const std::vector<std::string>& argv);

}  // namespace sundrel::ffmpeg
