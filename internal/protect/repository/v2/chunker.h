#pragma once

// Content-defined chunking (FastCDC with normalised chunking, level 2).
//
//   auto chunker = TieredChunkerFactory().NewChunker(size_hint);
//   chunker->Reset(&source);
//   for (auto c = chunker->Next(); !c.empty(); c = chunker->Next()) ...
//
// A chunk is a view into the chunker's buffer, valid until the next Next or
// Reset. Every chunk but the last is between Min and Max bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sundrel::protect::repository::v2 {

// A byte stream: Read returns 0 at its end and throws on failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t Read(std::uint8_t* buf, std::size_t n) = 0;
};

class Chunker {
 public:
  virtual ~Chunker() = default;
  // The next chunk; empty at the end of the stream. Source errors propagate.
  virtual std::span<const std::uint8_t> Next() = 0;
  virtual void Reset(Source* source) = 0;
};

class ChunkerFactory {
 public:
  virtual ~ChunkerFactory() = default;
  virtual std::unique_ptr<Chunker> NewChunker(std::int64_t size_hint) const = 0;
};

struct ChunkerTier {
  std::int64_t upper_bound;  // hints below this take the tier; the last tier takes the rest
  std::size_t min, avg, max;
};

// The four tiers: 512 KiB/1 MiB/4 MiB up to 32 MiB/64 MiB/256 MiB.
const std::vector<ChunkerTier>& DefaultTiers();
const ChunkerTier& SelectTier(const std::vector<ChunkerTier>& tiers, std::int64_t size_hint);

class TieredChunkerFactory : public ChunkerFactory {
 public:
  TieredChunkerFactory() : tiers_(DefaultTiers()) {}
  explicit TieredChunkerFactory(std::vector<ChunkerTier> tiers) : tiers_(std::move(tiers)) {}
  std::unique_ptr<Chunker> NewChunker(std::int64_t size_hint) const override;

 private:
  std::vector<ChunkerTier> tiers_;
};

// Sizes must lie in [64 B, 1 GiB], min < avg < max, avg a power of two;
// otherwise the program stops ("failed to create FastCDC chunker").
std::unique_ptr<Chunker> NewChunkerWithSize(std::size_t min, std::size_t avg, std::size_t max);

// The 256 gear values. They decide every chunk boundary and never change.
const std::array<std::uint64_t, 256>& GearTable();

// The cut point of the next chunk in `data` (FastCDC); `data.size()` when
// no boundary falls before min(size, max).
std::size_t FindBoundary(std::span<const std::uint8_t> data, std::size_t min, std::size_t avg, std::size_t max);

}  // namespace sundrel::protect::repository::v2
