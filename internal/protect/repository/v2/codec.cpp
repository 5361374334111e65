/*
 * Turns a chunk's plain bytes into the LZ4 frame and the sealed bytes that are stored, and back
 * again. Compression keeps its context and output buffer inside the compressor, so one compressor
 * serves one compressing thread at a time, while decompression works on a context of its own per
 * call. Encryption is const and may run in parallel: each call borrows a cipher context that
 * already holds the key and supplies only a nonce. Callers reach both through the factory
 * functions at the end, which hand out the abstract interfaces. Key text should pass through
 * KeyFromFileText before NewEncryptorWithKey, which accepts 32 bytes and nothing else.
 */
#include "internal/protect/repository/v2/codec.h"

#include <cstring>

#include <fmt/format.h>
#include <lz4frame.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;

ChunkID Sha256(std::span<const std::uint8_t> data) {
  ChunkID id{};
  unsigned int n = 0;
  // Writes 32 bytes into the id, which must have room for them. Empty input is valid and gives the
  // digest of no bytes.
  if (EVP_Digest(data.data(), data.size(), id.data(), &n, EVP_sha256(), nullptr) != 1)
    throw Error(Kind::kInternal, "sha256 failed");
  return id;
}

namespace {

class Lz4Compressor : public Compressor {
 public:
  explicit Lz4Compressor(int level) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION)))
      throw Error(Kind::kInternal, "lz4: create compression context");
    std::memset(&prefs_, 0, sizeof prefs_);
    prefs_.frameInfo.blockSizeID = LZ4F_max4MB;
    // Linked blocks may refer back to data of earlier blocks, so a frame can only be decoded from
    // its start, in order.
    prefs_.frameInfo.blockMode = LZ4F_blockLinked;
    // The checksum at the frame's end covers the plain content, which is why a decoded chunk is
    // accepted only once the frame has been read to its end.
    prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs_.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    // Each chunk is handed over whole: compressed straight from the caller's
    // bytes, the context keeps only the 64 KiB window of linked blocks, not
    // a cleared staging copy of a whole 4 MiB block per context.
    prefs_.autoFlush = 1;
    // Levels 512, 1024, ... 131072 name levels 1 to 9; any other value keeps
    // the fast level.
    for (int k = 1; k <= 9; ++k)
      if (level == (256 << k)) prefs_.compressionLevel = k;
  }
  ~Lz4Compressor() override { LZ4F_freeCompressionContext(cctx_); }

  std::string_view Compress(std::span<const std::uint8_t> plain) override {
    // The declared size differs per chunk, so it goes into a copy and prefs_ stays as the
    // constructor left it.
    LZ4F_preferences_t p = prefs_;
    // LZ4 cannot declare a size of 0: an empty chunk's frame declares none.
    p.frameInfo.contentSize = plain.size();
    // Room for the header, the worst case of incompressible data and the frame's end. With this
    // much reserved, no later step can run out of output space.
    std::size_t bound = LZ4F_compressBound(plain.size(), &p) + LZ4F_HEADER_SIZE_MAX + 16;
    // The buffer never shrinks. Growing or overwriting it invalidates the view returned by the
    // previous call.
    if (out_.size() < bound) out_.resize(bound);
    // Begin also resets the context, so a frame that failed halfway leaves nothing behind for the
    // next chunk.
    std::size_t pos = LZ4F_compressBegin(cctx_, out_.data(), out_.size(), &p);
    if (LZ4F_isError(pos)) throw Error(Kind::kInternal, fmt::format("lz4 write: {}", LZ4F_getErrorName(pos)));
    std::size_t n = LZ4F_compressUpdate(cctx_, out_.data() + pos, out_.size() - pos, plain.data(), plain.size(), nullptr);
    if (LZ4F_isError(n)) throw Error(Kind::kInternal, fmt::format("lz4 write: {}", LZ4F_getErrorName(n)));
    pos += n;
    n = LZ4F_compressEnd(cctx_, out_.data() + pos, out_.size() - pos, nullptr);
    if (LZ4F_isError(n)) throw Error(Kind::kInternal, fmt::format("lz4 close: {}", LZ4F_getErrorName(n)));
    pos += n;
    return {out_.data(), pos};
  }

  std::string Decompress(std::string_view frame) const override {
    // A local context instead of a member is what lets several threads decompress through one
    // compressor.
    LZ4F_dctx* d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)))
      throw Error(Kind::kInternal, "lz4 decompress: create context");
    std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(d, LZ4F_freeDecompressionContext);
    auto fail = [](const std::string& why) { return Error(Kind::kInternal, "lz4 decompress: " + why); };
    LZ4F_frameInfo_t info{};
    std::size_t src_size = frame.size();
    // On return src_size holds the bytes the header took up, and decoding resumes from there.
    std::size_t r = LZ4F_getFrameInfo(d, &info, frame.data(), &src_size);
    if (LZ4F_isError(r)) throw fail(LZ4F_getErrorName(r));
    // Checked before the allocation below, so that a damaged header cannot demand a huge buffer.
    if (info.contentSize > kMaxDecodedChunk)
      throw fail(fmt::format("frame declares {} bytes, above the limit of {}", info.contentSize, kMaxDecodedChunk));
    std::string out;
    // Without a declared size the first guess is four times the frame plus 64, at most 1 MiB: a
    // 100-byte frame starts with 464 bytes.
    out.resize(info.contentSize ? info.contentSize : std::min<std::size_t>(frame.size() * 4 + 64, 1 << 20));
    std::size_t in_pos = src_size, out_pos = 0;
    while (true) {
      // Only an undeclared size lets the buffer grow, by doubling up to the limit. A declared one
      // is a promise, and a frame that exceeds it ends in the no-progress check below.
      if (out_pos == out.size() && !info.contentSize) {
        if (out.size() >= kMaxDecodedChunk) throw fail("decoded chunk above the limit");
        out.resize(std::min(out.size() * 2, kMaxDecodedChunk));
      }
      std::size_t dst_n = out.size() - out_pos;
      std::size_t src_n = frame.size() - in_pos;
      r = LZ4F_decompress(d, out.data() + out_pos, &dst_n, frame.data() + in_pos, &src_n, nullptr);
      if (LZ4F_isError(r)) throw fail(LZ4F_getErrorName(r));
      in_pos += src_n;
      out_pos += dst_n;
      if (r == 0) break;  // frame complete, checksum verified
      // Neither input consumed nor output produced means that another call would change nothing.
      // Without this check the loop would spin for ever.
      if (src_n == 0 && dst_n == 0)
        throw fail(in_pos == frame.size() ? "truncated frame" : "frame holds more than it declares");
    }
    if (in_pos != frame.size()) throw fail("bytes after the end of the frame");
    if (info.contentSize && out_pos != info.contentSize) throw fail("content size mismatch");
    out.resize(out_pos);
    return out;
  }

 private:
  LZ4F_cctx* cctx_ = nullptr;
  LZ4F_preferences_t prefs_;
  std::string out_;
};

