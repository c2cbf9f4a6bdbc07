// Helpers for the monitor daemon tests: a small stand-in for the tracker's state, accounts in
// a private database, logged-in clients, and the WARNING lines of a server log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/dbmgr.h"
#include "monitor/monitor_client.h"
#include "monitor/monitor_source.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace monitortest {

// A tracker state that the test sets by hand.
class FakeSource : public tracker::MonitorSource {
 public:
  tracker::MonitorFigures figures() override {
    std::lock_guard<std::mutex> g(m_);
    return figures_;
  }
  std::vector<std::pair<tracker::FileId, std::vector<tracker::Peer>>> files() override {
    std::lock_guard<std::mutex> g(m_);
    return files_;
  }
  std::vector<std::pair<std::string, tracker::Peer>> peers() override {
    std::lock_guard<std::mutex> g(m_);
    return peers_;
  }
  void catalogueChanged() override { ++catalogueChanges; }

  void setFiles(std::vector<std::pair<tracker::FileId, std::vector<tracker::Peer>>> f) {
    std::lock_guard<std::mutex> g(m_);
    files_ = std::move(f);
  }
  void setPeers(std::vector<std::pair<std::string, tracker::Peer>> p) {
    std::lock_guard<std::mutex> g(m_);
    peers_ = std::move(p);
  }

  std::atomic<int> catalogueChanges{0};

 private:
  std::mutex m_;
  tracker::MonitorFigures figures_;
  std::vector<std::pair<tracker::FileId, std::vector<tracker::Peer>>> files_;
  std::vector<std::pair<std::string, tracker::Peer>> peers_;
};

// The texts of the log entries of one level ("<ms>|<LEVEL>|<text>" followed by an empty line).
inline std::vector<std::string> logTexts(const std::string& content, const std::string& level) {
  std::vector<std::string> out;
  const std::string tag = "|" + level + "|";
  size_t pos = 0;
  while ((pos = content.find(tag, pos)) != std::string::npos) {
    pos += tag.size();
    const size_t end = content.find("\n\n", pos);
    out.push_back(content.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  }
  return out;
}

inline size_t countContaining(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// Accounts whose passwords are kept as salted hashes, as every account is created.
inline void addAccount(const std::string& dsn, const std::string& user, const std::string& password, int level) {
  testutil::TempDir scratch;
  tracker::Logger log(scratch.file("db.log"), tracker::kWarning);
  tracker::DBMgr db(log, dsn);
  db.editAccount(1, user, password, level);
  ASSERT_TRUE(db.isConnected()) << testutil::readFile(log.fileName());
}

// The time-out is generous: under the sanitizers and a parallel suite an edit of 1,500 rows
// plus the catalogue reload it causes can take seconds.
inline std::unique_ptr<tracker::MonitorClient> connectTo(const std::string& host, int port, int timeoutMs = 20000) {
  auto c = tracker::MonitorClient::connect(host, static_cast<uint16_t>(port), timeoutMs);
  if (!c) {
    ADD_FAILURE() << c.error();
    return nullptr;
  }
  return std::move(c).value();
}

// A connection that has logged in with the expected level; null (and a test failure) otherwise.
inline std::unique_ptr<tracker::MonitorClient> loggedIn(int port, const std::string& user, const std::string& password,
                                                        int expectedLevel) {
  auto c = connectTo("127.0.0.1", port);
  if (!c) return nullptr;
  auto level = c->login(user, password);
  if (!level || *level != expectedLevel) {
    ADD_FAILURE() << "login of " << user << ": " << (level ? std::to_string(*level) : level.error());
    return nullptr;
  }
  return c;
}

inline tracker::Peer peerAt(const char* address, uint16_t port, const std::string& city = "") {
  tracker::Peer p(tracker::Endpoint::fromDotted(address, port), tracker::Endpoint::fromDotted(address, port),
                  tracker::Endpoint::fromDotted(address, port));
  p.location.city = city;
  return p;
}

inline tracker::FileId fileNumber(int n) {
  uint8_t b[16] = {0x0C};
  b[15] = static_cast<uint8_t>(n);
  return tracker::FileId(b);
}

}  // namespace monitortest
