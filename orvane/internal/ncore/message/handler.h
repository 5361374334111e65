#pragma once

#include <memory>
#include <string_view>

#include "orvane/internal/event/manager.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/logger/logger.h"
#include "vask/requestmanager/requestmanager.h"
#include "vask/websocket/client/client.h"

namespace orvane::ncore::message {

// Routes what the console core sends: responses to the request manager,
// events to the event manager's subject of the same name. Runs on the
// websocket reader thread, one frame at a time.
class Handler : public vask::websocket::client::MessageHandler {
 public:
  Handler(vask::logger::Logger logger, std::shared_ptr<vask::requestmanager::Manager> request_manager,
          std::shared_ptr<orvane::event::Manager> event_manager);

  void Handle(int message_type, std::string_view data) override;
  void HandleEvent(const ncpv4::Message& message);
  void HandleResponse(const ncpv4::Message& message);

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::requestmanager::Manager> request_manager_;
  std::shared_ptr<orvane::event::Manager> event_manager_;
};

}  // namespace orvane::ncore::message
