/*
 * Builds, encodes, decodes and logs the query, response and update bodies. The constructors that
 * build a message to send first cut its texts to what the wire can carry and then derive
 * bodyLength from the result; encodeBody uses that length as its writing window, so the two must
 * agree byte for byte. The decoding constructors take the length from the header, and the decode
 * methods read no further than that. Neither the peer list of a response nor the records of an
 * update has a count on the wire, so the decoders work it out from the body length.
 */
#include "protocol/content_msgs.h"

#include <limits>

#include "protocol/byte_codec.h"
#include "base/log_text.h"

namespace tracker {

namespace {
// The fixed part of a granted response: status, zero, StatsCode, the URL count, the
// file length and the encoding count.
constexpr int kResponseFixed = 11;
// Status byte and the 8-byte file length that close an update body.
constexpr int kUpdateTrailer = 9;

// Shows a status byte as a signed number, so 255 is logged as -1.
std::string signed8(uint8_t v) { return std::to_string(static_cast<int8_t>(v)); }
}  // namespace

// QueryMsg

QueryMsg::QueryMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kQuery, bodyLength_) {}

// The length and the stored text are both cut by shortStringLength, so encodeBody fills its window
// exactly. A peerid of "abc" gives a body of 4 bytes: the count and three characters.
QueryMsg::QueryMsg(const Peer& reqPeer_, const FileId& reqmedia_, const std::string& peerid_)
    : Msg(reqPeer_, reqmedia_, MsgType::kQuery, 1 + ByteWriter::shortStringLength(peerid_)),
      peerid(peerid_.substr(0, ByteWriter::shortStringLength(peerid_))) {}

std::string QueryMsg::toString() const {
  return "MsgType=QueryMsg;Fileid=" + reqmedia.toString() + "; peerid=" + escapeForLog(peerid);
}

void QueryMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
}

bool QueryMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.shortString(peerid);
}

// ResponseMsg

ResponseMsg::ResponseMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kResponse, bodyLength_) {}

// The single byte counted here is the status; encodeBody stops after it when the code is not 0.
ResponseMsg::ResponseMsg(const Peer& reqPeer_, const FileId& reqmedia_, int StatusCode_)
    : Msg(reqPeer_, reqmedia_, MsgType::kResponse, 1),
      StatusCode(static_cast<uint8_t>(StatusCode_)) {}

ResponseMsg::ResponseMsg(const Peer& reqPeer_, const FileId& reqmedia_,
                         std::vector<Peer> senders_, uint32_t fileLength_,
                         const std::string& URL_, const std::string& enc_type_,
                         uint8_t StatsCode_)
    : Msg(reqPeer_, reqmedia_, MsgType::kResponse, 0),
      StatusCode(0),
      StatsCode(StatsCode_),
      URL(URL_.substr(0, ByteWriter::string16Length(URL_))),
      fileLength(fileLength_),
      enc_type(enc_type_.substr(0, ByteWriter::string16Length(enc_type_))),
      senders(std::move(senders_)) {
  // Computed here and not in the initializer list because the base class is built before the
  // members, and the sum needs the trimmed texts. With a 20-byte URL, a 4-byte encoding and no
  // senders it is 11 + 20 + 4 = 35.
  bodyLength = kResponseFixed + static_cast<int>(URL.size()) + static_cast<int>(enc_type.size()) +
               Peer::kWireSize * static_cast<int>(senders.size());
}

