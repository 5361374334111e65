#pragma once

// The framework's message-box manager, its subscribe side: it keeps a
// websocket to the console's message box open, reads each message
// {"type", "namespace", "name", "payload": {"data": record}} and publishes
// the record on the broker of its name, for the user and group services.
//
//   auto box = std::make_shared<messagebox::Manager>(logger);
//   auto added = box->SubscribeUserGroupAdd(100);
//   std::jthread reader([box] { box->Connect("ws://127.0.0.1:11010/mb/sub"); });
//   EventUserGroupAdd e = added->Recv(ctx);
//   box->Close();                              // ends Connect, closes the subscriptions

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane/pkg/event/broker.h"
#include "orvane/pkg/messagebox/messagebox.h"
#include "vask/logger/logger.h"
#include "vask/websocket/client/client.h"

namespace orvane::internal::messagebox {

using orvane::messagebox::EventUserDelete;
using orvane::messagebox::EventUserGroupAdd;
using orvane::messagebox::EventUserGroupDelete;
using orvane::messagebox::EventUserGroupUpdate;

// The names of the messages the box sends, in namespace kNamespace.
inline constexpr std::string_view kNamespace = "nlp";
inline constexpr std::string_view kUserGroupAdd = "user_group_add";
inline constexpr std::string_view kUserGroupUpdate = "user_group_update";
inline constexpr std::string_view kUserGroupDelete = "user_group_delete";
inline constexpr std::string_view kUserDelete = "user_delete";

template <typename T>
using Subscription = std::shared_ptr<orvane::event::Subscription<T>>;

class Manager {
 public:
  explicit Manager(vask::logger::Logger logger);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Subscription<EventUserGroupAdd> SubscribeUserGroupAdd(std::size_t capacity);
  Subscription<EventUserGroupUpdate> SubscribeUserGroupUpdate(std::size_t capacity);
  Subscription<EventUserGroupDelete> SubscribeUserGroupDelete(std::size_t capacity);
  Subscription<EventUserDelete> SubscribeUserDelete(std::size_t capacity);

  // Publishes the record of one message on its broker. False, with a log
  // line, for a message that is not JSON, names another namespace or an
  // unknown event, or whose record does not decode: nothing is published
  // then.
  bool Deliver(std::string_view message);

  // Runs the connection to the box at `url`, redialling after every loss,
  // until Close; run it on a task of its own.
  void Connect(const std::string& url, const std::vector<vask::websocket::client::Option>& options = {});
  // Ends Connect and closes every subscription ("message box closed"). Safe
  // to call more than once.
  void Close();

 private:
  class Reader;

  vask::logger::Logger logger_;
  orvane::event::Broker<EventUserGroupAdd> group_add_;
  orvane::event::Broker<EventUserGroupUpdate> group_update_;
  orvane::event::Broker<EventUserGroupDelete> group_delete_;
  orvane::event::Broker<EventUserDelete> user_delete_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<vask::websocket::client::Client> client_;
};

}  // namespace orvane::internal::messagebox
