/*
 * Runs one TCP channel between two trackers. A thread makes a single connection, either by
 * connecting out or by accepting from one expected address, and stores the socket before it
 * reports kConnected; a failed attempt reports kBroken. Sends and receives demand kEstablished,
 * which the thread does not set, so that step has to follow kConnected. They share one socket and
 * one receive buffer under sockLock_, and a failed transfer breaks the channel. The destructor
 * uses an eventfd to interrupt a pending connect or accept, then joins the thread.
 */
#include "replication/asynch_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/clock.h"

namespace tracker {

namespace {

constexpr const char* kListenFn = "AsynchTCP::do_listen(): ";
constexpr const char* kConnectFn = "AsynchTCP::do_connect(): ";
constexpr const char* kSendFn = "AsynchTCP::synch_send(): ";
constexpr const char* kReceiveFn = "AsynchTCP::synch_receive(): ";
constexpr const char* kAsynchReceiveFn = "AsynchTCP::asynch_receive(): ";
constexpr const char* kDestructorFn = "AsynchTCP::~AsynchTCP(): ";


bool setBlocking(int fd, bool blocking) {
  // The current flags are read first so that changing O_NONBLOCK leaves the others as they are. On
  // failure errno still holds the fcntl error, which callers log.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

AsynchTCP::AsynchTCP(int channelMode, const std::string& address, int tcpPort, const ChannelOptions& channelOptions)
    : Thread("AsynchTCP"),
      mode_(static_cast<uint8_t>(channelMode)),
      ipAddr_(address),
      port_(tcpPort),
      sockLock_(openutils::objectLockName(this, "-sock")),
      statusLock_(openutils::objectLockName(this, "-status")),
      options_(channelOptions),
      replog_(channelOptions.log ? *channelOptions.log : ReplicationLog::standard()) {
  // A host name or malformed address does not fail here. It shows up later: connecting ends with
  // EINVAL, and listening rejects each caller.
  expectedValid_ = inet_pton(AF_INET, address.c_str(), &expected_) == 1;
  // The descriptor is written once and never read, so it stays readable: a wake that comes before
  // the thread reaches its poll is still noticed.
  wake_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) {
    log(mode_ == kConnectMode ? kConnectFn : kListenFn, "error in eventfd(): err=" + std::to_string(errno));
    setStatus(kBroken);
    return;
  }
  // The thread uses wake_ and the expected address, so both have to be set before it starts.
  start();
  // Woken by the first status change rather than polling: a channel that is recreated on
  // every poll against a tracker that is down costs no idle wait.
  std::unique_lock<std::mutex> guard(startedMutex_);
  // The wait ends at kPending or kBroken, so construction does not wait for the connection itself.
  // The predicate takes statusLock_ while startedMutex_ is held; setStatus never holds both, which
  // rules out a deadlock.
  startedCv_.wait(guard, [&] { return getStatus() != kStarting; });
}

AsynchTCP::~AsynchTCP() {
  // Abandon a connect or accept still in progress, and let the thread end before
  // its sockets are closed under it.
  if (wake_.valid()) {
    // An eventfd takes writes of exactly 8 bytes, hence the 64-bit value.
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }
  // From here on the thread no longer touches the sockets, which is why listenSock_ can be closed
  // without a lock.
  join();
  // Still open when listening ended without an accepted connection; otherwise doListen has already
  // closed it.
  if (listenSock_.valid()) {
    int err = listenSock_.close();
    if (err == 0) {
      log(kDestructorFn, "closed listen_sock successfully");
    } else {
      log(kDestructorFn, "error closing listen_sock: err=" + std::to_string(err));
    }
  }
  openutils::ScopedLock hold(sockLock_.getName());
  if (talkSock_.valid()) {
    setBlocking(talkSock_.get(), true);
    int err = talkSock_.close();
    if (err == 0) {
      log(kDestructorFn, "closed talk_sock successfully");
    } else {
      log(kDestructorFn, "failed closing talk_sock, ip_addr=" + ipAddr_ + ", err=" + std::to_string(err));
    }
  }
}

int32_t AsynchTCP::getStatus() const {
  openutils::ScopedLock hold(statusLock_.getName());
  return status_;
}

void AsynchTCP::setStatus(int32_t value) {
  {
    openutils::ScopedLock hold(statusLock_.getName());
    status_ = value;
  }
  { std::lock_guard<std::mutex> guard(startedMutex_); }
  // Taking and dropping startedMutex_ after the store keeps this notify from falling between a
  // waiter's look at the status and its going to sleep. Without it the constructor could miss the
  // change and stay blocked.
  startedCv_.notify_all();
}

void AsynchTCP::log(const char* prefix, const std::string& text) {
  replog_.write(ReplicationLog::kChannelLead, prefix + text + "\n", options_.logKey);
}

void AsynchTCP::run() {
  UniqueFd sock = mode_ == kConnectMode ? doConnect() : doListen();
  // Read before the move below, which hands the descriptor to talkSock_.
  bool ok = sock.valid();
  {
    openutils::ScopedLock hold(sockLock_.getName());
    talkSock_ = std::move(sock);
  }
  // Published after the socket is stored, so whoever reads kConnected finds talkSock_ in place.
  setStatus(ok ? kConnected : kBroken);
}

AsynchTCP::Wait AsynchTCP::waitOrAbandon(int fd, short events, int64_t timeoutMs) {
  // The deadline is fixed once, so interrupted polls do not lengthen the wait. A timeout of zero
  // or less means waiting without a limit.
  const int64_t deadline = nowMillis() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs > 0) {
      const int64_t left = deadline - nowMillis();
      if (left <= 0) return Wait::kTimedOut;
      // The cap keeps the value within poll's int. A 2500000 ms timeout becomes polls of at most
      // 1000000, 1000000 and 500000 ms; a poll that ends with no event goes round the loop again.
      wait = static_cast<int>(std::min<int64_t>(left, 1000000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kReady;  // let the following call report the error
    }
    // Checked before the socket, so closing the channel wins when both are ready at once.
    if (fds[1].revents != 0) return Wait::kAbandoned;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

// Used by the blocking transfers. Unlike waitOrAbandon, it does not watch wake_, and a timeout of
// zero or less returns false at once instead of waiting without a limit.
bool AsynchTCP::waitReady(int fd, short events, int64_t timeoutMs) {
  const int64_t deadline = nowMillis() + timeoutMs;
  for (;;) {
    int64_t left = deadline - nowMillis();
    if (left <= 0) return false;
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the following call report the error
  }
}

UniqueFd AsynchTCP::doConnect() {
  const std::string target = ipAddr_ + ":" + std::to_string(port_);
  log(kConnectFn, "connecting to tracker " + target);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    log(kConnectFn, "error in socket(): err=" + std::to_string(errno));
    return {};
  }
  if (!options_.localAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; just the source address is fixed. That matters on
    // a host with several addresses, because a listening channel compares the caller's address
    // with the one it expects.
    local.sin_port = 0;
    int err = 0;
    if (inet_pton(AF_INET, options_.localAddress.c_str(), &local.sin_addr) != 1) {
      err = EINVAL;
    } else if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      err = errno;
    }
    if (err != 0) {
      log(kConnectFn, "error in bind(): local_addr=" + options_.localAddress + ", err=" + std::to_string(err));
      return {};
    }
  }
  // Releases the constructor; the connect goes on in the background from here.
  setStatus(kPending);
  // The connect runs on a non-blocking socket so that destroying the channel can
  // abandon it; the switch is reported like the one the connected socket needs anyway.
  if (!setBlocking(sock.get(), false)) {
    log(kConnectFn, "failed to set the sock to non-blocking, ip_addr=" + ipAddr_ + ", err=" + std::to_string(errno));
    return {};
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port_));
  remote.sin_addr = expected_;
  int err = 0;
  if (!expectedValid_) {
    err = EINVAL;
  } else if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    err = errno;
    // An interrupted connect carries on in the kernel just like one in progress, so both are
    // waited for rather than started again.
    if (err == EINPROGRESS || err == EINTR) {
      const Wait waited = waitOrAbandon(sock.get(), POLLOUT, options_.connectTimeoutMs);
      if (waited == Wait::kAbandoned) {
        log(kConnectFn, "gave up connecting to tracker " + target + ": the channel is closed");
        return {};
      }
      if (waited == Wait::kTimedOut) {
        err = ETIMEDOUT;
      } else {
        // Becoming writable only says that the attempt has ended. SO_ERROR tells how and
        // overwrites err: 0 when connected, otherwise an error such as ECONNREFUSED.
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err != 0) {
    log(kConnectFn, "error in connect(): ip_addr=" + ipAddr_ + ", err=" + std::to_string(err));
    return {};
  }
  log(kConnectFn, "connected to tracker " + target);
  // Returned still non-blocking, as the transfer methods need it.
  return sock;
}

UniqueFd AsynchTCP::doListen() {
  const std::string portText = std::to_string(port_);
  log(kListenFn, "preparing listen socket on port " + portText);
  listenSock_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenSock_.valid()) {
    log(kListenFn, "error in socket(): err=" + std::to_string(errno));
    return {};
  }
  // Listening again right after a broken connection must not fail on TIME_WAIT.
  int on = 1;
  ::setsockopt(listenSock_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port_));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  int err = 0;
  // Without listenOnLocalAddress the socket takes connections on any local address. With it, an
  // unparsable local address is reported as EINVAL through the bind error path.
  if (options_.listenOnLocalAddress &&
      inet_pton(AF_INET, options_.localAddress.c_str(), &local.sin_addr) != 1) {
    err = EINVAL;
  } else if (::bind(listenSock_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    err = errno;
  }
  if (err != 0) {
    log(kListenFn, "error in bind(): err=" + std::to_string(err));
    return {};
  }
  if (::listen(listenSock_.get(), 2) != 0) {
    log(kListenFn, "error in listen(): err=" + std::to_string(errno));
    return {};
  }
  // Non-blocking, so a connection that vanishes between readiness and accept
  // cannot leave the thread stuck where the destructor cannot reach it.
  setBlocking(listenSock_.get(), false);
  log(kListenFn, "listen sock ready on port " + portText + ", accepting");
  setStatus(kPending);
  for (;;) {
    // No timeout is passed and just the abandoned case ends the loop here. A failed poll also
    // counts as ready, and accept4 then reports the error.
    if (waitOrAbandon(listenSock_.get(), POLLIN) == Wait::kAbandoned) return {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd accepted(::accept4(listenSock_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      // Nothing to accept any more, a signal, or a caller that has already gone: none of these
      // harms the listening socket, so the wait starts over. Other errors end the attempt.
      if (wouldBlock(errno) || errno == EINTR || errno == ECONNABORTED) continue;
      log(kListenFn, "error in accept(): err=" + std::to_string(errno));
      return {};
    }
    char dotted[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    // Overwritten even for a caller that is then rejected, so later log lines name the latest
    // caller. The check below uses expected_, which keeps the configured address.
    ipAddr_ = dotted;
    if (!expectedValid_ || peer.sin_addr.s_addr != expected_.s_addr) {
      log(kListenFn, "rejected a connection on port " + portText + " from host " + ipAddr_ +
                         ", it is not the expected tracker");
      continue;  // accepted closes with its owner
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is set
    // here again.
    if (!setBlocking(accepted.get(), false)) {
      log(kListenFn, "failed to set the sock to non-blocking, ip_addr=" + ipAddr_ + ", err=" + std::to_string(errno));
      return {};
    }
    log(kListenFn, "accepted a connection on port " + portText + " from host " + ipAddr_);
    // Only one connection is served per channel. An open listening socket would let the
    // kernel complete further connects into its backlog, and the other tracker would take
    // such a connection, never to be accepted, for a live channel; closed, they are refused.
    if (int closeErr = listenSock_.close(); closeErr == 0) {
      log(kListenFn, "closed listen_sock successfully");
    } else {
      log(kListenFn, "error closing listen_sock: err=" + std::to_string(closeErr));
    }
    return accepted;
  }
}

// Refusing leaves the status alone: a transfer tried too early does not break a channel that is
// still connecting.
Status AsynchTCP::refuseUnlessEstablished(const char* prefix) {
  if (getStatus() == kEstablished) return okStatus();
  log(prefix, "connection is not established");
  return fail("connection is not established");
}

Failure AsynchTCP::breakChannel(const char* prefix, const std::string& text) {
  log(prefix, text);
  // syncSend and syncReceive get here with sockLock_ held, so statusLock_ is taken inside it. Code
  // holding statusLock_ must therefore not wait for sockLock_.
  setStatus(kBroken);
  return fail(text);
}

Status AsynchTCP::syncSend(const void* data, size_t length) {
  if (Status ready = refuseUnlessEstablished(kSendFn); !ready) return ready;
  const char* bytes = static_cast<const char*>(data);
  // Held until the whole block is out, waits included, so blocks from two callers cannot
  // interleave. Receives on this channel wait for the same lock.
  openutils::ScopedLock hold(sockLock_.getName());
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default would end the process.
    ssize_t n = ::send(talkSock_.get(), bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      // send may take part of the data: if 4000 of 10000 bytes go out, the next round starts at
      // offset 4000 with 6000 left.
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && wouldBlock(err)) {
      // The timeout starts afresh on each wait. It limits how long the peer may stall, not how
      // long the whole block may take.
      if (waitReady(talkSock_.get(), POLLOUT, options_.downTimeoutMs)) continue;
      return breakChannel(kSendFn, "error in send(): timed out after " + std::to_string(options_.downTimeoutMs) +
                                       " ms, ip_addr=" + ipAddr_ + ", data-len=" + std::to_string(length - sent));
    }
    return breakChannel(kSendFn, "error in send(): ip_addr=" + ipAddr_ + ", data-len=" +
                                     std::to_string(length - sent) + ", err=" + std::to_string(err));
  }
  // Success means the kernel has taken the bytes, not that the other tracker has read them. A
  // length of 0 succeeds without a call to send.
  return okStatus();
}

Status AsynchTCP::checkReceiveSize(const char* prefix, size_t n) {
  // A request of exactly kTempBuffSize still fits. A larger one would overrun the receive buffer,
  // and it breaks the channel instead of merely being refused.
  if (n <= kTempBuffSize) return okStatus();
  return breakChannel(prefix, std::string("WEIRED!!! it must be already known that we can not ") +
                                  "read more than (TEMP_BUFF_SIZE=)" + std::to_string(kTempBuffSize) +
                                  " bytes in one call");
}

Result<ReceivedBlock> AsynchTCP::syncReceive(size_t n) {
  if (Status ready = refuseUnlessEstablished(kReceiveFn); !ready) return ready.failure();
  if (Status fits = checkReceiveSize(kReceiveFn, n); !fits) return fits.failure();
  openutils::ScopedLock hold(sockLock_.getName());
  // Collects exactly n bytes over as many recv calls as needed. If that fails midway, the bytes
  // already taken are not handed out, and the broken status stops later transfers from resuming in
  // the middle of a block.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(talkSock_.get(), buffer_ + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int err = errno;
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && wouldBlock(err)) {
      if (waitReady(talkSock_.get(), POLLIN, options_.downTimeoutMs)) continue;
      return breakChannel(kReceiveFn, "error in recv(): timed out after " + std::to_string(options_.downTimeoutMs) +
                                          " ms without data, ip_addr=" + ipAddr_);
    }
    if (r < 0) return breakChannel(kReceiveFn, "error in recv(): ip_addr=" + ipAddr_ + ", err=" + std::to_string(err));
    // recv returned 0 for a non-empty request: the other side has closed its end in an orderly
    // way.
    return breakChannel(kReceiveFn, "error in recv(): socket is already closed, ip_addr=" + ipAddr_);
  }
  // The block points into the channel's own buffer, so it has to be used or copied before the next
  // receive overwrites it.
  return ReceivedBlock{buffer_, n};
}

// Makes one attempt and does not wait for data. The block may hold fewer than n bytes, so the
// caller has to gather the rest with further calls.
Result<ReceivedBlock> AsynchTCP::asyncReceive(size_t n) {
  if (Status ready = refuseUnlessEstablished(kAsynchReceiveFn); !ready) return ready.failure();
  if (Status fits = checkReceiveSize(kAsynchReceiveFn, n); !fits) return fits.failure();
  ssize_t r;
  int err;
  {
    openutils::ScopedLock hold(sockLock_.getName());
    do {
      r = ::recv(talkSock_.get(), buffer_, n, 0);
      // Saved before the lock is released, since releasing it may change errno.
      err = errno;
    } while (r < 0 && err == EINTR);
  }
  // A request for 0 bytes gives an empty block with a non-null pointer, even if recv returned -1;
  // max turns that into size 0.
  if (r > 0 || n == 0) return ReceivedBlock{buffer_, static_cast<size_t>(std::max<ssize_t>(r, 0))};
  // A null pointer means that no data has arrived yet. This is not a failure: the channel stays
  // established and the caller can try again later.
  if (r < 0 && wouldBlock(err)) return ReceivedBlock{nullptr, 0};
  if (r < 0) return breakChannel(kAsynchReceiveFn, "error in recv(): ip_addr=" + ipAddr_ + ", err=" + std::to_string(err));
  return breakChannel(kAsynchReceiveFn, "error in recv(): socket is already closed, ip_addr=" + ipAddr_);
}

}  // namespace tracker
