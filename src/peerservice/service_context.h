// The process-wide objects the peer service works with. The start-up code fills it in as
// it builds them (handler threads exist before the database and the server do, but no
// message is handled before every object is in place); tests fill in what they need.
#pragma once

#include "protocol/peer.h"

namespace tracker {

class DBMgr;
class Logger;
class MonitorEvents;
class Server;
class SquidLogger;
class UdpSocket;

struct ServiceContext {
  Logger* log = nullptr;
  UdpSocket* socket = nullptr;
  Peer ownPeer;
  DBMgr* db = nullptr;
  MonitorEvents* monitor = nullptr;
  Server* server = nullptr;
  SquidLogger* squid = nullptr;
};

}  // namespace tracker