// Must leave the same state as the granting constructor, including the length formula, because
// encodeBody relies on it. After the swap the caller's vector still contains the peers of the
// previous answer, so it has to be cleared before it is filled again.
void ResponseMsg::regrant(const Peer& reqPeer_, const FileId& reqmedia_, std::vector<Peer>& senders_,
                          uint32_t fileLength_, std::string_view URL_, std::string_view enc_type_,
                          uint8_t StatsCode_) {
  constexpr size_t kLimit = std::numeric_limits<uint16_t>::max();  // as string16 carries it
  reqPeer = reqPeer_;
  reqmedia = reqmedia_;
  StatusCode = 0;
  StatsCode = StatsCode_;
  // Cutting the view copies nothing, and assign writes into the string's existing storage when
  // that is large enough.
  URL.assign(URL_.substr(0, kLimit));
  fileLength = fileLength_;
  enc_type.assign(enc_type_.substr(0, kLimit));
  senders.swap(senders_);
  bodyLength = kResponseFixed + static_cast<int>(URL.size()) + static_cast<int>(enc_type.size()) +
               Peer::kWireSize * static_cast<int>(senders.size());
}

std::string ResponseMsg::toString() const {
  std::string s = "MsgType=ResponseMsg;StatusCode=" + signed8(StatusCode) +
                  ";StatsCode=" + signed8(StatsCode) + ";fileLength=" +
                  std::to_string(fileLength) + ";URL=" + escapeForLog(URL) +
                  ";senders.size()=" + std::to_string(senders.size()) + ";";
  for (size_t i = 0; i < senders.size(); ++i)
    s += "peer[" + std::to_string(i) + "]=" + senders[i].toString() + "; ";
  return s;
}

// The buffer must hold kBodyOffset + bodyLength bytes. The order of the writes is the wire format
// and has to match decodePeerSideBody.
void ResponseMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.u8(StatusCode);
  if (StatusCode != 0) return;
  // Filler byte that the decoder skips without looking at its value.
  w.u8(0);
  w.u8(StatsCode);
  w.string16(URL);
  w.u32(fileLength);
  w.string16(enc_type);
  for (const Peer& p : senders) w.endpoints(p);
}

// Expects a newly constructed message, since peers are appended to the list. For a refusal it
// stops after the status, and the other fields keep their defaults.
bool ResponseMsg::decodePeerSideBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  if (!r.u8(StatusCode)) return false;
  if (StatusCode != 0) return true;
  if (!r.skip(1) || !r.u8(StatsCode) || !r.string16(URL) || !r.u32(fileLength) ||
      !r.string16(enc_type))
    return false;
  // Whatever follows the encoding is taken as peers. A tail too short for a whole peer is ignored,
  // and because count covers whole peers only, the endpoints call in the loop cannot run out of
  // bytes.
  const int count = r.remaining() / Peer::kWireSize;
  senders.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Peer p;
    r.endpoints(p);
    senders.push_back(p);
  }
  return true;
}

// TrafficStats

TrafficStats::TrafficStats(const Peer& sender_, uint32_t durTime_, int32_t sndCtrlMsg_,
                           int32_t rcvCtrlMsg_, uint32_t sndCtrlByte_, uint32_t rcvCtrlByte_,
                           int32_t sndDataMsg_, int32_t rcvDataMsg_, uint32_t sndDataByte_,
                           uint32_t rcvDataByte_)
    : sender(sender_),
      durTime(durTime_),
      sndCtrlMsg(sndCtrlMsg_),
      rcvCtrlMsg(rcvCtrlMsg_),
      sndCtrlByte(sndCtrlByte_),
      rcvCtrlByte(rcvCtrlByte_),
      sndDataMsg(sndDataMsg_),
      rcvDataMsg(rcvDataMsg_),
      sndDataByte(sndDataByte_),
      rcvDataByte(rcvDataByte_) {}

std::string TrafficStats::toString() const {
  return "sender=" + sender.toString() + "; durTime=" + std::to_string(durTime) +
         "; sndCtrlMsg=" + std::to_string(sndCtrlMsg) +
         "; rcvCtrlMsg=" + std::to_string(rcvCtrlMsg) +
         "; sndCtrlByte=" + std::to_string(sndCtrlByte) +
         "; rcvCtrlByte=" + std::to_string(rcvCtrlByte) +
         "; sndDataMsg=" + std::to_string(sndDataMsg) +
         "; rcvDataMsg=" + std::to_string(rcvDataMsg) +
         "; sndDataByte=" + std::to_string(sndDataByte) +
         "; rcvDataByte=" + std::to_string(rcvDataByte) + "; ";
}

