// The composition root: builds the process-wide objects in start-up order and runs the
// receive loop on the calling thread.
#pragma once

namespace tracker {

// Runs the tracker in the current working directory. argv may hold only --help or
// --version (answered, 0), anything else is refused with the usage (2). Returns 1 for
// start-up failures (settings that leave nothing to serve with, a port not bound), 0 after
// a stop signal.
int runTracker(int argc, char** argv);

}  // namespace tracker
