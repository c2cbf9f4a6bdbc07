/*
 * Listens for monitor clients and passes the tracker's changes on to them. run() polls the
 * listener and a wake-up pipe; admit() turns an accepted socket into a MonitorConnection in
 * clients_. When a connection ends, removeClient() moves it to finished_ on that connection's own
 * thread and writes to the pipe, so that the accept thread joins and destroys it. The
 * notifications write a log line and, if live_ is not zero, append the change to the queues of the
 * live connections. The lists are guarded by "monitorClientVec"; live_ repeats the size of
 * clients_ for readers without the lock.
 */
#include "monitor/monitor_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/logger.h"
#include "db/dbmgr.h"
#include "monitor/monitor_connection.h"

namespace tracker {

namespace {
using openutils::ScopedLock;
namespace locks = openutils::locks;

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}
}  // namespace

MonitorDaemon::MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source,
                             LoginGuard& logins, MonitorOptions options)
    : MonitorDaemon(log, db, media, source, nullptr, &logins, std::move(options)) {}

MonitorDaemon::MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source,
                             MonitorOptions options)
    : MonitorDaemon(log, db, media, source,
                    std::make_unique<LoginGuard>(
                        [&db](const std::string& user, const std::string& password) {
                          return db.getMonitorPrivilege(user, password);
                        },
                        LoginGuard::Options()),
                    nullptr, std::move(options)) {}

// ownLogins_ is declared before services_ and so is built first; services_ refers to the guard in
// it when logins is null. The two members must keep that order.
MonitorDaemon::MonitorDaemon(Logger& log, DBMgr& db, MediaCatalog& media, MonitorSource& source,
                             std::unique_ptr<LoginGuard> own, LoginGuard* logins, MonitorOptions options)
    : Thread("MonitorDaemon"),
      ownLogins_(std::move(own)),
      services_{log, db, media, source, logins ? *logins : *ownLogins_, std::move(options)} {
  if (services_.options.queueLimit < 1) services_.options.queueLimit = 1;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = UniqueFd(pipeFds[0]);
    wakeWrite_ = UniqueFd(pipeFds[1]);
  }
  // The thread starts last, because run() uses the options, the pipe and the listener at once.
  if (listen()) start();
}

bool MonitorDaemon::listen() {
  const MonitorOptions& o = services_.options;
  in_addr address{};
  address.s_addr = htonl(INADDR_ANY);
  const std::string where = (o.address.empty() ? std::string("0.0.0.0") : o.address) + ":" + std::to_string(o.port);
  // The tracker serves peers without its monitor: the operator must hear of it at any level.
  auto refuse = [&](const std::string& why) {
    listenError_ = "monitor port " + where + " not bound: " + why;
    services_.log.alert("Error binding: " + listenError_ + "; the tracker runs without its monitor");
    return false;
  };
  if (!o.address.empty() && ::inet_pton(AF_INET, o.address.c_str(), &address) != 1) {
    services_.log.warning("MONITOR_ADDRESS \"" + o.address + "\" is not an IPv4 address");
    return refuse("MONITOR_ADDRESS is not an IPv4 address");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The pipe is required as well: run() polls without a time limit, so without it the destructor
  // could not wake the accept thread and its join would hang.
  if (!fd.valid() || !wakeRead_.valid()) {
    std::printf("Invalid Socket %d. Program Aborted\n", errno);
    std::fflush(stdout);
    return false;
  }
  // A restarted tracker must get its port back while old connections linger in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  sa.sin_addr = address;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return refuse(std::strerror(errno));
  if (::listen(fd.get(), 5) != 0) return refuse(std::strerror(errno));
  // The address is read back for the port: with o.port 0 the system picks one, say 40123, and
  // boundPort_ then holds 40123.
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) boundPort_ = ntohs(sa.sin_port);
  listener_ = std::move(fd);
  return true;
}

// The accept thread is joined first, so no connection can be admitted after the loop that stops
// them all.
MonitorDaemon::~MonitorDaemon() {
  stopping_ = true;
  wake();
  join();
  {
    ScopedLock guard(locks::kMonitorClientVec);
    for (auto& c : clients_) c->stop();
  }
  // Every stopped connection moves itself to finished_; once none is live, all are there.
  for (;;) {
    // The swap and the live check share one lock section. A connection leaves clients_ and enters
    // finished_ under that lock, so when live is false, done holds the last ones. With A ended and
    // B still running, one pass takes A and sleeps; a later one takes B and leaves the loop.
    std::vector<std::unique_ptr<MonitorConnection>> done;
    bool live = false;
    {
      ScopedLock guard(locks::kMonitorClientVec);
      done.swap(finished_);
      live = !clients_.empty();
    }
    done.clear();  // joins their threads
    if (!live) break;
    Thread::sleep(5);
  }
}

size_t MonitorDaemon::clientCount() {
  ScopedLock guard(locks::kMonitorClientVec);
  return clients_.size();
}

void MonitorDaemon::wake() {
  if (!wakeWrite_.valid()) return;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(wakeWrite_.get(), &byte, 1);
}

