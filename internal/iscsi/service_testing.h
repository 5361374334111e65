#pragma once

// Stand-ins of the service's collaborators for its tests: a target command
// layer that records every change and fails on request, a console model with
// two connected ports, and an event center's receiving ends.

#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/iscsi/targetcli.h"
#include "internal/network/source.h"

namespace sundrel::iscsi::testing {

using vask::errors::Error;

// Every change as one line "Op arg ..."; `fail` names the op that throws.
class RecordingTargetCLI final : public TargetCLIManager {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }
  std::string fail;
  // Records (and fails on request) a change made outside the command layer,
  // so one list shows the order of both.
  void Note(const std::string& line) { Do(line); }

  void CreateACL(const Context&, const std::string& iqn, const std::string& ini) override { Do("CreateACL " + iqn + " " + ini); }
  void CreateLUN(const Context&, const std::string& n, const std::string& f, const std::string& w) override {
    Do("CreateLUN " + n + " " + f + " " + w);
  }
  void CreatePortal(const Context&, const std::string& iqn, const std::string& ip, int port) override {
    Do("CreatePortal " + iqn + " " + ip + ":" + std::to_string(port));
  }
  void CreateTarget(const Context&, const std::string& iqn) override { Do("CreateTarget " + iqn); }
  void DeleteACL(const Context&, const std::string& iqn, const std::string& ini) override { Do("DeleteACL " + iqn + " " + ini); }
  void DeleteLUN(const Context&, const std::string& n) override { Do("DeleteLUN " + n); }
  void DeletePortal(const Context&, const std::string& iqn, const std::string& ip, int port) override {
    Do("DeletePortal " + iqn + " " + ip + ":" + std::to_string(port));
  }
  void DeleteTarget(const Context&, const std::string& iqn) override { Do("DeleteTarget " + iqn); }
  void DisableTarget(const Context&, const std::string& iqn) override { Do("DisableTarget " + iqn); }
  void EnableTarget(const Context&, const std::string& iqn) override { Do("EnableTarget " + iqn); }
  void MapLUN(const Context&, const std::string& iqn, int lun, const std::string& n) override {
    Do("MapLUN " + iqn + " " + std::to_string(lun) + " " + n);
  }
  void MapLUNToACL(const Context&, const std::string& iqn, const std::string& ini, int lun, const std::string& n) override {
    Do("MapLUNToACL " + iqn + " " + ini + " " + std::to_string(lun) + " " + n);
  }
  void Restore(const Context&) override { Do("Restore"); }
  void SaveConfig(const Context&) override { Do("SaveConfig"); }
  void SetLUNAttributes(const Context&, const std::string& n, const AttributeMap&) override { Do("SetLUNAttributes " + n); }
  void SetTargetAttributes(const Context&, const std::string& iqn, const AttributeMap& a) override {
    Do("SetTargetAttributes " + iqn + Joined(a));
  }
  void SetTargetParameters(const Context&, const std::string& iqn, const AttributeMap& a) override {
    Do("SetTargetParameters " + iqn + Joined(a));
  }
  void UnmapLUN(const Context&, const std::string& iqn, int lun) override { Do("UnmapLUN " + iqn + " " + std::to_string(lun)); }
  void UnmapLUNFromACL(const Context&, const std::string& iqn, const std::string& ini, int lun) override {
    Do("UnmapLUNFromACL " + iqn + " " + ini + " " + std::to_string(lun));
  }

 private:
  static std::string Joined(const AttributeMap& a) {
    std::string s;
    for (const auto& [k, v] : a) s += " " + k + "=" + v;
    return s;
  }
  void Do(const std::string& line) {
    std::lock_guard l(mu_);
    lines_.push_back(line);
    if (!fail.empty() && line.rfind(fail + " ", 0) == 0) throw Error(vask::errors::Kind::kInternal, fail + " refused");
    if (!fail.empty() && line == fail) throw Error(vask::errors::Kind::kInternal, fail + " refused");
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A console of the model whose ports are eth0, eth1 and eth2 (sys id 22);
// eth0 and eth1 have addresses, eth2 is not connected.
class Model22 final : public features::HardwareManager {
 public:
  std::optional<orvane::hardware::Hardware> GetHardware() const override {
    orvane::hardware::Hardware h;
    h.sys_id = 22;
    return h;
  }
};
class Interfaces final : public network::Source {
 public:
  std::optional<orvane::network::Network> Network() const override {
    orvane::network::Network n;
    n.interfaces["eth0"] = {{.address = "10.0.0.5", .family = "IPv4"}};
    n.interfaces["eth1"] = {{.address = "10.0.1.5", .family = "IPv4"}};
    return n;
  }
  std::vector<orvane::network::ClientNetwork> ClientNetworks() const override { return {}; }
};

// What reached the event center: the legacy types and the new messages.
class Recorder final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard l(mu_);
    messages_.push_back(m->GetTypeName() + " " + m->ShortDebugString());
  }
  void HandleEvents(const std::vector<eventcenter::SysEvent>& events) override {
    std::lock_guard l(mu_);
    for (const auto& e : events) legacy_.push_back(e.type);
  }
  std::vector<std::string> Messages() {
    std::lock_guard l(mu_);
    return messages_;
  }
  std::vector<std::string> Legacy() {
    std::lock_guard l(mu_);
    return legacy_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> legacy_;
};

}  // namespace sundrel::iscsi::testing
