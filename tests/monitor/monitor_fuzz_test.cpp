// Random and mutated monitor frames through both decoders and through the stream receive.
// Each frame lives in a heap block of exactly its size, so a sanitizer build reports any read
// past its end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "monitor_wire.h"

using namespace tracker;
using namespace wiretest;
using namespace monitortest;

namespace {

std::vector<Bytes> seeds() {
  FileId id;
  FileId::fromString("0A000000000000000000000000000001", id);
  FileEntry f;
  f.peer = peer("10.0.0.1", 1, "10.0.0.2", 2, "10.0.0.3", 3);
  f.fileId = id;
  f.endpointText = "010.000.000.001:00001";
  f.fileName = "name";
  f.fileLength = "12";
  f.city = "c";
  PeerEntry p;
  p.publicEndpoint = ep("10.0.0.1", 1);
  p.country = "IT";
  PolicyData pol;
  pol.groupid = 3;
  pol.groupname = "g";
  pol.geolocation = "+*|*|*;";
  MediaData m;
  m.url = "http://h/x";
  m.id = id.toString();
  std::vector<std::unique_ptr<MonitorMsg>> msgs;
  msgs.push_back(std::make_unique<AuthMsg>("user", "password"));
  msgs.push_back(std::make_unique<AuthMsg_Ack>(3));
  msgs.push_back(std::make_unique<AllDataReqMsg>(true));
  msgs.push_back(std::make_unique<AllDataReqMsg_Ack>(std::vector<FileEntry>{f, f}, std::vector<PeerEntry>{p}));
  msgs.push_back(std::make_unique<MonitorMsg>(MonitorType::kMainDataReq));
  msgs.push_back(std::make_unique<MainDataReq_Ack>(MainData{}));
  msgs.push_back(std::make_unique<ContentMgtReqMsg>(1));
  msgs.push_back(std::make_unique<PolicyMsg_Ack>(std::vector<PolicyData>{pol, pol}));
  msgs.push_back(std::make_unique<MediaMsg_Ack>(std::vector<GroupMediaData>{{1, "http://u", id.toString()}}));
  msgs.push_back(std::make_unique<GroupMediaEditMsg>(1, 5, id));
  msgs.push_back(std::make_unique<EditPolicyMsg>(1, pol));
  msgs.push_back(std::make_unique<EditPolicyMsg_Ack>(1, 9));
  msgs.push_back(std::make_unique<AccountsEditMsg>(1, "bob", "pw", 2));
  msgs.push_back(std::make_unique<AccountReqMsg>());
  msgs.push_back(std::make_unique<AccountReqMsg_Ack>(std::vector<UserData>{{"a", "", 1}, {"b", "", 2}}));
  msgs.push_back(std::make_unique<InsertMediaMsg>(-1, std::vector<MediaData>{m, m}));
  msgs.push_back(std::make_unique<InsertMediaMsg_Ack>());
  std::vector<Bytes> out;
  for (const auto& msg : msgs) out.push_back(frame(*msg));
  return out;
}

const uint8_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20, 21, 22, 23};

void fixLength(Bytes& f) {
  if (f.size() < 3) return;
  const size_t body = std::min<size_t>(f.size() - 3, 65535);
  f.resize(body + 3);
  f[1] = static_cast<uint8_t>(body >> 8);
  f[2] = static_cast<uint8_t>(body);
}

// Both directions; whatever decodes must encode again within a frame.
int exercise(const Bytes& f) {
  int decoded = 0;
  for (bool answer : {false, true}) {
    std::unique_ptr<MonitorMsg> m = decode(f, answer);
    if (!m) continue;
    ++decoded;
    EXPECT_EQ(m->toString().rfind("MsgType=", 0), 0u);
    EXPECT_EQ(m->getBodyLength(), static_cast<int>(f.size()) - 3);
  }
  return decoded;
}

}  // namespace

TEST(MonitorFuzz, RandomAndMutatedFramesNeverCrash) {
  std::mt19937 rng(20240611);
  const std::vector<Bytes> base = seeds();
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  int decoded = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes f;
    switch (i % 4) {
      case 0:  // random body behind a known type code
        f.resize(3 + static_cast<size_t>(pick(i % 200 == 0 ? 3000 : 90)));
        for (auto& b : f) b = static_cast<uint8_t>(rng());
        f[0] = kTypes[pick(sizeof kTypes)];
        fixLength(f);
        break;
      case 1:  // byte flips in a valid frame, the length field mostly kept in step
        f = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        for (int k = 1 + pick(4); k > 0; --k) f[static_cast<size_t>(pick(static_cast<int>(f.size())))] ^= static_cast<uint8_t>(1 + pick(255));
        if (pick(4) != 0) fixLength(f);
        break;
      case 2:  // truncated or extended valid frame
        f = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        if (pick(2) == 0) {
          f.resize(3 + static_cast<size_t>(pick(static_cast<int>(f.size()) - 2)));
        } else {
          for (int k = pick(60); k > 0; --k) f.push_back(static_cast<uint8_t>(rng()));
        }
        fixLength(f);
        break;
      default:  // hostile count and length bytes, relabelled with another type
        f = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        if (f.size() > 3) {
          const uint8_t hostile[] = {0x7F, 0x80, 0xFF, 0x00};
          f[3 + static_cast<size_t>(pick(static_cast<int>(f.size()) - 3))] = hostile[pick(4)];
        }
        f[0] = kTypes[pick(sizeof kTypes)];
        fixLength(f);
        break;
    }
    decoded += exercise(f);
  }
  EXPECT_GT(decoded, 1000);  // the generator reaches the decoders, not just the framing
}

TEST(MonitorFuzz, EveryPrefixOfEverySeedUnderEveryType) {
  for (const Bytes& s : seeds()) {
    for (size_t n = 3; n <= s.size(); ++n) {
      Bytes f(s.begin(), s.begin() + static_cast<long>(n));
      fixLength(f);
      for (uint8_t type : kTypes) {
        f[0] = type;
        exercise(f);
      }
    }
  }
}

TEST(MonitorFuzz, StreamReceiveKeepsFramesApart) {
  // Random frames, well-formed or not, written in odd-sized pieces: the receiver takes them
  // one whole frame at a time and never loses its place.
  std::mt19937 rng(7);
  Bytes stream;
  int frames = 0;
  for (const Bytes& s : seeds()) {
    for (int copy = 0; copy < 20; ++copy) {
      Bytes f = s;
      if (copy % 3 == 1 && f.size() > 3) f[3 + rng() % (f.size() - 3)] ^= 0x80;
      stream = concat(stream, f);
      ++frames;
    }
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min<size_t>(1 + rng() % 7, stream.size() - at);
      ASSERT_EQ(write(fds[1], stream.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    close(fds[1]);
  });
  std::vector<uint8_t> buffer(MonitorMsg::kBufferSize);
  int got = 0;
  for (;;) {
    MonitorReceipt r = receiveMonitorMsg(fds[0], buffer.data(), monotonicMillis() + 10000);
    if (!r.gotFrame()) {
      EXPECT_EQ(r.count, 0);  // the writer's close, not a time-out
      break;
    }
    ++got;
  }
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got, frames);
}
