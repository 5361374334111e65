#pragma once

// Deduplication estimates pushed to the console owner as they change.
//
//   OnDeduplicationRatioEstimationUpdated(manager, *dedup->OnDeduplicationRatioEstimationUpdated());

#include "vask/observer/subject/subject.h"

namespace sundrel::notification {

class Manager;

// Each published estimate (deduplication::zfs::Estimation) becomes one
// "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED" to the owner; other values are
// ignored. The subscription lasts as long as the observable.
void OnDeduplicationRatioEstimationUpdated(Manager& manager, vask::observer::subject::Observable& estimates);

}  // namespace sundrel::notification
