/*
 * Runs the lookup against a loopback HTTP server and a clock the tests move by hand. The fixture's
 * Make builds a Lookup that reads the fixture's clock, and the server records each requested path.
 * The tests therefore tell a cache hit from a fetch by the number of recorded paths.
 */
#include "internal/nidb/nidb.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace sundrel::nidb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr char kListed[] = "11111111-2222-3333-4444-555555555555";
constexpr char kUnlisted[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A loopback stand-in of the static content host: the public list names
// kListed; kUnlisted has its own document. Status codes can be switched.
class DeviceHost {
 public:
  DeviceHost()
      : server_([this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { Serve(w, r); }) {}
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", server_.Port()); }
  // Hands out a copy made under the lock, because Serve may be appending on another thread.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::atomic<int> public_status{200};
  std::atomic<int> device_status{200};
  std::atomic<bool> huge{false};

 private:
  void Serve(vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(r.path);
    }
    if (r.path == "/fingerprint/qx/public.json") {
      w.WriteHeader(public_status);
      if (huge) {
        // 2u << 20 is 2097152 bytes, twice the default max_body of 1048576, so the client's bound
        // is certain to be hit.
        w.Write(std::string(2u << 20, ' '));
        return;
      }
      // Doubled braces are fmt escapes for single ones. Both dev-1 and dev-dup carry kListed,
      // which shows that list order decides; "sysid" and "extra" are keys the decoder ignores.
      w.Write(fmt::format(R"({{"devices": [{{"id": "other", "guids": ["x"]}},
          {{"id": "dev-1", "sysid": "0xea1c", "guids": ["{}"], "images": {{"default": "d1", "nopadding": "n1",
          "topology": "t1"}}, "product": {{"abbrev": "QX1", "name": "Console One"}}, "extra": 1}},
          {{"id": "dev-dup", "guids": ["{}"]}}]}})",
                          kListed, kListed));
      return;
    }
    if (r.path == fmt::format("/fingerprint/qx/guids/{}.json", kUnlisted)) {
      w.WriteHeader(device_status);
      // Leaves out "nopadding", "topology" and "abbrev", which decode to empty strings.
      w.Write(R"({"device": {"id": "dev-2", "guids": [], "images": {"default": "d2"}, "product": {"name": "Two"}}})");
      return;
    }
    w.WriteHeader(404);
  }

  std::mutex mu_;
  std::vector<std::string> paths_;
  // Declared last so that the mutex and path list exist before the handler can run, and outlive
  // the server on destruction.
  vask::http::server::testing::TestServer server_;
};

class DeviceInfoTest : public ::testing::Test {
 protected:
  // Lookup holds a mutex and can't be copied or moved; returning the temporary directly builds it
  // in the caller. Its clock captures the fixture, which must outlive it. The third model is a
  // well-formed GUID the host doesn't serve, so it ends in a 404.
  Lookup Make() {
    Settings s;
    s.host = host_.URL();
    s.models = {{0xea1c, kListed}, {0xea1d, kUnlisted}, {0xea1e, "99999999-9999-9999-9999-999999999999"}};
    return Lookup(s, [this] { return now_; });
  }
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  DeviceHost host_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(DeviceInfoTest, FindsTheFirstListedDeviceAndCachesItForADay) {
  Lookup l = Make();
  Info info = l.GetNIDBInfo(0xea1c);
  EXPECT_EQ(info.guid, kListed);
  EXPECT_EQ(info.id, "dev-1");
  EXPECT_EQ(info.images.topology, "t1");
  EXPECT_EQ(info.product.name, "Console One");
  EXPECT_EQ(ToJSON(info),
            fmt::format(R"({{"guid":"{}","id":"dev-1","images":{{"default":"d1","nopadding":"n1","topology":"t1"}},)"
                        R"("product":{{"abbrev":"QX1","name":"Console One"}}}})",
                        kListed));
  // One second short of the limit is still a hit, so the path count stays at 1; the further second
  // makes the age exactly 24 hours and forces a second request.
  now_ += 24h - 1s;
  EXPECT_EQ(l.GetNIDBInfo(0xea1c).id, "dev-1");
  EXPECT_EQ(host_.Paths().size(), 1u);
  now_ += 1s;
  EXPECT_EQ(l.GetNIDBInfo(0xea1c).id, "dev-1");
  EXPECT_EQ(host_.Paths().size(), 2u);
}

TEST_F(DeviceInfoTest, FallsBackToTheDevicesOwnDocument) {
  Lookup l = Make();
  EXPECT_EQ(l.GetNIDBInfo(0xea1d).id, "dev-2");
  EXPECT_EQ(host_.Paths(), (std::vector<std::string>{"/fingerprint/qx/public.json",
                                                     fmt::format("/fingerprint/qx/guids/{}.json", kUnlisted)}));
  // A list answered 503 leads straight to the second document.
  host_.public_status = 503;
  // The first Lookup has already cached this device and would answer without asking the host.
  Lookup fresh = Make();
  Info two = fresh.GetNIDBInfo(0xea1d);
  EXPECT_EQ(two.product.name, "Two");
  EXPECT_EQ(two.images.default_image, "d2");
}

TEST_F(DeviceInfoTest, Failures) {
  Lookup l = Make();
  EXPECT_EQ(ErrorOf([&] { l.GetNIDBInfo(1); }), "invalid sysid");
  // An id outside the model table fails before a request is made.
  EXPECT_TRUE(host_.Paths().empty());

  EXPECT_EQ(ErrorOf([&] { l.GetNIDBInfo(0xea1e); }), "device with GUID 99999999-9999-9999-9999-999999999999 not found");
  // Nothing cached: the next call asks again, and finds it once served.
  host_.device_status = 404;
  EXPECT_EQ(ErrorOf([&] { l.GetNIDBInfo(0xea1d); }),
            fmt::format("device with GUID {} not found", kUnlisted));
  host_.device_status = 200;
  EXPECT_EQ(l.GetNIDBInfo(0xea1d).id, "dev-2");

  // A body over the bound is a transport failure, not a decoded list.
  host_.huge = true;
  Lookup big = Make();
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this prefix; the rest depends on the transport.
  EXPECT_EQ(ErrorOf([&] { big.GetNIDBInfo(0xea1c); }).rfind("fetch public devices: ", 0), 0u);

  Settings nowhere;
  nowhere.host = "http://127.0.0.1:1";
  nowhere.models = {{1, kListed}};
  // No clock is passed, so this one falls back to the system clock.
  Lookup down(nowhere);
  EXPECT_EQ(ErrorOf([&] { down.GetNIDBInfo(1); }).rfind("fetch public devices: ", 0), 0u);
}

}  // namespace
}  // namespace sundrel::nidb
