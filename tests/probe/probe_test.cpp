// The probe thread on a raw socket of its own, bound to a loopback address private to this
// test process, so that probes of other test processes never see these packets.
#include "probe/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/test_util.h"
#include "support/udp_end.h"

using namespace tracker;
using namespace std::chrono_literals;

namespace {

bool canOpenRawSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
  return fd.valid();
}

// 127.B.C.D from the process id, and host (0 to 3) selects a neighbour address for extra
// senders. The raw socket sees every datagram to its address on the machine, so two test
// processes must never share one: every bit of the id goes into the address (ids 240 apart
// used to share one, and a probe test of another run then counted the other's datagrams).
std::string loopbackAddress(int host = 0) {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(200 + (pid >> 13) % 50) + "." + std::to_string((pid >> 5) & 0xFF) + "." +
         std::to_string(1 + ((pid & 0x1F) << 3) + host);
}

using testutil::Datagram;
using testutil::UdpEnd;

// A probe's UDP payload: 36 bytes, so that with the headers it is 64 bytes long.
std::vector<uint8_t> probePayload(uint8_t a, uint8_t b, uint8_t c, size_t size = 36, uint8_t marker = 0xFA) {
  std::vector<uint8_t> p(size, 0);
  p[0] = marker;
  p[1] = a;
  p[2] = b;
  p[3] = c;
  return p;
}

std::vector<uint8_t> answerPayload(uint8_t a, uint8_t b, uint8_t c, uint8_t ttl) {
  std::vector<uint8_t> p(36, 0);
  p[0] = 0xCE;
  p[1] = a;
  p[2] = b;
  p[3] = c;
  p[4] = ttl;
  return p;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canOpenRawSocket()) GTEST_SKIP() << "needs CAP_NET_RAW (root) for a raw socket";
  }
  int warnings() const {
    const std::string text = testutil::readFile(log.fileName());
    int n = 0;
    for (size_t at = text.find("|WARNING|Probe: answer rate limit reached, "); at != std::string::npos;
         at = text.find("|WARNING|Probe: answer rate limit reached, ", at + 1)) {
      ++n;
    }
    return n;
  }

  const std::string address = loopbackAddress();
  testutil::TempDir dir;
  Logger log{dir.file("server.log"), 0};
};

TEST_F(ProbeTest, AnswersFromThePortProbedWithTheArrivalTtl) {
  Probe probe(log, ProbeOptions{1000, address});
  ASSERT_TRUE(probe.hasSocket());
  UdpEnd peer(address);
  UdpEnd service(address);  // some other program's port on the host
  const uint16_t closedPort = [&] { return UdpEnd(address).port(); }();

  for (uint16_t port : {service.port(), closedPort}) {
    SCOPED_TRACE(port);
    peer.send(address, port, probePayload(7, 8, static_cast<uint8_t>(port), 36), 57);
    auto answer = peer.receive(3000);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->from, address);
    EXPECT_EQ(answer->fromPort, port);
    EXPECT_EQ(answer->payload, answerPayload(7, 8, static_cast<uint8_t>(port), 57));
  }
  // Not probes: one byte too long, another marker.
  peer.send(address, closedPort, probePayload(1, 2, 3, 37), 57);
  peer.send(address, closedPort, probePayload(1, 2, 3, 36, 0xFB), 57);
  EXPECT_FALSE(peer.receive(300));
  EXPECT_EQ(probe.dropped(), 0u);
}

// Answers per source, and how long it took from the first probe sent until the probe had
// dealt with all of them (answered or dropped): that bounds the time the probe spent on them,
// which on a busy machine may be much longer than the sending.
struct Collected {
  std::vector<size_t> answers;
  size_t total = 0;
  std::chrono::steady_clock::duration took{};
  size_t rounds() const { return 1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()); }
};

