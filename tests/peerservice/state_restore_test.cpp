// A state with many peers and files, saved by one peer service and restored into another
// through the real peer table: every connection and every (file, peer) entry comes back as it
// was, and every restored peer's list of files names exactly the files that hold it, so that
// its leave finds them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "content/state_file.h"
#include "peerservice/in_process_service.h"

namespace tracker {
namespace {

constexpr int kFiles = 4000;
constexpr int kPeers = 4000;
constexpr int kFilesPerPeer = 3;

// Peer i: spread over addresses and places, so that every strategy groups them its own way.
Peer peerOf(int i) {
  const Endpoint pub(htonl((10u << 24) | static_cast<uint32_t>(i / 4)), static_cast<uint16_t>(4000 + i % 4));
  const Endpoint priv(htonl((192u << 24) | (168u << 16) | static_cast<uint32_t>(i % 65536)), 5000);
  Peer p(pub, priv, pub);
  p.location.latitude = static_cast<float>(i % 7);
  p.location.longitude = static_cast<float>(i % 5);
  return p;
}

std::string endpointsOf(const Peer& p) {
  return p.publicEndpoint.toString() + "/" + p.privateEndpoint.toString() + "/" + p.tcpEndpoint.toString();
}

// Every file with its peers' endpoints, in listing order.
std::vector<std::pair<FileId, std::vector<std::string>>> entries(PeerServiceInProcess& s) {
  std::vector<std::pair<FileId, std::vector<std::string>>> out;
  for (const auto& [file, peers] : s.content().snapshot()) {
    std::vector<std::string> ends;
    for (const Peer& p : peers) ends.push_back(endpointsOf(p));
    out.emplace_back(file, std::move(ends));
  }
  return out;
}

class StateAtScale : public ::testing::TestWithParam<int> {};

TEST_P(StateAtScale, SaveThenRestoreGivesBackEveryEntry) {
  PeerServiceInProcess writer(PeerServiceInProcess::Options{GetParam(), 0, false, kFiles, 5});
  std::mt19937 random(7);
  for (int i = 0; i < kPeers; ++i) {
    std::vector<FileId> files;
    for (int k = 0; k < kFilesPerPeer; ++k) files.push_back(PeerServiceInProcess::file(1 + static_cast<int>(random() % kFiles)));
    JoinMsg join(peerOf(i), "peer" + std::to_string(i), files);
    writer.handle(join);
  }
  const std::string base = writer.dir() + "/database";
  StateBackup saving(writer.log(), writer.content(), writer.connMgr(), writer.monitor(), base);
  ASSERT_TRUE(saving.save(base).ok());

  PeerServiceInProcess reader(PeerServiceInProcess::Options{GetParam() == 0 ? 1 : 0, 0, false, kFiles, 5});
  StateBackup restoring(reader.log(), reader.content(), reader.connMgr(), reader.monitor(), base);
  ASSERT_TRUE(restoring.restore(base).ok());

  EXPECT_EQ(reader.content().getAlgoType(), GetParam());
  const auto written = writer.connMgr().listConnections();
  const auto read = reader.connMgr().listConnections();
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].first, written[i].first);
    EXPECT_EQ(endpointsOf(read[i].second), endpointsOf(written[i].second)) << read[i].first;
  }
  const auto before = entries(writer);
  const auto after = entries(reader);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_EQ(after[i].second, before[i].second) << after[i].first.toString();
  }
  EXPECT_EQ(reader.content().entryCount(), writer.content().entryCount());

  // Every restored peer lists exactly the files that hold it: each leave empties its files.
  std::map<std::string, std::set<FileId>> held;
  for (const auto& [file, ends] : after) {
    for (const std::string& e : ends) held[e].insert(file);
  }
  for (const auto& [id, peer] : read) {
    std::set<FileId> listed;
    ASSERT_TRUE(reader.connMgr().withConnected(peer, [&](const Peer&, PeerFiles& files) {
      for (const FileId& f : reader.content().fileIdsOf(files)) listed.insert(f);
    }));
    EXPECT_EQ(listed, held[endpointsOf(peer)]) << id;
    LeaveMsg leave(peer, id);
    reader.handle(leave);
  }
  EXPECT_EQ(reader.content().entryCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStrategy, StateAtScale, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace tracker
