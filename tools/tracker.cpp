// The tracker daemon. No arguments: it is configured by settings.ini in its working directory.
#include "app/tracker_app.h"

int main() { return tracker::runTracker(); }
