/*
 * Turns websocket messages into typed events and publishes each to the broker of its type. The
 * client hands incoming data to Reader, which passes it to Deliver; that checks the JSON envelope,
 * picks the broker by event name and decodes the record. Connect sets up the one client of the
 * manager, and Close disconnects it before ending all subscriptions with a common reason.
 */
#include "orvane/internal/messagebox/manager.h"

#include <nlohmann/json.hpp>

#include "orvane/internal/messagebox/errors.h"
#include "orvane/pkg/util/json_decode.h"

namespace orvane::internal::messagebox {

namespace {

// Decodes into a fresh record and publishes it after complete success, so subscribers do not see a
// half-filled one. A decoding error is logged and reported as false, not thrown to the websocket
// client.
template <typename T>
bool DecodeAndPublish(const nlohmann::json& data, orvane::event::Broker<T>& broker, const vask::logger::Logger& log,
                      std::string_view name) {
  T record;
  try {
    orvane::util::JSONDecode(data, record);
  } catch (const std::exception& e) {
    log.Errorf("decode message box event {} err: {}", name, e.what());
    return false;
  }
  broker.Publish(record);
  return true;
}

}  // namespace

// Hands every text or binary message of the connection to the manager.
class Manager::Reader final : public vask::websocket::client::MessageHandler {
 public:
  explicit Reader(Manager& m) : m_(m) {}
  void Handle(int, std::string_view data) override { m_.Deliver(data); }

 private:
  // A plain reference that keeps nothing alive: the manager has to outlive the deliveries made
  // through this handler.
  Manager& m_;
};

Manager::Manager(vask::logger::Logger logger)
    : logger_(std::move(logger)),
      group_add_(logger_, "EventUserGroupAdd"),
      group_update_(logger_, "EventUserGroupUpdate"),
      group_delete_(logger_, "EventUserGroupDelete"),
      user_delete_(logger_, "EventUserDelete") {}

Manager::~Manager() { Close(); }

Subscription<EventUserGroupAdd> Manager::SubscribeUserGroupAdd(std::size_t capacity) {
  return group_add_.Subscribe(capacity);
}
Subscription<EventUserGroupUpdate> Manager::SubscribeUserGroupUpdate(std::size_t capacity) {
  return group_update_.Subscribe(capacity);
}
Subscription<EventUserGroupDelete> Manager::SubscribeUserGroupDelete(std::size_t capacity) {
  return group_delete_.Subscribe(capacity);
}
Subscription<EventUserDelete> Manager::SubscribeUserDelete(std::size_t capacity) {
  return user_delete_.Subscribe(capacity);
}

// Returns true when a record was decoded and published, and false for everything ignored or
// refused.
bool Manager::Deliver(std::string_view message) {
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  const auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // At most 200 bytes are logged, so a huge message does not flood the log.
    logger_.Warnf("message box message is no JSON object: {}", message.substr(0, 200));
    return false;
  }
  // A missing key and a value that is not a string both read as empty, so {"name": 5} does not
  // throw a type error.
  const auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string name = text("name");
  if (text("namespace") != kNamespace) {
    logger_.Debugf("message box message of namespace {} ignored", text("namespace"));
    return false;
  }
  // Stays null when "payload" or its "data" is missing, so the single check below covers those
  // cases as well as data of the wrong kind, such as [1].
  nlohmann::json data;
  if (auto p = j.find("payload"); p != j.end() && p->is_object()) {
    if (auto d = p->find("data"); d != p->end()) data = *d;
  }
  if (!data.is_object()) {
    logger_.Warnf("message box event {} without a record", name);
    return false;
  }
  if (name == kUserGroupAdd) return DecodeAndPublish(data, group_add_, logger_, name);
  if (name == kUserGroupUpdate) return DecodeAndPublish(data, group_update_, logger_, name);
  if (name == kUserGroupDelete) return DecodeAndPublish(data, group_delete_, logger_, name);
  if (name == kUserDelete) return DecodeAndPublish(data, user_delete_, logger_, name);
  logger_.Debugf("message box event {} ignored", name);
  return false;
}

void Manager::Connect(const std::string& url, const std::vector<vask::websocket::client::Option>& options) {
  std::shared_ptr<vask::websocket::client::Client> client;
  {
    std::lock_guard lock(mu_);
    // client_ is not cleared here or in Close, so a second call does nothing, even after the first
    // connection has ended.
    if (closed_ || client_) return;
    client_ = vask::websocket::client::New(url, std::make_shared<Reader>(*this), logger_, options);
    client = client_;
  }
  // Called without the lock, so a slow connection attempt does not hold up Close.
  client->Connect();
}

void Manager::Close() {
  std::shared_ptr<vask::websocket::client::Client> client;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock, so a second Close returns early and a later Connect creates no client.
    closed_ = true;
    client = client_;
  }
  // The source of messages is shut down before the brokers close.
  if (client) client->Disconnect();
  const vask::errors::Error reason(vask::errors::Kind::kCanceled, std::string(kErrMessageBoxClosed),
                                   std::string(kErrMessageBoxClosed));
  group_add_.CloseWithError(reason);
  group_update_.CloseWithError(reason);
  group_delete_.CloseWithError(reason);
  user_delete_.CloseWithError(reason);
}

}  // namespace orvane::internal::messagebox