class AesGcmEncryptor : public Encryptor {
 public:
  // Copies 32 bytes unconditionally; NewEncryptorWithKey checks the length first.
  explicit AesGcmEncryptor(std::string_view key) { std::memcpy(key_, key.data(), 32); }
  ~AesGcmEncryptor() override {
    OPENSSL_cleanse(key_, sizeof key_);
    for (auto* c : pool_) EVP_CIPHER_CTX_free(c);
  }

  std::string Encrypt(std::string_view plain) const override {
    std::string out;
    auto sealed = EncryptInto(plain, out);
    out.resize(sealed.size());
    return out;
  }

  std::string_view EncryptInto(std::string_view plain, std::string& out) const override {
    // Nonce, ciphertext and tag: 100 plain bytes give 128, with the ciphertext at 12 to 111 and
    // the tag at 112 to 127.
    const std::size_t size = 12 + plain.size() + 16;
    if (out.size() < size) out.resize(size);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(o, 12) != 1) throw Error(Kind::kInternal, "generate nonce: RAND_bytes failed");
    Ctx c(*this, true);
    int n = 0;
    // Cipher and key are passed as null to keep those already set in the context; only the nonce
    // is new. The tag exists only after the final step, so it is fetched last.
    bool ok = EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, o) == 1 &&
              EVP_EncryptUpdate(c.ctx, o + 12, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, o + 12 + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) == 1;
    if (!ok) throw Error(Kind::kInternal, "encrypt: cipher failure");
    return {out.data(), size};
  }

  std::string Decrypt(std::string_view sealed) const override {
    // 28 is nonce plus tag, the sealed form of an empty chunk.
    if (sealed.size() < 28) throw Error(Kind::kInternal, "ciphertext too short");
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    std::size_t n_ct = sealed.size() - 28;
    std::string out(n_ct, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    Ctx c(*this, false);
    int n = 0;
    unsigned char tag[16];
    std::memcpy(tag, in + 12 + n_ct, 16);
    bool ok = EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, in) == 1 &&
              EVP_DecryptUpdate(c.ctx, o, &n, in + 12, static_cast<int>(n_ct)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    // GCM releases plain bytes before the tag is verified, so on a mismatch they are wiped and
    // never returned.
    if (!ok || EVP_DecryptFinal_ex(c.ctx, o + n, &n) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      throw Error(Kind::kInternal, "decrypt: message authentication failed");
    }
    return out;
  }

 private:
  // A context keyed once for one direction, borrowed from the pool.
  struct Ctx {
    // Takes an idle context for the direction or creates one. The pool thus grows to the highest
    // number of simultaneous calls and then stays level.
    Ctx(const AesGcmEncryptor& e, bool enc) : owner(e), encrypt(enc) {
      std::lock_guard lock(e.mu_);
      auto& pool = enc ? e.pool_enc_ : e.pool_dec_;
      if (!pool.empty()) {
        ctx = pool.back();
        pool.pop_back();
        return;
      }
      ctx = EVP_CIPHER_CTX_new();
      // Registered before keying, so the destructor frees it even if the init below fails.
      e.pool_.push_back(ctx);
      int ok = enc ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, e.key_, nullptr)
                   : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, e.key_, nullptr);
      if (ok != 1) throw Error(Kind::kInternal, "create GCM: init failed");
    }
    ~Ctx() {
      std::lock_guard lock(owner.mu_);
      (encrypt ? owner.pool_enc_ : owner.pool_dec_).push_back(ctx);
    }
    const AesGcmEncryptor& owner;
    bool encrypt;
    EVP_CIPHER_CTX* ctx = nullptr;
  };

  unsigned char key_[32];
  mutable std::mutex mu_;
  // pool_ owns every context until destruction; the other two list those idle now, per direction.
  // All three are guarded by mu_.
  mutable std::vector<EVP_CIPHER_CTX*> pool_, pool_enc_, pool_dec_;
};

}  // namespace

std::unique_ptr<Compressor> Lz4CompressorFactory::NewCompressor() const {
  return std::make_unique<Lz4Compressor>(level_);
}

std::shared_ptr<Encryptor> NewEncryptorWithKey(std::string_view key) {
  if (key.size() != 32) throw Error(Kind::kInvalid, fmt::format("key must be 32 bytes, got {}", key.size()));
  return std::make_shared<AesGcmEncryptor>(key);
}

std::string KeyFromFileText(std::string_view text) {
  // Tested before any trimming, so a raw key whose last byte happens to be a newline stays whole.
  if (text.size() == 32) return std::string(text);
  std::string_view hex = text;
  if (hex.ends_with("\r\n")) {
    hex.remove_suffix(2);
  } else if (hex.ends_with('\n')) {
    hex.remove_suffix(1);
  }
  if (hex.size() == 32) return std::string(hex);
  // 64 digits count with or without a line end. A wrong length or a stray character returns the
  // untouched text.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::string(text);
  std::string key;
  // Two digits make one byte: "7f" becomes 127.
  for (std::size_t i = 0; i < 64; i += 2) key.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return key;
}

}  // namespace sundrel::protect::repository::v2
