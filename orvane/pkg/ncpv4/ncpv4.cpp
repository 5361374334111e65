/*
 * Turns messages into framed bytes and back. New fills a header with id, type and time and then
 * runs the options; Build serialises that header to JSON and frames it with the body, and
 * CreateMessage takes the way back through CreateHeader. Copies of a Message share one Header, so
 * a change made through one copy shows in the others. The extras sit behind a pointer that must
 * stay non-null, since the accessors dereference it without a test.
 */
#include "orvane/pkg/ncpv4/ncpv4.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::ncpv4 {

using nlohmann::json;

Header::Header() : extra_(std::make_unique<json>(json::object())) {}

Header::Header(std::string id, Type type, std::int64_t timestamp)
    : id_(std::move(id)), type_(std::move(type)), timestamp_(timestamp), extra_(std::make_unique<json>(json::object())) {}

Header::Header(const Header& other)
    : id_(other.id_), type_(other.type_), timestamp_(other.timestamp_), extra_(std::make_unique<json>(*other.extra_)) {}

// Copies the JSON value into the object already held, so two headers do not share their extras.
Header& Header::operator=(const Header& other) {
  if (this != &other) {
    id_ = other.id_;
    type_ = other.type_;
    timestamp_ = other.timestamp_;
    *extra_ = *other.extra_;
  }
  return *this;
}

// The source receives a new empty object in exchange for its own, so its extras can still be read
// and added to after the move.
Header::Header(Header&& other) noexcept
    : id_(std::move(other.id_)),
      type_(std::move(other.type_)),
      timestamp_(other.timestamp_),
      extra_(std::exchange(other.extra_, std::make_unique<json>(json::object()))) {}

Header& Header::operator=(Header&& other) noexcept {
  id_ = std::move(other.id_);
  type_ = std::move(other.type_);
  timestamp_ = other.timestamp_;
  // A swap keeps both pointers non-null; the source ends up with the extras this header held
  // before.
  std::swap(extra_, other.extra_);
  return *this;
}

Header::~Header() = default;

json Header::Extra(std::string_view key) const {
  auto it = extra_->find(key);
  return it == extra_->end() ? json() : *it;
}

bool Header::HasExtra(std::string_view key) const { return extra_->contains(key); }

// Adding a key a second time overwrites its value.
void Header::Add(std::string key, json value) { (*extra_)[std::move(key)] = std::move(value); }

const json& Header::Extras() const { return *extra_; }

json Header::Serialize() const {
  // The default json object keeps its keys sorted, so the encoded header is in byte order of the
  // keys, whatever order they were added in.
  json out = {{"id", id_}, {"type", type_}, {"timestamp", timestamp_}};
  for (const auto& [key, value] : extra_->items()) out[key] = value;
  return out;
}

// Starts from a default header and overwrites what has a usable type. The three fixed keys do not
// become extras even when they are mistyped; such a value is dropped.
std::optional<Header> CreateHeader(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Header h;
  for (const auto& [key, item] : value.items()) {
    if (key == "id") {
      if (item.is_string()) h.SetID(item.get<std::string>());
    } else if (key == "type") {
      if (item.is_string()) h.SetType(item.get<std::string>());
    } else if (key == "timestamp") {
      // True for signed and unsigned integers alike, hence the extra test: an unsigned value above
      // INT64_MAX would turn negative in get<std::int64_t>.
      if (item.is_number_integer()) {
        h.SetTimestamp(item.is_number_unsigned() && item.get<std::uint64_t>() > INT64_MAX
                           ? INT64_MAX
                           : item.get<std::int64_t>());
      } else if (item.is_number_float()) {
        double d = std::trunc(item.get<double>());
        // NaN compares false with both bounds below and would otherwise reach the cast.
        if (std::isnan(d)) d = 0;
        // Clamp rather than overflow on absurd values.
        if (d >= 9.2233720368547758e18) {
          h.SetTimestamp(INT64_MAX);
        } else if (d <= -9.2233720368547758e18) {
          h.SetTimestamp(INT64_MIN);
        } else {
          h.SetTimestamp(static_cast<std::int64_t>(d));
        }
      }
    } else {
      h.Add(key, item);
    }
  }
  return h;
}

vodor::Message Message::Vodor() const {
  if (header_ == nullptr) throw vask::errors::Internal("ncp message has no header");
  vodor::Message m;
  m.SetHeader(vodor::segment::Content::FromJSON(header_->Serialize()), false);
  m.SetBody(body_, false);
  return m;
}

std::string Message::Build() const { return Vodor().Build(); }

Option WithID(std::string id) {
  // The id is copied on each call, not moved, so one option can serve several messages. The
  // message must have a header, as those made by New do.
  return [id = std::move(id)](Message& m) { m.Header()->SetID(id); };
}

std::string NewID() {
  // The generator is not safe to share between threads.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

Message New(Type type, const std::vector<Option>& options) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Message m(std::make_shared<ncpv4::Header>(NewID(), std::move(type), now.count()), vodor::segment::Content());
  for (const auto& option : options) option(m);
  return m;
}

std::optional<Message> CreateMessage(std::string_view data, std::size_t max_inflated) {
  auto framed = vodor::CreateMessage(data, max_inflated);
  if (!framed) return std::nullopt;
  std::shared_ptr<ncpv4::Header> header;
  const auto& content = framed->Header()->content;
  if (content.IsObject()) {
    if (auto h = CreateHeader(content.JSON())) header = std::make_shared<ncpv4::Header>(std::move(*h));
  }
  // A message is returned even when the header pointer is null, so callers have to test Header()
  // before using it.
  return Message(std::move(header), framed->Body()->content);
}

std::string MarshalJSONBytesEvent(std::string_view name, std::string body) {
  Message m = New(std::string(kTypeEvent));
  m.Header()->Add("name", std::string(name));
  std::string header;
  // dump throws on text that is not valid UTF-8. Encoding the header here, before any framing,
  // lets that failure surface as an error of the invalid kind.
  try {
    header = m.Header()->Serialize().dump();
  } catch (const json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "encode header failed", std::runtime_error(e.what()));
  }
  vodor::Message framed;
  framed.SetHeader(vodor::segment::Content::EncodedJSON(std::move(header)), false);
  framed.SetBody(vodor::segment::Content::EncodedJSON(std::move(body)), false);
  return framed.Build();
}

namespace {

// Shortest form of a double, with an exponent of at least two digits when the
// decimal exponent is below -4 or at least 6 (the %g rule for shortest output).
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof(sci), d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  auto e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over: "1e+06" gives 6 and "1e-05"
  // gives -5. The 'e' is certain to be found, as NaN and infinities have returned above.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 1000000 has exponent 6 and stays "1e+06", while 123456 has exponent 5 and is printed again as
  // "123456".
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[400];
  res = std::to_chars(fixed, fixed + sizeof(fixed), d, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

}  // namespace

// Calls itself for nested values, so a list holding ["x"] and {"k":"v"} becomes "[[x] map[k:v]]".
// Texts are neither quoted nor escaped.
std::string ValueText(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers go through double as well, so 1000000 reads the same whether it came as an
      // integer or a float.
      return FloatText(value.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + ValueText(item);
      }
      return out + "]";
    }
    case json::value_t::binary:
      return "[]";
  }
  return {};
}

}  // namespace orvane::ncpv4
