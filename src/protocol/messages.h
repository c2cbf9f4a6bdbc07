// All peer protocol message classes in one include, and the stack-allocated parse that the
// tracker's handlers use.
#pragma once

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/auxiliary_msgs.h"
#include "protocol/content_msgs.h"
#include "protocol/membership_msgs.h"
#include "protocol/msg.h"

namespace tracker {

namespace detail {
template <typename T, typename Visitor>
bool decodeThenVisit(T& message, const uint8_t* buffer, Visitor& visit) {
  try {
    if (!message.decodeBody(buffer, Msg::kBodyOffset)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  visit(static_cast<Msg&>(message));
  return true;
}

template <typename T, typename Visitor>
bool decodeAndVisit(const uint8_t* buffer, const Peer& peer, const FileId& file, uint16_t bodyLength,
                    Visitor& visit) {
  T message(peer, file, bodyLength);
  if constexpr (std::is_same_v<T, JoinMsg>) {
    thread_local std::vector<FileId> spare;
    message.reuseListStorage(std::move(spare));
    struct GiveBack {
      JoinMsg& m;
      ~GiveBack() { spare = m.releaseListStorage(); }
    } giveBack{message};
    return decodeThenVisit(message, buffer, visit);
  } else {
    return decodeThenVisit(message, buffer, visit);
  }
}
}  // namespace detail

// The tracker view of a datagram that passed Msg::checkDatagram, as Msg::parseMsg gives it,
// but built on the caller's stack: calls visit(Msg&) with the message and returns true, or
// returns false (nothing called) for an unknown type code or a malformed body.
template <typename Visitor>
bool visitParsedMsg(const uint8_t* buffer, Visitor&& visit) {
  const uint8_t type = buffer[0];
  const uint16_t bodyLength = static_cast<uint16_t>((buffer[1] << 8) | buffer[2]);
  const Peer peer = Peer::decodeEndpoints(buffer + 3);
  const FileId file(buffer, 24);
  switch (static_cast<MsgType>(type)) {
    case MsgType::kHeartBeat: return detail::decodeAndVisit<HeartBeatMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kJoin: return detail::decodeAndVisit<JoinMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kJoinAck: return detail::decodeAndVisit<JoinAckMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kQuery: return detail::decodeAndVisit<QueryMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kResponse: return detail::decodeAndVisit<ResponseMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kUpdate: return detail::decodeAndVisit<UpdateMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kNATConn: return detail::decodeAndVisit<NATConnMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kStat: return detail::decodeAndVisit<StatMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kStatAck: return detail::decodeAndVisit<StatAckMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kLeave: return detail::decodeAndVisit<LeaveMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kLeaveAck: return detail::decodeAndVisit<LeaveAckMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kUpdateIPGeoLoc:
      return detail::decodeAndVisit<UpdateIPGeoLocMsg>(buffer, peer, file, bodyLength, visit);
    case MsgType::kUpdateIPGeoLocAck:
      return detail::decodeAndVisit<UpdateIPGeoLocMsg_Ack>(buffer, peer, file, bodyLength, visit);
  }
  return false;
}

}  // namespace tracker
