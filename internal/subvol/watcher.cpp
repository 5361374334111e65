#include "internal/subvol/watcher.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/fswatcher/fswatcher.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::subvol {

namespace {

// A watcher instance may be between starts for a moment (at its first start
// and after a failure): ask again for a short while.
std::shared_ptr<fswatcher::Subscription> Subscribe(fswatcher::Watcher& watcher) {
  const auto deadline = std::chrono::steady_clock::now() + fswatcher::kRestartDelay + std::chrono::seconds(1);
  for (;;) {
    try {
      return watcher.Subscribe();
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() >= deadline) throw vask::errors::Error("new watcher", e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PoolWatcher::PoolWatcher(vask::logger::Logger logger, fswatcher::Watcher& watcher, std::string dir,
                         OnCreated on_created)
    : logger_(std::move(logger)), dir_(std::move(dir)), on_created_(std::move(on_created)) {
  sub_ = Subscribe(watcher);
  try {
    sub_->Add(dir_);
  } catch (const std::exception& e) {
    sub_->Close();
    throw vask::errors::Error("add watch list", e);
  }
  task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

PoolWatcher::~PoolWatcher() { Close(); }

void PoolWatcher::Close() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  if (sub_) sub_->Close();
}

void PoolWatcher::Loop(std::stop_token stop) {
  const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop);
  for (;;) {
    fswatcher::Event event;
    try {
      event = sub_->Recv(ctx);
    } catch (const std::exception& e) {
      // The subscription is spent (the instance ended or this reader fell
      // behind): the pool stays unwatched until its next ready hook, and
      // the scheduled scan still finds what arrives meanwhile.
      if (!stop.stop_requested()) logger_.Errorf("get watcher err: {}", e.what());
      return;
    }
    if (event.op != fswatcher::Op::kChanged || event.path == dir_) continue;
    try {
      on_created_(event.path);
      logger_.Debugf("handle event {} successfully", event.path);
    } catch (const std::exception& e) {
      logger_.Errorf("handle event {} err: {}", event.path, e.what());
    }
  }
}

}  // namespace sundrel::subvol