void MonitorDaemon::run() {
  say("Monitor Sockets setup. Waiting for connection...\n");
  while (!stopping_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      services_.log.warning("Monitor daemon: poll failed, errno " + std::to_string(errno));
      Thread::sleep(100);
      continue;
    }
    if (fds[1].revents) {
      char drain[64];
      // The read end is non-blocking: the loop empties the pipe and ends when nothing is left, so
      // one pass handles several wake-ups.
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    reapFinished();
    if (stopping_) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (!client.valid()) {
      // Out of descriptors: give the tracker a moment instead of spinning on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        services_.log.warning("Monitor daemon: accept failed, errno " + std::to_string(errno));
        Thread::sleep(100);
      }
      continue;
    }
    admit(std::move(client), Endpoint::fromSockaddr(from));
  }
  reapFinished();
}

// The lock is held across the limit check, the insertion and start(): a connection that ends at
// once waits in removeClient() and is then found in the list. Connections in finished_ do not
// count; with maxClients 2 and two live ones, a third is closed.
void MonitorDaemon::admit(UniqueFd socket, const Endpoint& remote) {
  ScopedLock guard(locks::kMonitorClientVec);
  if (clients_.size() >= services_.options.maxClients) {
    services_.log.warning("Monitor client limit of " + std::to_string(services_.options.maxClients) +
                          " connections reached; closing the connection from " + remote.toString());
    return;  // socket closes here
  }
  // A client whose host vanished is noticed eventually and frees its slot.
  const int on = 1;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  clients_.push_back(std::make_unique<MonitorConnection>(*this, services_, std::move(socket), remote));
  live_.store(clients_.size());
  clients_.back()->start();
}

// The connection must not be destroyed here, since its destructor joins the very thread that runs
// this call. It goes to finished_ instead, and wake() gets it cleaned up even if no new client
// comes.
void MonitorDaemon::removeClient(MonitorConnection* connection) {
  {
    ScopedLock guard(locks::kMonitorClientVec);
    bool found = false;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->get() == connection) {
        finished_.push_back(std::move(*it));
        clients_.erase(it);
        live_.store(clients_.size());
        found = true;
        break;
      }
    }
    if (!found) say("Warning, unable to find server monitor client instance!\n");
  }
  wake();
}

// The list is taken under the lock but the joins run after its release, so notifications and other
// connections do not wait for them.
void MonitorDaemon::reapFinished() {
  std::vector<std::unique_ptr<MonitorConnection>> done;
  {
    ScopedLock guard(locks::kMonitorClientVec);
    done.swap(finished_);
  }
  done.clear();
}

// ---- notifications ----
// Called on the peer service's hot path from many threads: with no monitor connected, a
// notification is its log line and nothing else (no lock). The line is written outside the
// lock; the queues keep the order in which the records were queued.

void MonitorDaemon::queuePeer(uint8_t op, const Peer& peer) {
  // The caller holds "monitorClientVec", which keeps clients_ unchanged during the loop.
  ScopedLock queues(locks::kClientDesc);
  for (auto& c : clients_) c->queuePeerEvent(op, peer);
}

void MonitorDaemon::queueFile(uint8_t op, const Peer& peer, const FileId& fileId) {
  ScopedLock queues(locks::kClientDesc);
  for (auto& c : clients_) c->queueFileEvent(op, peer, fileId);
}

void MonitorDaemon::onPeerAdded(const Peer& peer, std::string_view peerText) {
  services_.log.info({"MONITOR: Adding a new peer: ", peerText});
  // The relaxed count only decides whether the lock is worth taking. clients_ itself is read under
  // the lock, so if the last client left in between, the loop finds an empty list.
  if (live_.load(std::memory_order_relaxed) == 0) return;
  ScopedLock guard(locks::kMonitorClientVec);
  queuePeer(kPeerJoined, peer);
}

void MonitorDaemon::onPeerRemoved(const Peer& peer, std::string_view peerText) {
  services_.log.info({"MONITOR: Removing a peer: ", peerText});
  if (live_.load(std::memory_order_relaxed) == 0) return;
  ScopedLock guard(locks::kMonitorClientVec);
  queuePeer(kPeerLeft, peer);
}

void MonitorDaemon::onFileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText,
                              std::string_view peerText) {
  services_.log.info({"MONITOR: Adding fileid=", fileText, " to ", peerText});
  if (live_.load(std::memory_order_relaxed) == 0) return;
  ScopedLock guard(locks::kMonitorClientVec);
  queueFile(kFileHeld, peer, fileId);
}

// The two texts go to the log alone; the queued record is built from peer and fileId.
void MonitorDaemon::onFileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                                std::string_view peerText) {
  services_.log.info({"MONITOR: Removing fileid=", fileText, " from ", peerText});
  if (live_.load(std::memory_order_relaxed) == 0) return;
  ScopedLock guard(locks::kMonitorClientVec);
  queueFile(kFileDropped, peer, fileId);
}

}  // namespace tracker