namespace {
// The wire order of the counters differs from their order in the record.
void writeTrafficStats(ByteWriter& w, const TrafficStats& t) {
  w.endpoints(t.sender);
  w.longCounter(t.durTime);
  // The casts keep the bit pattern, so a count of -1 travels as FF FF FF FF and i32 reads it back
  // as -1. Message counts take 4 bytes each, while the duration and the byte counts take 8.
  w.u32(static_cast<uint32_t>(t.sndCtrlMsg));
  w.u32(static_cast<uint32_t>(t.rcvCtrlMsg));
  w.u32(static_cast<uint32_t>(t.sndDataMsg));
  w.u32(static_cast<uint32_t>(t.rcvDataMsg));
  w.longCounter(t.sndCtrlByte);
  w.longCounter(t.rcvCtrlByte);
  w.longCounter(t.sndDataByte);
  w.longCounter(t.rcvDataByte);
}

bool readTrafficStats(ByteReader& r, TrafficStats& t) {
  // The && chain runs left to right, so its order is the wire order and must mirror
  // writeTrafficStats. On failure the record may be partly filled.
  return r.endpoints(t.sender) && r.longCounter(t.durTime) && r.i32(t.sndCtrlMsg) &&
         r.i32(t.rcvCtrlMsg) && r.i32(t.sndDataMsg) && r.i32(t.rcvDataMsg) &&
         r.longCounter(t.sndCtrlByte) && r.longCounter(t.rcvCtrlByte) &&
         r.longCounter(t.sndDataByte) && r.longCounter(t.rcvDataByte);
}
}  // namespace

// UpdateMsg

UpdateMsg::UpdateMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kUpdate, bodyLength_) {}

UpdateMsg::UpdateMsg(const Peer& reqPeer_, const FileId& reqmedia_, const std::string& peerid_,
                     const std::vector<TrafficStats>& stats_, uint8_t status_,
                     uint32_t file_length_)
    : Msg(reqPeer_, reqmedia_, MsgType::kUpdate, 0),
      peerid(peerid_.substr(0, ByteWriter::shortStringLength(peerid_))),
      stats(stats_),
      status(status_),
      file_length(file_length_) {
  // The receiver finds the number of records from this length alone. A 3-byte peerid with two
  // records gives 1 + 3 + 2 * 74 + 9 = 161.
  bodyLength = 1 + static_cast<int>(peerid.size()) +
               TrafficStats::kWireSize * static_cast<int>(stats.size()) + kUpdateTrailer;
}

std::string UpdateMsg::toString() const {
  std::string s = "MsgType=UpdateMsg; ";
  for (size_t i = 0; i < stats.size(); ++i)
    s += "stats[" + std::to_string(i) + "]=" + stats[i].toString() + "; ";
  s += "status=" + signed8(status) + "; file_length=" + std::to_string(file_length) + "; ";
  return s;
}

void UpdateMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
  for (const TrafficStats& t : stats) writeTrafficStats(w, t);
  w.u8(status);
  w.longCounter(file_length);
}

bool UpdateMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  if (!r.shortString(peerid)) return false;
  // One count byte plus this size is what shortString consumed, even for a negative count, which
  // yields an empty text.
  const int idBytes = static_cast<int>(peerid.size());
  if (bodyLength < idBytes + 1 + kUpdateTrailer) return false;
  // Inverse of the constructor's sum: a length of 161 with a 3-byte peerid leaves 148 bytes, hence
  // two records. With 165 the count is still 2; the status is read right after the second record
  // and the last 4 bytes stay unread.
  const int count = (bodyLength - idBytes - 1 - kUpdateTrailer) / TrafficStats::kWireSize;
  stats.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    TrafficStats t;
    if (!readTrafficStats(r, t)) return false;
    stats.push_back(t);
  }
  return r.u8(status) && r.longCounter(file_length);
}

}  // namespace tracker
