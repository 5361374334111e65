/*
 * Gathers failures and throws them as one error whose text, kind and code come from the parts.
 */
#include "internal/model/combined_error.h"

#include <fmt/format.h>

namespace sundrel::model {

namespace {

std::string JoinTexts(const std::vector<vask::errors::Error>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.what();
  }
  return out;
}

vask::errors::Kind CommonKind(const std::vector<vask::errors::Error>& errors) {
  if (errors.empty()) return vask::errors::Kind::kUnknown;
  return errors.front().kind();
}

// Walks the first error's causes from the outside in and returns the first non-empty code for
// which Has is true on every error.
std::string CommonCode(const std::vector<vask::errors::Error>& errors) {
  if (errors.empty()) return {};
  for (const vask::errors::Error* e = &errors.front(); e != nullptr; e = e->cause().get()) {
    if (e->code().empty()) continue;
    bool all = true;
    for (const auto& other : errors) all = all && other.Has(e->code());
    if (all) return e->code();
  }
  return {};
}

}  // namespace

// The base class is initialised before errors_, so the three helpers read the vector before it is
// moved from.
CombinedError::CombinedError(std::vector<vask::errors::Error> errors)
    : vask::errors::Error(CommonKind(errors), JoinTexts(errors), CommonCode(errors)), errors_(std::move(errors)) {}

void ErrorList::Add(const std::exception& e) {
  if (const auto* err = dynamic_cast<const vask::errors::Error*>(&e)) {
    errors_.push_back(*err);
  } else {
    errors_.push_back(vask::errors::Internal(e.what()));
  }
}

void ErrorList::ThrowIfAny() const {
  if (errors_.empty()) return;
  // A lone failure is thrown as it stands, without a CombinedError around it.
  if (errors_.size() == 1) throw errors_.front();
  throw CombinedError(errors_);
}

}  // namespace sundrel::model
