#include "orvane/internal/adoption/manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "orvane/internal/adoption/certs/certs.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "vask/archive/archive.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace orvane::internal::adoption {

using vask::errors::Error;
using vask::errors::Kind;
using Ordered = nlohmann::ordered_json;
namespace http = service::http::client;

namespace {

constexpr std::size_t kNonceSize = 12, kTagSize = 16;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  if (text.size() % 4 != 0) throw Error(Kind::kInvalid, "illegal base64 data");
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw Error(Kind::kInvalid, "illegal base64 data");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

http::Response Post(const Manager& mgr, const std::string& url, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return mgr.Client().Do(vask::ctx::Background(), std::move(req));
}

// The HTTPS adoption request to a device.
class Request : public orvane::adoption::Requester {
 public:
  Request(const Manager& mgr, Ordered body, std::string device_ip)
      : mgr_(mgr), body_(std::move(body)), device_ip_(std::move(device_ip)) {}

  void Send() override {
    const std::string text = body_.dump();
    if (device_ip_.empty()) throw Error(Kind::kInvalid, "ip is empty");
    const std::string url = fmt::format("https://{}:{}{}", device_ip_, mgr_.GetEndpoints().device_port, endpoint_);
    mgr_.Logger().Infof("sending adoption request to device ip[{}] at endpoint[{}]", device_ip_, endpoint_);
    Ordered shown = body_;
    shown.erase("password");
    mgr_.Logger().Tracef("payload: {}", shown.dump());
    const auto resp = Post(mgr_, url, text);
    if (resp.status_code < 200 || resp.status_code > 299) {
      throw vask::errors::Newf(Kind::kUnavailable, "unsuccessful status code[{}] with response[{}]", resp.status_code,
                               vask::strings::Trim(resp.body));
    }
  }
  void ReAdopt() override { endpoint_ = "/api/re-adopt"; }

 private:
  const Manager& mgr_;
  Ordered body_;
  std::string device_ip_;
  std::string endpoint_ = "/api/adopt";
};

// The autolink request to the local network application.
class AutolinkReq : public orvane::adoption::Requester {
 public:
  AutolinkReq(const Manager& mgr, std::string ap_mac, std::string element_info, std::string sta_mac)
      : mgr_(mgr), ap_mac_(std::move(ap_mac)), element_info_(std::move(element_info)), sta_mac_(std::move(sta_mac)) {}

  void Send() override {
    Ordered body = {{"ap_mac", ap_mac_}, {"element_info", element_info_}, {"sta_mac", sta_mac_}};
    const auto resp = Post(mgr_, mgr_.GetEndpoints().network_app + "/element_adopt", body.dump());
    if (resp.status_code < 200 || resp.status_code > 299) {
      throw vask::errors::Newf(Kind::kUnavailable, "unsuccessful status code[{}] with response[{}]", resp.status_code,
                               vask::strings::Trim(resp.body));
    }
    mgr_.Logger().Infof("autolink payload sent to Network: {} at endpoint[{}]", String(), "/element_adopt");
  }
  void ReAdopt() override {}
  std::string String() const {
    return fmt::format("{{APMac:{} ElementInfo:{} STAMac:{}}}", ap_mac_, element_info_, sta_mac_);
  }

 private:
  const Manager& mgr_;
  std::string ap_mac_, element_info_, sta_mac_;
};

std::string TextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string AesEncrypt(const std::string& plain, const std::string& key) {
  if (key.size() < 32) throw Error(Kind::kInvalid, "key must be >= 32 bytes");
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw Error("reading nonce", Error(Kind::kInternal, "random source failed"));
  CipherCtx c;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nonce) != 1) {
    throw Error("creating cipher", Error(Kind::kInternal, "aes-256-gcm unavailable"));
  }
  std::string out(reinterpret_cast<char*>(nonce), kNonceSize);
  std::string sealed(plain.size() + kTagSize, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c.p, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(sealed.data()) + n, &m);
  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + n + m);
  sealed.resize(static_cast<std::size_t>(n + m) + kTagSize);
  return Base64(out + sealed);
}

