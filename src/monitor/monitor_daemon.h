// The monitor daemon: the TCP server that administrators' monitor clients connect to, and
// the tracker's MonitorEvents receiver, which logs every change and queues it on every
// connection. Created once by the composition root, after the database and before the
// tracker state that reports changes to it; destroyed after that state.
//
// Threads: the accept thread (run), one thread per connection, and the callers of the
// notifications (peer service and content threads, which hold their own locks).
// Locks: "monitorClientVec" guards the connection lists and is taken before "clientDesc"
// (the connections' queues); "logger" comes last. The destructor closes the listener and
// every connection and joins all their threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/login_guard.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "monitor/monitor_events.h"
#include "monitor/monitor_options.h"

namespace tracker {

class MonitorConnection;

class MonitorDaemon final : public openutils::Thread, public MonitorEvents {
 public:
  // Binds and listens on options.address:options.port and starts the accept thread. When
  // the socket cannot be set up, the failure is printed and nothing listens; the
  // notifications still log.
  // Logins are checked through logins (shared with the dashboard, so that an address shut
  // out of one is shut out of both), which outlives the daemon.
  MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source, LoginGuard& logins,
                MonitorOptions options);
  // The same with a login guard of its own over db's accounts.
  MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source,
                MonitorOptions options);
  ~MonitorDaemon() override;

  bool listening() const { return listener_.valid(); }
  // Why the daemon is not listening ("monitor port ADDRESS:PORT not bound: reason"); empty
  // while it listens.
  const std::string& listenError() const { return listenError_; }
  // The port bound (useful with port 0); 0 when not listening.
  uint16_t port() const { return boundPort_; }
  // Connections currently served.
  size_t clientCount();

  void run() override;
  // Called by a connection's own thread when it ends.
  void removeClient(MonitorConnection* connection);
  // Logins refused (unknown user, wrong password or no monitor level), over all connections.
  void countFailedLogin() { failedLogins_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t failedLogins() const { return failedLogins_.load(std::memory_order_relaxed); }

 private:
  // MonitorEvents
  void onPeerAdded(const Peer& peer, std::string_view peerText) override;
  void onPeerRemoved(const Peer& peer, std::string_view peerText) override;
  void onFileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText,
                   std::string_view peerText) override;
  void onFileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                     std::string_view peerText) override;

  bool listen();
  void admit(UniqueFd socket, const Endpoint& remote);
  // Joins and destroys the connections that have ended.
  void reapFinished();
  void wake();
  void queuePeer(uint8_t op, const Peer& peer);
  void queueFile(uint8_t op, const Peer& peer, const FileId& fileId);

  MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source,
                std::unique_ptr<LoginGuard> own, LoginGuard* logins, MonitorOptions options);

  const std::unique_ptr<LoginGuard> ownLogins_;  // when none was handed in
  MonitorServices services_;
  UniqueFd listener_;
  uint16_t boundPort_ = 0;
  std::string listenError_;  // set once by the constructor
  UniqueFd wakeRead_;   // the accept thread wakes up when a byte arrives here
  UniqueFd wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> failedLogins_{0};

  // Guarded by "monitorClientVec": the live connections in order of acceptance, and those
  // whose thread has ended and that wait to be joined.
  std::vector<std::unique_ptr<MonitorConnection>> clients_;
  std::atomic<size_t> live_{0};  // clients_.size(), for the notifications' lock-free check
  std::vector<std::unique_ptr<MonitorConnection>> finished_;
};

}  // namespace tracker
