// The S3 front's "hold" rule: an upload kept unanswered until the test lets
// it go, or, when its client gives up (the S3 client's context stopped),
// dropped without reaching the store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/ncs/storage.h"
#include "platform/s3front/front.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::platform::s3front {
namespace {

namespace fs = std::filesystem;
namespace errs = vask::errors;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBucket = "hold-test";

// The object folder, the front, the logger and the client are set up anew for each test. Uploads
// under "held/" stay waiting at the front, and other keys are answered as usual.
class HoldTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so data_.path is set before front_ is given it.
  HoldTest()
      : data_{fs::temp_directory_path() / ("s3front-hold-" + std::to_string(getpid()))},
        front_({SUNDREL_JS_DIR, S3FRONT_DIR, data_.path.string(), 0}) {
    front_.CreateBucket(kBucket);
    ncs::S3Options o;
    o.allow_plain_http = true;
    ncs::CredentialsResponse c;
    c.endpoint = front_.URL();
    c.bucket = kBucket;
    c.prefix = "p/";
    c.access_key_id = kKeyId;
    c.secret_access_key = kSecret;
    // The credentials are captured by copy because the callback outlives the constructor's locals.
    storage_ = std::make_unique<ncs::S3Storage>(capture_.Logger(), [c](const vask::ctx::Context&) { return c; }, o);
    // The rule's prefix is the bucket followed by the full object key, including the client's own
    // "p/". An upload of "held/a" becomes "hold-test/p/held/a" and is held; "free/b" becomes
    // "hold-test/p/free/b" and passes. Only PUT is named, so StatObject can ask about a held key
    // without being held too.
    front_.SetFaults(json::array({{{"prefix", std::string(kBucket) + "/p/held/"}, {"fault", "hold"}, {"method", "PUT"}}}));
  }
  // The condition is tried before the clock is read, so one that already holds returns without a
  // sleep. False means that about 30 seconds went by.
  bool Poll(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Starts an upload of `key` on its own thread; its error ("" on success)
  // lands in `error` once `done` is set.
  std::jthread UploadAsync(const vask::ctx::Context& ctx, const std::string& key, std::string& error,
                           std::atomic<bool>& done) {
    // The context and key are copied, but `error` and `done` are references. Callers declare both
    // before the thread, so that its joining destructor runs while they still exist.
    return std::jthread([this, ctx, key, &error, &done] {
      std::istringstream body("held content");
      try {
        storage_->Upload(ctx, key, body, std::nullopt);
      } catch (const errs::Error& e) {
        // The kind goes in front, so that a test can tell a cancelled upload by the start of the
        // text.
        error = std::string(errs::KindName(e.kind())) + ": " + e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Set last: whoever sees `done` true may read `error` without a race.
      done = true;
    });
  }

  // Removed after the front has gone.
  struct Dir {
    fs::path path;
    ~Dir() { fs::remove_all(path); }
  } data_;
  // Declared after data_, so it is destroyed first and no longer uses the folder when that is
  // removed.
  Front front_;
  vask::logger::testing::LogCapture capture_;
  // Declared last and so destroyed first, while the logger and the front it was given still exist.
  std::unique_ptr<ncs::S3Storage> storage_;
};

TEST_F(HoldTest, AHeldUploadWaitsUntilReleased) {
  std::string error;
  std::atomic<bool> done{false};
  auto t = UploadAsync({}, "held/a", error, done);
  // Waiting for the entry also makes the Held()[0] below valid.
  ASSERT_TRUE(Poll([&] { return front_.Held().size() == 1; }));
  EXPECT_EQ(front_.Held()[0]["key"], "p/held/a");
  // Gives an upload that was wrongly answered time to finish, so that the check of `done` means
  // something.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_FALSE(storage_->StatObject({}, "held/a"));
  // Other keys pass.
  std::istringstream other("x");
  storage_->Upload({}, "free/b", other, std::nullopt);

  EXPECT_EQ(front_.Release(1), 1);
  ASSERT_TRUE(Poll([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(storage_->StatObject({}, "held/a"));
  EXPECT_EQ(front_.Release(), 0);
}

TEST_F(HoldTest, AnUploadWhoseContextStopsWhileHeldEndsAtOnceAndNeverLands) {
  std::stop_source stop;
  std::string error;
  std::atomic<bool> done{false};
  auto t = UploadAsync(vask::ctx::Background().WithStopToken(stop.get_token()), "held/c", error, done);
  ASSERT_TRUE(Poll([&] { return front_.Held().size() == 1; }));
  stop.request_stop();
  // The client closes the transfer; the front forgets the request.
  ASSERT_TRUE(Poll([&] { return done.load(); }));
  t.join();
  // rfind from position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(error.rfind("canceled: ", 0), 0u) << error;
  // Polled, because the front notices the closed connection in its own time, perhaps after the
  // client has returned.
  ASSERT_TRUE(Poll([&] { return front_.Held().empty(); }));
  bool closed = false;
  // Log entries need not carry "closed"; a missing one counts as false.
  for (const auto& e : front_.Log()) closed = closed || (e["key"] == "p/held/c" && e.value("closed", false));
  EXPECT_TRUE(closed) << front_.Log().dump();
  EXPECT_EQ(front_.Release(), 0);
  EXPECT_FALSE(storage_->StatObject({}, "held/c"));
}

// The same front, for what a listing sees while objects are written.
class StoreListingTest : public HoldTest {};

// One thread rewrites a key while this one lists its prefix for two seconds. The first upload
// finishes before either starts, so every listing must find exactly one object: not none in the
// middle of a replacement, nor two.
TEST_F(StoreListingTest, AListingWhileAnObjectIsRewrittenNeverFails) {
  std::istringstream first("first");
  storage_->Upload({}, "busy/k", first, std::nullopt);
  std::atomic<bool> stop{false};
  std::string upload_error;
  std::jthread writer([&] {
    try {
      while (!stop) {
        std::istringstream body("again");
        storage_->Upload({}, "busy/k", body, ncs::Metadata{{"note", std::string(4000, 'm')}});
      }
    } catch (const std::exception& e) {
      upload_error = e.what();
    }
  });
  int listings = 0;
  std::string list_error;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && list_error.empty()) {
    try {
      int seen = 0;
      storage_->ListPrefixWithMetadata({}, "busy/", [&](const ncs::ObjectInfo&) { ++seen; });
      EXPECT_EQ(seen, 1);
      ++listings;
    } catch (const std::exception& e) {
      list_error = e.what();
    }
  }
  // The writer loops until it sees this flag, so it must be set before the join. `upload_error` is
  // a plain string and is read only after the join.
  stop = true;
  writer.join();
  EXPECT_EQ(list_error, "") << "after " << listings << " listings";
  EXPECT_EQ(upload_error, "");
  // Without one completed listing the checks above would have shown nothing.
  EXPECT_GT(listings, 0);
}

}  // namespace
}  // namespace sundrel::platform::s3front