std::string AesDecrypt(const std::string& token, const std::string& key) {
  const std::string raw = Unbase64(token);
  if (key.size() < 32) throw Error(Kind::kInvalid, "key must be >= 32 bytes");
  if (raw.size() < kNonceSize + kTagSize) throw Error(Kind::kInvalid, "decrypt failed");
  CipherCtx c;
  EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(raw.data()));
  const std::string body = raw.substr(kNonceSize, raw.size() - kNonceSize - kTagSize);
  std::string tag = raw.substr(raw.size() - kTagSize);
  std::string out(body.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data());
  if (EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    throw Error(Kind::kInvalid, "cipher: message authentication failed");
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Manager::Manager(vask::logger::Logger logger, const nlohmann::json& config, const orvane::adoption::Settings& settings,
                 orvane::notification::WebsocketServer& ws_server, AddressesFunc addresses, Tokens::Clock clock,
                 Endpoints endpoints)
    : logger_(std::move(logger)),
      client_(http::New(logger_, config.value("/manifest/name"_json_pointer, std::string()),
                        config.value("version", std::string()))),
      ws_server_(ws_server),
      autolink_tokens_(std::move(clock)),
      app_settings_(settings),
      addresses_(std::move(addresses)),
      endpoints_(std::move(endpoints)) {
  client_.SetInsecureSkipVerify(true)
      .SetConnectTimeout(std::chrono::seconds(5))
      .SetTimeout(std::chrono::seconds(15));
  app_name_ = config.value("/manifest/name"_json_pointer, std::string());
  const auto max = config.value("/adoption/maxInterfaces"_json_pointer, nlohmann::json());
  max_interfaces_ = max.is_number() ? max.get<double>() : 0;
  // Section "http.public" is the "public" part of "http".
  const auto port = config.value("/http/public/port"_json_pointer, nlohmann::json());
  if (port.is_number()) http_port_ = port.get<int>();
  mqtt_config_ = std::make_unique<nlohmann::json>(config.value("mqtt", nlohmann::json::object()));
}

Manager::~Manager() = default;

std::string Manager::MqttValue(const char* key) const { return TextOf(*mqtt_config_, key); }

std::vector<std::string> Manager::Offered(const std::string& device_ip) const {
  std::vector<std::string> all;
  try {
    all = addresses_ ? addresses_(device_ip) : std::vector<std::string>{};
  } catch (const std::exception& e) {
    throw Error("retrieving hosts", e);
  }
  const double limit = std::min(max_interfaces_, static_cast<double>(all.size()));
  all.resize(limit > 0 ? static_cast<std::size_t>(std::floor(limit)) : 0);
  return all;
}

std::unique_ptr<orvane::adoption::Requester> Manager::AdoptionRequest(const std::string& device_ip,
                                                                      const std::string& username,
                                                                      const std::string& password,
                                                                      const std::string& token,
                                                                      const std::string& path) {
  Ordered hosts = Ordered::array();
  for (const auto& ip : Offered(device_ip)) hosts.push_back(fmt::format("{}:{}/api{}", ip, http_port_, path));
  Ordered body;
  body["username"] = username;
  body["password"] = password;
  body["hosts"] = hosts;
  body["token"] = token;
  body["protocol"] = "wss";
  body["mode"] = 0;
  body["consoleAppId"] = app_settings_.Value("applicationId");
  body["consoleApp"] = app_name_;
  body["timezone"] = "";
  return std::make_unique<Request>(*this, std::move(body), device_ip);
}

std::unique_ptr<orvane::adoption::Requester> Manager::Autolink(const std::string& element_info,
                                                               std::string_view payload) {
  nlohmann::json in;
  try {
    in = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    throw Error("unmarshalling autolink payload", Error(Kind::kInvalid, e.what()));
  }
  if (!in.is_object()) throw Error("unmarshalling autolink payload", Error(Kind::kInvalid, "not a JSON object"));
  return std::make_unique<AutolinkReq>(*this, TextOf(in, "ap_mac"), element_info, TextOf(in, "sta_mac"));
}

std::unique_ptr<orvane::adoption::Requester> Manager::AutolinkRequest(const std::string& device_ip,
                                                                      std::string_view payload,
                                                                      const std::string& path) {
  const auto offered = Offered(device_ip);
  // A request without an address would leave the device nowhere to go.
  if (offered.empty()) throw Error(Kind::kUnavailable, "no console address to offer the device");
  const std::string app_id = app_settings_.Value("applicationId");
  std::string token;
  try {
    token = AesEncrypt(app_id, app_id);
  } catch (const std::exception& e) {
    throw Error("generating autolink aes token", e);
  }
  const std::string id = autolink_tokens_.Insert(token);
  Ordered info;
  info["token"] = id;
  info["host"] = offered.front();
  info["port"] = http_port_;
  info["path"] = "/api" + path;
  return Autolink(info.dump(), payload);
}

std::unique_ptr<orvane::adoption::Requester> Manager::AutolinkStandaloneRequest(std::string_view payload) {
  return Autolink(Ordered{{"mode", "standalone"}}.dump(), payload);
}

void Manager::SendRequest(orvane::adoption::Requester& request) {
  try {
    request.Send();
  } catch (const std::exception& e) {
    logger_.Errorf("sending adoption request: {}", nlohmann::json(std::string(e.what())).dump());
    throw;
  }
}

void Manager::SendAdoptionInfo(const std::string& mac, const std::string& device_ip, const std::string& ssh_user,
                               const std::string& ssh_password) {
  const auto offered = Offered(device_ip);
  if (offered.empty()) throw Error(Kind::kUnavailable, "no console address to offer the device");
  Ordered info;
  info["controller_uid"] = app_settings_.Value("applicationId");
  info["controller_ip"] = offered.front();
  if (auto url = boost::urls::parse_uri(MqttValue("host")); url && url->has_port() && url->port_number() != 0) {
    info["controller_port"] = static_cast<std::int64_t>(url->port_number());
  }
  if (!ssh_user.empty()) info["ssh_username"] = ssh_user;
  if (!ssh_password.empty()) info["ssh_password"] = ssh_password;
  std::string bytes;
  try {
    auto req = ncpv4::message::request::New("adopt");
    req.SetPayload(vodor::segment::Content::EncodedJSON(info.dump()));
    bytes = req.Build();
  } catch (...) {
    logger_.Error("failed to build binary message");
    throw;
  }
  logger_.Infof("Sending adoption info to device with mac {}", mac);
  try {
    ws_server_.Send(mac, bytes);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to sendAdoptionInfo, mac {}, {}", mac, e.what());
    Mark(mac, device_ip, kDeviceFailed);
    throw;
  }
  Mark(mac, device_ip, kDeviceAdopting);
}

void Manager::Mark(const std::string& mac, const std::string& ip, std::string_view state) {
  std::int64_t adopted = 0;
  {
    std::lock_guard lock(devices_mu_);
    auto& d = devices_[mac];
    d.mac = mac;
    if (!ip.empty()) d.ip = ip;
    d.state = std::string(state);
    d.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    for (const auto& [key, device] : devices_) adopted += device.state == kDeviceAdopted ? 1 : 0;
  }
  if (on_count_) on_count_(adopted);
}

std::vector<Device> Manager::Devices() const {
  std::vector<Device> out;
  {
    std::lock_guard lock(devices_mu_);
    for (const auto& [mac, device] : devices_) out.push_back(device);
  }
  const auto clients = ws_server_.Clients();
  for (auto& d : out) d.connected = std::find(clients.begin(), clients.end(), d.mac) != clients.end();
  return out;
}

void Manager::SendCertificate(const std::string& mac) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / (mac + "XXXXXX")).string();
  if (!::mkdtemp(dir.data())) {
    const Error e(Kind::kUnavailable, fmt::format("mkdtemp: {}", std::strerror(errno)));
    logger_.Errorf("Failed to create temp dir for certificate: {}", e.what());
    throw e;
  }
  struct Cleanup {
    const std::string& dir;
    const vask::logger::Logger& logger;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) logger.Errorf("error clearing tmp folder: {}", ec.message());
    }
  } cleanup{dir, logger_};
  try {
    orvane::adoption::certs::GenCerts(MqttValue("brokerCert"), MqttValue("brokerKey"), mac, dir + "/etc");
  } catch (const std::exception& e) {
    throw Error("generating certs for mqtt device", e);
  }
  const std::string tgz = dir + "/tls-cert.tgz";
  try {
    vask::archive::Tar(tgz, dir + "/etc", {vask::archive::GzipWriter()});
  } catch (const std::exception& e) {
    throw Error("creating tgz file", e);
  }
  std::ifstream in(tgz, std::ios::binary);
  std::stringstream archive;
  archive << in.rdbuf();
  if (!in) throw Error("reading tgz file", Error(Kind::kUnavailable, "read failed"));
  logger_.Infof("Sending certificate file to mac: {}", mac);
  std::string bytes;
  try {
    const std::string data = archive.str();
    auto req = ncpv4::message::request::New("addCerts");
    req.SetPayload(vodor::segment::Bytes(data.begin(), data.end()));
    bytes = req.Build();
  } catch (...) {
    logger_.Error("failed to build binary message");
    throw;
  }
  try {
    ws_server_.Send(mac, bytes);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send certificate files to mac {}, {}", mac, e.what());
    Mark(mac, "", kDeviceFailed);
    throw;
  }
  Mark(mac, "", kDeviceAdopted);
}

