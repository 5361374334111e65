#include "internal/model/m365_restoration.h"

namespace sundrel::model {

std::string_view RestorationStatusText(RestorationStatus status) {
  switch (status) {
    case RestorationStatus::kIdle:
      return "idle";
    case RestorationStatus::kInProgress:
      return "in-progress";
    case RestorationStatus::kSucceeded:
      return "succeeded";
    case RestorationStatus::kFailed:
      return "failed";
    case RestorationStatus::kCancelled:
      return "cancelled";
    case RestorationStatus::kPartiallySuccessful:
      return "partially-successful";
  }
  return "unknown";
}

}  // namespace sundrel::model
