/*
 * Translates the four drive properties between the texts the API shows and the numeric codes of
 * the protobuf message. One table per property serves both directions and the validation, so a new
 * value needs just a table entry. ToPB does not report unknown texts, so Validate has to run first
 * where they must be refused.
 */
#include "internal/model/driveprop/drive_prop.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace {

using Pair = std::pair<std::string_view, int>;

// No table may hold code 0: CodeOf returns 0 for a text it does not find, so Validate would refuse
// such an entry as unknown.
constexpr Pair kSync[] = {{"standard", 1}, {"disabled", 3}};
// Code 11 (512 KiB records) is shown as "612K" in both directions.
constexpr Pair kRecordSize[] = {{"512", 1},   {"1K", 2},    {"2K", 3},  {"4K", 4},  {"8K", 5},  {"16K", 6},
                                {"32K", 7},   {"64K", 8},   {"128K", 9}, {"256K", 10}, {"612K", 11}, {"1M", 12},
                                {"2M", 13},   {"4M", 14},   {"8M", 15}, {"16M", 16}};
constexpr Pair kCompression[] = {{"disabled", 1}, {"default", 2}, {"high", 3}};
constexpr Pair kDedup[] = {{"off", 1}, {"on", 2}};

template <std::size_t N>
std::string TextOf(const Pair (&table)[N], int code) {
  for (const auto& [text, c] : table) {
    if (c == code) return std::string(text);
  }
  // An unmapped code becomes an empty text, the same as an unset property, so the two cannot be
  // told apart afterwards.
  return {};
}

template <std::size_t N>
int CodeOf(const Pair (&table)[N], std::string_view text) {
  for (const auto& [t, c] : table) {
    if (t == text) return c;
  }
  return 0;
}

template <std::size_t N>
bool Known(const Pair (&table)[N], std::string_view text) {
  return CodeOf(table, text) != 0;
}

}  // namespace

// A message whose codes are all unmapped still gives a value, with four empty texts; ToPB turns
// that value into nullptr, not back into a message.
std::optional<DriveProp> NewDrivePropFromPB(const zdc::Prop* pb) {
  if (pb == nullptr) return std::nullopt;
  DriveProp p;
  p.data_sync = TextOf(kSync, pb->sync());
  p.record_size = TextOf(kRecordSize, pb->recordsize());
  p.compression_level = TextOf(kCompression, pb->compression());
  p.deduplication = TextOf(kDedup, pb->dedup());
  return p;
}

// Not zero in the sense of IsZero, so ToPB yields a message for it, with compression 2 and the
// other codes 0.
DriveProp DefaultPersonalDriveProp() { return DriveProp{.compression_level = "default"}; }
DriveProp DefaultSharedDriveProp() { return DriveProp{.compression_level = "default"}; }

bool IsZero(const DriveProp* prop) { return prop == nullptr || *prop == DriveProp{}; }

void Validate(const DriveProp* prop) {
  if (prop == nullptr) return;
  std::vector<std::string> errs;
  // Empty means unset and is accepted; it has to be tested first, since the tables hold no empty
  // text.
  if (!prop->data_sync.empty() && !Known(kSync, prop->data_sync)) {
    errs.push_back(fmt::format("unknown data sync value: {}", prop->data_sync));
  }
  if (!prop->record_size.empty() && !Known(kRecordSize, prop->record_size)) {
    errs.push_back(fmt::format("unknown record size value: {}", prop->record_size));
  }
  if (!prop->compression_level.empty() && !Known(kCompression, prop->compression_level)) {
    errs.push_back(fmt::format("unknown compression level value: {}", prop->compression_level));
  }
  if (!prop->deduplication.empty() && !Known(kDedup, prop->deduplication)) {
    errs.push_back(fmt::format("unknown deduplication value: {}", prop->deduplication));
  }
  if (errs.empty()) return;
  throw vask::errors::Invalid(fmt::format("{}", fmt::join(errs, "\n")));
}

std::unique_ptr<zdc::Prop> ToPB(const DriveProp* prop) {
  if (IsZero(prop)) return nullptr;
  auto pb = std::make_unique<zdc::Prop>();
  // Unset texts become code 0: with only "high" compression set, the codes are sync 0, recordsize
  // 0, compression 3 and dedup 0.
  pb->set_sync(static_cast<zdc::PropSync>(CodeOf(kSync, prop->data_sync)));
  pb->set_recordsize(static_cast<zdc::PropRecordsize>(CodeOf(kRecordSize, prop->record_size)));
  pb->set_compression(static_cast<zdc::PropCompression>(CodeOf(kCompression, prop->compression_level)));
  pb->set_dedup(static_cast<zdc::PropDedup>(CodeOf(kDedup, prop->deduplication)));
  return pb;
}

// The views point at string literals, so they stay valid for the whole run.
std::array<std::string_view, 4> Fields() { return {"sync", "recordsize", "compression", "dedup"}; }

}  // namespace sundrel::model
