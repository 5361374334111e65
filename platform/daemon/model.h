#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sundrel::platform::daemon {

// The stand-ins' one model of the console (users, disks, pools, daemon
// state, ...), a JSON document addressed by JSON pointers. Every change is
// saved atomically, so a restarted daemon resumes where it stopped.
class Model {
 public:
  // Loads `path` when it exists; a corrupt file is an error, never a silent reset.
  explicit Model(std::string path);
  ~Model();

  // A malformed pointer, or one that runs through a value that cannot hold
  // it (a text, an array index that is no number), throws
  // vask::errors::Error of kind invalid; the model is then unchanged.

  // The value at `pointer` ("" is the whole document); null when absent.
  nlohmann::json Get(const std::string& pointer) const;
  // Whether a value (null included) is at `pointer`.
  bool Has(const std::string& pointer) const;
  // Sets the value at `pointer`, creating parent objects.
  void Set(const std::string& pointer, const nlohmann::json& value);
  // Removes the value at `pointer`; absent is fine.
  void Erase(const std::string& pointer);
  // Empties the document.
  void Reset();

 private:
  void SaveLocked() const;

  std::string path_;
  mutable std::mutex mu_;
  struct Doc;
  std::unique_ptr<Doc> doc_;
};

// Time as the stand-ins see it: real time shifted by an offset and running at
// a chosen speed, so that slow processes (RAID sync, scrubs, SMART tests)
// can be made to finish without waiting.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  time_point Now() const;
  void Advance(std::chrono::milliseconds by);
  // Speed 1 is real time; 60 makes a minute pass every second.
  void SetSpeed(double speed);
  void Set(time_point now);
  double Speed() const;

 private:
  mutable std::mutex mu_;
  // Model time = base_model_ + (real now - base_real_) * speed_.
  time_point base_real_ = std::chrono::system_clock::now();
  time_point base_model_ = base_real_;
  double speed_ = 1.0;
};

}  // namespace sundrel::platform::daemon
