// The network probe of the real tracker binary: without the right to a raw socket, and in
// network namespaces, answering probes from another host (one routed hop away, too) on any
// port, leaving peer traffic alone, and capping the answers to forged sources.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "e2e/e2e_util.h"
#include "probe/probe_packet.h"
#include "support/netns.h"
#include "support/udp_end.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TestNetwork;

constexpr const char* kSetupOk = "Probe: raw socket setup OK, waiting for packets\n";
constexpr uint16_t kPeerPort = 12345;  // the default DAEMON_PORT, which the trackers in namespaces keep

using testutil::Datagram;
using testutil::UdpEnd;
using testutil::socketAddress;

// The UDP payload of a 64-byte probe (20 + 8 + 36) and of its answer.
std::vector<uint8_t> probePayload(uint8_t a, uint8_t b, uint8_t c) {
  std::vector<uint8_t> p(36, 0);
  p[0] = kProbeMarker;
  p[1] = a, p[2] = b, p[3] = c;
  return p;
}
std::vector<uint8_t> answerPayload(uint8_t a, uint8_t b, uint8_t c, uint8_t ttl) {
  std::vector<uint8_t> p(36, 0);
  p[0] = kAnswerMarker;
  p[1] = a, p[2] = b, p[3] = c, p[4] = ttl;
  return p;
}

// A whole probe packet, IP header included, with whatever source address it claims.
std::vector<uint8_t> forgedProbe(const std::string& from, uint16_t fromPort, const std::string& to, uint16_t toPort,
                                 uint8_t id) {
  std::vector<uint8_t> p(kProbeLength, 0);
  p[0] = 0x45;
  p[3] = kProbeLength;
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, from.c_str(), &p[12]);
  inet_pton(AF_INET, to.c_str(), &p[16]);
  p[20] = fromPort >> 8, p[21] = fromPort & 0xFF;
  p[22] = toPort >> 8, p[23] = toPort & 0xFF;
  p[25] = kProbeLength - 20;
  const std::vector<uint8_t> payload = probePayload(9, 9, id);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const uint16_t sum = udpChecksum(std::span<const uint8_t, 4>(&p[12], 4), std::span<const uint8_t, 4>(&p[16], 4),
                                   std::span<const uint8_t>(p).subspan(20));
  p[26] = sum >> 8, p[27] = sum & 0xFF;
  return p;
}

size_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

class ProbeEndToEnd : public ::testing::Test {
 protected:
  std::string settings(const std::string& daemon, const std::string& advanced = "") const {
    return "[DAEMON]\nDATABASE_DSN=" + db.dsn() + "\nDEBUG_LEVEL=0\n" + daemon + "[ADVANCED]\nNUM_THREADS=4\n" +
           advanced;
  }

  // A tracker in host 0 of net, on the default ports.
  std::unique_ptr<testutil::ChildProcess> startInNamespace(const std::string& advanced = "") {
    testutil::writeFile(dir.file("settings.ini"), settings("", advanced));
    auto p = net->run(0, testutil::binaryPath("tracker"), {}, dir.path());
    EXPECT_TRUE(p->waitForOutput(kSetupOk, 20000)) << p->stdoutText() << p->stderrText();
    return p;
  }

  std::string tracker() const { return net->hostAddress(0); }

  testutil::TestDatabase db;
  testutil::TempDir dir;
  std::unique_ptr<TestNetwork> net;
};

