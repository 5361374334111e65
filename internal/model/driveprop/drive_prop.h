#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sundrel::zdc {
class Prop;
}

namespace sundrel::model {

// The file-system properties of a drive's dataset as the API shows them;
// each text is empty when unset.
struct DriveProp {
  std::string data_sync;          // "standard", "disabled"
  std::string record_size;        // "512" ... "16M" ("612K" names 512 KiB records)
  std::string compression_level;  // "disabled", "default", "high"
  std::string deduplication;      // "off", "on"

  bool operator==(const DriveProp&) const = default;
};

// None for no message; unmapped codes give empty texts.
std::optional<DriveProp> NewDrivePropFromPB(const zdc::Prop* pb);
DriveProp DefaultPersonalDriveProp();
DriveProp DefaultSharedDriveProp();
bool IsZero(const DriveProp* prop);
// Every unknown text at once, one message a line (kind invalid); none when valid.
void Validate(const DriveProp* prop);
// None for no or an empty property set; unknown texts give code 0.
std::unique_ptr<zdc::Prop> ToPB(const DriveProp* prop);
// The daemon field names, in order.
std::array<std::string_view, 4> Fields();

}  // namespace sundrel::model
