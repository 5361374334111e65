#include "internal/log/log.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/log/keys.h"
#include "orvane/auth/user.h"
#include "vask/jsonx/jsonx.h"
#include "vask/logger/rotate/rotate.h"
#include "vask/logger/section.h"

namespace sundrel::log {

namespace {

nlohmann::json FieldJSON(const vask::logger::FieldValue& value) {
  struct Visitor {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value);
}

// The request id under kRequestIDKey: a text, or a pointer to one.
std::optional<std::string> RequestID(const vask::ctx::Context& ctx) {
  if (const auto* s = ctx.Get<std::string>(kRequestIDKey)) return *s;
  if (const auto* p = ctx.Get<const std::string*>(kRequestIDKey); p && *p) return **p;
  if (const auto* p = ctx.Get<std::string*>(kRequestIDKey); p && *p) return **p;
  if (const auto* p = ctx.Get<std::shared_ptr<const std::string>>(kRequestIDKey); p && *p) return **p;
  if (const auto* p = ctx.Get<std::shared_ptr<std::string>>(kRequestIDKey); p && *p) return **p;
  return std::nullopt;
}

std::optional<std::string> UserID(const vask::ctx::Context& ctx) {
  using orvane::auth::User;
  if (const auto* u = ctx.Get<User>(orvane::auth::kUserKey)) return u->unique_id;
  if (const auto* p = ctx.Get<const User*>(orvane::auth::kUserKey); p && *p) return (*p)->unique_id;
  if (const auto* p = ctx.Get<std::shared_ptr<const User>>(orvane::auth::kUserKey); p && *p) return (*p)->unique_id;
  if (const auto* p = ctx.Get<std::shared_ptr<User>>(orvane::auth::kUserKey); p && *p) return (*p)->unique_id;
  return std::nullopt;
}

class StructuredLogger : public LoggerFactory {
 public:
  StructuredLogger(std::string level, std::string folder, int max_size, int max_backups, int max_age)
      : level_(std::move(level)),
        folder_(std::move(folder)),
        max_size_(max_size),
        max_backups_(max_backups),
        max_age_(max_age) {}

  vask::logger::Logger Logger(std::string_view topic, const std::vector<Option>& options) override {
    std::lock_guard lock(mu_);
    if (auto it = log_map_.find(topic); it != log_map_.end()) return it->second;
    Config config{
        .level = level_,
        .file_path = vask::logger::TopicFilePath(folder_, topic),
        .max_size = max_size_,
        .max_backups = max_backups_,
        .max_age = max_age_,
    };
    for (const auto& option : options) {
      if (option) option(config);
    }
    auto logger = NewLogger(config).WithField("topic", std::string(topic));
    log_map_.emplace(std::string(topic), logger);
    return logger;
  }

 private:
  std::mutex mu_;
  std::map<std::string, vask::logger::Logger, std::less<>> log_map_;
  std::string level_;
  std::string folder_;
  int max_size_;
  int max_backups_;
  int max_age_;
};

}  // namespace

std::shared_ptr<vask::logger::Writer> Config::GenWriter() const {
  return std::make_shared<vask::logger::rotate::RotatingFileWriter>(vask::logger::rotate::Options{
      .filename = file_path, .max_size = max_size, .max_backups = max_backups, .max_age = max_age});
}

Option WithFieldMap(std::map<std::string, std::string> field_map) {
  return [field_map = std::move(field_map)](Config& config) { config.field_map = field_map; };
}

std::shared_ptr<LoggerFactory> NewStructuredLogger(const nlohmann::json& section) {
  auto s = vask::logger::ReadSection(section);
  return std::make_shared<StructuredLogger>(std::move(s.level), std::move(s.folder), s.max_size, s.max_backups,
                                            s.max_age);
}

vask::logger::Logger NewLogger(const Config& config) {
  std::shared_ptr<vask::logger::Writer> out = config.GenWriter();
  if (config.level == "debug" || config.level == "trace") {
    out = std::make_shared<vask::logger::MultiWriter>(
        std::vector<std::shared_ptr<vask::logger::Writer>>{std::make_shared<vask::logger::FdWriter>(1), out});
  }
  return vask::logger::Logger(vask::logger::LevelFromName(config.level), std::move(out),
                              std::make_shared<CustomJSONFormatter>(config.field_map));
}

std::string CustomJSONFormatter::Resolve(const std::string& key) const {
  auto it = field_map_.find(key);
  return it == field_map_.end() ? key : it->second;
}

std::string CustomJSONFormatter::Format(vask::logger::Entry& entry) {
  if (entry.context) {
    if (!entry.fields.contains("requestID")) {
      if (auto id = RequestID(*entry.context)) entry.fields["requestID"] = std::move(*id);
    }
    if (!entry.fields.contains("userID")) {
      if (auto id = UserID(*entry.context)) entry.fields["userID"] = std::move(*id);
    }
  }
  if (entry.message.empty()) {
    if (auto it = entry.fields.find("msg"); it != entry.fields.end()) entry.fields.erase(it);
  }

  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, value] : entry.fields) data[name] = FieldJSON(value);

  const std::string time_key = Resolve("time");
  const std::string msg_key = Resolve("msg");
  const std::string level_key = Resolve("level");
  for (const std::string* key : {&time_key, &msg_key, &level_key}) {
    if (auto it = data.find(*key); it != data.end()) {
      nlohmann::json moved = std::move(*it);
      data.erase(it);
      data["fields." + *key] = std::move(moved);
    }
  }
  data[time_key] = vask::logger::FormatTime(entry.time);
  data[msg_key] = entry.message;
  data[level_key] = std::string(vask::logger::PrintedName(entry.level));
  return vask::jsonx::Marshal(data) + "\n";
}

}  // namespace sundrel::log
