/*
 * Turns monitor messages into frames and back again for both ends of a stream connection. Going
 * out, send() takes the frame from encode(), which writes the header and lets the virtual
 * encodeBody() fill in the rest. Coming in, receiveFrame() reads the header, then the body it
 * announces, makes an object from the type code and has it decode itself. The two public receive
 * functions differ only in the factory they select, and one absolute deadline covers the header
 * and the body together.
 */
#include "monitor/monitor_msg.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "monitor/monitor_msgs.h"
#include "protocol/byte_codec.h"

namespace tracker {

MonitorMsg::MonitorMsg(uint8_t type_, int bodyLength_) : type(type_), bodyLength(bodyLength_) {}

std::string MonitorMsg::toString() const { return "MsgType=MonitorMsg;type=" + std::to_string(type); }

void MonitorMsg::encodeBody(uint8_t*) const {}

bool MonitorMsg::decodeBody(const uint8_t*, int) { return true; }

// A bodyLength outside 0 to 65535 gives no bytes, because the header has 16 bits for it; send()
// reports that as -1. The frame starts zeroed, so a bare MonitorMsg with a body length sends that
// many zero bytes.
std::vector<uint8_t> MonitorMsg::encode() const {
  if (bodyLength < 0 || bodyLength > kMaxBodyLength) return {};
  std::vector<uint8_t> frame(static_cast<size_t>(frameLength()), 0);
  ByteWriter w(frame.data(), kHeaderSize);
  w.u8(type);
  w.u16(static_cast<uint16_t>(bodyLength));
  // encodeBody() gets the start of the frame, not of the body, and must skip the header itself.
  encodeBody(frame.data());
  return frame;
}

int MonitorMsg::send(int socket) const {
  const std::vector<uint8_t> frame = encode();
  if (frame.empty()) return -1;
  size_t sent = 0;
  // A stream socket may take only part of the frame, so each pass goes on at sent: if 200 of 303
  // bytes were taken, the next call offers the last 103. After a failure part of the frame may
  // already be out, so the stream may no longer stand at a frame boundary.
  while (sent < frame.size()) {
    // MSG_NOSIGNAL: a client that went away must not end the tracker with SIGPIPE.
    const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

std::unique_ptr<MonitorMsg> createRequest(uint8_t type, int bodyLength) {
  switch (static_cast<MonitorType>(type)) {
    case MonitorType::kAuth: return std::make_unique<AuthMsg>(BodyLength{bodyLength});
    case MonitorType::kAllDataReq: return std::make_unique<AllDataReqMsg>(BodyLength{bodyLength});
    case MonitorType::kMainDataReq: return std::make_unique<MonitorMsg>(type, bodyLength);
    case MonitorType::kContentMgtReq: return std::make_unique<ContentMgtReqMsg>(BodyLength{bodyLength});
    case MonitorType::kGroupMediaEdit: return std::make_unique<GroupMediaEditMsg>(BodyLength{bodyLength});
    case MonitorType::kEditPolicy: return std::make_unique<EditPolicyMsg>(BodyLength{bodyLength});
    case MonitorType::kAccountsEdit: return std::make_unique<AccountsEditMsg>(BodyLength{bodyLength});
    case MonitorType::kAccountReq: return std::make_unique<AccountReqMsg>(BodyLength{bodyLength});
    case MonitorType::kInsertMedia: return std::make_unique<InsertMediaMsg>(BodyLength{bodyLength});
    default: return nullptr;
  }
}

std::unique_ptr<MonitorMsg> createAnswer(uint8_t type, int bodyLength) {
  switch (static_cast<MonitorType>(type)) {
    case MonitorType::kAuthAck: return std::make_unique<AuthMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kAllDataReqAck: return std::make_unique<AllDataReqMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kMainDataReqAck: return std::make_unique<MainDataReq_Ack>(BodyLength{bodyLength});
    case MonitorType::kPolicyAck: return std::make_unique<PolicyMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kMediaAck: return std::make_unique<MediaMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kEditPolicyAck: return std::make_unique<EditPolicyMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kAccountReqAck: return std::make_unique<AccountReqMsg_Ack>(BodyLength{bodyLength});
    case MonitorType::kInsertMediaAck: return std::make_unique<InsertMediaMsg_Ack>(BodyLength{bodyLength});
    default: return nullptr;
  }
}

int64_t monotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Fills buffer[0..n) from the socket. On failure the receipt holds the failing receive's
// result, its errno or the time-out.
bool receiveExactly(int socket, uint8_t* buffer, int n, int64_t deadlineMs, MonitorReceipt& out) {
  int have = 0;
  while (have < n) {
    // The deadline is a point in time, so bytes that trickle in do not extend it. A negative one
    // skips poll() and leaves the waiting to recv().
    if (deadlineMs >= 0) {
      const int64_t left = deadlineMs - monotonicMillis();
      if (left <= 0) {
        out.timedOut = true;
        out.count = -1;
        out.error = ETIMEDOUT;
        return false;
      }
      pollfd p{socket, POLLIN, 0};
      // The wait is capped so that it fits the int of poll(). With 150000 ms left and no data, the
      // loop waits about 60000, 60000 and 30000 ms.
      const int ready = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        out.count = -1;
        out.error = errno;
        return false;
      }
      if (ready == 0) continue;  // the loop's deadline check decides
    }
    const ssize_t got = ::recv(socket, buffer + have, static_cast<size_t>(n - have), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero is an orderly close by the other end, even in the middle of a frame; error then stays
      // 0, which tells it from a failed receive.
      out.count = static_cast<int>(got);
      out.error = got < 0 ? errno : 0;
      return false;
    }
    have += static_cast<int>(got);
  }
  return true;
}

MonitorReceipt receiveFrame(int socket, uint8_t* buffer, int64_t deadlineMs, bool asRequest) {
  MonitorReceipt out;
  if (!receiveExactly(socket, buffer, MonitorMsg::kHeaderSize, deadlineMs, out)) return out;
  out.type = buffer[0];
  // The high byte comes first: 0x01 0x2C is 300, and count becomes 303. The largest value, 65535,
  // still fits behind the header in a kBufferSize buffer.
  const int length = (buffer[1] << 8) | buffer[2];
  if (length > 0 &&
      !receiveExactly(socket, buffer + MonitorMsg::kHeaderSize, length, deadlineMs, out)) {
    return out;
  }
  out.count = MonitorMsg::kHeaderSize + length;
  // The body is already off the socket here, so an unknown type, a malformed body or a lack of
  // memory leaves msg empty while the stream stands at the next frame. gotFrame() is still true in
  // these cases.
  try {
    std::unique_ptr<MonitorMsg> msg =
        asRequest ? createRequest(out.type, length) : createAnswer(out.type, length);
    if (msg && msg->decodeBody(buffer, MonitorMsg::kHeaderSize)) out.msg = std::move(msg);
  } catch (const std::bad_alloc&) {
    out.msg.reset();
  }
  return out;
}

}  // namespace

MonitorReceipt receiveMonitorMsg(int socket, uint8_t* buffer, int64_t deadlineMs) {
  return receiveFrame(socket, buffer, deadlineMs, true);
}

MonitorReceipt receiveMonitorAnswer(int socket, uint8_t* buffer, int64_t deadlineMs) {
  return receiveFrame(socket, buffer, deadlineMs, false);
}

}  // namespace tracker
