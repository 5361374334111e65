/*
 * Runs the streaming search on real folder trees and checks its hits, its errors and its use of
 * threads. Most tests start a search, drain the stream until it closes and compare the sorted hits
 * and collected errors. A counter installed as the folder-read hook sees each read begin and end
 * on the worker's own thread, which lets tests bound concurrency and count folders. Tests that
 * rely on a certain order of hits and failures use one worker, because several would interleave.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/filebrowser/search/search.h"
#include "internal/filebrowser/test_drive.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filebrowser::search {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" is 8 characters long, so the number is parsed from offset 8; stoi skips the
    // blanks before it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Returned when the status file has no such line or cannot be opened.
  return -1;
}

// Counts the folder reads in flight, the most seen at once, the threads
// that read and the process's threads while reads run. Optionally holds the
// first `hold` reads of folders under `hold_below` until `hold_until` reads
// are in flight (or one generous deadline passes), so that every worker
// that can read at once does.
struct ReadCounter {
  // The hook runs on several workers at once, so the counts are changed under this lock.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int max_in_flight = 0;
  int max_threads = 0;
  int reads = 0;
  std::set<std::thread::id> readers;
  std::string hold_below;
  int hold = 0;
  int hold_until = 0;
  std::chrono::steady_clock::time_point hold_deadline = std::chrono::steady_clock::now() + 60s;

  void operator()(const std::string& folder, bool entering) {
    std::unique_lock lk(mu);
    if (!entering) {
      --in_flight;
      return;
    }
    ++in_flight;
    ++reads;
    max_in_flight = std::max(max_in_flight, in_flight);
    max_threads = std::max(max_threads, ThreadCount());
    readers.insert(std::this_thread::get_id());
    // The new read may be the one that held reads are waiting for, so they check their condition
    // again.
    cv.notify_all();
    if (hold > 0 && !hold_below.empty() && folder.rfind(hold_below, 0) == 0) {
      // The budget is spent before waiting. The wait releases the lock, so other workers can enter
      // and raise in_flight; without that the target could not be reached.
      --hold;
      cv.wait_until(lk, hold_deadline, [&] { return in_flight >= hold_until; });
    }
  }
};

class StreamingSearchTest : public filebrowser::testing::DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    counter_ = std::make_shared<ReadCounter>();
    // The hook shares ownership of the counter, so a search that copied the hook can still call it
    // whatever happens to the fixture's own pointer. It must be set before a search starts, since
    // each search takes its copy then.
    testing::SetFolderReadHook([c = counter_](const std::string& f, bool e) { (*c)(f, e); });
  }
  void TearDown() override {
    // The hook is global to the process, so it is removed to keep later tests from reporting to
    // this counter.
    testing::SetFolderReadHook(nullptr);
    DriveTest::TearDown();
  }

  struct Drained {
    Strings hits;  // relative to the data root, sorted
    std::vector<vask::errors::Error> errors;
    // Turns false when a hit follows an error; it also stays true when there was no error, so
    // tests check the error count as well.
    bool error_last = true;
  };
  // Reads until the stream is closed and empty, so on return no more results can come.
  Drained Drain(ResultStream& s) {
    Drained d;
    while (auto r = s.Next()) {
      if (r->err) {
        d.errors.push_back(*r->err);
      } else {
        if (!d.errors.empty()) d.error_last = false;
        d.hits.push_back(fs::path(r->item.path).lexically_relative(data_).string());
      }
    }
    // Several workers deliver hits in no fixed order; sorting makes the lists comparable.
    std::sort(d.hits.begin(), d.hits.end());
    return d;
  }

  // The empty keyword is contained in every name, so this filter accepts each entry, folders
  // included.
  static SearchFilterPtr All() { return NewKeywordSearchFilter({""}, false); }

  vask::logger::testing::LogCapture log_;
  Searcher searcher_{paths_, log_.Logger()};
  std::shared_ptr<ReadCounter> counter_;
};

TEST_F(StreamingSearchTest, ManyFoldersNeverRunMoreReadsThanWorkers) {
  // 100 folders of 199 sub-folders each: 20,000 folders.
  for (int i = 0; i < 100; ++i) {
    // create_directories makes the parent too: 100 parents and 100 * 199 = 19,900 children give
    // the 20,000 folders.
    for (int j = 0; j < 199; ++j) fs::create_directories(data_ / fmt::format("d{:03}", i) / fmt::format("s{:03}", j));
  }
  // The prefix takes in d000 to d099 and what lies below them but not the root. Holding the root's
  // read would stall until the deadline, as no second folder is queued before it is read.
  counter_->hold_below = D("d");
  counter_->hold = 40;
  // Equal to the worker count of the search below, so a held read goes on once all four workers
  // are reading.
  counter_->hold_until = 4;
  counter_->hold_deadline = std::chrono::steady_clock::now() + 60s;
  {
    // Runtime helpers that start with the first threads (a sanitizer's)
    // are counted before.
    ResultStream warm = searcher_.StreamingSearch({}, 1, {other_.string()}, {All()}, nullptr);
    Drain(warm);
  }
  const int threads_before = ThreadCount();
  // The warm-up search went through the same hook, so its read is taken out of the count.
  counter_->reads = 0;

  ResultStream s = searcher_.StreamingSearch({}, 4, {data_.string()}, {All()}, nullptr);
  Drained d = Drain(s);

  EXPECT_TRUE(d.errors.empty());
  // The root is read but is not a hit itself, hence one fewer than the reads.
  EXPECT_EQ(d.hits.size(), 20000u);
  EXPECT_EQ(counter_->reads, 20001);  // every folder and the root, once each
  // Equality checks both sides: the workers do read in parallel, and a fifth read never joins
  // them.
  EXPECT_EQ(counter_->max_in_flight, 4);
  EXPECT_LE(counter_->readers.size(), 4u);
  EXPECT_LE(counter_->max_threads, threads_before + 4);
  // The channel stays closed.
  EXPECT_FALSE(s.Next().has_value());
}

TEST_F(StreamingSearchTest, ZeroWorkersReadOneFolderAtATime) {
  for (const auto& d : {"a/b/c", "a/d", "e", "f/g"}) fs::create_directories(data_ / d);
  Write(data_ / "a" / "b" / "cat.txt", "x");
  // A worker count of 0 is raised to 1. The upper-case keyword is lowered by the filter and so
  // finds "cat.txt".
  ResultStream s = searcher_.StreamingSearch({}, 0, {data_.string()}, {NewKeywordSearchFilter({"CAT"}, false)}, nullptr);
  Drained d = Drain(s);
  EXPECT_EQ(d.hits, (Strings{"a/b/cat.txt"}));
  EXPECT_TRUE(d.errors.empty());
  // The root, a, a/b, a/b/c, a/d, e, f and f/g make 8 reads.
  EXPECT_EQ(counter_->reads, 8);
  EXPECT_EQ(counter_->max_in_flight, 1);
  EXPECT_EQ(counter_->readers.size(), 1u);
}

TEST_F(StreamingSearchTest, HitsPassEveryFilterAndFoldersAreAlwaysDescended) {
  fs::create_directories(data_ / "docs" / "old");
  Write(data_ / "docs" / "old" / "cat.jpg", std::string(10, 'x'));
  Write(data_ / "docs" / "cat.txt", "meow");
  Write(data_ / "dog.jpg", "woof");
  fs::create_directories(outside_ / "cats");
  Write(outside_ / "cats" / "cat.jpg", "secret");
  // The link's name contains "cat" but its target lies outside the data root; entering it would
  // bring up a second "cat.jpg".
  fs::create_symlink(outside_ / "cats", data_ / "cats");

  struct JpgOnly : SearchFilter {
    bool Match(const DirEntry& e) const override { return e.name.ends_with(".jpg"); }
  };
  // An entry must pass both filters: "dog.jpg" fails the keyword, "cat.txt" and the link "cats"
  // fail the suffix. Neither "docs" nor "old" passes, yet the one hit lies below them.
  ResultStream s = searcher_.StreamingSearch({}, 2, {data_.string(), other_.string()},
                                             {NewKeywordSearchFilter({"cat"}, false), std::make_shared<JpgOnly>()},
                                             [](model::Item& item, const osext::FileInfo& info) {
                                               // Copies the raw user id into a text field, so the
                                               // check below shows that the transform ran and was
                                               // given the entry's status.
                                               item.owner_username = std::to_string(info.st_uid);
                                             });
  std::vector<model::Item> items;
  while (auto r = s.Next()) {
    ASSERT_FALSE(r->err.has_value()) << r->err->what();
    items.push_back(r->item);
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, D("docs/old/cat.jpg"));
  EXPECT_EQ(items[0].owner_username, std::to_string(::getuid()));
  EXPECT_EQ(items[0].size, 10);
  EXPECT_EQ(items[0].type, "image");
  EXPECT_NE(items[0].modify_time, model::Time{});

  // The link is a hit of its own, never a folder to enter.
  s = searcher_.StreamingSearch({}, 2, {data_.string()}, {NewKeywordSearchFilter({"cat"}, false)}, nullptr);
  // Assigning to s above first stopped the earlier stream and joined its workers; this drain sees
  // only the new search.
  Drained d = Drain(s);
  EXPECT_EQ(d.hits, (Strings{"cats", "docs/cat.txt", "docs/old/cat.jpg"}));
  EXPECT_TRUE(d.errors.empty());
}

TEST_F(StreamingSearchTest, MissingFoldersAndFilesGiveNothing) {
  Write(data_ / "file", "x");
  fs::create_symlink(other_, data_ / "link");
  // The cases are an empty list, where workers find nothing queued and end, a missing path, a
  // plain file, and a link to a real folder, which is not followed even when it is given as a
  // starting point.
  for (const Strings& folders : {Strings{}, Strings{D("nope")}, Strings{D("file")}, Strings{D("link")}}) {
    ResultStream s = searcher_.StreamingSearch({}, 3, folders, {All()}, nullptr);
    Drained d = Drain(s);
    EXPECT_TRUE(d.hits.empty());
    EXPECT_TRUE(d.errors.empty());
  }
}

TEST_F(StreamingSearchTest, FoldersOutsideDrivesEndWithAnError) {
  Write(outside_ / "cat.txt", "x");
  // The given folder is located only when a worker reads it, so the failure arrives as a result in
  // the stream and not as an exception from this call.
  ResultStream s = searcher_.StreamingSearch({}, 1, {outside_.string()}, {All()}, nullptr);
  Drained d = Drain(s);
  EXPECT_TRUE(d.hits.empty());
  ASSERT_EQ(d.errors.size(), 1u);
  // rfind with position 0 tests for a prefix; the text after it comes from the underlying cause
  // and is left open.
  EXPECT_EQ(std::string(d.errors[0].what()).rfind("read dir " + outside_.string() + " failed: ", 0), 0u)
      << d.errors[0].what();
}

TEST_F(StreamingSearchTest, AnUnreadableFolderEndsTheSearchWithOneError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lower its own capabilities";
  fs::create_directories(data_ / "a");
  fs::create_directories(data_ / "b");
  Write(data_ / "a" / "x1", "x");
  Write(data_ / "x0", "x");
  Write(data_ / "b" / "x2", "x");
  ::chown((data_ / "b").c_str(), 12345, 12345);
  ::chmod((data_ / "b").c_str(), 0700);
  // Worker threads start with the capabilities of the thread that starts
  // them.
  filebrowser::testing::PermissionChecksOn checks;
  // With one worker the order is fixed: the root's read queues a and b and sends x0, then a gives
  // x1, and only then does b fail. Both hits are therefore in the channel before the error.
  ResultStream s = searcher_.StreamingSearch({}, 1, {data_.string()}, {NewKeywordSearchFilter({"x"}, false)}, nullptr);
  Drained d = Drain(s);
  EXPECT_EQ(d.hits, (Strings{"a/x1", "x0"}));
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(d.error_last);
  const std::string msg = d.errors[0].what();
  EXPECT_EQ(msg.rfind("read dir " + D("b") + " failed: ", 0), 0u) << msg;
  // The kind of the underlying failure must survive being wrapped in the "read dir" message.
  EXPECT_EQ(d.errors[0].kind(), vask::errors::Kind::kForbidden);
}

TEST_F(StreamingSearchTest, StoppingTheCallerEndsWithoutAnError) {
  // Far more files than the 50 results the channel holds, so the search cannot have finished when
  // it is stopped.
  for (int i = 0; i < 2000; ++i) Write(data_ / fmt::format("f{:04}", i), "x");
  std::stop_source stop;
  vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop.get_token());
  ResultStream s = searcher_.StreamingSearch(ctx, 2, {data_.string()}, {All()}, nullptr);
  ASSERT_TRUE(s.Next().has_value());
  stop.request_stop();
  Drained d = Drain(s);
  EXPECT_TRUE(d.errors.empty());
  // The stop comes before the drain, and Send refuses once stopped even if there is room, so only
  // hits already buffered can remain.
  EXPECT_LE(d.hits.size(), kResultBufferSize);

  // Stopped before it starts, or past its deadline: nothing at all.
  s = searcher_.StreamingSearch(ctx, 2, {data_.string()}, {All()}, nullptr);
  // The caller's token was already stopped, so the stop callback runs while it is being
  // registered, before a worker exists.
  d = Drain(s);
  EXPECT_TRUE(d.hits.empty());
  EXPECT_TRUE(d.errors.empty());
  // No token is stopped here; the workers' first wait for a folder notices that the deadline has
  // passed.
  auto past = vask::ctx::Background().WithDeadline(vask::ctx::Context::Clock::now() - 1s);
  s = searcher_.StreamingSearch(past, 2, {data_.string()}, {All()}, nullptr);
  d = Drain(s);
  EXPECT_TRUE(d.hits.empty());
  EXPECT_TRUE(d.errors.empty());
}

TEST_F(StreamingSearchTest, AnItemErrorEndsTheSearchAndIsDroppedWhenTheChannelIsFull) {
  for (int i = 0; i < 60; ++i) Write(data_ / fmt::format("f{:02}", i), "x");
  // Makes a transform that throws for one file name, which fixes the point in the walk where the
  // search fails.
  auto fail_at = [](std::string name) {
    return [name](model::Item& item, const osext::FileInfo&) {
      if (item.name == name) throw vask::errors::Internal("no owner");
    };
  };
  // With room left the error is the last result.
  ResultStream s = searcher_.StreamingSearch({}, 1, {data_.string()}, {All()}, fail_at("f10"));
  Drained d = Drain(s);
  // Files are read in byte order of their names, so f00 to f09 are sent before f10 throws.
  EXPECT_EQ(d.hits.size(), 10u);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(std::string(d.errors[0].what()), "generate search item for " + D("f10") + " failed: no owner");

  // Fifty unread hits fill the channel: the error is logged and dropped.
  s = searcher_.StreamingSearch({}, 1, {data_.string()}, {All()}, fail_at("f50"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Nothing is taken from the stream in this loop, so f00 to f49 fill all 50 places. The transform
  // for f50 throws before Send would wait for room, so the worker can end and log without a
  // consumer.
  while (!log_.Contains("dropping search error because result channel buffer is full") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Only the last worker to end reports the failure, so the message appears exactly once.
  EXPECT_EQ(log_.Count("filebrowser: dropping search error because result channel buffer is full, err: "
                       "generate search item for " + D("f50") + " failed: no owner"),
            1);
  d = Drain(s);
  // The hits buffered before the failure are still delivered; only the error is lost.
  EXPECT_EQ(d.hits.size(), kResultBufferSize);
  EXPECT_TRUE(d.errors.empty());
}

TEST_F(StreamingSearchTest, DroppingTheStreamStopsItsWorkers) {
  for (int i = 0; i < 500; ++i) Write(data_ / fmt::format("f{:03}", i), "x");
  const int threads_before = ThreadCount();
  {
    ResultStream s = searcher_.StreamingSearch({}, 4, {data_.string()}, {All()}, nullptr);
    // Waits for a first hit, so the stream is dropped while a search is really under way.
    ASSERT_TRUE(s.Next().has_value());
  }  // the workers block on the full channel until the stream goes
  // A joined thread may linger in the process's count for a moment.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ThreadCount() != threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The stream's destructor joins its workers, so a count that stays higher means a thread was
  // left behind.
  EXPECT_EQ(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace sundrel::filebrowser::search
