/*
 * Builds the writers behind folder downloads and the streaming compressors they use. NewArchiver
 * maps a format name to a zip writer, a plain tar writer or a CompressedTar, which feeds the tar's
 * bytes into a Compressor that writes on to the caller's output. The compressors hold data back
 * between calls, so the order is Write as often as needed, then Finish once; without Finish the
 * tail of the stream is missing. Library failures surface through Fail as internal errors, an
 * unknown format as an unsupported one.
 */
#include "internal/filebrowser/archive_writer.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <snappy-c.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Size of the stack buffer in the gzip, xz and bzip2 loops, and the largest piece of input that
// LZ4 is given at once.
constexpr std::size_t kOutChunk = 64 * 1024;

[[noreturn]] void Fail(std::string_view what, long code) {
  throw Error(Kind::kInternal, fmt::format("{} failed ({})", what, code));
}

class GzipCompressor : public Compressor {
 public:
  explicit GzipCompressor(archive::Output& out) : out_(out) {
    // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
    // instead of its own wrapper.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) Fail("gzip init", 0);
  }
  ~GzipCompressor() override { deflateEnd(&z_); }
  void Write(std::string_view in) override { Run(in, Z_NO_FLUSH); }
  void Finish() override { Run({}, Z_FINISH); }

 private:
  void Run(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[kOutChunk];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through on purpose: it only says that this call could make no progress,
      // as when the round before used up the input and exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) Fail("gzip", rc);
      std::size_t n = sizeof buf - z_.avail_out;
      if (n > 0) out_.Write({buf, n});
      // Finishing goes on until zlib reports the stream's end. A plain write ends when the input
      // is used up and the buffer was not filled, since a full buffer may mean that more output is
      // waiting.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
  }
  archive::Output& out_;
  z_stream z_{};
};

class XzCompressor : public Compressor {
 public:
  explicit XzCompressor(archive::Output& out) : out_(out) {
    if (lzma_ret rc = lzma_easy_encoder(&s_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64); rc != LZMA_OK) Fail("xz init", rc);
  }
  ~XzCompressor() override { lzma_end(&s_); }
  void Write(std::string_view in) override { Run(in, LZMA_RUN); }
  void Finish() override { Run({}, LZMA_FINISH); }

 private:
  void Run(std::string_view in, lzma_action action) {
    s_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s_.avail_in = in.size();
    uint8_t buf[kOutChunk];
    for (;;) {
      s_.next_out = buf;
      s_.avail_out = sizeof buf;
      lzma_ret rc = lzma_code(&s_, action);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) Fail("xz", rc);
      std::size_t n = sizeof buf - s_.avail_out;
      if (n > 0) out_.Write({reinterpret_cast<const char*>(buf), n});
      // The same rule as for gzip: LZMA_FINISH must be repeated until LZMA_STREAM_END, or the
      // index and footer of the .xz stream would be cut short.
      if (action == LZMA_FINISH ? rc == LZMA_STREAM_END : (s_.avail_in == 0 && s_.avail_out != 0)) return;
    }
  }
  archive::Output& out_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class Bzip2Compressor : public Compressor {
 public:
  explicit Bzip2Compressor(archive::Output& out) : out_(out) {
    if (int rc = BZ2_bzCompressInit(&s_, 6, 0, 0); rc != BZ_OK) Fail("bzip2 init", rc);
  }
  ~Bzip2Compressor() override { BZ2_bzCompressEnd(&s_); }
  void Write(std::string_view in) override { Run(in, BZ_RUN); }
  void Finish() override { Run({}, BZ_FINISH); }

 private:
  void Run(std::string_view in, int action) {
    s_.next_in = const_cast<char*>(in.data());
    s_.avail_in = static_cast<unsigned>(in.size());
    char buf[kOutChunk];
    for (;;) {
      s_.next_out = buf;
      s_.avail_out = sizeof buf;
      int rc = BZ2_bzCompress(&s_, action);
      if (rc < 0) Fail("bzip2", rc);
      std::size_t n = sizeof buf - s_.avail_out;
      if (n > 0) out_.Write({buf, n});
      // A run may stop as soon as the input is taken, even with a full buffer: bzip2 keeps the
      // pending output in its state and hands it over on a later call. Finishing repeats until
      // BZ_STREAM_END has drained it.
      if (action == BZ_FINISH ? rc == BZ_STREAM_END : s_.avail_in == 0) return;
    }
  }
  archive::Output& out_;
  bz_stream s_{};
};