TEST_F(ProbeEndToEnd, WithoutTheRawSocketRightTheTrackerServesPeers) {
  const char* setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const int port = testutil::freePort(true);
  int monitor = testutil::freePort(false);
  if (monitor == port) monitor = testutil::freePort(false);
  testutil::writeFile(dir.file("settings.ini"), settings("DAEMON_PORT=" + std::to_string(port) + "\nMONITOR_PORT=" +
                                                         std::to_string(monitor) + "\n"));
  // Root keeps its uid but loses CAP_NET_RAW for good; anyone else is kept from gaining it
  // through file capabilities on the binary.
  std::vector<std::string> args = geteuid() == 0
                                      ? std::vector<std::string>{"--inh-caps=-all", "--bounding-set=-net_raw"}
                                      : std::vector<std::string>{"--no-new-privs"};
  args.push_back(testutil::binaryPath("tracker"));
  testutil::ChildProcess tracker(setpriv, args, dir.path());

  ASSERT_TRUE(tracker.waitForOutput("Probe: Couldn't create socket\n", 20000))
      << tracker.stdoutText() << tracker.stderrText();
  const std::string console = tracker.stdoutText();
  EXPECT_LT(console.find("Creating server object"), console.find("Probe: Couldn't create socket\n"));
  EXPECT_EQ(console.find("Probe: raw socket"), std::string::npos) << console;

  TestPeer peer("p", "127.0.0.1", Endpoint::fromDotted("127.0.0.1", static_cast<uint16_t>(port)));
  auto ack = peer.join({});
  ASSERT_TRUE(ack) << tracker.stdoutText() << tracker.stderrText();
  EXPECT_EQ(ack->getPubAddr(), peer.endpoint());
  EXPECT_TRUE(peer.heartbeat());
  EXPECT_TRUE(tracker.running());
}

TEST_F(ProbeEndToEnd, AnswersOnEveryPortWithTheTtlAsItArrivedAndLeavesPeerTrafficAlone) {
  if (!TestNetwork::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
  net = std::make_unique<TestNetwork>(2);
  const int far = net->addRoutedHost(1);
  auto trackerProcess = startInNamespace();

  struct Sender {
    const char* name;
    int host;  // -1: the root namespace, on the bridge's address
    int ttl;
    int hops;
  };
  for (const Sender& s : {Sender{"bridge", -1, 57, 0}, Sender{"neighbour", 1, 57, 0}, Sender{"far", far, 58, 1}}) {
    const std::string address = s.host < 0 ? net->gateway() : net->hostAddress(s.host);
    UdpEnd end(s.host < 0 ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                          : net->openSocket(s.host, AF_INET, SOCK_DGRAM, 0),
               address);
    // The peer port, the monitor port (TCP only: nothing listens on UDP) and a port nobody uses.
    for (uint16_t port : {kPeerPort, uint16_t{1515}, uint16_t{40000}}) {
      SCOPED_TRACE(std::string(s.name) + " to port " + std::to_string(port));
      const uint8_t tag = static_cast<uint8_t>(port);
      end.send(tracker(), port, probePayload(0xA0, static_cast<uint8_t>(s.hops), tag), s.ttl);
      auto answer = end.receive(3000);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(answer->from, tracker());
      EXPECT_EQ(answer->fromPort, port);
      EXPECT_EQ(answer->payload,
                answerPayload(0xA0, static_cast<uint8_t>(s.hops), tag, static_cast<uint8_t>(s.ttl - s.hops)));
    }
    EXPECT_FALSE(end.receive(200)) << "one answer per probe";
  }

  // A peer on the same port gets its usual answers and nothing else.
  TestPeer peer("p", net->gateway(), Endpoint::fromDotted(tracker(), kPeerPort));
  auto ack = peer.join({fileId(1)});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getPubAddr(), peer.endpoint());
  ASSERT_TRUE(peer.heartbeat());
  EXPECT_TRUE(peer.silent(500));
  EXPECT_TRUE(trackerProcess->running());
  EXPECT_EQ(trackerProcess->stdoutText().find("recvfrom() failed"), std::string::npos);
}

