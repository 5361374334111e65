// The hardware tool behind fan control.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/systemhw/systemhw.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::systemhw {
namespace {

using vask::errors::Kind;

constexpr std::size_t kMaxToolOutput = 64u << 10;

// The tool's answer: the last line of its output that is a JSON object
// with a text "status".
std::optional<nlohmann::json> ReadAnswer(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line(vask::strings::Trim(*it));
    if (line.empty()) continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("status") && doc["status"].is_string()) return doc;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string Text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class ToolFanControl final : public FanControl {
 public:
  explicit ToolFanControl(ToolOptions options) : options_(std::move(options)) {}

  FanProfiles Get(const vask::ctx::Context&) override {
    const auto [doc, ok] = Run({"fan", "get"});
    const std::string status = Text(doc, "status");
    FanProfiles out;
    if (status == "unsupported") return out;
    if (status != "success" || !ok) {
      throw vask::errors::Newf(Kind::kInternal, "{} fan get answered {:?}: {}", options_.tool, status,
                               Text(doc, "message"));
    }
    out.supported = true;
    out.profile = Text(doc, "profile");
    auto list = doc.find("profiles");
    if (list == doc.end() || !list->is_array()) {
      throw vask::errors::Newf(Kind::kInternal, "{} fan get answered no profile list", options_.tool);
    }
    for (const auto& p : *list) {
      if (!p.is_string()) throw vask::errors::Newf(Kind::kInternal, "{} fan get answered a profile that is no text", options_.tool);
      out.profiles.push_back(p.get<std::string>());
    }
    // A console that offers no profile has none to set.
    if (out.profiles.empty()) out = FanProfiles{};
    return out;
  }

  FanSetAnswer Set(const vask::ctx::Context&, const std::string& profile) override {
    // The profile is an argument of its own; one read as an option is refused.
    if (profile.empty() || profile.front() == '-' || profile.find('\0') != std::string::npos) {
      throw vask::errors::Newf(Kind::kInvalid, "fan profile {:?} refused", profile);
    }
    const auto [doc, ok] = Run({"fan", "set", profile});
    FanSetAnswer answer{Text(doc, "status"), Text(doc, "profile"), Text(doc, "message")};
    // A success with a failed exit is no success.
    if (answer.status == "success" && !ok) answer.status = "failed";
    return answer;
  }

 private:
  struct Ran {
    nlohmann::json doc;
    bool ok = false;
  };

  Ran Run(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"sudo", options_.tool};
    argv.insert(argv.end(), args.begin(), args.end());
    osext::RunOptions o;
    o.timeout = options_.timeout;
    o.max_output = kMaxToolOutput;
    const osext::RunResult r = osext::Run(argv, o);
    const std::string what = fmt::format("{} {}", options_.tool, vask::strings::Join(args, " "));
    if (!r.Started() || r.timed_out || r.too_long || r.signal != 0 || r.cancelled || r.still_running) {
      throw vask::errors::Newf(Kind::kInternal, "{}: {}: {}", what, r.Failure(argv), vask::strings::Trim(r.err));
    }
    auto doc = ReadAnswer(r.out);
    if (!doc) {
      throw vask::errors::Newf(Kind::kInternal, "{}: no readable answer ({}): {}", what,
                               r.Succeeded() ? "exit status 0" : r.Failure(argv), vask::strings::Trim(r.err));
    }
    return {std::move(*doc), r.Succeeded()};
  }

  ToolOptions options_;
};

}  // namespace

std::shared_ptr<FanControl> NewToolFanControl(ToolOptions options) {
  return std::make_shared<ToolFanControl>(std::move(options));
}

}  // namespace sundrel::api::systemhw
