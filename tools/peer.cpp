// A peer on the command line: sends one request to a tracker and prints the decoded reply.
//
//   peer [options] join FILEID...            announce held files
//   peer [options] query FILEID              ask who holds a file
//   peer [options] update FILEID STATUS FILELENGTH [SENDERIP:PORT:RCVBYTES:SNDBYTES]...
//   peer [options] heartbeat | leave
//   peer [options] stat SEQUENCE TYPE TEXT
//   peer [options] nat OTHERIP:PORT          ask the tracker to relay a connection request
//   peer [options] geo CITY REGION COUNTRY LATITUDE LONGITUDE
//   peer [options] listen                    wait for one datagram (e.g. a relayed request)
// Options: --tracker HOST:PORT (127.0.0.1:12345)  --bind ADDR (127.0.0.1)  --port N (0: any)
//          --id PEERID (peer)  --tcp-port N  --timeout MS (2000)
// FILEIDs are 32 hexadecimal digits. Every reply that arrives is printed. Give each peer id its own
// --port to keep its endpoint: a known id seen from a new endpoint is told its new address first.
// Exit status 0 when a reply came, 1 on time-out, 2 on usage errors.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/program_info.h"
#include "peerservice/peer_client.h"
#include "protocol/messages.h"

using namespace tracker;

