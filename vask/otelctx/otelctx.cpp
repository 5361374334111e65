/*
 * Finds the trace id of a request context and provides a logger that prints JSON lines. The lookup
 * tries the text entry first and the span second, and is also published by name in a registry. The
 * logger passes an entry through the formatter, which builds one line, and the writer, which sends
 * it to standard output.
 */
#include "vask/otelctx/otelctx.h"

#include <chrono>
#include <cstdio>
#include <variant>

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"

namespace vask::otelctx {

namespace {

class StdoutWriter : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Flushed after each write, so lines do not linger in the stdio buffer.
    std::fflush(stdout);
  }
};

class JsonFormatter : public vask::logger::Formatter {
 public:
  std::string Format(vask::logger::Entry& entry) override {
    nlohmann::json line = nlohmann::json::object();
    for (const auto& [key, value] : entry.fields) {
      std::visit([&](const auto& v) { line[key] = v; }, value);
    }
    // Set after the fields, so a field called level, msg or time is overwritten by the entry's own
    // value.
    line["level"] = std::string(vask::logger::PrintedName(entry.level));
    line["msg"] = entry.message;
    // Whole seconds: the cast drops the fraction, so 12.9 s becomes 12.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.time.time_since_epoch()).count();
    line["time"] = secs;
    return vask::jsonx::Marshal(line) + "\n";
  }
};

}  // namespace

std::optional<std::string> TraceIDFromContext(const vask::ctx::Context& context) {
  // An entry of another type counts as absent, and an empty text falls through to the span.
  if (const auto* id = context.Get<std::string>(kTraceIDKey); id != nullptr && !id->empty()) return *id;
  if (const auto* span = context.Get<SpanContext>(kSpanContextKey); span != nullptr) {
    bool zero = true;
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::uint8_t b : span->trace_id) {
      zero = zero && b == 0;
      // High half first: 0xAB gives "ab" and 0x01 gives "01", so 16 bytes always make 32 digits.
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xF];
    }
    if (!zero) return hex;
  }
  return std::nullopt;
}

const std::map<std::string, Extractor, std::less<>>& Extractors() {
  static const std::map<std::string, Extractor, std::less<>> registry{
      {std::string(kTraceIDKey), TraceIDFromContext}};
  return registry;
}

const vask::logger::Logger& Log() {
  static const vask::logger::Logger logger(vask::logger::Level::kDebug, std::make_shared<StdoutWriter>(),
                                           std::make_shared<JsonFormatter>());
  return logger;
}

}  // namespace vask::otelctx
