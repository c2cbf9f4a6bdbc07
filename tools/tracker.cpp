// The tracker daemon. No arguments but --help and --version: it is configured by settings.ini
// in its working directory.
#include "app/tracker_app.h"

int main(int argc, char** argv) { return tracker::runTracker(argc, argv); }
