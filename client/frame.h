#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sundrel::client {

// Frames of the daemon protocol: a 4-byte big-endian length, then that many
// bytes of one encoded message.

// Writes one whole frame; false when the peer is gone or the write failed.
bool WriteFrame(int fd, std::string_view payload);

enum class ReadResult { kFrame, kClosed, kError, kTooLarge };
// Reads one whole frame into `payload`. kClosed is a clean end before a
// frame began; a frame cut short is kError; a length above `max_length` is
// kTooLarge and nothing more is read.
ReadResult ReadFrame(int fd, std::string& payload, std::uint32_t max_length);

}  // namespace sundrel::client
