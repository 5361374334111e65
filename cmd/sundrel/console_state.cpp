/*
 * Turns change notices of the core client into two flags that are set once and never cleared. The
 * constructor subscribes to seven subjects, Connected() needs both flags, and the destructor
 * unsubscribes, so the client must outlive this object.
 */
#include "cmd/sundrel/console_state.h"

namespace sundrel::cmd {

NCoreConsoleState::NCoreConsoleState(orvane::ncore::CoreClient& ncore)
    : ncore_(ncore), seen_(std::make_shared<Seen>()) {
  auto on = [this](vask::observer::subject::Subject& subject, std::atomic<bool> Seen::*flag) {
    // Only a weak reference goes into the callback: a notice that comes once the flags are gone
    // does nothing.
    std::weak_ptr<Seen> weak = seen_;
    auto subscriber = vask::observer::subscriber::New([weak, flag](const std::any&) {
      if (auto seen = weak.lock()) ((*seen).*flag).store(true);
    });
    subject.Register(subscriber);
    registered_.emplace_back(&subject, std::move(subscriber));
  };
  // Every part of the information answer feeds one of these.
  on(ncore_.SystemPublic(), &Seen::info);
  on(ncore_.Hardware(), &Seen::info);
  on(ncore_.Storage(), &Seen::info);
  on(ncore_.Network(), &Seen::info);
  on(ncore_.ClientNetwork(), &Seen::info);
  on(ncore_.Firmware(), &Seen::info);
  on(ncore_.ConsoleStatus(), &Seen::status);
}

NCoreConsoleState::~NCoreConsoleState() {
  // Uses the raw subject pointers kept at registration.
  for (auto& [subject, subscriber] : registered_) subject->Unregister(subscriber);
}

bool NCoreConsoleState::Connected() const { return seen_->info.load() && seen_->status.load(); }

bool NCoreConsoleState::IsSetup() const { return ncore_.SysInfoSnapshot().is_setup; }

}  // namespace sundrel::cmd