namespace {

const char kUsage[] =
               "usage: peer [options] COMMAND ARGS\n"
               "  join FILEID...                 announce held files\n"
               "  query FILEID                   ask who holds a file\n"
               "  update FILEID STATUS FILELENGTH [SENDERIP:PORT:RCVBYTES:SNDBYTES]...\n"
               "  heartbeat | leave\n"
               "  stat SEQUENCE TYPE TEXT\n"
               "  nat OTHERIP:PORT               ask the tracker to relay a connection request\n"
               "  geo CITY REGION COUNTRY LATITUDE LONGITUDE\n"
               "  listen                         wait for one datagram\n"
               "options: --tracker HOST:PORT (127.0.0.1:12345)  --bind ADDR (127.0.0.1)  --port N (0: any)\n"
               "         --id PEERID (peer)  --tcp-port N  --timeout MS (2000)\n"
               "FILEIDs are 32 hexadecimal digits. --help, --version: this text, the version.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "peer: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool parseFile(const std::string& text, FileId& out) { return FileId::fromString(text, out); }

// HOST:PORT; HOST a dotted IPv4 address or a name that resolves to one.
bool parseHostPort(const std::string& text, Endpoint& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  const std::string host = text.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  const uint32_t addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  out = Endpoint(addr, static_cast<uint16_t>(port), AF_INET);
  return true;
}

void printReply(const Msg& msg, const Endpoint& from) {
  std::printf("reply from %s: %s\n", from.toString().c_str(), msg.toString().c_str());
  if (msg.getType() == static_cast<uint8_t>(MsgType::kResponse)) {
    const auto& r = static_cast<const ResponseMsg&>(msg);
    for (const Peer& p : r.getSenders()) std::printf("  sender %s\n", p.getPublicEndpoint().toString().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = answerHelpOrVersion(argc, argv, "peer", kUsage)) return *answered;
  std::string trackerText = "127.0.0.1:12345", bindAddr = "127.0.0.1", id = "peer";
  int port = 0, tcpPort = 0, timeoutMs = 2000;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) return usage(std::string("option ") + argv[i] + " needs a value");
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--tracker") trackerText = val;
    else if (opt == "--bind") bindAddr = val;
    else if (opt == "--port") port = std::atoi(val.c_str());
    else if (opt == "--id") id = val;
    else if (opt == "--tcp-port") tcpPort = std::atoi(val.c_str());
    else if (opt == "--timeout") timeoutMs = std::atoi(val.c_str());
    else return usage("unknown option " + opt);
  }
  if (i >= argc) return usage("no command");
  const std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  Endpoint trackerEp;
  if (!parseHostPort(trackerText, trackerEp)) {
    return usage("bad --tracker " + trackerText + ": expected HOST:PORT, HOST an IPv4 address or a name of one");
  }
  try {
    PeerClient client(bindAddr, static_cast<uint16_t>(port), trackerEp);
    const Peer self = client.self(static_cast<uint16_t>(tcpPort));
    std::unique_ptr<Msg> request;
    FileId file;
    if (cmd == "join") {
      std::vector<FileId> files;
      for (const auto& a : args) {
        if (!parseFile(a, file)) return usage("bad file id " + a + ": expected 32 hexadecimal digits");
        files.push_back(file);
      }
      request = std::make_unique<JoinMsg>(self, id, files);
    } else if (cmd == "query") {
      if (args.size() != 1) return usage("query takes one FILEID");
      if (!parseFile(args[0], file)) return usage("bad file id " + args[0] + ": expected 32 hexadecimal digits");
      request = std::make_unique<QueryMsg>(self, file, id);
    } else if (cmd == "update") {
      if (args.size() < 3) return usage("update FILEID STATUS FILELENGTH [records]");
      if (!parseFile(args[0], file)) return usage("bad file id " + args[0] + ": expected 32 hexadecimal digits");
      std::vector<TrafficStats> stats;
      for (size_t k = 3; k < args.size(); ++k) {
        unsigned a, b, c, d, p;
        unsigned long rcv, snd;
        if (std::sscanf(args[k].c_str(), "%u.%u.%u.%u:%u:%lu:%lu", &a, &b, &c, &d, &p, &rcv, &snd) != 7)
          return usage("bad record " + args[k] + ": expected SENDERIP:PORT:RCVBYTES:SNDBYTES");
        const Endpoint e = Endpoint::fromDotted(std::to_string(a) + "." + std::to_string(b) + "." +
                                                    std::to_string(c) + "." + std::to_string(d),
                                                static_cast<uint16_t>(p));
        stats.emplace_back(Peer(e, e, e), 0, 0, 0, 0, 0, 0, 0, static_cast<uint32_t>(snd), static_cast<uint32_t>(rcv));
      }
      request = std::make_unique<UpdateMsg>(self, file, id, stats, static_cast<uint8_t>(std::atoi(args[1].c_str())),
                                            static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)));
    } else if (cmd == "heartbeat") {
      request = std::make_unique<HeartBeatMsg>(self, id);
    } else if (cmd == "leave") {
      request = std::make_unique<LeaveMsg>(self, id);
    } else if (cmd == "stat") {
      if (args.size() != 3) return usage("stat SEQUENCE TYPE TEXT");
      request = std::make_unique<StatMsg>(self, id, static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 10)),
                                          static_cast<int8_t>(std::atoi(args[1].c_str())), args[2]);
    } else if (cmd == "nat") {
      Endpoint other;
      if (args.size() != 1) return usage("nat takes one OTHERIP:PORT");
      if (!parseHostPort(args[0], other)) return usage("bad address " + args[0] + ": expected OTHERIP:PORT");
      request = std::make_unique<NATConnMsg>(self, FileId(), id, Peer(other, other, other), int8_t{0});
    } else if (cmd == "geo") {
      if (args.size() != 5) return usage("geo CITY REGION COUNTRY LATITUDE LONGITUDE");
      request = std::make_unique<UpdateIPGeoLocMsg>(self, args[0], args[1], args[2],
                                                    std::strtof(args[3].c_str(), nullptr),
                                                    std::strtof(args[4].c_str(), nullptr));
    } else if (cmd != "listen") {
      return usage("unknown command " + cmd);
    }
    std::printf("local endpoint %s\n", client.localEndpoint().toString().c_str());
    if (request) {
      if (!client.send(*request)) {
        std::fprintf(stderr, "peer: send failed\n");
        return 1;
      }
      std::printf("sent %s\n", request->toString().c_str());
    }
    std::fflush(stdout);
    if (cmd == "update") return 0;  // the tracker does not answer updates
    Endpoint from;
    std::unique_ptr<Msg> reply = client.receive(timeoutMs, &from);
    if (!reply) {
      std::printf("no reply within %d ms\n", timeoutMs);
      return 1;
    }
    printReply(*reply, from);
    // A tracker that sees this peer id at a new endpoint first tells it its new address;
    // the answer to the request follows right after.
    while ((reply = client.receive(300, &from))) printReply(*reply, from);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer: %s\n", e.what());
    return 1;
  }
}
