#pragma once

// Test support for restorations: the backed-up OneDrive of browse_testing.h
// restored back into the Graph stand-in through the service, with helpers
// to read the stand-in's side over Graph and its control API.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/browse/browse_testing.h"
#include "internal/protect/m365backup/restore/restore_manager.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::protect::m365backup::browse::testing {

using namespace std::chrono_literals;
using model::RestorationStatus;
using nlohmann::json;
using store::testing::kTenant;

struct Event {
  std::string id;
  RestorationStatus status;
  std::int64_t processed = 0;
  std::int64_t total = 0;
  restore::RestorationScope scope;
};

// A OneDrive at the stand-in backed up twice by the service's loop (see
// browse_testing.h), a started service with short restore periods, and
// the restorations' published events recorded.
class RestoreTest : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Short progress periods; Make() rebuilds with them.
    auto loop_tune = tune;
    tune = [loop_tune](service::Service::Deps& d) {
      if (loop_tune) loop_tune(d);
      d.restore_progress_interval = 40ms;
      d.restore_fallback = 200ms;
    };
    Make();
    svc->OnStoragePoolReady()("pool-1");
    BackUpTwice();
    if (HasFatalFailure()) return;
    Record();
  }

  void Record() {
    svc->AddOnRestorationStatusChangedCallback(
        [this](const vask::ctx::Context&, const model::Restoration& r, const restore::RestorationScope& s) {
          std::lock_guard lock(events_mu);
          events.push_back({r.id, r.status, r.progress.processed_items, r.progress.total_items, s});
        });
  }
  std::vector<Event> EventsOf(const std::string& id) {
    std::lock_guard lock(events_mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }

  // The restoration's events once the last one told its end (the store
  // has the end a moment before the clients are told).
  std::vector<Event> EventsUntilEnd(const std::string& id) {
    EXPECT_TRUE(Eventually([&] {
      auto ev = EventsOf(id);
      return !ev.empty() && Final(ev.back().status);
    })) << id;
    return EventsOf(id);
  }
  static bool Final(RestorationStatus s) {
    return s != RestorationStatus::kIdle && s != RestorationStatus::kInProgress;
  }
  model::Restoration Get(const std::string& id) { return store->GetRestoration(vask::ctx::Background(), id); }
  model::Restoration WaitFinal(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return Final(Get(id).status); }, 30s)) << id;
    return Get(id);
  }
  model::Restoration Restore(const std::vector<std::string>& items, const std::string& conflict,
                             const std::string& path = "", std::uint64_t version = 2) {
    return svc->CreateOneDriveRestorationByEmail(vask::ctx::Background(), task.id, "u1@a.example", "u1@a.example",
                                                 version, items, conflict, false, path)
        .restoration;
  }

  // Graph over the stand-in with an app token.
  json Graph(const std::string& path) {
    vask::http::server::Headers h;
    h.Set("Authorization", "Bearer " + standin.IssueToken(kTenant, "app-a", ""));
    auto r = vask::http::server::testing::Do(standin.GraphPort(), "GET", "/v1.0" + path, h);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::map<std::string, std::string> Children(const std::string& folder) {
    std::map<std::string, std::string> out;
    const json listing = Graph("/users/u1/drive/items/" + folder + "/children");
    for (const auto& it : listing["value"]) {
      out[it["name"].get<std::string>()] = it["id"].get<std::string>();
    }
    return out;
  }
  std::string RootID() { return Graph("/users/u1/drive/root")["id"].get<std::string>(); }
  json Content(const std::string& item_id) {
    auto [st, out] =
        standin.Control("GET", fmt::format("/tenants/{}/drives/{}/items/{}/content", kTenant, kDrive, item_id), "");
    EXPECT_EQ(st, 200) << out.dump();
    return out;
  }
  // Every small upload waits `ms` at the stand-in.
  void DelayUploads(int ms, int count = 200) {
    Fault("*:/content", "delay", count, 503, ms);
  }
  void FailUpload(const std::string& name) { Fault("*" + name + ":/content", "status", 50, 400); }
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& r : standin.Requests()) {
      if (r.origin != "identity" && r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  std::mutex events_mu;
  std::vector<Event> events;
};

}  // namespace sundrel::protect::m365backup::browse::testing
