// One logged-in (or logging-in) monitor client: its own thread reads the client's requests
// and answers them; the daemon's notifications append to its two change queues. The daemon
// owns it. Its thread ends when the client closes, a receive fails, the client breaks a
// login rule or stop() is called, or when its account is deleted; it then hands itself back
// to the daemon, which joins and destroys it. The account's level is read again for every
// request, so a demotion or deletion takes effect on the open session at once.
//
// Locks: the change queues of every connection are guarded by the named lock "clientDesc".
// The thread holds no monitor lock while it calls the database, the media catalogue or the
// tracker (MonitorSource), and never waits for a tracker lock while holding "clientDesc".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "monitor/monitor_options.h"
#include "monitor/monitor_records.h"

namespace tracker {

class MonitorDaemon;
class MonitorMsg;
class AuthMsg;

class MonitorConnection final : public openutils::Thread {
 public:
  // The thread is not started here: the daemon starts it once the connection is listed.
  MonitorConnection(MonitorDaemon& daemon, const MonitorServices& services, UniqueFd socket,
                    const Endpoint& remote);
  ~MonitorConnection() override;

  void run() override;
  // Ends the connection from any thread: a blocked receive or send returns at once.
  void stop();

  // Queue one change for this client. Called by the daemon's notifications; takes
  // "clientDesc". A full queue drops its oldest record.
  void queuePeerEvent(uint8_t op, const Peer& peer);
  void queueFileEvent(uint8_t op, const Peer& peer, const FileId& fileId);

  const Endpoint& remote() const { return remote_; }

  // The level each request type needs: 1 read, 2 content edits, 3 accounts; 0 for types
  // that are ignored after login (a second AuthMsg).
  static int requiredLevel(uint8_t type);

  // Most records of a full snapshot copied at once (fewer when the change queues are bounded lower).
  static constexpr size_t kSnapshotPage = 1024;

 private:
  // A queued file change; its media row is looked up when the client collects it, so a
  // notification on the peer service's path costs no lookup.
  struct QueuedFile {
    uint8_t op;
    Peer peer;
    FileId fileId;
  };

  void login(const AuthMsg& request);
  void handle(const MonitorMsg& request);
  // Takes in an account change made since the login (by this tracker or another tool): a
  // lower level applies from this request on; false (and the connection ends) when the
  // account is gone or below level 1.
  bool recheckLevel();
  void sendMainData();
  void sendState(bool full);
  void sendContentList(uint8_t what);
  // A full snapshot, copied and sent a page of records at a time.
  void sendSnapshot();
  // Notes the first overflow of an episode; the caller holds "clientDesc".
  void noteOverflow();
  std::string who() const;

  MonitorDaemon& daemon_;
  const MonitorServices& services_;
  const UniqueFd socket_;
  const Endpoint remote_;
  std::atomic<bool> running_{true};

  // Used by the connection's own thread only.
  bool firstUpdate_ = true;
  bool authenticated_ = false;
  int level_ = 0;
  std::string user_;
  int failedLogins_ = 0;
  std::vector<uint8_t> buffer_;

  // Guarded by "clientDesc".
  std::deque<QueuedFile> fileEvents_;
  std::deque<PeerEvent> peerEvents_;
  // Records were dropped since the client last collected its changes; it gets a full
  // snapshot instead of the incomplete changes.
  bool overflowed_ = false;
};

}  // namespace tracker
