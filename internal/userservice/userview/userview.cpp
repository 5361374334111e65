#include "internal/userservice/userview/userview.h"

#include <utility>

namespace sundrel::userservice::userview {

namespace {

constexpr int kNamesKey = 0;

std::function<std::chrono::steady_clock::time_point()> ClockOf(const Options& o) {
  if (o.now) return o.now;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

UserView::UserView(Options options)
    : options_(std::move(options)),
      names_(1, options_.ttl, ClockOf(options_)),
      accounts_(options_.accounts, options_.ttl, ClockOf(options_)) {}

std::shared_ptr<const model::OwnerMap> UserView::Names() {
  if (auto kept = names_.Get(kNamesKey)) return *kept;
  const std::uint64_t generation = generation_.load();
  auto read = std::make_shared<const model::OwnerMap>(options_.names());
  std::lock_guard lock(mu_);
  if (generation_.load() == generation) names_.Add(kNamesKey, read);
  return read;
}

std::string UserView::Account(const std::string& uid) {
  if (auto kept = accounts_.Get(uid)) return *kept;
  const std::uint64_t generation = generation_.load();
  std::string name = options_.account(uid);
  std::lock_guard lock(mu_);
  if (generation_.load() == generation) accounts_.Add(uid, name);
  return name;
}

void UserView::Invalidate() {
  std::lock_guard lock(mu_);
  generation_.fetch_add(1);
  names_.Clear();
  accounts_.Clear();
}

}  // namespace sundrel::userservice::userview
