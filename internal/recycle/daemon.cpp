/*
 * Turns the personal drives' switch into one of two daemon requests, sent through a client it
 * borrows and does not own; Manager sees it as a Daemon.
 */
#include "client/client.h"
#include "internal/recycle/manager.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::recycle {
namespace {

class ClientDaemon final : public Daemon {
 public:
  explicit ClientDaemon(client::Client* client) : client_(client) {}
  void SetPersonalDriveRecycle(bool enabled) override {
    // Checked here and not in the constructor, so a Manager can be built without a client.
    if (client_ == nullptr) throw vask::errors::Unavailable("no configuration daemon client");
    client_->Send(enabled ? zdc::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE : zdc::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE);
  }

 private:
  client::Client* client_;
};

}  // namespace

std::shared_ptr<Daemon> NewDaemon(client::Client* client) { return std::make_shared<ClientDaemon>(client); }

}  // namespace sundrel::recycle