TEST_F(ProbeEndToEnd, ForgedSourceBurstsGetOnlyTheAllowedAnswersAndAWarning) {
  if (!TestNetwork::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
  constexpr size_t kRate = 20;
  constexpr uint16_t kVictimPort = 7000;
  net = std::make_unique<TestNetwork>(3);
  auto trackerProcess = startInNamespace("PROBE_RATE=" + std::to_string(kRate) + "\n");

  // The addresses the forged probes claim: two hosts and the bridge, each listening where the
  // answers would go.
  const std::vector<std::string> victims = {net->hostAddress(1), net->hostAddress(2), net->gateway()};
  std::vector<std::unique_ptr<UdpEnd>> listeners;
  listeners.push_back(std::make_unique<UdpEnd>(net->openSocket(1, AF_INET, SOCK_DGRAM, 0), victims[0], kVictimPort));
  listeners.push_back(std::make_unique<UdpEnd>(net->openSocket(2, AF_INET, SOCK_DGRAM, 0), victims[1], kVictimPort));
  listeners.push_back(
      std::make_unique<UdpEnd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), victims[2], kVictimPort));
  // The forger sends from the root namespace with headers of its own making.
  tracker::UniqueFd forger(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  ASSERT_TRUE(forger.valid());
  const sockaddr_in to = socketAddress(tracker(), 0);
  auto forge = [&](const std::string& victim, uint8_t id) {
    const std::vector<uint8_t> p = forgedProbe(victim, kVictimPort, tracker(), kPeerPort, id);
    ASSERT_EQ(::sendto(forger.get(), p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
  };
  // Answers per listener until none has come for 700 ms, and when the last one came. Every
  // datagram a victim gets must be an answer of the tracker's peer port. The last arrival
  // bounds the time the tracker spent answering, which on a busy machine can be much longer
  // than the sending took.
  struct Heard {
    std::vector<size_t> counts;
    size_t total = 0;
    std::chrono::steady_clock::time_point last;
  };
  auto hear = [&](const std::vector<UdpEnd*>& ends, std::chrono::steady_clock::time_point since) {
    Heard h;
    h.counts.assign(ends.size(), 0);
    h.last = since;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 700ms) {
      bool any = false;
      for (size_t i = 0; i < ends.size(); ++i) {
        while (auto d = ends[i]->receive(0)) {
          EXPECT_EQ(d->from, tracker());
          EXPECT_EQ(d->fromPort, kPeerPort);
          EXPECT_TRUE(d->payload.size() == 36 && d->payload[0] == kAnswerMarker) << d->payload.size() << " bytes";
          ++h.counts[i];
          ++h.total;
          any = true;
        }
      }
      if (any) {
        h.last = quietSince = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return h;
  };

  // One claimed source: ten answers in a second.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) forge(victims[0], static_cast<uint8_t>(i));
  const Heard first = hear({listeners[0].get()}, start);
  size_t rounds = 1 + wholeSeconds(first.last - start);
  if (rounds == 1) {
    EXPECT_EQ(first.total, 10u);
  }
  EXPECT_LE(first.total, 10 * rounds);
  const std::string warning = "|WARNING|Probe: answer rate limit reached, ";
  EXPECT_TRUE(testutil::eventually(5000, [&] {
    return testutil::readFile(dir.file("server.log")).find(warning) != std::string::npos;
  })) << testutil::readFile(dir.file("server.log"));

  // Three claimed sources at once: the total of 20 binds before their ten each.
  std::this_thread::sleep_for(1100ms);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) {
    for (const std::string& v : victims) forge(v, static_cast<uint8_t>(i));
  }
  const Heard three = hear({listeners[0].get(), listeners[1].get(), listeners[2].get()}, start);
  rounds = 1 + wholeSeconds(three.last - start);
  for (size_t n : three.counts) EXPECT_LE(n, 10 * rounds);
  if (rounds == 1) {
    EXPECT_EQ(three.total, kRate);
  }
  EXPECT_LE(three.total, kRate * rounds);

  // One WARNING per second of dropping at most: the two bursts, more than a second apart.
  std::this_thread::sleep_for(1000ms);
  const std::string log = testutil::readFile(dir.file("server.log"));
  size_t warnings = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_GE(warnings, 2u) << log;
  EXPECT_LE(warnings, 3u) << log;
  EXPECT_TRUE(trackerProcess->running());
}

}  // namespace
}  // namespace e2e
