// The composition root: builds the process-wide objects in start-up order and runs the
// receive loop on the calling thread.
#pragma once

namespace tracker {

// Runs the tracker in the current working directory. Returns only on a fatal error:
// 1 for start-up failures, -1 after a standard exception.
int runTracker();

}  // namespace tracker
