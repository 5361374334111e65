#include "vask/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vask/errors/error.h"

namespace vask::logger {

Level LevelFromName(std::string_view name) {
  if (name == "panic") return Level::kPanic;
  if (name == "fatal") return Level::kFatal;
  if (name == "error") return Level::kError;
  if (name == "warn") return Level::kWarn;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  if (name == "trace") return Level::kTrace;
  return Level::kPanic;
}

std::string_view PrintedName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

class Core {
 public:
  Core(Level level, std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter)
      : level_(static_cast<int>(level)), out_(std::move(out)), formatter_(std::move(formatter)) {}

  std::atomic<int> level_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Formatter> formatter_;
  std::mutex mu_;  // serialises hooks, formatting and writes
  std::vector<std::shared_ptr<Hook>> hooks_;
};

Logger::Logger() = default;

Logger::Logger(Level level, std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter)
    : core_(std::make_shared<Core>(level, std::move(out), std::move(formatter))) {}

Logger Logger::WithField(std::string key, FieldValue value) const {
  Logger copy = *this;
  copy.fields_[std::move(key)] = std::move(value);
  return copy;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger copy = *this;
  for (const auto& [k, v] : fields) copy.fields_[k] = v;
  return copy;
}

Logger Logger::WithContext(vask::ctx::Context context) const {
  Logger copy = *this;
  copy.context_ = std::move(context);
  return copy;
}

Level Logger::GetLevel() const {
  return core_ ? static_cast<Level>(core_->level_.load()) : Level::kPanic;
}

void Logger::SetLevel(Level level) const {
  if (core_) core_->level_.store(static_cast<int>(level));
}

bool Logger::Enabled(Level level) const {
  return core_ && static_cast<int>(level) <= core_->level_.load();
}

void Logger::AddHook(std::shared_ptr<Hook> hook) const {
  if (!core_ || !hook) return;
  std::lock_guard lock(core_->mu_);
  core_->hooks_.push_back(std::move(hook));
}

std::shared_ptr<Writer> Logger::Output() const { return core_ ? core_->out_ : nullptr; }
std::shared_ptr<Formatter> Logger::GetFormatter() const { return core_ ? core_->formatter_ : nullptr; }

void Logger::Log(Level level, std::string message) const {
  if (!Enabled(level)) return;
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = fields_;
  entry.context = context_;

  std::lock_guard lock(core_->mu_);
  for (const auto& hook : core_->hooks_) {
    bool fires = false;
    for (Level l : hook->Levels()) fires = fires || l == level;
    if (!fires) continue;
    try {
      if (core_->formatter_) hook->Fire(entry, *core_->formatter_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", e.what());
    }
  }
  if (!core_->formatter_ || !core_->out_) return;
  try {
    std::string line = core_->formatter_->Format(entry);
    core_->out_->Write(line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to write to log, %s\n", e.what());
  }
}

void Logger::Fatal(std::string message) const {
  Log(Level::kFatal, std::move(message));
  std::exit(1);
}

void Logger::Panic(std::string message) const {
  Log(Level::kPanic, message);
  throw vask::errors::Error(vask::errors::Kind::kInternal, std::move(message));
}

}  // namespace vask::logger
