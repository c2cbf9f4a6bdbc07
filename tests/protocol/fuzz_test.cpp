// Random and mutated datagrams through both decoders. Each datagram lives in a heap block
// of exactly its size, so a sanitizer build reports any read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

namespace {
// Valid datagrams of every class, the seeds for mutation.
std::vector<Bytes> seeds() {
  const Peer p(Endpoint::fromDotted("127.0.0.5", 6000), Endpoint::fromDotted("10.1.1.5", 6001),
               Endpoint::fromDotted("127.0.0.5", 6002));
  const TrafficStats t(p, 1, 2, 3, 4, 5, 6, 7, 8, 9);
  std::vector<std::unique_ptr<Msg>> msgs;
  msgs.push_back(std::make_unique<HeartBeatMsg>(p, "peer"));
  msgs.push_back(std::make_unique<HeartBeatMsg>(p, p));
  msgs.push_back(std::make_unique<JoinMsg>(p, "peer", std::vector<FileId>(3)));
  msgs.push_back(std::make_unique<JoinAckMsg>(p, p.getPublicEndpoint(), "Rome", "07", "IT", 1));
  msgs.push_back(std::make_unique<QueryMsg>(p, FileId(), "peer"));
  msgs.push_back(std::make_unique<ResponseMsg>(p, FileId(), 1));
  msgs.push_back(std::make_unique<ResponseMsg>(p, FileId(), std::vector<Peer>{p, p}, 9, "url",
                                               "enc", 2));
  msgs.push_back(std::make_unique<UpdateMsg>(p, FileId(), "peer", std::vector<TrafficStats>{t, t},
                                             1, 100));
  msgs.push_back(std::make_unique<NATConnMsg>(p, FileId(), "peer", p, 0));
  msgs.push_back(std::make_unique<NATConnMsg>(p, FileId(), p, 1));
  msgs.push_back(std::make_unique<StatMsg>(p, "peer", 5, 1, "some text"));
  msgs.push_back(std::make_unique<StatAckMsg>(p, 5));
  msgs.push_back(std::make_unique<LeaveMsg>(p, "peer"));
  msgs.push_back(std::make_unique<LeaveAckMsg>(p, FileId()));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg>(p, "a", "b", "c", 1.f, 2.f));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg_Ack>(p, 1, "a", "b", "c"));
  std::vector<Bytes> out;
  for (const auto& m : msgs) out.push_back(m->encode());
  return out;
}

const uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 51, 52};

// Runs one datagram through the length rule and both decoders; returns how many parsed.
int exercise(const Bytes& d) {
  auto block = std::make_unique<uint8_t[]>(d.size() ? d.size() : 1);
  if (!d.empty()) std::memcpy(block.get(), d.data(), d.size());
  if (!Msg::checkDatagram(block.get(), static_cast<int>(d.size()))) return 0;
  int parsed = 0;
  for (bool peerSide : {false, true}) {
    std::unique_ptr<Msg> m = peerSide ? Msg::parsePeerSideMsg(block.get()) : Msg::parseMsg(block.get());
    if (!m) continue;
    ++parsed;
    // What was decoded must print and re-encode within its own length.
    EXPECT_FALSE(m->toString().empty());
    EXPECT_EQ(m->totalLength(), static_cast<int>(d.size()));
  }
  return parsed;
}

// Keeps the header's length field in step with the body, so mutations reach the decoders.
void fixLength(Bytes& d) {
  if (d.size() < 40) return;
  const size_t body = d.size() - 40;
  d[1] = static_cast<uint8_t>(body >> 8);
  d[2] = static_cast<uint8_t>(body);
}
}  // namespace

TEST(Fuzz, RandomAndMutatedDatagramsNeverCrash) {
  std::mt19937 rng(20240521);
  const std::vector<Bytes> base = seeds();
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  int parsed = 0;
  for (int i = 0; i < 200000; ++i) {
    Bytes d;
    switch (i % 4) {
      case 0: {  // random body behind a known type code
        d.resize(40 + static_cast<size_t>(pick(i % 100 == 0 ? 2000 : 120)));
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        d[0] = kTypes[pick(sizeof kTypes)];
        fixLength(d);
        break;
      }
      case 1: {  // byte flips in a valid datagram
        d = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        for (int k = 1 + pick(4); k > 0; --k)
          d[static_cast<size_t>(pick(static_cast<int>(d.size())))] ^=
              static_cast<uint8_t>(1 + pick(255));
        if (pick(4) != 0) fixLength(d);
        break;
      }
      case 2: {  // truncated or extended valid datagram, length field kept consistent
        d = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        if (pick(2) == 0) {
          d.resize(40 + static_cast<size_t>(pick(static_cast<int>(d.size()) - 39)));
        } else {
          for (int k = pick(80); k > 0; --k) d.push_back(static_cast<uint8_t>(rng()));
        }
        fixLength(d);
        break;
      }
      default: {  // mutated body with hostile count bytes, re-labelled with another type
        d = base[static_cast<size_t>(pick(static_cast<int>(base.size())))];
        if (d.size() > 40) d[40 + static_cast<size_t>(pick(static_cast<int>(d.size()) - 40))] =
            static_cast<uint8_t>(pick(2) ? 0x7F : 0xFF);
        d[0] = kTypes[pick(sizeof kTypes)];
        if (pick(8) == 0) d.resize(static_cast<size_t>(pick(45)));  // length rule failures
        else fixLength(d);
        break;
      }
    }
    parsed += exercise(d);
  }
  // The generator must actually reach the decoders, not just the length rule.
  EXPECT_GT(parsed, 1000);
}

TEST(Fuzz, EveryPrefixOfEverySeed) {
  for (const Bytes& s : seeds()) {
    for (size_t n = 0; n <= s.size(); ++n) {
      Bytes d(s.begin(), s.begin() + n);
      fixLength(d);
      for (uint8_t type : kTypes) {
        if (d.size() >= 40) d[0] = type;
        exercise(d);
      }
    }
  }
}
