#pragma once

// The task queues' error codes; the managers that queue work test for them.

#include <string_view>

namespace sundrel::taskqueue {

// Codes of the queue's and manager's refusals (compare with Error::Has).
inline constexpr std::string_view kErrQueueAtCapacity = "queue is at capacity";
inline constexpr std::string_view kErrTaskAlreadyExisted = "task already existed";

}  // namespace sundrel::taskqueue
