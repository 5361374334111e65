#include "internal/deduplication/zfs/parser.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/deduplication/zfs/errors.h"
#include "internal/deduplication/zfs/task.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::deduplication::zfs {
namespace {

constexpr std::string_view kReport =
    "Simulated DDT histogram:\n"
    "\n"
    "bucket              allocated                       referenced\n"
    "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
    "------   ------   -----   -----   -----   ------   -----   -----   -----\n"
    "     1    6.40K    800M    600M    610M    6.40K    800M    600M    610M\n"
    " Total    6.40K    800M    600M    610M    8.00K      1G   1.62K      2T\n"
    "\n"
    "dedup = 1.25, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.25\n";

TEST(ZdbParserTest, TheSummaryAndTotalsOfTheSimulation) {
  auto r = ParseZdbOutput(kReport);
  EXPECT_DOUBLE_EQ(r.dedup, 1.25);
  EXPECT_DOUBLE_EQ(r.compress, 1.0);
  EXPECT_DOUBLE_EQ(r.copies, 1.0);
  EXPECT_DOUBLE_EQ(r.effective, 1.25);
  EXPECT_EQ(r.allocated_lsize, 800ull << 20);
  EXPECT_EQ(r.allocated_psize, 600ull << 20);
  EXPECT_EQ(r.allocated_dsize, 610ull << 20);
  EXPECT_EQ(r.referenced_lsize, 1ull << 30);
  EXPECT_EQ(r.referenced_psize, 1658u);  // 1.62 x 1024, the fraction dropped
  EXPECT_EQ(r.referenced_dsize, 2ull << 40);
  EXPECT_EQ(r.referenced_lsize - r.allocated_lsize, 224ull << 20);
}

TEST(ZdbParserTest, OutputWithoutARatioIsAnError) {
  for (std::string_view text : {std::string_view(""), std::string_view("dataset is empty\n"),
                                std::string_view(" Total 1 1M 1M 1M 1 1M 1M 1M\n"),
                                std::string_view("dedup = 0.00, compress = 1.00, copies = 1.00, dedup * compress / "
                                                 "copies = 0.00\n")}) {
    SCOPED_TRACE(text);
    try {
      ParseZdbOutput(text);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(kErrParseDedupRatio));
    }
  }
}

TEST(ZdbParserTest, SizeUnits) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"512", 512},          {"1.62K", 1658},        {"207M", 207ull << 20}, {" 3g ", 3ull << 30},
      {"1T", 1ull << 40},    {"2P", 2ull << 50},     {"x", 0},               {"", 0},
      {"1.5.2K", 0},         {"-1K", 0},             {"K", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSizeUnit(text), want) << text;
}

TEST(ZdbParserTest, ProgressLines) {
  EXPECT_EQ(ParseProgressLine("Progress: 12%"), 12u);
  EXPECT_EQ(ParseProgressLine("  Progress: 100%  "), 100u);
  EXPECT_FALSE(ParseProgressLine("Progress: 12.5%"));
  EXPECT_FALSE(ParseProgressLine("Progress: 12"));
  EXPECT_FALSE(ParseProgressLine("progress: 12%"));
  EXPECT_FALSE(ParseProgressLine("Progress: %"));
}

TEST(ZdbParserTest, ProgressFromAPipeCountsOnlyCarriageReturnLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    const std::string parts[] = {"Progress: 1", "2%\r", "Progress: 20%\n", "Progress: 12.5%\r", "noise\r",
                                 "Progress: 40%\r", "Progress: 50%"};
    for (const auto& p : parts) {
      (void)!::write(fd, p.data(), p.size());
    }
    ::close(fd);
  });
  std::vector<unsigned> seen;
  vask::logger::testing::LogCapture log;
  ReadProgress(fds[0], [&](unsigned p) { seen.push_back(p); }, log.Logger());
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(seen, (std::vector<unsigned>{12, 40}));
}

TEST(DatasetNameTest, PoolAndEncodedComponents) {
  auto srv = std::make_shared<const zdpath::ServicePath>("/volume/P/.srv/.sundrel");
  zdpath::DrivePath media(srv, zdpath::DriveType::kShared, "Media");
  EXPECT_EQ(GetDatasetName("P", &media), "P/.sundrel/TWVkaWE");
  zdpath::DrivePath home(srv, zdpath::DriveType::kPersonal, "al");
  EXPECT_EQ(GetDatasetName("P", &home), "P/.sundrel/" + std::string("aG9tZXM") + "/YWw");
  zdpath::DrivePath usb(srv, zdpath::DriveType::kUSB, "u");
  EXPECT_EQ(GetDatasetName("P", &usb), "P/.sundrel");
  // URL-safe letters, no padding.
  zdpath::DrivePath odd(srv, zdpath::DriveType::kShared, "??>");
  EXPECT_EQ(GetDatasetName("P", &odd), "P/.sundrel/Pz8-");
  EXPECT_THROW(GetDatasetName("", &media), vask::errors::Error);
  EXPECT_THROW(GetDatasetName("P", nullptr), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::deduplication::zfs
