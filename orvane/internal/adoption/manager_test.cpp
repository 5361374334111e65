// The device stand-in runs in a private network namespace (HTTPS on 8080);
// the local network application stand-in on the sandbox's loopback 8080.

#include "orvane/internal/adoption/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orvane/internal/application/settings.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "platform/device/standin.h"
#include "platform/device/test_ca.h"
#include "vask/database/migrator/migrator.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace orvane::internal::adoption {
namespace {

using sundrel::platform::device::Device;
using sundrel::platform::device::HttpPeer;
using sundrel::platform::device::PrivateNetwork;

const std::string kAppID = "0123456789abcdef0123456789abcdef-app";

class StaticSettings : public orvane::adoption::Settings {
 public:
  std::string Value(std::string_view key) const override { return key == "applicationId" ? app_id : ""; }
  std::string app_id = kAppID;
};

// Records what the manager sends to each device key.
class RecordingServer : public orvane::notification::WebsocketServer {
 public:
  std::vector<std::string> Clients() const override { return clients; }
  void Register(const std::string&, std::unique_ptr<vask::websocket::conn::Conn>) override {}
  void Send(const std::string& key, std::string_view data) override {
    std::lock_guard lock(mu);
    if (std::find(refused.begin(), refused.end(), key) != refused.end()) {
      throw std::runtime_error("client is not found");
    }
    sent[key].emplace_back(data);
  }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)>) override {}
  void Unregister(const std::string&) override {}
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> sent;
  std::vector<std::string> clients;  // connected now
  std::vector<std::string> refused;  // Send fails as for a client that is gone
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class AdoptionTest : public ::testing::Test {
 protected:
  nlohmann::json Config(int max_interfaces) {
    return {{"manifest", {{"name", "sundrel"}}},
            {"version", "1.2.3"},
            {"adoption", {{"enable", true}, {"maxInterfaces", max_interfaces}}},
            {"http", {{"public", {{"port", 8443}}}}},
            {"mqtt", {{"brokerCert", ca_cert_}, {"brokerKey", ca_key_}, {"host", "mqtts://10.213.0.1:8883"}}}};
  }
  std::unique_ptr<Manager> Make(int max_interfaces, std::vector<std::string> addresses = {"10.213.0.1", "10.9.0.1"},
                                const orvane::adoption::Settings* settings = nullptr) {
    return std::make_unique<Manager>(
        log_.Logger(), Config(max_interfaces), settings ? *settings : settings_, ws_,
        [addresses](const std::string&) { return addresses; }, [this] { return now_; });
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("adoption-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_cert_ = (dir_ / "ca.crt").string();
    ca_key_ = (dir_ / "ca.key").string();
    sundrel::platform::device::WriteTestCA(ca_cert_, ca_key_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  vask::logger::testing::LogCapture log_;
  StaticSettings settings_;
  RecordingServer ws_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::filesystem::path dir_;
  std::string ca_cert_, ca_key_;
};

TEST_F(AdoptionTest, AdoptionRequestReachesTheDeviceOverHttps) {
  PrivateNetwork net;
  Device device(net);
  auto m = Make(1);
  auto r = m->AdoptionRequest(net.PeerIP(), "admin", "s3cret-pass", "tok", "/devices");
  m->SendRequest(*r);
  r->ReAdopt();
  m->SendRequest(*r);

  const auto got = device.Https().Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/adopt");
  EXPECT_EQ(got[1].path, "/api/re-adopt");
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(got[0].body,
            R"({"username":"admin","password":"s3cret-pass","hosts":["10.213.0.1:8443/api/devices"],"token":"tok",)"
            R"("protocol":"wss","mode":0,"consoleAppId":")" + kAppID + R"(","consoleApp":"sundrel","timezone":""})");
  EXPECT_TRUE(log_.Contains("sending adoption request to device ip[10.213.0.2] at endpoint[/api/adopt]"));
  EXPECT_TRUE(log_.Contains("payload: {\"username\":\"admin\",\"hosts\""));
  EXPECT_FALSE(log_.Contains("s3cret-pass"));

  device.Https().SetAnswer(409, "  already adopted \n");
  EXPECT_EQ(ErrorOf([&] { m->SendRequest(*r); }), "unsuccessful status code[409] with response[already adopted]");
  EXPECT_TRUE(log_.Contains("sending adoption request: \"unsuccessful status code[409]"));
}

// The id devices know this program by is made once, by the migrations on a
// fresh database, and read at every start: adoption sends that id, and a
// second start (the migrations run again) reads the same one.
TEST_F(AdoptionTest, TheStoredApplicationIdReachesTheDeviceAndOutlivesARestart) {
  auto server = vask::database::testing::RequireServer();
  if (!server) return;
  vask::database::testing::TempDatabase temp(*server);
  temp.Migrate(SUNDREL_MIGRATIONS_DIR);
  const auto first = orvane::application::LoadSettings(temp.Open().get(), log_.Logger());
  const std::string id = first.Value("applicationId");
  ASSERT_EQ(id.size(), 36u) << "a UUID: " << id;

  PrivateNetwork net;
  Device device(net);
  auto m = Make(1, {"10.213.0.1"}, &first);
  m->SendRequest(*m->AdoptionRequest(net.PeerIP(), "admin", "pw", "tok", "/devices"));
  const auto got = device.Https().Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(got[0].body).value("consoleAppId", ""), id);
  m->SendAdoptionInfo("aa:bb:cc:dd:ee:01", net.PeerIP(), "ui", "ssh-pw");
  const auto& sent = ws_.sent["aa:bb:cc:dd:ee:01"];
  ASSERT_EQ(sent.size(), 1u);
  auto adopt = ncpv4::CreateMessage(sent[0]);
  ASSERT_TRUE(adopt);
  EXPECT_EQ(adopt->Body().JSON().value("controller_uid", ""), id);

  // The second start: the migrator finds the schema at its version, and the
  // settings are read again.
  auto db = temp.Open();
  const auto newest = db->QueryRow("SELECT version FROM schema_migrations")->Get<std::int64_t>("version");
  const auto& at = temp.Settings();
  vask::database::migrator::Migrator::New(log_.Logger(), {"postgres", at.host, at.port, at.user, at.password, at.db},
                                          SUNDREL_MIGRATIONS_DIR, newest)
      ->EnsureMigrations();
  EXPECT_EQ(orvane::application::LoadSettings(db.get(), log_.Logger()).Value("applicationId"), id);
  EXPECT_EQ(db->QueryRow("SELECT count(*) AS n FROM settings")->Get<std::int64_t>("n"), 1);
}

TEST_F(AdoptionTest, RefusesRequestsWithoutAnAddress) {
  auto m = Make(0);
  auto r = m->AdoptionRequest("", "admin", "pw", "tok", "/x");
  EXPECT_EQ(ErrorOf([&] { r->Send(); }), "ip is empty");
  // maxInterfaces 0: no console address at all.
  auto none = m->AdoptionRequest("10.213.0.2", "a", "b", "c", "/x");
  EXPECT_FALSE(ErrorOf([&] { m->AutolinkRequest("10.213.0.2", R"({"ap_mac":"a"})", "/x"); }).empty());
  EXPECT_FALSE(ErrorOf([&] { m->SendAdoptionInfo("aa:bb", "10.213.0.2", "", ""); }).empty());
  EXPECT_TRUE(ws_.sent.empty());
  auto failing = std::make_unique<Manager>(log_.Logger(), Config(2), settings_, ws_,
                                           [](const std::string&) -> std::vector<std::string> {
                                             throw vask::errors::Unavailable("no interfaces");
                                           });
  EXPECT_EQ(ErrorOf([&] { failing->AdoptionRequest("1.2.3.4", "", "", "", ""); }), "retrieving hosts: no interfaces");
}

TEST_F(AdoptionTest, AutolinkTokenResolvesForSixtySeconds) {
  HttpPeer network_app("127.0.0.1", 8080, false);
  auto m = Make(2);
  auto r = m->AutolinkRequest("10.213.0.2", R"({"ap_mac":"ap","sta_mac":"sta","element_info":"old"})", "/link");
  m->SendRequest(*r);
  const auto got = network_app.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/element_adopt");
  const auto body = nlohmann::ordered_json::parse(got[0].body);
  EXPECT_EQ(body.begin().key(), "ap_mac");
  EXPECT_EQ(body["sta_mac"], "sta");
  const auto info = nlohmann::ordered_json::parse(body["element_info"].get<std::string>());
  EXPECT_EQ(info.dump().substr(0, 10), R"({"token":")");
  EXPECT_EQ(info["host"], "10.213.0.1");
  EXPECT_EQ(info["port"], 8443);
  EXPECT_EQ(info["path"], "/api/link");
  const std::string id = info["token"];
  ASSERT_EQ(id.size(), 32u);

  EXPECT_EQ(m->ValidateAutolinkToken(kAppID, id), kAppID);
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(m->ValidateAutolinkToken(kAppID, id), kAppID);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(ErrorOf([&] { m->ValidateAutolinkToken(kAppID, id); }), "token not found in cache");
  EXPECT_EQ(ErrorOf([&] { m->ValidateAutolinkToken(kAppID, id.substr(1)); }), "token format is invalid");

  m->StopWifiProbe(R"({"ap_mac":"ap","sta_mac":"sta"})");
  ASSERT_EQ(network_app.Requests().size(), 2u);
  EXPECT_EQ(network_app.Requests()[1].body, R"({"ap_mac":"ap","sta_mac":"sta","done":true})");

  settings_.app_id = "short";
  EXPECT_EQ(ErrorOf([&] { m->AutolinkRequest("10.213.0.2", "{}", "/x"); }),
            "generating autolink aes token: key must be >= 32 bytes");
}

TEST_F(AdoptionTest, AdoptionInfoAndCertificatesGoOverTheDeviceWebsocket) {
  auto m = Make(1);
  m->SendAdoptionInfo("aa:bb:cc:dd:ee:ff", "10.213.0.2", "ui", "ssh-pw");
  m->SendCertificate("aa:bb:cc:dd:ee:ff");
  const auto& sent = ws_.sent["aa:bb:cc:dd:ee:ff"];
  ASSERT_EQ(sent.size(), 2u);

  auto adopt = ncpv4::CreateMessage(sent[0]);
  ASSERT_TRUE(adopt && adopt->Header());
  EXPECT_EQ(adopt->Header()->Extra("action"), "adopt");
  const auto payload = adopt->Body().JSON();
  EXPECT_EQ(payload.dump(), nlohmann::json::parse(R"({"controller_uid":")" + kAppID +
                                                  R"(","controller_ip":"10.213.0.1","controller_port":8883,)"
                                                  R"("ssh_username":"ui","ssh_password":"ssh-pw"})")
                                .dump());

  auto certs = ncpv4::CreateMessage(sent[1]);
  ASSERT_TRUE(certs && certs->Header());
  EXPECT_EQ(certs->Header()->Extra("action"), "addCerts");
  const auto bytes = certs->Body().Bytes();
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0x1f);  // gzip
  EXPECT_EQ(bytes[1], 0x8b);
  // The temporary folder is gone.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().rfind("aa:bb:cc:dd:ee:ff", 0), std::string::npos) << e.path();
  }
}

