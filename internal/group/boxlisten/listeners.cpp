/*
 * Passes the ids in group events from the message box on to handlers. The constructor opens the
 * three subscriptions and starts a thread on each, every thread running the same loop until its
 * subscription closes. Stop closes the subscriptions first, which is what ends the loops, and then
 * joins the threads.
 */
#include "internal/group/boxlisten/listeners.h"

#include <utility>

namespace sundrel::group::boxlisten {

namespace {

// Takes the subscription's events until it is closed.
template <typename Sub>
void Listen(const vask::logger::Logger& log, const Sub& sub, const std::function<void(const model::Uuid&)>& handler,
            const char* kind) {
  while (true) {
    std::string id;
    try {
      id = sub->Recv(vask::ctx::Background()).unique_id;
    } catch (const std::exception&) {
      return;  // closed
    }
    const auto uuid = model::Uuid::Parse(id);
    if (!uuid) {
      log.Errorf("parse group id {} of {} event err: not a uuid", id, kind);
      continue;
    }
    // A kind left without a handler still has its events taken, so its subscription keeps
    // draining.
    if (handler) handler(*uuid);
  }
}

}  // namespace

Listeners::Listeners(vask::logger::Logger logger, orvane::internal::messagebox::Manager& box, Handlers handlers)
    : logger_(std::move(logger)) {
  logger_.Infof("Starting group event listening...");
  added_ = box.SubscribeUserGroupAdd(kBuffer);
  updated_ = box.SubscribeUserGroupUpdate(kBuffer);
  deleted_ = box.SubscribeUserGroupDelete(kBuffer);
  tasks_.emplace_back([this, h = std::move(handlers.added)] { Listen(logger_, added_, h, "group added"); });
  tasks_.emplace_back([this, h = std::move(handlers.updated)] { Listen(logger_, updated_, h, "group updated"); });
  tasks_.emplace_back([this, h = std::move(handlers.deleted)] { Listen(logger_, deleted_, h, "group deleted"); });
}

Listeners::~Listeners() { Stop(); }

void Listeners::Stop() {
  // The destructor calls this again after an explicit Stop; the second call does nothing.
  if (stopped_) return;
  stopped_ = true;
  logger_.Infof("Stopping group event listening...");
  if (added_) added_->Close();
  if (updated_) updated_->Close();
  if (deleted_) deleted_->Close();
  // Must follow the closes: the threads sit in Recv without a deadline and read the subscriptions
  // through this object.
  tasks_.clear();  // joins
}

}  // namespace sundrel::group::boxlisten
