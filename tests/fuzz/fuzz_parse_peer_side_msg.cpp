// A peer's view of a datagram from the tracker: the length rule, then parsePeerSideMsg, and
// what decodes must encode again to the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64000) return 0;
  auto block = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(block.get(), data, size);
  if (!tracker::Msg::checkDatagram(block.get(), static_cast<int>(size))) return 0;
  std::unique_ptr<tracker::Msg> m = tracker::Msg::parsePeerSideMsg(block.get());
  if (!m) return 0;
  if (m->toString().empty() || m->totalLength() != static_cast<int>(size)) std::abort();
  (void)m->encode();
  return 0;
}
