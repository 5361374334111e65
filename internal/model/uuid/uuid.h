#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vask/database/value.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// A 16-byte id. The nil UUID (all zero) means "no id" throughout the model.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical lower-case 8-4-4-4-12 text.
  std::string String() const;
  bool IsNil() const;
  // Accepts the canonical form in either letter case, braces or "urn:uuid:"
  // around it, and the 32-digit form; none for anything else.
  static std::optional<Uuid> Parse(std::string_view text);
  // Parse, throwing kind invalid.
  static Uuid MustParse(std::string_view text);
  // A random version-4 id; throws when the system's random source fails.
  static Uuid NewRandom();

  auto operator<=>(const Uuid&) const = default;
};

inline const Uuid kNilUuid{};

// Byte-wise order: -1, 0 or 1.
int CompareUUID(const Uuid& a, const Uuid& b);

}  // namespace sundrel::model

template <>
struct vask::meta::Codec<sundrel::model::Uuid> {
  static constexpr std::string_view kName = "uuid.UUID";
  static void Encode(const sundrel::model::Uuid& v, JsonOut& out) { out.String(v.String()); }
  static void Decode(const JsonView& in, sundrel::model::Uuid& v);
};

template <>
struct vask::database::FromText<sundrel::model::Uuid> {
  static sundrel::model::Uuid Convert(const std::optional<std::string>& text, std::string_view column);
};

template <>
struct std::hash<sundrel::model::Uuid> {
  std::size_t operator()(const sundrel::model::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
