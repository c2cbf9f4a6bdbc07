// The tracker's view of a datagram: the length rule, then parseMsg; whatever decodes must
// print and keep its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64000) return 0;  // the receive buffer's size; longer datagrams are dropped unread
  // A block of exactly the datagram's size, so any read past it is caught.
  auto block = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(block.get(), data, size);
  if (!tracker::Msg::checkDatagram(block.get(), static_cast<int>(size))) return 0;
  std::unique_ptr<tracker::Msg> m = tracker::Msg::parseMsg(block.get());
  if (!m) return 0;
  if (m->toString().empty() || m->totalLength() != static_cast<int>(size)) std::abort();
  return 0;
}
