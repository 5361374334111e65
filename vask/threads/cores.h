#pragma once

namespace vask::threads {

// The processors this process may run on (its affinity mask), at least 1.
int UsableCores();

}  // namespace vask::threads