Collected collect(const std::vector<UdpEnd*>& ends, size_t sent, const Probe& probe, uint64_t droppedBefore,
                  std::chrono::steady_clock::time_point start) {
  Collected c;
  c.answers.assign(ends.size(), 0);
  const auto deadline = start + 10s;
  while (c.total + (probe.dropped() - droppedBefore) < sent && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < ends.size(); ++i) {
      while (ends[i]->receive(5)) {
        ++c.answers[i];
        ++c.total;
      }
    }
  }
  c.took = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < ends.size(); ++i) {  // nothing more may come
    const size_t late = ends[i]->drain(200).size();
    c.answers[i] += late;
    c.total += late;
  }
  return c;
}

TEST_F(ProbeTest, BurstsAboveTheLimitsAreDroppedCountedAndWarned) {
  constexpr int kRate = 20;
  Probe probe(log, ProbeOptions{kRate, address});
  ASSERT_TRUE(probe.hasSocket());

  // One source: ten answers a second.
  UdpEnd one(loopbackAddress(1));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) one.send(address, 9, probePayload(1, 0, static_cast<uint8_t>(i)));
  const Collected single = collect({&one}, 30, probe, 0, start);
  // Loopback loses nothing: a burst dealt with inside one second reaches the limit exactly;
  // one that the machine stretched past a second may earn another round.
  if (single.rounds() == 1) {
    EXPECT_EQ(single.total, 10u);
  }
  EXPECT_GE(single.total, 10u);
  EXPECT_LE(single.total, 10 * single.rounds());
  EXPECT_EQ(probe.dropped(), 30 - single.total);
  EXPECT_TRUE(testutil::eventually(2000, [&] { return warnings() == 1; })) << testutil::readFile(log.fileName());

  // Three sources at once: the total of 20 binds before their thirty.
  std::this_thread::sleep_for(1100ms);
  const uint64_t droppedBefore = probe.dropped();
  std::vector<std::unique_ptr<UdpEnd>> sources;
  for (int s = 1; s <= 3; ++s) sources.push_back(std::make_unique<UdpEnd>(loopbackAddress(s)));
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) {
    for (auto& s : sources) s->send(address, 9, probePayload(2, 0, static_cast<uint8_t>(i)));
  }
  const Collected three = collect({sources[0].get(), sources[1].get(), sources[2].get()}, 45, probe, droppedBefore,
                                  start);
  for (size_t n : three.answers) EXPECT_LE(n, 10 * three.rounds());
  if (three.rounds() == 1) {
    EXPECT_EQ(three.total, static_cast<size_t>(kRate));
  }
  EXPECT_LE(three.total, kRate * three.rounds());
  EXPECT_EQ(probe.dropped(), droppedBefore + 45 - three.total);
  // The second burst came more than a second after the first report: one more.
  EXPECT_TRUE(testutil::eventually(2000, [&] { return warnings() == 2; })) << testutil::readFile(log.fileName());
}

TEST_F(ProbeTest, DestroyingEndsTheWaitAtOnce) {
  auto probe = std::make_unique<Probe>(log, ProbeOptions{1000, address});
  ASSERT_TRUE(probe->hasSocket());
  std::this_thread::sleep_for(100ms);  // the thread is in its five-second wait now
  const auto start = std::chrono::steady_clock::now();
  probe.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ProbeSetUp, PrintsWhatHappened) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  const bool raw = canOpenRawSocket();
  struct Case {
    ProbeOptions options;
    std::string console;
    bool socket;
  };
  const std::vector<Case> cases = {
      {{1000, loopbackAddress()},
       raw ? "Probe: raw socket setup OK, waiting for packets\n" : "Probe: Couldn't create socket\n", raw},
      // An address of no interface here (TEST-NET-1).
      {{1000, "192.0.2.1"}, raw ? "Probe: Couldn't bind to udp port\n" : "Probe: Couldn't create socket\n", false},
      {{0, loopbackAddress()}, "Probe: turned off by PROBE_RATE=0\n", false},
      {{-3, loopbackAddress()}, "Probe: turned off by PROBE_RATE=-3\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.hostName + " rate " + std::to_string(c.options.rate));
    ::testing::internal::CaptureStdout();
    bool socket = false;
    {
      Probe probe(log, c.options);
      socket = probe.hasSocket();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(socket, c.socket);
  }
}

}  // namespace
