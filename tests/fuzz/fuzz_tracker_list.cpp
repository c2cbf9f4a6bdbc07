// The tracker-list parser on arbitrary downloaded text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/tracker_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto list = tracker::parseTrackerList(text);
  // Each entry needs at least "0.0.0.0" worth of text.
  if (list.size() > size) __builtin_trap();
  for (uint32_t a : list) (void)tracker::dottedAddress(a);
  return 0;
}
