#pragma once

// Operations that every console-service message and enumeration offers on top
// of the generated protobuf code: registration of all schema files, binary and
// JSON encoding with project errors, enum names that fall back to numbers, the
// plain-key JSON form and the legacy compressed descriptor access.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace sundrel::contracts {

// Registered paths of the console-service schema files, in registration order
// (every file after the files it imports). The files live below proto/ of the
// repository, so their registered paths start with "proto/".
std::span<const std::string_view> SchemaFiles();

// Builds every schema file of SchemaFiles() into the process-wide generated
// pool and returns their descriptors. Call once on the start-up thread before
// other threads decode messages; later calls return the same descriptors.
// Throws vask::errors::Error (kInternal) when a file is missing from the pool.
std::vector<const google::protobuf::FileDescriptor*> RegisterAll();

// The name of `number` in `descriptor`, or its decimal digits when the schema
// does not list it ("PROTOCOL_SMB", "7").
std::string EnumString(const google::protobuf::EnumDescriptor& descriptor, int number);

template <typename E>
  requires std::is_enum_v<E>
std::string EnumString(E value) {
  return EnumString(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Wire form. Decode replaces the contents of `message`; bytes that the schema
// does not name are kept with it. Malformed input throws kInvalid.
std::string Encode(const google::protobuf::Message& message);
void Decode(std::string_view bytes, google::protobuf::Message& message);

template <typename M>
M Decode(std::string_view bytes) {
  M message;
  Decode(bytes, message);
  return message;
}

// Protocol Buffers JSON mapping: lowerCamel field names, enums by name (an
// unlisted number as a number), zero values left out.
std::string ToJson(const google::protobuf::Message& message);
// Accepts lowerCamel and schema field names, enum names and numbers. Fields
// and enum names that the schema does not know (a newer peer's) are skipped,
// leaving the default, unless `strict`. Bad input throws
// kInvalid and leaves `message` cleared.
void FromJson(std::string_view json, google::protobuf::Message& message, bool strict = false);

template <typename M>
M FromJson(std::string_view json, bool strict = false) {
  M message;
  FromJson(json, message, strict);
  return message;
}

// The form of a record written with a general JSON encoder: keys are the
// schema field names; a field is left out when it holds its zero value (an
// unset message, an empty list, an absent optional), a present optional is
// written even when zero; enums are numbers; well-known types are written as
// their plain fields (a Timestamp as {"seconds":..,"nanos":..}).
std::string ToPlainJson(const google::protobuf::Message& message);

// One-line text format for log lines and error texts; empty for an empty
// message.
std::string Text(const google::protobuf::Message& message);

// Legacy descriptor access: the file's serialised descriptor, gzip-compressed
// once per file (the same bytes on every call, from any thread), and the
// type's index path within the file: the position among the file's file-level
// messages (or enums), with one more index per nesting level.
struct LegacyDescriptor {
  std::string_view gzipped_file;
  std::vector<int> path;
};
LegacyDescriptor LegacyMessageDescriptor(const google::protobuf::Descriptor& descriptor);
LegacyDescriptor LegacyEnumDescriptor(const google::protobuf::EnumDescriptor& descriptor);

}  // namespace sundrel::contracts
