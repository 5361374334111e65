#include "orvane/pkg/util/json_decode.h"

#include <boost/uuid/string_generator.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace orvane::util::detail {

namespace {

void Copy(const nlohmann::json& in, nlohmann::ordered_json& out) {
  switch (in.type()) {
    case nlohmann::json::value_t::object:
      out = nlohmann::ordered_json::object();
      for (const auto& [key, item] : in.items()) Copy(item, out[key]);
      break;
    case nlohmann::json::value_t::array:
      out = nlohmann::ordered_json::array();
      for (const auto& item : in) {
        out.push_back(nullptr);
        Copy(item, out.back());
      }
      break;
    case nlohmann::json::value_t::string:
      out = in.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out = in.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out = in.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out = in.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out = in.get<double>();
      break;
    default:
      out = nullptr;
  }
}

void Finish(const Failures& failures) {
  if (failures.empty()) return;
  std::string message = fmt::format("{} error(s) decoding:\n", failures.size());
  for (const auto& f : failures) message += "\n* " + f;
  throw vask::errors::Error(vask::errors::Kind::kInvalid, std::move(message));
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

void Run(const nlohmann::json& in, DecodeFn decode, void* out) {
  nlohmann::ordered_json ordered;
  Copy(in, ordered);
  Failures failures;
  decode(JsonView(ordered), out, failures);
  Finish(failures);
}

void Run(const std::any& in, DecodeFn decode, void* out) {
  if (const auto* j = std::any_cast<nlohmann::json>(&in)) return Run(*j, decode, out);
  if (const auto* o = std::any_cast<nlohmann::ordered_json>(&in)) {
    Failures failures;
    decode(JsonView(*o), out, failures);
    return Finish(failures);
  }
  if (!in.has_value()) return;  // nothing to copy
  throw vask::errors::Invalid("decode err: the value is not decoded JSON");
}

bool ParseUUID(std::string_view text, boost::uuids::uuid& out, std::string& why) {
  if (text.empty()) {
    out = boost::uuids::uuid{};
    return true;
  }
  // The canonical form, with or without "urn:uuid:" or braces, or 32 hex digits.
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  bool ok = body.size() == 36 || body.size() == 32;
  for (std::size_t i = 0; ok && i < body.size(); ++i) {
    char c = body[i];
    bool dash_at = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    ok = dash_at ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (!ok) {
    why = fmt::format("invalid UUID \"{}\"", text);
    return false;
  }
  out = boost::uuids::string_generator()(std::string(body));
  return true;
}

bool ParseTime(std::string_view text, std::chrono::system_clock::time_point& out, std::string& why) {
  try {
    out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(vask::timeutil::ParseRFC3339(text));
    return true;
  } catch (const vask::errors::Error&) {
    why = fmt::format("invalid RFC 3339 time \"{}\"", text);
    return false;
  }
}

void Fail(Failures& failures, const std::string& path, std::string_view expected, JsonKind got) {
  failures.push_back(fmt::format("{}: expected type '{}', got '{}'", Quoted(path), expected,
                                 vask::meta::JsonKindName(got)));
}

void FailText(Failures& failures, const std::string& path, std::string message) {
  failures.push_back(fmt::format("{}: {}", Quoted(path), message));
}

}  // namespace orvane::util::detail
