// Helpers for the monitor protocol tests: frames as bytes and their decoding from heap blocks
// of exactly their size, so a sanitizer build catches any read past a frame.
#pragma once

#include <cstring>
#include <memory>

#include "../protocol/wire_util.h"
#include "monitor/monitor_msgs.h"

namespace monitortest {

using wiretest::Bytes;

inline Bytes frame(const tracker::MonitorMsg& m) { return m.encode(); }

// Decodes a whole frame as the tracker (request) or the client (answer) would; null when the
// frame is short, its length field disagrees with its size, the type is unknown or the body
// is malformed.
inline std::unique_ptr<tracker::MonitorMsg> decode(const Bytes& f, bool answer) {
  if (f.size() < 3) return nullptr;
  const int length = (f[1] << 8) | f[2];
  if (static_cast<size_t>(length) + 3 != f.size()) return nullptr;
  auto block = std::make_unique<uint8_t[]>(f.size());
  std::memcpy(block.get(), f.data(), f.size());
  std::unique_ptr<tracker::MonitorMsg> m =
      answer ? tracker::createAnswer(f[0], length) : tracker::createRequest(f[0], length);
  if (!m || !m->decodeBody(block.get(), 3)) return nullptr;
  return m;
}

template <typename T>
std::unique_ptr<T> decodeAs(const Bytes& f, bool answer) {
  std::unique_ptr<tracker::MonitorMsg> m = decode(f, answer);
  T* t = dynamic_cast<T*>(m.get());
  if (!t) return nullptr;
  m.release();
  return std::unique_ptr<T>(t);
}

// A frame of this type around the body, its length field matching.
inline Bytes frameOf(uint8_t type, const Bytes& body) {
  Bytes f = {type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  return wiretest::concat(f, body);
}

}  // namespace monitortest
