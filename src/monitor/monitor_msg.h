// The frame of the monitor protocol (a type byte, a 2-byte big-endian body length, the
// body) and MonitorMsg, the base of every monitor message; a bare MonitorMsg of type 5 is
// the main-data request. Both the tracker and the admin client use these: each class
// encodes and decodes its own body, within the frame's bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tracker {

enum class MonitorType : uint8_t {
  kAuth = 1,
  kAuthAck = 2,
  kAllDataReq = 3,
  kAllDataReqAck = 4,
  kMainDataReq = 5,
  kMainDataReqAck = 6,
  kContentMgtReq = 7,
  kPolicyAck = 8,
  kMediaAck = 9,
  kGroupMediaEdit = 16,
  kEditPolicy = 17,
  kEditPolicyAck = 18,
  kAccountsEdit = 19,
  kAccountReq = 20,
  kAccountReqAck = 21,
  kInsertMedia = 22,
  kInsertMediaAck = 23,
};

// The body length of a received frame, for the decoding constructors.
struct BodyLength {
  int value;
};

class MonitorMsg {
 public:
  static constexpr int kHeaderSize = 3;
  static constexpr int kMaxBodyLength = 65535;
  // A connection's frame buffer: the header and the largest body.
  static constexpr int kBufferSize = kHeaderSize + 65536;

  MonitorMsg(uint8_t type, int bodyLength);
  explicit MonitorMsg(MonitorType type, int bodyLength = 0)
      : MonitorMsg(static_cast<uint8_t>(type), bodyLength) {}
  virtual ~MonitorMsg() = default;
  MonitorMsg(const MonitorMsg&) = delete;
  MonitorMsg& operator=(const MonitorMsg&) = delete;

  // "MsgType=" and the class name, then the fields that are safe to show (never a password).
  virtual std::string toString() const;
  // Writes the body at buffer + 3; the buffer holds frameLength() bytes.
  virtual void encodeBody(uint8_t* buffer) const;
  // Reads the body at buffer + offset, which holds bodyLength bytes; false when it is
  // malformed. The base reads nothing (the main-data request's body is not interpreted).
  virtual bool decodeBody(const uint8_t* buffer, int offset);

  uint8_t getType() const { return type; }
  int getBodyLength() const { return bodyLength; }
  int frameLength() const { return kHeaderSize + bodyLength; }

  // The whole frame; empty when the body does not fit a frame.
  std::vector<uint8_t> encode() const;
  // Sends the whole frame on a connected stream socket. Returns the bytes sent (the frame
  // length on success) or -1 on failure, including a body too large for a frame.
  int send(int socket) const;

 protected:
  uint8_t type;
  int32_t bodyLength;
};

// The request class for a client-to-tracker type code (1, 3, 5, 7, 16, 17, 19, 20, 22) with
// empty fields, ready for decodeBody; nothing for any other code.
std::unique_ptr<MonitorMsg> createRequest(uint8_t type, int bodyLength);
// The answer class for a tracker-to-client type code (2, 4, 6, 8, 9, 18, 21, 23).
std::unique_ptr<MonitorMsg> createAnswer(uint8_t type, int bodyLength);

// What one frame receive gave.
struct MonitorReceipt {
  std::unique_ptr<MonitorMsg> msg;  // nothing unless a whole frame of a known, well-formed type came
  int count = 0;          // bytes of the whole frame, or the failing receive's result (0: closed)
  int error = 0;          // errno of a failed receive
  bool timedOut = false;  // the deadline passed first
  uint8_t type = 0;       // the frame's type code, when a header came
  bool gotFrame() const { return count > 0; }
};

// Milliseconds on the monotonic clock, the time base of the receive deadlines.
int64_t monotonicMillis();

// Reads one whole frame from a stream socket into buffer (kBufferSize bytes) and decodes it
// as a request. deadlineMs (monotonic) < 0 waits without limit.
MonitorReceipt receiveMonitorMsg(int socket, uint8_t* buffer, int64_t deadlineMs = -1);
// The same for the client side: the frame is decoded as an answer.
MonitorReceipt receiveMonitorAnswer(int socket, uint8_t* buffer, int64_t deadlineMs = -1);

}  // namespace tracker