// Unlike the other libraries, LZ4F wants an output buffer large enough for the worst case before
// each call, so buf_ is resized to the library's bound every time instead of looping over a fixed
// chunk.
class Lz4Compressor : public Compressor {
 public:
  explicit Lz4Compressor(archive::Output& out) : out_(out) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION))) Fail("lz4 init", 0);
    prefs_.compressionLevel = 9;
    buf_.resize(LZ4F_HEADER_SIZE_MAX);
    // The frame header is made here but only kept in header_, so constructing the compressor
    // writes nothing to the output.
    std::size_t n = LZ4F_compressBegin(ctx_, buf_.data(), buf_.size(), &prefs_);
    // LZ4F returns errors as negated codes in a size_t; the signed cast makes them readable as
    // small negative numbers.
    if (LZ4F_isError(n)) Fail("lz4 begin", static_cast<long>(n));
    header_.assign(buf_.data(), n);
  }
  ~Lz4Compressor() override { LZ4F_freeCompressionContext(ctx_); }
  void Write(std::string_view in) override {
    FlushHeader();
    while (!in.empty()) {
      std::string_view piece = in.substr(0, kOutChunk);
      in.remove_prefix(piece.size());
      // The bound also covers input that earlier calls left buffered in the context, so it must
      // come from the same prefs_ the frame was begun with.
      buf_.resize(LZ4F_compressBound(piece.size(), &prefs_));
      std::size_t n = LZ4F_compressUpdate(ctx_, buf_.data(), buf_.size(), piece.data(), piece.size(), nullptr);
      if (LZ4F_isError(n)) Fail("lz4", static_cast<long>(n));
      // Zero is normal here: the piece was only buffered and comes out with a later update or with
      // the end of the frame.
      if (n > 0) out_.Write({buf_.data(), n});
    }
  }
  void Finish() override {
    // With no Write before it, this still gives a complete empty frame: header, then end mark.
    FlushHeader();
    buf_.resize(LZ4F_compressBound(0, &prefs_));
    std::size_t n = LZ4F_compressEnd(ctx_, buf_.data(), buf_.size(), nullptr);
    if (LZ4F_isError(n)) Fail("lz4 end", static_cast<long>(n));
    out_.Write({buf_.data(), n});
  }

 private:
  void FlushHeader() {
    if (header_.empty()) return;
    out_.Write(header_);
    header_.clear();
  }
  archive::Output& out_;
  LZ4F_cctx* ctx_ = nullptr;
  LZ4F_preferences_t prefs_{};
  std::vector<char> buf_;
  std::string header_;
};

// The Snappy framing format: a stream identifier, then chunks of at most
// 64 KiB of input, each compressed (or kept as it is when that is not
// smaller) and carrying the masked CRC-32C of its input.
class SnappyFramer : public Compressor {
 public:
  static constexpr std::size_t kMaxBlock = 65536;
  explicit SnappyFramer(archive::Output& out) : out_(out) {}
  void Write(std::string_view in) override {
    while (!in.empty()) {
      // pending_ stays below kMaxBlock between calls, so there is always room for at least one
      // byte. A first write of 100000 bytes emits one block of 65536 and keeps 34464.
      std::size_t take = std::min(kMaxBlock - pending_.size(), in.size());
      pending_.append(in.data(), take);
      in.remove_prefix(take);
      if (pending_.size() == kMaxBlock) Emit();
    }
  }
  void Finish() override {
    if (!pending_.empty()) Emit();
    // Emit has already done this if there was any data; for empty input it makes the output a
    // valid stream of the identifier alone.
    StartOnce();
  }

 private:
  void StartOnce() {
    if (started_) return;
    started_ = true;
    // Chunk type 0xff, the length 6 in three little-endian bytes, then the six letters of the
    // format's name.
    static constexpr char kStreamIdentifier[] = {'\xff', '\x06', '\x00', '\x00', 's', 'N', 'a', 'P', 'p', 'Y'};
    out_.Write({kStreamIdentifier, sizeof kStreamIdentifier});
  }
  void Emit() {
    StartOnce();
    std::size_t cap = snappy_max_compressed_length(pending_.size());
    compressed_.resize(cap);
    std::size_t n = cap;
    if (snappy_compress(pending_.data(), pending_.size(), compressed_.data(), &n) != SNAPPY_OK) Fail("snappy", 0);
    // Compressed data is used only if it saves more than an eighth. For a full block the limit is
    // 65536 - 8192 = 57344: 57343 bytes are kept compressed, 57344 are not and the block goes out
    // raw.
    const bool keep = n < pending_.size() - pending_.size() / 8;
    std::string_view body = keep ? std::string_view(compressed_.data(), n) : std::string_view(pending_);
    // The checksum is taken over the uncompressed block, whichever body is sent.
    const std::uint32_t crc = MaskedCrc32c(pending_);
    // The chunk length counts the 4 checksum bytes but not the type and length fields. A raw full
    // block gives 65540, written as 04 00 01.
    const std::size_t len = body.size() + 4;
    char header[8] = {static_cast<char>(keep ? 0x00 : 0x01), static_cast<char>(len & 0xff),
                      static_cast<char>((len >> 8) & 0xff), static_cast<char>((len >> 16) & 0xff),
                      static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff),
                      static_cast<char>((crc >> 16) & 0xff), static_cast<char>((crc >> 24) & 0xff)};
    out_.Write({header, sizeof header});
    out_.Write(body);
    // Cleared last, because body may be a view of pending_.
    pending_.clear();
  }
  static std::uint32_t MaskedCrc32c(std::string_view data) {
    std::uint32_t c = Crc32c(data);
    // Rotates right by 15 bits and adds a constant, wrapping at 32 bits: 1 becomes 0x00020000,
    // then 0xa284ead8.
    return ((c >> 15) | (c << 17)) + 0xa282ead8u;
  }
  archive::Output& out_;
  bool started_ = false;
  std::string pending_;
  std::vector<char> compressed_;
};

