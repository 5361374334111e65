#pragma once

// Chunk identity, compression and encryption.
//
// Stored form of a chunk: one LZ4 frame of the plain bytes, then, with an
// encryptor, nonce(12) || AES-256-GCM ciphertext || tag(16). The id is the
// SHA-256 of the plain bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/repository/v2/index/errors.h"

namespace sundrel::protect::repository::v2 {

inline constexpr std::size_t kMaxDecodedChunk = 256u << 20;

ChunkID Sha256(std::span<const std::uint8_t> data);

class Compressor {
 public:
  virtual ~Compressor() = default;
  // The frame; valid until the next Compress on this compressor.
  virtual std::string_view Compress(std::span<const std::uint8_t> plain) = 0;
  // Safe from several threads at once. Fails ("lz4 decompress: ...") on a
  // damaged frame, bytes after the frame, or more than kMaxDecodedChunk.
  virtual std::string Decompress(std::string_view frame) const = 0;
};

class CompressorFactory {
 public:
  virtual ~CompressorFactory() = default;
  virtual std::unique_ptr<Compressor> NewCompressor() const = 0;
};

class Lz4CompressorFactory : public CompressorFactory {
 public:
  explicit Lz4CompressorFactory(int level = 0) : level_(level) {}
  std::unique_ptr<Compressor> NewCompressor() const override;

 private:
  int level_;
};

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual std::string Encrypt(std::string_view plain) const = 0;
  // Encrypt into `buf`, which only ever grows, so that a buffer kept from
  // chunk to chunk is neither reallocated nor cleared; the result is a view
  // of its front, valid until `buf` changes.
  virtual std::string_view EncryptInto(std::string_view plain, std::string& buf) const {
    buf = Encrypt(plain);
    return buf;
  }
  virtual std::string Decrypt(std::string_view sealed) const = 0;
};

// AES-256-GCM with a fresh random nonce per call; a key of other than 32
// bytes fails "key must be 32 bytes, got %d". The key is wiped on destruction.
std::shared_ptr<Encryptor> NewEncryptorWithKey(std::string_view key);
// The key a key file's text holds: exactly 32 bytes, taken as they are (a
// random key may end in a line-end byte), or 32 bytes or 64 hex digits
// followed by one line end. Anything else is returned as it stands, for
// NewEncryptorWithKey to refuse by its length.
std::string KeyFromFileText(std::string_view text);

}  // namespace sundrel::protect::repository::v2
