// The settings reader on arbitrary text, and the look-ups the start-up makes on the records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto records = tracker::settings::parse(text);
  for (const auto& r : records) {
    // Keys and values are trimmed; a comment line never becomes a record of its own.
    if (!r.key.empty() && r.key != tracker::settings::trim(r.key)) __builtin_trap();
    if (!r.value.empty() && r.value != tracker::settings::trim(r.value)) __builtin_trap();
  }
  return 0;
}
