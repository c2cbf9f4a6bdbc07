// A leave, a time-out and a move cost what the peer holds, not what the map holds: with tens of
// thousands of files in the map, each of them visits the peer's own files only, and logs and
// notifies a removal only for a file the peer really left. Counted in files visited and lines
// written, under every strategy (two of which report a removal of a peer they never held when
// its address or location is known to them).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "support/test_util.h"
#include "content/content_test_util.h"
#include "peerservice/in_process_service.h"

namespace tracker {
namespace {

constexpr int kFiles = 20000;
constexpr int kFilesPerFiller = 10;

class OwnFiles : public ::testing::TestWithParam<int> {
 protected:
  OwnFiles() : service_(PeerServiceInProcess::Options{GetParam(), 0, false, kFiles + 3, 0}) {}

  // Every peer behind one public address, at one place, as the peers of a large network may be:
  // the strategies then know the address and the location of a peer in every file.
  static Peer at(uint16_t port) {
    const Endpoint e(htonl((10u << 24) | 1u), port);
    return Peer(e, e, e);
  }

  void fill() {
    for (int k = 0; k < kFiles / kFilesPerFiller; ++k) {
      std::vector<FileId> files;
      for (int j = 1; j <= kFilesPerFiller; ++j) files.push_back(PeerServiceInProcess::file(k * kFilesPerFiller + j));
      JoinMsg join(at(static_cast<uint16_t>(10000 + k)), "filler" + std::to_string(k), files);
      service_.handle(join);
    }
    ASSERT_EQ(service_.content().fileCount(), kFiles);
  }

  void join(const Peer& p, const std::string& id, std::vector<int> files) {
    std::vector<FileId> ids;
    for (int n : files) ids.push_back(PeerServiceInProcess::file(n));
    JoinMsg m(p, id, ids);
    service_.handle(m);
  }

  // What one operation costs: files visited, INFO lines and monitor notifications it adds.
  struct Cost {
    uint64_t visits = 0;
    std::vector<std::string> lines;
    std::vector<contenttest::MonitorEvent> events;
    size_t count(const std::string& prefix) const { return contenttest::countStartingWith(lines, prefix); }
    size_t events_of(const std::string& kind) const {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                               [&](const auto& e) { return e.kind == kind; }));
    }
  };
  template <typename Op>
  Cost costOf(Op op) {
    const uint64_t visits = service_.content().entryVisits();
    const size_t logged = testutil::readFile(service_.logFile()).size();
    const size_t events = service_.monitor().events.size();
    op();
    Cost c;
    c.visits = service_.content().entryVisits() - visits;
    c.lines = infoTextsFrom(testutil::readFile(service_.logFile()).substr(logged));
    c.events.assign(service_.monitor().events.begin() + static_cast<long>(events), service_.monitor().events.end());
    return c;
  }

  // The INFO texts of a piece of the log: entries "<ms>|<LEVEL>|<text>", each followed by an
  // empty line. Only the operation's own piece is parsed: the map's fill wrote tens of thousands.
  static std::vector<std::string> infoTextsFrom(const std::string& piece) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < piece.size()) {
      size_t end = piece.find('\n', pos);
      if (end == std::string::npos) end = piece.size();
      const std::string_view line(piece.data() + pos, end - pos);
      pos = end + 1;
      const size_t a = line.find('|');
      const size_t b = a == std::string_view::npos ? a : line.find('|', a + 1);
      if (b != std::string_view::npos && line.substr(a + 1, b - a - 1) == "INFO") out.emplace_back(line.substr(b + 1));
    }
    return out;
  }

  PeerServiceInProcess service_;
};

TEST_P(OwnFiles, LeaveTimeOutAndMoveVisitOnlyThePeersFiles) {
  fill();
  // Each peer is in two files that others hold too and one of its own.
  const Peer a = at(4000), b = at(4001), c = at(4002), moved = at(4003);
  join(a, "a", {1, 2, kFiles + 1});
  join(a, "a", {1});  // the same file again
  join(b, "b", {3, 4, kFiles + 2});
  join(c, "c", {5, 6, kFiles + 3});

  const Cost leave = costOf([&] {
    LeaveMsg m(a, "a");
    service_.handle(m);
  });
  EXPECT_EQ(leave.visits, 3u);
  EXPECT_EQ(leave.count("Removed a peer "), 3u);
  EXPECT_EQ(leave.count("Unable to remove a peer "), 0u);
  EXPECT_EQ(leave.count("Erase a file as nobody has the it anymore. Fileid: " +
                        PeerServiceInProcess::file(kFiles + 1).toString()),
            1u);
  EXPECT_EQ(leave.events_of("fileRemoved"), 3u);

  // A second leave of the same id finds a new, empty connection: nothing to visit.
  const Cost again = costOf([&] {
    LeaveMsg m(a, "a");
    service_.handle(m);
  });
  EXPECT_EQ(again.visits, 0u);
  EXPECT_EQ(again.count("Removed a peer "), 0u);
  EXPECT_EQ(again.count("Unable to remove a peer "), 0u);

  // b falls silent ten minutes ago; everyone else was heard from just now.
  {
    PeerTable::Hold hold = service_.connMgr().table().hold("b");
    service_.connMgr().table().attach(hold, b).connection->touch(nowMillis() - 600000);
  }
  const Cost timeOut = costOf([&] { service_.connMgr().removeTimedOut(300000); });
  EXPECT_EQ(timeOut.count("Timed-out peer: "), 1u);
  EXPECT_EQ(timeOut.visits, 3u);
  EXPECT_EQ(timeOut.count("Removed a peer "), 3u);
  EXPECT_EQ(timeOut.count("Unable to remove a peer "), 0u);
  EXPECT_EQ(timeOut.events_of("fileRemoved"), 3u);

  const Cost move = costOf([&] {
    HeartBeatMsg m(moved, "c");
    service_.handle(m);
  });
  EXPECT_EQ(move.count("Peer details have changed of peerid=c"), 1u);
  EXPECT_EQ(move.visits, 3u);
  EXPECT_EQ(move.count("Removed a peer " + c.toString()), 3u);
  EXPECT_EQ(move.count("Added a peer " + moved.toString()), 3u);
  EXPECT_EQ(move.count("Unable to "), 0u);
  EXPECT_EQ(move.events_of("fileRemoved"), 3u);
  EXPECT_EQ(move.events_of("fileAdded"), 3u);

  const Cost movedLeave = costOf([&] {
    LeaveMsg m(moved, "c");
    service_.handle(m);
  });
  EXPECT_EQ(movedLeave.visits, 3u);
  EXPECT_EQ(movedLeave.count("Removed a peer " + moved.toString()), 3u);

  // Only the fillers are left, each file with its one filler.
  EXPECT_EQ(service_.content().fileCount(), kFiles);
  EXPECT_EQ(service_.content().entryCount(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(EveryStrategy, OwnFiles, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace tracker
