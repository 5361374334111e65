#include "cmd/imgstamp/capture_time.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace sundrel::imgstamp {

namespace {

// Exif tag numbers; Exiv2 names the Exif directory "Photo" and the first
// image directory "Image".
constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kDateTimeDigitized = 0x9004;
constexpr std::uint16_t kOffsetTimeOriginal = 0x9011;
constexpr std::uint16_t kOffsetTimeDigitized = 0x9012;
constexpr std::uint16_t kSubSecTimeOriginal = 0x9291;
constexpr std::uint16_t kSubSecTimeDigitized = 0x9292;

// The XMP dates photo tools fall back on, in their order.
constexpr const char* kXmpDates[] = {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated", "Xmp.xmp.CreateDate",
                                     "Xmp.exif.DateTimeDigitized"};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  std::string_view Rest() const { return s_.substr(i_); }
  void Skip(std::size_t n) { i_ += n; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Exif text ends in a NUL; cameras pad with blanks.
constexpr std::string_view kPadding(" \t\r\n\0", 5);

// "Z", "+HH:MM", "+HHMM" or "+HH", the whole text, as "Z" or "+HH:MM".
std::optional<std::string> Zone(std::string_view text) {
  text = vask::strings::Trim(text, kPadding);
  if (text == "Z" || text == "z") return "Z";
  Reader r(text);
  const char sign = r.Peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  r.Skip(1);
  int h = 0, m = 0;
  if (!r.Digits(2, h)) return std::nullopt;
  if (!r.AtEnd()) {
    r.Take(':');
    if (!r.Digits(2, m) || !r.AtEnd()) return std::nullopt;
  }
  if (h > 23 || m > 59) return std::nullopt;
  return fmt::format("{}{:02d}:{:02d}", sign, h, m);
}

// Up to nine digits of a fraction of a second, the whole text.
std::string Fraction(std::string_view text) {
  text = vask::strings::Trim(text, kPadding);
  if (text.empty() || text.size() > 9) return {};
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(text);
}

std::string ExifText(const Exiv2::ExifData& exif, const char* group, std::uint16_t tag) {
  for (const auto& md : exif) {
    if (md.tag() == tag && md.groupName() == group) return md.toString();
  }
  return {};
}

void Quiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    // HEIF, AVIF and CR3 are read through the ISO media file reader.
    Exiv2::enableBMFF(true);
  });
}

}  // namespace

std::optional<std::string> MetadataTimeToRFC3339(std::string_view text, std::string_view offset,
                                                 std::string_view subsec) {
  Reader r(vask::strings::Trim(text, kPadding));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!r.Digits(4, y)) return std::nullopt;
  const char sep = r.Peek();
  if ((sep != ':' && sep != '-') || !r.Take(sep) || !r.Digits(2, mo) || !r.Take(sep) || !r.Digits(2, d)) {
    return std::nullopt;
  }
  std::string fraction;
  std::optional<std::string> zone;
  if (!r.AtEnd()) {
    if (!r.Take('T') && !r.Take('t') && !r.Take(' ')) return std::nullopt;
    if (!r.Digits(2, h) || !r.Take(':') || !r.Digits(2, mi)) return std::nullopt;
    if (r.Take(':') && !r.Digits(2, s)) return std::nullopt;
    if (r.Take('.') || r.Take(',')) {
      std::string_view rest = r.Rest();
      std::size_t n = 0;
      while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
      fraction = std::string(rest.substr(0, std::min<std::size_t>(n, 9)));
      r.Skip(n);
    }
    // Cameras put odd text after the seconds now and then; only a zone
    // counts.
    zone = Zone(r.Rest());
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (!zone && !offset.empty()) zone = Zone(offset);
  if (fraction.empty()) fraction = Fraction(subsec);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", y, mo, d, h, mi, s,
                     fraction.empty() ? "" : "." + fraction, zone.value_or("Z"));
}

std::string ReadCaptureTime(int fd) {
  Quiet();
  Exiv2::Image::AutoPtr image;
  try {
    // The descriptor's own file, whatever its path names by now. A reader
    // of some format that trips over the content while telling the
    // formats apart means none of them takes it.
    image = Exiv2::ImageFactory::open(fmt::format("/proc/self/fd/{}", fd), false);
  } catch (const Exiv2::AnyError&) {
    throw std::runtime_error("unsupported image format");
  }
  try {
    image->readMetadata();
  } catch (const Exiv2::AnyError& e) {
    throw std::runtime_error(fmt::format("unreadable metadata: {}", e.what()));
  }

  const Exiv2::ExifData& exif = image->exifData();
  struct ExifDate {
    const char* group;
    std::uint16_t tag, offset, subsec;
  };
  constexpr ExifDate kExifDates[] = {
      {"Photo", kDateTimeOriginal, kOffsetTimeOriginal, kSubSecTimeOriginal},
      {"Image", kDateTimeOriginal, kOffsetTimeOriginal, kSubSecTimeOriginal},
      {"Photo", kDateTimeDigitized, kOffsetTimeDigitized, kSubSecTimeDigitized},
  };
  for (const auto& c : kExifDates) {
    const std::string text = ExifText(exif, c.group, c.tag);
    if (text.empty()) continue;
    if (auto t = MetadataTimeToRFC3339(text, ExifText(exif, "Photo", c.offset), ExifText(exif, "Photo", c.subsec))) {
      return *t;
    }
  }

  const Exiv2::XmpData& xmp = image->xmpData();
  for (const char* key : kXmpDates) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) continue;
    if (auto t = MetadataTimeToRFC3339(it->toString())) return *t;
  }

  const Exiv2::IptcData& iptc = image->iptcData();
  auto date = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.DateCreated"));
  if (date != iptc.end()) {
    auto time = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.TimeCreated"));
    const std::string text = date->toString() + (time != iptc.end() ? "T" + time->toString() : "");
    if (auto t = MetadataTimeToRFC3339(text)) return *t;
  }
  throw std::runtime_error("no capture time in the metadata");
}

}  // namespace sundrel::imgstamp