TEST_F(AdoptionTest, VerifyClientAndPortlessBroker) {
  auto m = Make(1);
  EXPECT_NO_THROW(m->VerifyClient({true, "ncp4"}));
  EXPECT_EQ(ErrorOf([&] { m->VerifyClient({true, "ncp3"}); }), "invalid wss protocol[ncp3]");
  EXPECT_EQ(ErrorOf([&] { m->VerifyClient({false, "ncp4"}); }), "tls missing from req");

  auto cfg = Config(1);
  cfg["mqtt"]["host"] = "mqtts://broker.local";
  Manager portless(log_.Logger(), cfg, settings_, ws_, [](const std::string&) {
    return std::vector<std::string>{"10.213.0.1"};
  });
  portless.SendAdoptionInfo("m1", "10.213.0.2", "", "");
  auto msg = ncpv4::CreateMessage(ws_.sent["m1"].at(0));
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->Body().JSON().contains("controller_port"));
}

TEST_F(AdoptionTest, AdoptedDevicesKeepTheirStateAndCount) {
  auto m = Make(1);
  std::vector<std::int64_t> counts;
  m->SetOnAdoptedCount([&counts](std::int64_t n) { counts.push_back(n); });
  ws_.clients = {"aa:01"};
  ws_.refused = {"aa:03"};
  m->SendAdoptionInfo("aa:01", "10.213.0.2", "", "");
  m->SendCertificate("aa:01");
  m->SendAdoptionInfo("aa:02", "10.213.0.3", "", "");
  EXPECT_THROW(m->SendAdoptionInfo("aa:03", "10.213.0.4", "", ""), std::exception);

  auto devices = m->Devices();
  ASSERT_EQ(devices.size(), 3u);
  struct Want {
    std::string mac, ip, state;
    bool connected;
  };
  const std::vector<Want> want = {{"aa:01", "10.213.0.2", "adopted", true},
                                  {"aa:02", "10.213.0.3", "adopting", false},
                                  {"aa:03", "10.213.0.4", "failed", false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(devices[i].mac, want[i].mac);
    EXPECT_EQ(devices[i].ip, want[i].ip);
    EXPECT_EQ(devices[i].state, want[i].state) << want[i].mac;
    EXPECT_EQ(devices[i].connected, want[i].connected) << want[i].mac;
    EXPECT_GT(devices[i].updated_at, 0);
  }
  // Only adopted devices count.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 1, 1}));

  // A device whose certificates cannot reach it is failed, and no longer counted.
  ws_.refused = {"aa:01"};
  EXPECT_THROW(m->SendCertificate("aa:01"), std::exception);
  EXPECT_EQ(m->Devices()[0].state, "failed");
  EXPECT_EQ(counts.back(), 0);
}

}  // namespace
}  // namespace orvane::internal::adoption