// A tar whose bytes pass a compressor on their way out.
class CompressedTar : public archive::FormatWriter {
 public:
  explicit CompressedTar(std::string kind) : kind_(std::move(kind)), tar_(archive::NewTarWriter()) {}
  void Create(archive::Output& out) override {
    // A fresh compressor per archive, since a finished stream cannot be continued. It is never
    // null for the kinds NewArchiver passes, and as a member it stays alive while the tar writes
    // into it.
    compressor_ = NewCompressor(kind_, out);
    tar_->Create(*compressor_);
  }
  void Write(const archive::Entry& entry, archive::Content* content) override { tar_->Write(entry, content); }
  void Close() override {
    // The tar closes first: what it writes at its end must still pass the compressor before the
    // stream is finished.
    tar_->Close();
    if (compressor_) compressor_->Finish();
  }

 private:
  std::string kind_;
  std::unique_ptr<archive::FormatWriter> tar_;
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace

std::uint32_t Crc32c(std::string_view data) {
  // Built once, on first use; the initialisation of a local static is thread-safe. Each entry is
  // the effect of one byte on the bit-reflected CRC: 0x80 is shifted down to 1 in seven steps, and
  // the eighth makes entry 128 equal to 0x82f63b78.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// The compressor keeps a reference to `out`, which must outlive it.
std::unique_ptr<Compressor> NewCompressor(std::string_view kind, archive::Output& out) {
  if (kind == "gz") return std::make_unique<GzipCompressor>(out);
  if (kind == "sz") return std::make_unique<SnappyFramer>(out);
  if (kind == "xz") return std::make_unique<XzCompressor>(out);
  if (kind == "bz2") return std::make_unique<Bzip2Compressor>(out);
  if (kind == "lz4") return std::make_unique<Lz4Compressor>(out);
  return nullptr;
}

bool ZipStoresUncompressed(std::string_view entry_name) {
  static const std::set<std::string, std::less<>> kStored = {
      ".7z",  ".avi", ".br",  ".bz2", ".cab",  ".docx", ".gif", ".gz",  ".jar",  ".jpeg", ".jpg",
      ".lz",  ".lz4", ".lzma", ".m4v", ".mov", ".mp3",  ".mp4", ".mpeg", ".mpg", ".png",  ".pptx",
      ".rar", ".sz",  ".tbz2", ".tgz", ".tsz", ".txz",  ".xlsx", ".xz", ".zip", ".zipx"};
  // Only the last path element counts, so "a.zip/readme" has no extension and is compressed, while
  // "x/Photo.JPG" matches ".jpg" and is stored.
  std::string_view base = entry_name.substr(entry_name.rfind('/') == std::string_view::npos ? 0 : entry_name.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kStored.count(vask::strings::ToLowerAscii(base.substr(dot))) != 0;
}

namespace {

// Shared by IsArchiveAlgo and NewArchiver so that both accept the same names. Every kind listed
// here must also be known to NewCompressor, or CompressedTar::Create would dereference null.
constexpr std::string_view kCompressedTarKinds[] = {"gz", "sz", "xz", "bz2", "lz4"};

}  // namespace

bool IsArchiveAlgo(std::string_view algo) {
  if (algo.empty() || algo == "zip" || algo == "tar") return true;
  if (!algo.starts_with("tar.")) return false;
  // What is left must equal a kind exactly, case included: "tar." leaves "" and "tar.GZ" leaves
  // "GZ", and both are refused.
  algo.remove_prefix(4);
  for (std::string_view kind : kCompressedTarKinds) {
    if (algo == kind) return true;
  }
  return false;
}

Archiver NewArchiver(std::string_view algo) {
  if (algo.empty() || algo == "zip") {
    archive::ZipSettings settings;
    settings.store_entry = [](const std::string& name) { return ZipStoresUncompressed(name); };
    return {std::shared_ptr<archive::FormatWriter>(archive::NewZipWriter(settings)), "zip"};
  }
  if (algo == "tar") return {std::shared_ptr<archive::FormatWriter>(archive::NewTarWriter()), "tar"};
  for (std::string_view kind : kCompressedTarKinds) {
    if (algo == fmt::format("tar.{}", kind)) return {std::make_shared<CompressedTar>(std::string(kind)), std::string(algo)};
  }
  throw Error(Kind::kUnsupported, "format not implemented");
}

}  // namespace sundrel::filebrowser
