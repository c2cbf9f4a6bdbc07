// Helpers for the end-to-end tests: file ids, catalogue rows and peers on loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peerservice/peer_client.h"
#include "protocol/messages.h"
#include "support/test_db.h"
#include "support/tracker_fixture.h"

namespace e2e {

using namespace tracker;

// Byte 0 is 0x0A, byte 15 the low byte of n, and the rest are zero. Ids are therefore distinct
// only for n from 0 to 255: fileId(257) equals fileId(1).
inline FileId fileId(int n) {
  uint8_t b[16] = {0x0A};
  b[15] = static_cast<uint8_t>(n);
  return FileId(b);
}

inline long long ipnum(int a, int b, int c, int d) {
  return (static_cast<long long>(a) << 24) | (b << 16) | (c << 8) | d;
}

inline void linkGroup(testutil::TestDatabase& db, const FileId& id, int group) {
  db.exec("INSERT INTO `groups` (`groupid`,`fileid`) VALUES (" + std::to_string(group) + ",'" + id.toString() + "')");
}

// A media row, optionally linked to a group.
inline void addMedia(testutil::TestDatabase& db, const FileId& id, const std::string& url, int length,
                     const std::string& type, int group = 0) {
  // Values are pasted into the SQL text as they are, here and in the helpers below, so they must
  // not contain a single quote.
  db.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('" + url + "'," +
          std::to_string(length) + ",'" + type + "','" + id.toString() + "')");
  // Group 0 means no link, so a group numbered 0 has to be linked with linkGroup.
  if (group) linkGroup(db, id, group);
}


// The group number ties this row to the files linked with the same number; group 1 gets the name
// g1. The times are fixed at '*', while subnet and geo can be narrowed by the caller.
inline void addPolicy(testutil::TestDatabase& db, int group, const std::string& subnet = "*",
                      const std::string& geo = "+*|*|*;") {
  db.exec("INSERT INTO `policy` (`groupid`,`groupname`,`subnet_address`,`geolocation`,`start_time`,`stop_time`) "
          "VALUES (" + std::to_string(group) + ",'g" + std::to_string(group) + "','" + subnet + "','" + geo +
          "','*','*')");
}

// A location takes two rows, the place and its address range, tied by locid, so each call needs a
// locid of its own. Coordinates are written with six decimals: 41.9f becomes 41.900002.
inline void addLocation(testutil::TestDatabase& db, int locid, long long start, long long end, const std::string& city,
                        const std::string& region, const std::string& country, float lat, float lon) {
  db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`region`,`city`,`postalcode`,`latitude`,`longitude`,"
          "`dmacode`,`areacode`) VALUES (" + std::to_string(locid) + ",'" + country + "','" + region + "','" + city +
          "','',"  + std::to_string(lat) + "," + std::to_string(lon) + ",'','')");
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (" + std::to_string(start) +
          "," + std::to_string(end) + "," + std::to_string(locid) + ")");
}

// One peer: a UDP socket on a loopback address, talking to one tracker.
class TestPeer {
 public:
  TestPeer(const std::string& id, const std::string& address, const Endpoint& tracker, uint16_t port = 0)
      : id_(id), client_(address, port, tracker) {}

  const std::string& id() const { return id_; }
  Peer self() const { return client_.self(); }
  Endpoint endpoint() const { return client_.localEndpoint(); }
  PeerClient& client() { return client_; }

  // Takes the next message, whatever it is, and does not search further for a T: one of another
  // type is used up and fails the test. ADD_FAILURE does not stop the test, so callers must check
  // for null before using the result.
  template <typename T>
  std::unique_ptr<T> expect(int timeoutMs = 3000) {
    std::unique_ptr<Msg> m = client_.receive(timeoutMs);
    if (!m) {
      ADD_FAILURE() << id_ << ": no reply";
      return nullptr;
    }
    T* typed = dynamic_cast<T*>(m.get());
    if (!typed) {
      ADD_FAILURE() << id_ << ": unexpected reply " << m->toString();
      return nullptr;
    }
    // Ownership moves to the typed pointer only after the cast succeeded; until then m frees the
    // message on the early returns.
    m.release();
    return std::unique_ptr<T>(typed);
  }

  // Replies are matched by order alone, so an earlier unread one would be taken for this answer.
  std::unique_ptr<JoinAckMsg> join(const std::vector<FileId>& files) {
    client_.send(JoinMsg(self(), id_, files));
    return expect<JoinAckMsg>();
  }
  std::unique_ptr<ResponseMsg> query(const FileId& file) {
    client_.send(QueryMsg(self(), file, id_));
    return expect<ResponseMsg>();
  }
  std::unique_ptr<HeartBeatMsg> heartbeat() {
    client_.send(HeartBeatMsg(self(), id_));
    return expect<HeartBeatMsg>();
  }
  // Sends without waiting for a reply; a test has to watch for the effect.
  void update(const FileId& file, uint8_t status, uint32_t fileLength, const std::vector<TrafficStats>& stats = {}) {
    client_.send(UpdateMsg(self(), file, id_, stats, status, fileLength));
  }
  // Looks at raw data, so even something that is no valid message breaks the silence. What arrives
  // is used up.
  bool silent(int ms) { return client_.receiveRaw(ms).empty(); }

 private:
  std::string id_;
  PeerClient client_;
};

// Keeps the order of the peers, so the result can be compared with an expected list.
inline std::vector<Endpoint> publicEndpoints(const std::vector<Peer>& peers) {
  std::vector<Endpoint> out;
  for (const auto& p : peers) out.push_back(p.getPublicEndpoint());
  return out;
}

}  // namespace e2e
