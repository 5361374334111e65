// Direct uploads through the start-up wiring: a browser on the console's
// network is offered the upload server, and tus-js-client sends the chunks
// over HTTPS straight to it, against platformd and a real PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "vask/encoding/base64.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::cmd::testing::ApiPathOf;
using sundrel::cmd::testing::CRC;
using sundrel::cmd::testing::FindEvent;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::size_t kMiB = 1u << 20;
// A browser on the console's network (the stand-in reports 192.168.1.2/24),
// reaching the console through its web front end at 127.0.0.1.
constexpr const char* kChrome = R"("Not_A Brand";v="8", "Chromium";v="120", "Google Chrome";v="120")";
constexpr const char* kLocalClient = "192.168.1.50";

class DirectUploadWiringTest : public testing::UploadTest<testing::WiringDrivesTest> {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["uploadServer"] = {{"address", "127.0.0.1"},
                         {"cert", Cert()},
                         {"key", (dir_ / "keys" / "upload_key.pem").string()},
                         {"idleTimeout", 2},
                         {"supportUserAgent", "chrome,edge"}};
    c["auth"] = {{"jwtPublicKey", (dir_ / "keys" / "jwt_public.pem").string()},
                 {"jwtPrivateKey", (dir_ / "keys" / "jwt_private.pem").string()}};
    return c;
  }
  std::string Cert() const { return (dir_ / "keys" / "upload_cert.pem").string(); }

  vask::http::server::Headers Browser(const std::string& client = kLocalClient) const {
    vask::http::server::Headers h;
    h.Set("sec-ch-ua", kChrome);
    h.Set("X-Forwarded-For", client);
    h.Set("X-Forwarded-Host", "127.0.0.1");
    return h;
  }
  // A tus creation into team's root as the editor of an upload whose
  // bytes are "abc".
  vask::http::server::testing::ClientResponse Create(const std::string& name, vask::http::server::Headers h) {
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", "3");
    auto b64 = [](const std::string& v) { return vask::encoding::Base64Encode(v); };
    h.Set("Upload-Metadata", fmt::format("filename {},dir {},shared-drive {},checksum {}", b64(name), b64("/"),
                                         b64("team"), b64(CRC("abc"))));
    return Send("POST", "/api/v1/files", editor_, h);
  }
  // A PATCH over HTTPS with curl, trusting the configured certificate; its
  // status, or 0 when no connection could be made.
  int HttpsPatch(const std::string& url, const std::string& key) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", Cert(), "-o", "/dev/null",
                                     "-w", "%{http_code}", "-X", "PATCH", "-H", "Tus-Resumable: 1.0.0",
                                     "-H", "Upload-Offset: 0", "-H", "Content-Type: application/offset+octet-stream",
                                     "--data-binary", "abc"};
    if (!key.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + key});
    argv.push_back(url);
    sundrel::osext::RunOptions o;
    o.timeout = 30s;
    auto r = sundrel::osext::Run(argv, o);
    try {
      return std::stoi(r.out);
    } catch (const std::exception&) {
      return 0;
    }
  }
  // Whether something accepts connections on the port; the probe sends no
  // request, so it does not keep the server up.
  static bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  static int PortOf(const std::string& url) {
    const auto colon = url.find(':', std::string("https://").size());
    return colon == std::string::npos ? 0 : std::stoi(url.substr(colon + 1));
  }
};

TEST_F(DirectUploadWiringTest, ABrowserOnTheNetworkSendsTheChunksStraightToTheUploadServer) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(Cert())) << "no self-signed certificate made at start-up\n" << Logs();
  EXPECT_EQ(fs::status(dir_ / "keys" / "upload_key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // tus-js-client takes the offer of the creation: 12 MiB in chunks of 5 MiB
  // over HTTPS.
  const fs::path source = dir_ / "direct.bin";
  std::string content(12 * kMiB, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  std::ofstream(source, std::ios::binary) << content;
  json headers = {{"X-UserId", editor_.basic.id.String()},
                  {"sec-ch-ua", kChrome},
                  {"X-Forwarded-For", kLocalClient},
                  {"X-Forwarded-Host", "127.0.0.1"}};
  auto lines = testing::RunTusClient(
      SUNDREL_JS_DIR, {{"endpoint", fmt::format("http://127.0.0.1:{}/api/v1/files", port_)},
                       {"file", source.string()},
                       {"chunkSize", 5 * kMiB},
                       {"direct", true},
                       {"ca", Cert()},
                       {"headers", headers},
                       {"metadata", {{"filename", "direct.bin"}, {"dir", "/"}, {"shared-drive", "team"},
                                     {"checksum", CRC(content)}}}});
  const json offer = FindEvent(lines, "offer");
  ASSERT_TRUE(offer.is_object()) << json(lines).dump() << Logs();
  const std::string location = offer.value("location", "");
  EXPECT_TRUE(location.starts_with("https://127.0.0.1:")) << location;
  EXPECT_TRUE(offer.value("key", false));
  const json success = FindEvent(lines, "success");
  ASSERT_TRUE(success.is_object()) << json(lines).dump() << Logs();
  EXPECT_EQ(success.value("url", ""), location);
  ExpectCompleted(editor_, ApiPathOf(location));
  EXPECT_EQ(ReadFile(Shared("team", "/direct.bin")), content);
  const int first_port = PortOf(location);

  // Another upload's token is refused on this upload's path; no token at all
  // gets 401.
  auto other = Create("other.bin", Browser());
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string other_key = other.headers.Get("X-Upload-Key");
  const std::string other_location = other.headers.Get("Location");
  ASSERT_FALSE(other_key.empty());
  auto third = Create("third.bin", Browser());
  ASSERT_EQ(third.status, 201) << third.body;
  const std::string third_location = third.headers.Get("Location");
  EXPECT_EQ(HttpsPatch(third_location, other_key), 403);
  EXPECT_EQ(HttpsPatch(third_location, ""), 401);
  EXPECT_EQ(HttpsPatch(other_location, other_key), 204);

  // The server stops after its idle time without connections; the next
  // offer starts it on a new port. The creations above may already have
  // met a server started anew, so wait for whichever one they used too.
  const int third_port = PortOf(third_location);
  EXPECT_TRUE(Eventually([&] { return !Listening(first_port) && !Listening(third_port); }, 20s)) << Logs();
  vask::http::server::Headers head = Browser();
  head.Set("Tus-Resumable", "1.0.0");
  auto renewed = Send("HEAD", ApiPathOf(third_location), editor_, head);
  ASSERT_EQ(renewed.status, 200);
  const std::string again = renewed.headers.Get("Location");
  EXPECT_TRUE(again.starts_with("https://127.0.0.1:")) << again;
  EXPECT_NE(PortOf(again), first_port);
  EXPECT_NE(PortOf(again), third_port);
  EXPECT_EQ(HttpsPatch(again, renewed.headers.Get("X-Upload-Key")), 204);

  // A client off the console's network gets no offer.
  auto outside = Create("outside.bin", Browser("10.9.9.9"));
  ASSERT_EQ(outside.status, 201) << outside.body;
  EXPECT_FALSE(outside.headers.Has("X-Upload-Key"));
  EXPECT_FALSE(outside.headers.Get("Location").starts_with("https://")) << outside.headers.Get("Location");

  // The bearer keys never reach the program's logs.
  const std::string logs = Logs();
  EXPECT_EQ(logs.find(other_key), std::string::npos);
  EXPECT_EQ(logs.find(renewed.headers.Get("X-Upload-Key")), std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
