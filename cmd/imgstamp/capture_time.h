#pragma once

// The capture time of one image, read from its metadata with libexiv2, in
// the order photo tools use: the Exif original time, its TIFF/EP copy in
// the first image directory, the Exif digitised ("create") time, each with
// its Exif offset and fraction tags; then the XMP dates; then the IPTC date
// and time. A time without a known offset is taken as UTC.
//
//   auto t = imgstamp::ReadCaptureTime(fd);   // "2021-07-04T12:34:56+02:00"
//
// Throws std::runtime_error with a short text for a file exiv2 cannot read
// and for one without a capture time.

#include <optional>
#include <string>
#include <string_view>

namespace sundrel::imgstamp {

// The capture time (RFC 3339) of the regular file open at `fd`.
std::string ReadCaptureTime(int fd);

// A metadata date as RFC 3339: "YYYY:MM:DD HH:MM[:SS]" or "YYYY-MM-DD" with
// an optional "THH:MM[:SS[.fraction]]" (or a blank before the time) and an
// optional zone ("Z", "+HH:MM", "+HHMM"). `offset` ("+HH:MM") and `subsec`
// (digits) stand in for what the text lacks. None for text that is no date,
// and for the blank or zero dates cameras write when they do not know one.
std::optional<std::string> MetadataTimeToRFC3339(std::string_view text, std::string_view offset = {},
                                                 std::string_view subsec = {});

}  // namespace sundrel::imgstamp