void Manager::VerifyClient(const orvane::adoption::ClientRequest& request) const {
  if (!request.tls) throw Error(Kind::kForbidden, "tls missing from req");
  if (request.websocket_protocol != "ncp4") {
    throw vask::errors::Newf(Kind::kForbidden, "invalid wss protocol[{}]", request.websocket_protocol);
  }
}

std::string Manager::ValidateAutolinkToken(const std::string& key, const std::string& token_id) const {
  return AesDecrypt(autolink_tokens_.Retrieve(token_id), key);
}

void Manager::StopWifiProbe(std::string_view body) {
  Ordered out;
  try {
    auto in = nlohmann::json::parse(body);
    if (!in.is_object()) throw std::invalid_argument("not a JSON object");
    out["ap_mac"] = TextOf(in, "ap_mac");
    out["sta_mac"] = TextOf(in, "sta_mac");
    out["done"] = in.contains("done") ? in.at("done").get<bool>() : true;
  } catch (const std::exception& e) {
    throw Error("decoding autolink", Error(Kind::kInvalid, e.what()));
  }
  const auto resp = Post(*this, endpoints_.network_app + "/element_adopt", out.dump());
  if (resp.status_code < 200 || resp.status_code > 299) {
    throw vask::errors::Newf(Kind::kUnavailable, "status code[{}] with response[{}]", resp.status_code, resp.body);
  }
}

}  // namespace orvane::internal::adoption
