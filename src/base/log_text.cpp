/*
 * Copies text byte by byte, writing control bytes as hex escapes.
 */
#include "base/log_text.h"

namespace tracker {

std::string escapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A UTF-8 byte held in a signed char would be negative and pass for one below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tracker
