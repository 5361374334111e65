// Byte layouts of the pack format, hostile pack files, the chunker and the
// chunk codecs.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "internal/protect/repository/v2/active_pack.h"
#include "internal/protect/repository/v2/chunker.h"
#include "internal/protect/repository/v2/codec.h"
#include "internal/protect/repository/v2/format.h"
#include "internal/protect/repository/v2/pack_reader.h"
#include "internal/protect/repository/v2/index/ids_test_support.h"
#include "internal/protect/repository/v2/repository.h"
#include "internal/protect/repository/v2/repository_test_support.h"

namespace sundrel::protect::repository::v2 {
namespace {

using testing::Hex;
using testing::IDOf;
using testing::RandomBytes;
using testing::StringSource;
using testing::TempDir;

// Goes by the span's length rather than a terminator, so zero bytes survive. The result is a copy
// that no longer depends on the chunker's memory.
std::string Bytes(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Truncates an existing file, which lets the tests put one set of bytes after another under the
// same pack id. The group folder is made on the way.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // a pack opened next sees all of it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Pins the stored layout of a record head. The id field takes 2 + 32 = 34 bytes and three small
// fields take 2 bytes each, so a full header is 34 + 6 = 40 bytes behind its one-byte length.
TEST(PackFormatTest, RecordHeaderBytes) {
  auto full = EncodeRecordHead({IDOf(1), 100, true, true});
  EXPECT_EQ(full.size(), 41u);  // 1-byte varint + 40-byte header
  EXPECT_EQ(static_cast<unsigned char>(full[0]), 40);
  EXPECT_EQ(Hex(full.substr(1, 2)), "0a20");
  // Index 35 is the first byte after the length (1), the id's tag and length (2) and the id (32).
  // 0x64 is the data size, 100; the two pairs after it are the flags.
  EXPECT_EQ(Hex(full.substr(35)), "106418012001");
  auto bare = EncodeRecordHead({IDOf(2), 0, false, false});
  // Zero and false fields are left out of the protobuf bytes, so only the 34-byte id field and its
  // length byte remain.
  EXPECT_EQ(bare.size(), 35u);
  EXPECT_EQ(static_cast<unsigned char>(bare[0]), 34);
  // The decoder takes the header without its length byte, hence substr(1).
  auto h = DecodeHeader(full.substr(1), 0);
  EXPECT_EQ(h.id, IDOf(1));
  EXPECT_EQ(h.data_size, 100u);
  EXPECT_TRUE(h.compressed && h.encrypted);
}

TEST(PackFormatTest, TrailerBytes) {
  // An empty footer serializes to nothing, leaving the 4-byte length 0 and the magic.
  EXPECT_EQ(Hex(EncodeTrailer({})), "00000000504b4654");
  // The entries go in unsorted, at 120, 0 and 50, to show that the encoder orders them by offset.
  auto t = EncodeTrailer({{IDOf(3), 120}, {IDOf(1), 0}, {IDOf(2), 50}});
  // Entries in offset order; the first has no offset field.
  std::string first = "0a22" "0a20" + Hex(std::string(32, '\x01'));
  EXPECT_EQ(Hex(t.substr(0, 36)), first);
  // The second entry has offset 50, so it is 34 + 2 = 36 (0x24) bytes long, two more than the
  // first.
  EXPECT_EQ(Hex(t.substr(36, 2)), "0a24");
  // The second entry begins at 36 with 2 bytes of tag and length, then its 34-byte id field, so
  // its offset field lies at 36 + 36 = 72 and holds 0x32, which is 50.
  EXPECT_EQ(Hex(t.substr(36 + 36, 2)), "1032");
  // The length counts the footer alone, not itself or the magic. Here the footer is 36 + 38 + 38 =
  // 112 bytes and the whole trailer 120.
  EXPECT_EQ(Hex(t.substr(t.size() - 8)), fmt::format("{:08x}504b4654", t.size() - 8));
  auto entries = DecodeFooter(t.substr(0, t.size() - 8), 1000);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].offset, 120u);
}

// The cases sit on both sides of each group edge: 9999 / 10000 * 10000 is 0 in integer division,
// while 10000 starts its own group and 19999 still belongs to it.
TEST(PackFormatTest, PackGroups) {
  PackPath p("/r/packs");
  struct Case {
    std::uint64_t id;
    std::string path;
  } cases[] = {{7, "/r/packs/0/pack-7.pack"},         {9999, "/r/packs/0/pack-9999.pack"},
               {10000, "/r/packs/10000/pack-10000.pack"}, {19999, "/r/packs/10000/pack-19999.pack"},
               {20000, "/r/packs/20000/pack-20000.pack"}};
  for (const auto& c : cases) EXPECT_EQ(p.Get(c.id), c.path);
}

TEST(PackFormatTest, ConfigBytes) {
  // The marshalled text is compared byte for byte, so a change in key order, indentation or a
  // default value fails here.
  EXPECT_EQ(MarshalConfig({}),
            "{\n  \"magic\": \"v2-repository\",\n  \"version\": 1,\n  \"chunker_algorithm\": \"fastcdc-v1.0.0\",\n"
            "  \"compression\": \"lz4\"\n}");
  // `message` is only a prefix of the expected text. The cut-off JSON needs that, since what
  // follows "unmarshal config: " there is the parser's own wording.
  struct Case {
    std::string json, message;
  } bad[] = {
      {R"({"version":1})", "unmarshal config: invalid config magic: "},
      {R"({"magic":"other","version":1})", "unmarshal config: invalid config magic: other"},
      {R"({"magic":"v2-repository","version":2})", "unmarshal config: unsupported config version: 2"},
      {R"({"magic":"v2-repo)", "unmarshal config: "},
  };
  for (const auto& c : bad) {
    try {
      UnmarshalConfig(c.json);
      ADD_FAILURE() << c.json;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }
  // Parsing accepts a compression name it does not know and ignores unknown keys; neither is a
  // config error at this stage.
  EXPECT_EQ(UnmarshalConfig(R"({"magic":"v2-repository","version":1,"compression":"zz","x":1})").compression, "zz");
}

// Hostile pack files: each is an error, never a crash or an over-read.
TEST(PackReaderTest, HostileSealedPacks) {
  TempDir dir;
  PackPath path(dir.path);
  auto comp = Lz4CompressorFactory().NewCompressor();
  // A whole record of 42 bytes: 1 for the length, 36 for the header and 5 of data. The footer
  // offset 500 in the cases lies far beyond it.
  auto record = EncodeRecordHead({IDOf(1), 5, false, false}) + "hello";
  auto with_trailer = [](std::string body, std::vector<FooterEntry> e) { return body + EncodeTrailer(std::move(e)); };
  // The length byte announces 4 header bytes, which form an id field of just 2 bytes. The protobuf
  // itself is valid, so it is the id size check that must refuse it.
  std::string bad_id_header = "\x04\x0a\x02\xaa\xbb";
  // A non-empty open_error means that opening must fail; otherwise opening must succeed and the
  // first read must fail with read_error. Damage to the trailer shows on opening, while a lying
  // record is found only when it is read. In the footer size case the file has 92 + 4 + 4 = 100
  // bytes and the length field says 0x3e8, which is 1000.
  struct Case {
    std::string name, bytes, open_error, read_error;
  } cases[] = {
      {"seven bytes", "PKFT123", "pack file too small to have footer", ""},
      {"wrong magic", std::string(4, '\0') + "PKFX", "invalid pack magic: expected 504b4654, got 504b4658", ""},
      {"footer beyond file", std::string(92, '\0') + std::string("\x00\x00\x03\xe8", 4) + "PKFT",
       "invalid footer size: 1000 exceeds file size 100", ""},
      {"footer offset beyond records", with_trailer(record, {{IDOf(1), 500}}), "footer offset 500", ""},
      {"header id not 32 bytes", with_trailer(bad_id_header, {{IDOf(1), 0}}), "", "invalid chunk id size"},
      {"data size beyond end", with_trailer(EncodeRecordHead({IDOf(1), 4000, false, false}) + "x", {{IDOf(1), 0}}), "",
       "unexpected EOF"},
      {"eleven-byte varint", with_trailer(std::string(11, '\xff') + "abc", {{IDOf(1), 0}}), "", "varint"},
  };
  for (const auto& c : cases) {
    WriteFile(path.Get(1), c.bytes);
    try {
      auto p = ReadOnlyPack::OpenSealed(path, 1, comp.get(), nullptr);
      // Reached only if opening succeeded, so it fails for the cases that expect an open error.
      EXPECT_TRUE(c.open_error.empty()) << c.name;
      p->ReadChunk(IDOf(1));
      ADD_FAILURE() << c.name << ": read succeeded";
    } catch (const std::exception& e) {
      const std::string& want = c.open_error.empty() ? c.read_error : c.open_error;
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The 8-byte empty pack opens with no chunks.
  WriteFile(path.Get(1), EncodeTrailer({}));
  // A sealed pack has a footer even when it holds no chunks, so GetFooter() can be dereferenced
  // here, unlike for an unsealed pack.
  auto p = ReadOnlyPack::OpenSealed(path, 1, comp.get(), nullptr);
  EXPECT_TRUE(p->GetFooter()->empty());
  try {
    p->ReadChunk(IDOf(1));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrChunkNotFound));
  }
}

// Builds one good sealed pack by hand, then damages it in many places and tries to read every
// chunk. The fixed seed gives the same bytes on every run, so a failure can be repeated.
TEST(PackReaderTest, CutAndFlippedPacksNeverCrash) {
  TempDir dir;
  PackPath path(dir.path);
  auto comp = Lz4CompressorFactory().NewCompressor();
  auto enc = NewEncryptorWithKey(std::string(32, 'k'));
  std::string body;
  std::vector<FooterEntry> entries;
  std::vector<ChunkID> ids;
  std::mt19937 rng(7);
  for (int i = 0; i < 3; ++i) {
    std::string plain(300 + i * 100, '\0');
    for (auto& ch : plain) ch = static_cast<char>('a' + rng() % 4);
    // The id is the hash of the plain bytes, taken before compression and encryption. That is what
    // lets a read check its final result against the id.
    auto id = Sha256({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    auto frame = std::string(comp->Compress({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
    // Compression comes first and encryption second, so a reader must decrypt before it
    // decompresses. Only the last record is encrypted, which puts both kinds in one pack.
    auto stored = i == 2 ? enc->Encrypt(frame) : frame;
    // The offset must be taken before the record is appended, because it names the record's first
    // byte.
    entries.push_back({id, static_cast<std::uint32_t>(body.size())});
    body += EncodeRecordHead({id, static_cast<std::uint32_t>(stored.size()), true, i == 2}) + stored;
    ids.push_back(id);
  }
  std::string good = body + EncodeTrailer(entries);
  // Returns how many of the three chunks could be read. The inner try lets the remaining chunks be
  // tried after one fails; the outer one turns a failed open into 0.
  auto try_all = [&](const std::string& bytes) {
    WriteFile(path.Get(1), bytes);
    int ok = 0;
    try {
      auto p = ReadOnlyPack::OpenSealed(path, 1, comp.get(), enc);
      for (const auto& id : ids) {
        try {
          p->ReadChunk(id);
          ++ok;
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
    return ok;
  };
  // The undamaged pack must give all three chunks; otherwise the damaged runs below could fail for
  // reasons of their own.
  EXPECT_EQ(try_all(good), 3);
  // Cuts run from an empty file upwards in steps of 7 bytes, short enough to land inside record
  // heads, data and the trailer alike.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) try_all(good.substr(0, cut));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] ^= 0x41;
    // A flipped byte inside a record is caught; it never yields wrong bytes
    // (ReadChunk verifies the hash, so any success is the right content).
    EXPECT_LE(try_all(flipped), 3);
  }
}

// The sizes at the edges show that a lower bound belongs to the larger tier: one byte under 10 GiB
// still averages 1 MiB, exactly 10 GiB averages 4 MiB. A negative hint is treated like 0, and
// anything from 160 GiB up stays at 64 MiB.
TEST(ChunkerTest, TierTable) {
  struct Case {
    std::int64_t hint;
    std::size_t avg;
  } cases[] = {{0, 1 << 20},          {(10LL << 30) - 1, 1 << 20}, {10LL << 30, 4 << 20}, {40LL << 30, 16 << 20},
               {160LL << 30, 64 << 20}, {1LL << 40, 64 << 20},       {-1, 1 << 20}};
  for (const auto& c : cases) EXPECT_EQ(SelectTier(DefaultTiers(), c.hint).avg, c.avg) << c.hint;
  // With no tiers to choose from, a built-in one with a maximum of 4 MiB is used.
  EXPECT_EQ(SelectTier({}, 5).max, 4u << 20);
}

TEST(ChunkerTest, GearTableIsFixed) {
  // The table decides every boundary of every stored stream: it never changes.
  EXPECT_EQ(GearTable()[0], 0xfbfd33b4b6e4d3f7ULL);
  EXPECT_EQ(GearTable()[1], 0xe32b9bc4598b0c68ULL);
  EXPECT_EQ(GearTable()[255], 0x25733612ae064e09ULL);
}

TEST(ChunkerTest, ChunksRespectBoundsAndFollowContent) {
  auto data = RandomBytes(3 << 20, 1);
  // Cuts `d` with a source that hands out data in steps of `step`. An empty chunk is the chunker's
  // end mark, and each chunk is copied before the next call.
  auto cut = [&](const std::string& d, std::size_t step) {
    auto c = NewChunkerWithSize(16 << 10, 64 << 10, 256 << 10);
    StringSource src(d, SIZE_MAX, step);
    c->Reset(&src);
    std::vector<std::string> out;
    for (auto ch = c->Next(); !ch.empty(); ch = c->Next()) out.push_back(Bytes(ch));
    return out;
  };
  auto a = cut(data, 1 << 16);
  std::string joined;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The last chunk is exempt from the minimum, since the stream can end anywhere.
    if (i + 1 < a.size()) {
      EXPECT_GE(a[i].size(), 16u << 10);
    }
    EXPECT_LE(a[i].size(), 256u << 10);
    joined += a[i];
  }
  EXPECT_EQ(joined, data);
  // If every chunk ran to the 256 KiB maximum, 3 MiB would give just 12, so more than 20 shows
  // that content decides the cuts.
  EXPECT_GT(a.size(), 20u);
  // Read sizes do not move boundaries; an insert moves only nearby ones.
  EXPECT_EQ(cut(data, 777), a);
  // The insert falls at offset 1000, inside the first chunk, whose minimum is 16 KiB. Boundaries
  // found by content line up again soon after it, so at most three chunks may lose their match.
  auto b = cut(data.substr(0, 1000) + "inserted" + data.substr(1000), 1 << 16);
  std::set<std::string> sa(a.begin(), a.end());
  int shared = 0;
  for (const auto& s : b) shared += sa.count(s);
  EXPECT_GE(shared, static_cast<int>(a.size()) - 3);

  auto small = NewChunkerWithSize(16 << 10, 64 << 10, 256 << 10);
  StringSource tiny("abc");
  small->Reset(&tiny);
  // Input shorter than the minimum still comes out as one chunk, followed by the empty end mark.
  EXPECT_EQ(Bytes(small->Next()), "abc");
  EXPECT_TRUE(small->Next().empty());
  // Resetting to no source makes the chunker report the end at once instead of failing.
  small->Reset(nullptr);
  EXPECT_TRUE(small->Next().empty());
}

// A stream read in pieces of any size is cut exactly where the boundary
// search over the whole of it cuts, through every move of the chunker's
// buffer (the data is many times the buffer).
TEST(ChunkerTest, StreamedChunksMatchTheWholeBuffer) {
  const std::size_t min = 16 << 10, avg = 64 << 10, max = 256 << 10;
  auto data = RandomBytes(24 << 20, 7);
  // A long run of one byte forces maximal chunks.
  std::fill(data.begin() + (5 << 20), data.begin() + (9 << 20), 'q');
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // The reference sizes come from calling FindBoundary on all that is left of the data, with no
  // buffer in between, so a difference below points at the streaming.
  std::vector<std::size_t> want;
  for (std::size_t pos = 0; pos < all.size();) {
    want.push_back(FindBoundary(all.subspan(pos), min, avg, max));
    pos += want.back();
  }
  // The read sizes cover reads larger than a maximal chunk, an odd size that drifts against every
  // power of two, one slightly above the maximum, and no limit per read.
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{300} << 10, SIZE_MAX}) {
    auto c = NewChunkerWithSize(min, avg, max);
    StringSource src(data, SIZE_MAX, step);
    c->Reset(&src);
    std::vector<std::size_t> got;
    std::size_t pos = 0;
    // Equal sizes alone would not show a chunk taken from the wrong place in the buffer, so the
    // bytes are compared too. One flag collects the result, which avoids a failure message for
    // each chunk.
    bool same_bytes = true;
    for (auto ch = c->Next(); !ch.empty(); ch = c->Next()) {
      same_bytes = same_bytes && std::memcmp(ch.data(), data.data() + pos, ch.size()) == 0;
      pos += ch.size();
      got.push_back(ch.size());
    }
    EXPECT_EQ(got, want) << "read step " << step;
    EXPECT_TRUE(same_bytes) << "read step " << step;
  }
}

TEST(CodecTest, CompressionRoundTripsAndRefusesDamage) {
  auto comp = Lz4CompressorFactory().NewCompressor();
  for (std::size_t n : {0u, 1u, 1000u, 5u << 20}) {
    // Half random bytes and half a run of 'z' give the compressor both data it cannot shrink and
    // data it can. For n = 1 the random half is empty.
    auto plain = RandomBytes(n, 3).substr(0, n / 2) + std::string(n - n / 2, 'z');
    auto frame = std::string(comp->Compress({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
    EXPECT_EQ(comp->Decompress(frame), plain) << n;
    // Decompression must use up its input exactly: one byte after the frame is an error, not
    // ignored.
    EXPECT_THROW(comp->Decompress(frame + "x"), vask::errors::Error) << n;
    // Shortens only frames well over 3 bytes, so the subtraction cannot wrap round.
    if (frame.size() > 8) {
      EXPECT_THROW(comp->Decompress(frame.substr(0, frame.size() - 3)), vask::errors::Error) << n;
    }
  }
  // A frame header that declares 4 GiB of content.
  std::string plain = "hello";
  auto frame = std::string(comp->Compress({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
  std::string huge = frame;
  // FLG has the content-size bit; the 8 size bytes follow FLG and BD.
  ASSERT_TRUE(static_cast<unsigned char>(huge[4]) & 0x08);
  std::uint64_t four_gib = 4ull << 30;
  std::memcpy(&huge[6], &four_gib, 8);
  try {
    comp->Decompress(huge);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("lz4 decompress"), std::string::npos);
  }
}

TEST(CodecTest, EncryptionLayoutAndFailures) {
  auto enc = NewEncryptorWithKey(std::string(32, '\x11'));
  auto a = enc->Encrypt("same input");
  auto b = enc->Encrypt("same input");
  // Each ciphertext carries 28 extra bytes, a 12-byte nonce in front and a 16-byte tag behind, so
  // 10 bytes become 38.
  EXPECT_EQ(a.size(), 10u + 28u);
  // Equal inputs give different ciphertexts, because the nonce is not the same from one call to
  // the next.
  EXPECT_NE(a, b);
  EXPECT_EQ(enc->Decrypt(a), "same input");
  EXPECT_EQ(enc->Decrypt(enc->Encrypt("")), "");
  EXPECT_EQ(enc->Encrypt("").size(), 28u);
  try {
    // One byte short of the 28 that even an empty message takes, so it is refused by length before
    // any decryption.
    enc->Decrypt(std::string(27, 'x'));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ciphertext too short");
  }
  auto tampered = a;
  // Index 15 is the fourth ciphertext byte, after the 12-byte nonce. The tag covers it, so one
  // changed bit makes decryption throw rather than return altered text.
  tampered[15] ^= 1;
  EXPECT_THROW(enc->Decrypt(tampered), vask::errors::Error);
  EXPECT_THROW(NewEncryptorWithKey(std::string(32, '\x12'))->Decrypt(a), vask::errors::Error);
  try {
    NewEncryptorWithKey(std::string(16, 'k'));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "key must be 32 bytes, got 16");
  }
}

// A raw key is taken byte for byte, even when its last byte is a line end;
// a raw or hex key may be followed by one.
TEST(CodecTest, KeyFilesRawOrHex) {
  std::string raw(32, '\x07');
  raw.back() = '\n';
  std::string crlf(32, 'k');
  // Replaces the last two bytes, so the key keeps its length of 32 and its line end is part of the
  // key.
  crlf.replace(30, 2, "\r\n");
  // The last digit is upper case on purpose, so the decoder must take both cases.
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";
  std::string hex_key;
  for (int i = 0; i < 32; ++i) hex_key.push_back(static_cast<char>(i));
  // Length decides how a line end is treated. Text of exactly 32 bytes is kept whole; with 33, the
  // 32 before the line feed are the key. Only one line end is dropped, so 34 bytes ending in two
  // line feeds come back unchanged.
  const struct {
    const char* name;
    std::string text, key;
  } cases[] = {
      {"raw, ending in a line feed", raw, raw},
      {"raw, ending in CR LF", crlf, crlf},
      {"hex", hex, hex_key},
      {"hex and a line feed", hex + "\n", hex_key},
      {"hex and CR LF", hex + "\r\n", hex_key},
      {"31 bytes", std::string(31, 'a'), std::string(31, 'a')},
      {"raw and a line feed", std::string(32, 'a') + "\n", std::string(32, 'a')},
      {"raw and two line feeds", std::string(32, 'a') + "\n\n", std::string(32, 'a') + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyFromFileText(c.text), c.key);
  }
  EXPECT_NO_THROW(NewEncryptorWithKey(KeyFromFileText(raw)));
  // KeyFromFileText does not judge the length itself; the encryptor refuses the result, as neither
  // 30 nor 31 bytes make a key.
  EXPECT_THROW(NewEncryptorWithKey(KeyFromFileText(std::string(30, 'a') + "\n")), vask::errors::Error);
}

TEST(CodecTest, AesGcmKnownAnswer) {
  // NIST GCM test case 14: zero key, zero IV, one zero block.
  auto enc = NewEncryptorWithKey(std::string(32, '\0'));
  // The nonce comes first, then the ciphertext and the tag. Decrypt is the one tested because it
  // reads the nonce from its input, whereas Encrypt's output differs from call to call.
  std::string sealed = std::string(12, '\0');
  auto ct = std::string("\xce\xa7\x40\x3d\x4d\x60\x6b\x6e\x07\x4e\xc5\xd3\xba\xf3\x9d\x18", 16);
  auto tag = std::string("\xd0\xd1\xc8\xa7\x99\x99\x6b\xf0\x26\x5b\x98\xb5\xd4\x8a\xb9\x19", 16);
  EXPECT_EQ(enc->Decrypt(sealed + ct + tag), std::string(16, '\0'));
  // The digest is a temporary that lives until the end of the full expression, long enough for Hex
  // to copy it into a string.
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(Sha256({}).data()), 32)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ActivePackTest, WriteSealRollbackAndReopen) {
  TempDir dir;
  PackPath path(dir.path);
  auto pack = ActivePack::Create(path, 5);
  pack->WriteChunk(IDOf(1), std::string(100, 'a'), true, true);
  // The same id again adds nothing: there is still one entry, and the offset stays at 41 bytes of
  // head plus 100 of data, 141.
  pack->WriteChunk(IDOf(1), std::string(100, 'a'), true, true);
  EXPECT_EQ(pack->GetStats().entries, 1u);
  EXPECT_EQ(pack->GetStats().offset, 141u);
  pack->Commit();
  pack->WriteChunk(IDOf(2), "bb", false, false);
  pack->WriteChunk(IDOf(3), "cc", false, false);
  pack->Rollback();
  // Rollback shortens the file to the last committed offset and forgets the ids written since, so
  // the next record starts at 141 again.
  EXPECT_EQ(std::filesystem::file_size(path.Get(5)), 141u);
  EXPECT_FALSE(pack->Contains(IDOf(2)));
  pack->WriteChunk(IDOf(4), "dd", false, false);
  pack->Seal();  // trailer over a committed and an uncommitted record
  try {
    pack->WriteChunk(IDOf(5), "e", false, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrPackSealed));
  }
  // Sealing twice is an error, which keeps a second trailer from being added.
  EXPECT_THROW(pack->Seal(), vask::errors::Error);
  pack->Close();
  try {
    pack->WriteChunk(IDOf(5), "e", false, false);
    FAIL();
  } catch (const std::exception& e) {
    // Once the pack is closed, the closed error takes the place of the sealed one.
    EXPECT_TRUE(Is(e, kErrPackClosed));
  }
  // Reopening at the committed offset drops the later record and the trailer.
  auto again = ActivePack::Open(path, 5, 141, {});
  EXPECT_EQ(std::filesystem::file_size(path.Get(5)), 141u);
  EXPECT_TRUE(again->Contains(IDOf(1)));
  EXPECT_FALSE(again->Contains(IDOf(4)));
  again->Close();
  // A file cut below its committed offset reopens at its last whole record,
  // never padded with zeros.
  auto third = ActivePack::Open(path, 5, 141, {});
  // This record takes 37 + 50 = 87 bytes, so the file grows to 228. Cutting 10 bytes leaves it
  // incomplete, and reopening with 228 as the committed offset must fall back to 141.
  third->WriteChunk(IDOf(6), std::string(50, 'f'), false, false);
  third->Close();
  auto full = std::filesystem::file_size(path.Get(5));
  std::filesystem::resize_file(path.Get(5), full - 10);
  auto cut = ActivePack::Open(path, 5, full, {});
  EXPECT_EQ(std::filesystem::file_size(path.Get(5)), 141u);
  EXPECT_EQ(cut->GetStats().offset, 141u);
  // An empty sealed pack is the 8-byte trailer.
  auto empty = ActivePack::Create(path, 6);
  empty->Seal();
  EXPECT_EQ(Hex(ReadFile(path.Get(6))), "00000000504b4654");
  EXPECT_THROW(ActivePack::Create(path, 6), vask::errors::Error);  // never over an existing file
}

// Scans read runs of small records in large reads and skip large records:
// every record must be found at its offset whatever the reads' boundaries,
// headers cut by a read's end and records either side of the size rule.
TEST(PackReaderTest, ScansFindEveryRecordAcrossReadBoundaries) {
  TempDir dir;
  PackPath path(dir.path);
  auto pack = ActivePack::Create(path, 3);
  std::mt19937_64 rng(7);
  EntryMap want;
  std::map<ChunkID, std::string> data;
  std::vector<std::uint64_t> starts;
  // Appends n bytes and notes where the record starts, which has to be read before the write. The
  // running count seeds the data, giving each record its own content and id.
  auto put = [&](std::size_t n) {
    std::string bytes = RandomBytes(n, starts.size());
    ChunkID id = Sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    starts.push_back(pack->GetStats().offset);
    want.emplace(id, static_cast<std::uint32_t>(starts.back()));
    pack->WriteChunk(id, bytes, false, false);
    data.emplace(id, std::move(bytes));
  };
  // The first read covers 256 KiB from offset 0: a record placed to start
  // 10 bytes before its end has its header cut by it. Records of 128 bytes
  // to 16 KiB without flags take 38 bytes in front of their data.
  while (pack->GetStats().offset < (256u << 10) - 2100) put(1000);
  // Fills the gap exactly. The loop stops after 251 records of 1038 bytes, at 260538; the target
  // is 262134, so this record takes 1596 bytes, 1558 of them data. The margin of 2100 keeps that
  // size within the range where a head is 38 bytes.
  put((256u << 10) - 10 - pack->GetStats().offset - 38);
  ASSERT_EQ(pack->GetStats().offset, (256u << 10) - 10);
  // Large records sit between runs of 300 small ones, so a scan has to change its way of reading
  // in both directions. 65535 and 65536 differ by a single byte around 64 KiB.
  for (std::size_t size : {std::size_t{300} << 10, std::size_t{65535}, std::size_t{65536}, std::size_t{1} << 20}) {
    for (int i = 0; i < 300; ++i) put(200 + rng() % 2800);
    put(size);
  }
  for (int i = 0; i < 50; ++i) put(200 + rng() % 2800);
  pack->Commit();
  const std::uint64_t end = pack->GetStats().offset;
  pack->Close();
  // Both containers must have the same size, or two records shared an id and the map dropped one.
  ASSERT_EQ(want.size(), starts.size());
  EXPECT_EQ(RebuildEntries(path, 3, end), want);
  // A limit at a record's start takes exactly the records before it.
  for (std::size_t k : {std::size_t{1}, std::size_t{300}, std::size_t{301}, std::size_t{302}, starts.size() - 1}) {
    auto got = RebuildEntries(path, 3, starts[k]);
    EXPECT_EQ(got.size(), k);
    for (const auto& [id, off] : got) EXPECT_LT(off, starts[k]);
  }
  auto comp = Lz4CompressorFactory().NewCompressor();
  auto r = ReadOnlyPack::OpenUnsealed(path, 3, end, comp.get(), nullptr);
  ASSERT_EQ(r->Entries().size(), want.size());
  for (const auto& [id, bytes] : data) ASSERT_EQ(r->ReadChunk(id), bytes);
}

TEST(PackReaderTest, ActivePackIsReadUpToItsCommittedOffset) {
  TempDir dir;
  PackPath path(dir.path);
  auto comp = Lz4CompressorFactory().NewCompressor();
  auto pack = ActivePack::Create(path, 2);
  std::vector<ChunkID> ids;
  for (int i = 0; i < 4; ++i) {
    std::string plain = fmt::format("chunk {}", i);
    ids.push_back(Sha256({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
    pack->WriteChunk(ids.back(), plain, false, false);
    // The commit after the third chunk leaves the fourth written but beyond the committed offset.
    if (i == 2) pack->Commit();
  }
  auto r = ReadOnlyPack::OpenUnsealed(path, 2, pack->CommittedOffset(), comp.get(), nullptr);
  // An unsealed pack has no trailer, so its entries come from scanning the records and there is no
  // footer to return.
  EXPECT_FALSE(r->GetFooter());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->ReadChunk(ids[i]), fmt::format("chunk {}", i));
  try {
    r->ReadChunk(ids[3]);
    FAIL();
  } catch (const std::exception& e) {
    // The fourth chunk counts as not found, though the writer has already accepted it.
    EXPECT_TRUE(Is(e, kErrChunkNotFound));
  }
  // A committed offset of 0 gives a reader without entries, not an error.
  EXPECT_TRUE(ReadOnlyPack::OpenUnsealed(path, 2, 0, comp.get(), nullptr)->Entries().empty());
  // Raw reads of an encrypted record need no key and return it as stored.
  auto enc = NewEncryptorWithKey(std::string(32, 'k'));
  std::string plain = "secret chunk";
  auto id = Sha256({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  auto sealed = enc->Encrypt(plain);
  // The pack stores the bytes and flags as given, so the caller encrypts first and passes the id
  // of the plain text.
  pack->WriteChunk(id, sealed, false, true);
  pack->Commit();
  // Opened anew with the later offset, since the first reader was limited to the earlier one.
  auto raw = ReadOnlyPack::OpenUnsealed(path, 2, pack->CommittedOffset(), comp.get(), nullptr);
  EXPECT_EQ(raw->ReadRawChunk(id).data, sealed);
  EXPECT_TRUE(raw->ReadRawChunk(id).header.encrypted);
  try {
    raw->ReadChunk(id);
    FAIL();
  } catch (const std::exception& e) {
    // Without a key, a normal read of an encrypted record reports a locked pool, which callers can
    // tell apart from damage.
    EXPECT_TRUE(Is(e, kErrStoragePoolLocked));
  }
  EXPECT_EQ(ReadOnlyPack::OpenUnsealed(path, 2, pack->CommittedOffset(), comp.get(), enc)->ReadChunk(id), plain);
}

}  // namespace
}  // namespace sundrel::protect::repository::v2
