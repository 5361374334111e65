#include "internal/protect/repository/v2/chunker.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sundrel::protect::repository::v2 {

namespace {

constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x5eed5eed5eed5eedULL;
  for (auto& v : t) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return t;
}

constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// `bits` one-bits at the top of the word: the gear hash mixes the high bits best.
constexpr std::uint64_t HighMask(int bits) { return bits >= 64 ? ~0ULL : ((1ULL << bits) - 1) << (64 - bits); }

constexpr std::size_t kReadBlock = 1 << 20;

class FastCDC : public Chunker {
 public:
  // The buffer holds a whole maximal chunk and up to as much again ahead of
  // it, so that the bytes left after a chunk are moved to the front about
  // once per maximal chunk consumed rather than after every chunk.
  FastCDC(std::size_t min, std::size_t avg, std::size_t max)
      : min_(min), avg_(avg), max_(max), cap_(max + std::min<std::size_t>(max, 16 << 20) + kReadBlock),
        buf_(new std::uint8_t[cap_]) {}

  void Reset(Source* source) override {
    source_ = source;
    pos_ = end_ = 0;
    eof_ = source == nullptr;
  }

  std::span<const std::uint8_t> Next() override {
    Fill();
    std::size_t avail = end_ - pos_;
    if (avail == 0) return {};
    std::size_t n = FindBoundary({buf_.get() + pos_, avail}, min_, avg_, max_);
    std::span<const std::uint8_t> chunk(buf_.get() + pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  // Leaves at least max_ bytes after pos_, or all that is left of the source.
  void Fill() {
    while (!eof_ && end_ - pos_ < max_) {
      if (cap_ - end_ < kReadBlock && pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      std::size_t want = std::min(kReadBlock, cap_ - end_);
      std::size_t got = source_->Read(buf_.get() + end_, want);
      if (got == 0) eof_ = true;
      end_ += got;
    }
  }

  std::size_t min_, avg_, max_, cap_;
  std::unique_ptr<std::uint8_t[]> buf_;
  Source* source_ = nullptr;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = true;
};

}  // namespace

const std::array<std::uint64_t, 256>& GearTable() { return kGear; }

std::size_t FindBoundary(std::span<const std::uint8_t> data, std::size_t min, std::size_t avg, std::size_t max) {
  std::size_t n = data.size();
  if (n <= min) return n;
  if (n > max) n = max;
  std::size_t normal = avg < n ? avg : n;
  int bits = std::countr_zero(avg);
  const std::uint64_t mask_s = HighMask(bits + 2);
  const std::uint64_t mask_l = HighMask(bits - 2);
  const std::uint8_t* p = data.data();
  std::uint64_t h = 0;
  std::size_t i = min;  // nothing below Min can be a boundary: no hashing there
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[p[i]];
    if (!(h & mask_s)) return i + 1;
  }
  for (; i < n; ++i) {
    h = (h << 1) + kGear[p[i]];
    if (!(h & mask_l)) return i + 1;
  }
  return n;
}

std::unique_ptr<Chunker> NewChunkerWithSize(std::size_t min, std::size_t avg, std::size_t max) {
  auto ok = [](std::size_t v) { return v >= 64 && v <= (1u << 30); };
  if (!ok(min) || !ok(avg) || !ok(max) || !(min < avg && avg < max) || !std::has_single_bit(avg)) {
    std::fprintf(stderr, "failed to create FastCDC chunker: sizes %zu/%zu/%zu\n", min, avg, max);
    std::abort();
  }
  return std::make_unique<FastCDC>(min, avg, max);
}

const std::vector<ChunkerTier>& DefaultTiers() {
  static const std::vector<ChunkerTier> tiers = {
      {10LL << 30, 512 << 10, 1 << 20, 4 << 20},
      {40LL << 30, 2 << 20, 4 << 20, 16 << 20},
      {160LL << 30, 8 << 20, 16 << 20, 64 << 20},
      {0, 32 << 20, 64 << 20, 256 << 20},
  };
  return tiers;
}

const ChunkerTier& SelectTier(const std::vector<ChunkerTier>& tiers, std::int64_t size_hint) {
  static const ChunkerTier fallback{0, 512 << 10, 1 << 20, 4 << 20};
  if (tiers.empty()) return fallback;
  for (std::size_t i = 0; i + 1 < tiers.size(); ++i)
    if (tiers[i].upper_bound > size_hint) return tiers[i];
  return tiers.back();
}

std::unique_ptr<Chunker> TieredChunkerFactory::NewChunker(std::int64_t size_hint) const {
  const auto& t = SelectTier(tiers_, size_hint);
  return NewChunkerWithSize(t.min, t.avg, t.max);
}

}  // namespace sundrel::protect::repository::v2
