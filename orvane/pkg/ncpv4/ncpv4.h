#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/pkg/vodor/segment/segment.h"
#include "orvane/pkg/vodor/vodor.h"

namespace orvane::ncpv4 {

// Message types ("type" of the header).
using Type = std::string;
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";
inline constexpr std::string_view kTypeCancel = "cancel";

// The header object of a message: "id", "type", "timestamp" (Unix seconds)
// and every other key ("action", "name", "errorCode", "error", …) as extras.
class Header {
 public:
  Header();
  Header(std::string id, Type type, std::int64_t timestamp);
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&&) noexcept;
  Header& operator=(Header&&) noexcept;
  ~Header();

  const std::string& ID() const { return id_; }
  const Type& GetType() const { return type_; }
  std::int64_t Timestamp() const { return timestamp_; }
  void SetID(std::string id) { id_ = std::move(id); }
  void SetType(Type type) { type_ = std::move(type); }
  void SetTimestamp(std::int64_t timestamp) { timestamp_ = timestamp; }

  // The extra entry under `key`; JSON null when absent.
  nlohmann::json Extra(std::string_view key) const;
  bool HasExtra(std::string_view key) const;
  void Add(std::string key, nlohmann::json value);
  // Every extra entry, as a JSON object.
  const nlohmann::json& Extras() const;

  // {"id", "type", "timestamp"} with every extra entry copied over them (an
  // extra "id", "type" or "timestamp" replaces the fixed one).
  nlohmann::json Serialize() const;

 private:
  std::string id_;
  Type type_;
  std::int64_t timestamp_ = 0;
  std::unique_ptr<nlohmann::json> extra_;  // always an object
};

// The header of a parsed header object; nothing unless `value` is a JSON
// object. A missing or mistyped "id" or "type" reads as empty text, a
// "timestamp" that is not a number as 0 (a fraction is cut off).
std::optional<Header> CreateHeader(const nlohmann::json& value);

// One ncp v4 message: a header (shared between copies, as the message's
// wrappers hand it around) and a body of any content a segment carries.
class Message {
 public:
  Message() = default;
  Message(std::shared_ptr<ncpv4::Header> header, vodor::segment::Content body)
      : header_(std::move(header)), body_(std::move(body)) {}

  // The header; null for a parsed message whose header segment was not a
  // JSON object.
  ncpv4::Header* Header() const { return header_.get(); }
  const vodor::segment::Content& Body() const { return body_; }
  void SetBody(vodor::segment::Content body) { body_ = std::move(body); }

  // The framed form: header segment (type 1) = Serialize of the header, body
  // segment (type 2) = the body, both uncompressed. Throws
  // vask::errors::Error (internal) for a message without a header.
  vodor::Message Vodor() const;
  // Vodor().Build(): the bytes of one binary websocket frame.
  std::string Build() const;

 private:
  std::shared_ptr<ncpv4::Header> header_;
  vodor::segment::Content body_;
};

using Option = std::function<void(Message&)>;
// Replaces the fresh id of a new message.
Option WithID(std::string id);

// A message of `type` with a fresh id (random UUID v4, lower case), the
// current Unix second, no extras and no body; then the options in order.
Message New(Type type, const std::vector<Option>& options = {});

// A fresh random UUID v4 in its 36-character lower-case form.
std::string NewID();

// The message of one frame, or nothing when the bytes are not a framed
// message. The header is null when the header segment is not a JSON object.
std::optional<Message> CreateMessage(std::string_view data,
                                     std::size_t max_inflated = vodor::segment::kMaxInflatedSize);

// One event frame whose body is `body`, JSON text already encoded, sent as
// it stands (format 1): for payloads marshalled elsewhere. Throws
// vask::errors::Error "encode header failed: ..." when the header cannot be
// encoded (a name that is not UTF-8).
std::string MarshalJSONBytesEvent(std::string_view name, std::string body);

// A JSON value in the default text form of the console core's own messages:
// texts as they are, numbers in their shortest form (exponent from 1e+06 on
// and below 1e-04), lists as "[a b]", objects as "map[k:v]" in key order,
// null as "<nil>".
std::string ValueText(const nlohmann::json& value);

}  // namespace orvane::ncpv4
