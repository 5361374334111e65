#pragma once

// The schedule manager's errors; its callers test for them by code.

#include "vask/errors/error.h"

namespace sundrel::cron {

// Errors of the schedule manager, with the codes kCronInvalidJob,
// kCronInvalidSchedule, kCronNotFound and kCronTimezoneAlreadySet of
// vask/errors/codes.h. Errors that the manager builds over one of them
// ("invalid job: missing Do") carry its code.
vask::errors::Error ErrInvalidJob();                 // "invalid job"
vask::errors::Error ErrInvalidSchedule();            // "invalid schedule"
vask::errors::Error ErrNotFound();                   // "not found"
vask::errors::Error ErrTimezoneAlreadySet();         // "timezone already set"
vask::errors::Error ErrDayOfMonthOutOfRange();       // "invalid job: day of month should be 1~28"
vask::errors::Error ErrDuplicateDayOfMonth();        // "invalid job: duplicate monthly day"
vask::errors::Error ErrDayOfWeekOutOfRange();        // "invalid job: day of week should be 0~6"
vask::errors::Error ErrDuplicateDayOfWeek();         // "invalid job: duplicate weekly day"

}  // namespace sundrel::cron
