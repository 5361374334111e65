/*
 * Keeps a JSON document in memory and on disk, and a clock whose time can be shifted or scaled.
 * Get and Has read the document under mu_; Set and Erase change a copy, swap it in and save the
 * whole document, swapping back if the save throws. The clock stores a pair of base times and a
 * speed, from which Now computes the model time on demand.
 */
#include "platform/daemon/model.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using nlohmann::json;

struct Model::Doc {
  json value = json::object();
};

Model::Model(std::string path) : path_(std::move(path)), doc_(std::make_unique<Doc>()) {
  std::ifstream in(path_);
  // A file that can't be opened leaves the empty object from Doc, which is how a first run starts.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    doc_->value = json::parse(ss.str());
  } catch (const json::exception& e) {
    throw vask::errors::Internal("model file " + path_ + " is corrupt: " + e.what());
  }
}

Model::~Model() = default;

namespace {

json::json_pointer ParsePointer(const std::string& pointer) {
  try {
    return json::json_pointer(pointer);
  } catch (const json::exception& e) {
    throw vask::errors::Invalid("bad JSON pointer \"" + pointer + "\": " + e.what());
  }
}

// Whether `p` names a value, also when a step runs through a scalar (where
// the library would throw instead of answering no).
bool Contains(const json& doc, const json::json_pointer& p) {
  try {
    return doc.contains(p);
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

// Null stands for a missing value as well as for a stored null; Has tells the two apart.
json Model::Get(const std::string& pointer) const {
  auto p = ParsePointer(pointer);
  std::lock_guard lock(mu_);
  if (!Contains(doc_->value, p)) return nullptr;
  return doc_->value.at(p);
}

bool Model::Has(const std::string& pointer) const {
  auto p = ParsePointer(pointer);
  std::lock_guard lock(mu_);
  return Contains(doc_->value, p);
}

void Model::Set(const std::string& pointer, const json& value) {
  auto p = ParsePointer(pointer);
  std::lock_guard lock(mu_);
  // Built on a copy, so that a pointer that fails half-way changes nothing.
  json next = doc_->value;
  try {
    // Missing steps are created on the way: "/a/b" set to 1 on {} gives {"a": {"b": 1}}.
    next[p] = value;
  } catch (const json::exception& e) {
    throw vask::errors::Invalid("cannot set " + pointer + ": " + e.what());
  }
  // The empty pointer replaces the whole document, so a value such as 5 would otherwise become the
  // root.
  if (!next.is_object()) throw vask::errors::Invalid("the model's root must stay an object");
  std::swap(doc_->value, next);
  try {
    SaveLocked();
  } catch (...) {
    // After the first swap next holds the old document, so this restores it.
    std::swap(doc_->value, next);
    throw;
  }
}

void Model::Erase(const std::string& pointer) {
  auto p = ParsePointer(pointer);
  std::lock_guard lock(mu_);
  json next = doc_->value;
  if (p.empty()) {
    next = json::object();
  } else if (Contains(next, p)) {
    json& parent = next.at(p.parent_pointer());
    if (parent.is_object()) {
      parent.erase(p.back());
    } else if (parent.is_array()) {
      // contains() accepted the token, so it is a valid index.
      parent.erase(static_cast<std::size_t>(std::stoull(p.back())));
    }
  }
  std::swap(doc_->value, next);
  try {
    SaveLocked();
  } catch (...) {
    std::swap(doc_->value, next);
    throw;
  }
}

void Model::Reset() {
  std::lock_guard lock(mu_);
  doc_->value = json::object();
  SaveLocked();
}

// The caller must hold mu_. The text goes to a file beside the model and is renamed over it only
// when complete, so a failed write leaves the previous model file intact.
void Model::SaveLocked() const {
  fs::path tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc_->value.dump();
    out.flush();
    if (!out) throw vask::errors::Internal("save model err: " + tmp.string());
  }
  fs::rename(tmp, path_);
}

Clock::time_point Clock::Now() const {
  std::lock_guard lock(mu_);
  auto real = std::chrono::system_clock::now() - base_real_;
  // At speed 60 with base_model_ at 12:00, two real seconds after base_real_ give 12:02.
  return base_model_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * speed_);
}

void Clock::Advance(std::chrono::milliseconds by) {
  // Now() locks mu_ itself, so it is called before the lock is taken here.
  time_point now = Now();
  std::lock_guard lock(mu_);
  base_real_ = std::chrono::system_clock::now();
  base_model_ = now + by;
}

void Clock::SetSpeed(double speed) {
  if (speed <= 0) throw vask::errors::Invalid("clock speed must be positive");
  time_point now = Now();
  std::lock_guard lock(mu_);
  // Moving both bases makes the new speed count from this moment: ten seconds in at speed 1,
  // switching to 2 without it would jump the clock from 10 to 20.
  base_real_ = std::chrono::system_clock::now();
  base_model_ = now;
  speed_ = speed;
}

void Clock::Set(time_point now) {
  std::lock_guard lock(mu_);
  base_real_ = std::chrono::system_clock::now();
  base_model_ = now;
}

double Clock::Speed() const {
  std::lock_guard lock(mu_);
  return speed_;
}

}  // namespace sundrel::platform::daemon
