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
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

AsynchTCP::AsynchTCP(int mode_, const std::string& address, int port_, const ChannelOptions& options_)
    : Thread("AsynchTCP"),
      mode(static_cast<uint8_t>(mode_)),
      ip_addr(address),
      port(port_),
      sock_lock(openutils::objectLockName(this, "-sock")),
      status_lock(openutils::objectLockName(this, "-status")),
      options(options_),
      replog(options_.log ? *options_.log : ReplicationLog::standard()) {
  expected_valid = inet_pton(AF_INET, address.c_str(), &expected) == 1;
  wake = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) {
    log(mode == connect_mode ? kConnectFn : kListenFn, "error in eventfd(): err=" + std::to_string(errno));
    setStatus(broken);
    return;
  }
  start();
  while (getStatus() == starting) Thread::sleep(100);
}

AsynchTCP::~AsynchTCP() {
  // Abandon a connect or accept still in progress, and let the thread end before
  // its sockets are closed under it.
  if (wake.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }
  join();
  if (listen_sock.valid()) {
    int err = listen_sock.close();
    if (err == 0) {
      log(kDestructorFn, "closed listen_sock successfully");
    } else {
      log(kDestructorFn, "error closing listen_sock: err=" + std::to_string(err));
    }
  }
  openutils::ScopedLock hold(sock_lock.getName());
  if (talk_sock.valid()) {
    setBlocking(talk_sock.get(), true);
    int err = talk_sock.close();
    if (err == 0) {
      log(kDestructorFn, "closed talk_sock successfully");
    } else {
      log(kDestructorFn, "failed closing talk_sock, ip_addr=" + ip_addr + ", err=" + std::to_string(err));
    }
  }
}

int32_t AsynchTCP::getStatus() const {
  openutils::ScopedLock hold(status_lock.getName());
  return status;
}

void AsynchTCP::setStatus(int32_t value) {
  openutils::ScopedLock hold(status_lock.getName());
  status = value;
}

void AsynchTCP::log(const char* prefix, const std::string& text) {
  replog.write(ReplicationLog::kChannelLead, prefix + text + "\n");
}

void AsynchTCP::run() {
  UniqueFd sock = mode == connect_mode ? do_connect() : do_listen();
  bool ok = sock.valid();
  {
    openutils::ScopedLock hold(sock_lock.getName());
    talk_sock = std::move(sock);
  }
  setStatus(ok ? connected : broken);
}

bool AsynchTCP::waitOrAbandon(int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return true;  // let the following call report the error
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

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

UniqueFd AsynchTCP::do_connect() {
  const std::string target = ip_addr + ":" + std::to_string(port);
  log(kConnectFn, "connecting to tracker " + target);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    log(kConnectFn, "error in socket(): err=" + std::to_string(errno));
    return {};
  }
  if (!options.local_address.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    int err = 0;
    if (inet_pton(AF_INET, options.local_address.c_str(), &local.sin_addr) != 1) {
      err = EINVAL;
    } else if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      err = errno;
    }
    if (err != 0) {
      log(kConnectFn, "error in bind(): local_addr=" + options.local_address + ", err=" + std::to_string(err));
      return {};
    }
  }
  setStatus(pending);
  // The connect runs on a non-blocking socket so that destroying the channel can
  // abandon it; the switch is reported like the one the connected socket needs anyway.
  if (!setBlocking(sock.get(), false)) {
    log(kConnectFn, "failed to set the sock to non-blocking, ip_addr=" + ip_addr + ", err=" + std::to_string(errno));
    return {};
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr = expected;
  int err = 0;
  if (!expected_valid) {
    err = EINVAL;
  } else if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (!waitOrAbandon(sock.get(), POLLOUT)) {
        log(kConnectFn, "gave up connecting to tracker " + target + ": the channel is closed");
        return {};
      }
      socklen_t len = sizeof err;
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    log(kConnectFn, "error in connect(): ip_addr=" + ip_addr + ", err=" + std::to_string(err));
    return {};
  }
  log(kConnectFn, "connected to tracker " + target);
  return sock;
}

UniqueFd AsynchTCP::do_listen() {
  const std::string portText = std::to_string(port);
  log(kListenFn, "preparing listen socket on port " + portText);
  listen_sock = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_sock.valid()) {
    log(kListenFn, "error in socket(): err=" + std::to_string(errno));
    return {};
  }
  // Listening again right after a broken connection must not fail on TIME_WAIT.
  int on = 1;
  ::setsockopt(listen_sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  int err = 0;
  if (options.listen_on_local_address &&
      inet_pton(AF_INET, options.local_address.c_str(), &local.sin_addr) != 1) {
    err = EINVAL;
  } else if (::bind(listen_sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    err = errno;
  }
  if (err != 0) {
    log(kListenFn, "error in bind(): err=" + std::to_string(err));
    return {};
  }
  if (::listen(listen_sock.get(), 2) != 0) {
    log(kListenFn, "error in listen(): err=" + std::to_string(errno));
    return {};
  }
  // Non-blocking, so a connection that vanishes between readiness and accept
  // cannot leave the thread stuck where the destructor cannot reach it.
  setBlocking(listen_sock.get(), false);
  log(kListenFn, "listen sock ready on port " + portText + ", accepting");
  setStatus(pending);
  for (;;) {
    if (!waitOrAbandon(listen_sock.get(), POLLIN)) return {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd accepted(::accept4(listen_sock.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      if (wouldBlock(errno) || errno == EINTR || errno == ECONNABORTED) continue;
      log(kListenFn, "error in accept(): err=" + std::to_string(errno));
      return {};
    }
    char dotted[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    ip_addr = dotted;
    if (!expected_valid || peer.sin_addr.s_addr != expected.s_addr) {
      log(kListenFn, "rejected a connection on port " + portText + " from host " + ip_addr +
                         ", it is not the expected tracker");
      continue;  // accepted closes with its owner
    }
    if (!setBlocking(accepted.get(), false)) {
      log(kListenFn, "failed to set the sock to non-blocking, ip_addr=" + ip_addr + ", err=" + std::to_string(errno));
      return {};
    }
    log(kListenFn, "accepted a connection on port " + portText + " from host " + ip_addr);
    return accepted;
  }
}

bool AsynchTCP::refuseUnlessEstablished(const char* prefix) {
  if (getStatus() == established) return false;
  log(prefix, "connection is not established");
  return true;
}

int AsynchTCP::synch_send(const void* data, size_t length) {
  if (refuseUnlessEstablished(kSendFn)) return -1;
  const char* bytes = static_cast<const char*>(data);
  openutils::ScopedLock hold(sock_lock.getName());
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(talk_sock.get(), bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && wouldBlock(err)) {
      if (waitReady(talk_sock.get(), POLLOUT, options.down_timeout_ms)) continue;
      log(kSendFn, "error in send(): timed out after " + std::to_string(options.down_timeout_ms) +
                       " ms, ip_addr=" + ip_addr + ", data-len=" + std::to_string(length - sent));
    } else {
      log(kSendFn, "error in send(): ip_addr=" + ip_addr + ", data-len=" + std::to_string(length - sent) +
                       ", err=" + std::to_string(err));
    }
    setStatus(broken);
    return -1;
  }
  return 0;
}

std::optional<ReceivedBlock> AsynchTCP::synch_receive(size_t n) {
  if (refuseUnlessEstablished(kReceiveFn)) return std::nullopt;
  if (n > TEMP_BUFF_SIZE) {
    log(kReceiveFn, std::string("WEIRED!!! it must be already known that we can not ") +
                        "read more than (TEMP_BUFF_SIZE=)" + std::to_string(TEMP_BUFF_SIZE) + " bytes in one call");
    setStatus(broken);
    return std::nullopt;
  }
  {
    openutils::ScopedLock hold(sock_lock.getName());
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(talk_sock.get(), buffer + got, n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      int err = errno;
      if (r < 0 && err == EINTR) continue;
      if (r < 0 && wouldBlock(err)) {
        if (waitReady(talk_sock.get(), POLLIN, options.down_timeout_ms)) continue;
        log(kReceiveFn, "error in recv(): timed out after " + std::to_string(options.down_timeout_ms) +
                            " ms without data, ip_addr=" + ip_addr);
      } else if (r < 0) {
        log(kReceiveFn, "error in recv(): ip_addr=" + ip_addr + ", err=" + std::to_string(err));
      } else {
        log(kReceiveFn, "error in recv(): socket is already closed, ip_addr=" + ip_addr);
      }
      setStatus(broken);
      return std::nullopt;
    }
  }
  return ReceivedBlock{buffer, n};
}

std::optional<ReceivedBlock> AsynchTCP::asynch_receive(size_t n) {
  if (refuseUnlessEstablished(kAsynchReceiveFn)) return std::nullopt;
  if (n > TEMP_BUFF_SIZE) {
    log(kAsynchReceiveFn, std::string("WEIRED!!! it must be already known that we can not ") +
                              "read more than (TEMP_BUFF_SIZE=)" + std::to_string(TEMP_BUFF_SIZE) +
                              " bytes in one call");
    setStatus(broken);
    return std::nullopt;
  }
  ssize_t r;
  int err;
  {
    openutils::ScopedLock hold(sock_lock.getName());
    do {
      r = ::recv(talk_sock.get(), buffer, n, 0);
      err = errno;
    } while (r < 0 && err == EINTR);
  }
  if (r > 0 || n == 0) return ReceivedBlock{buffer, static_cast<size_t>(std::max<ssize_t>(r, 0))};
  if (r < 0 && wouldBlock(err)) return ReceivedBlock{nullptr, 0};
  if (r < 0) {
    log(kAsynchReceiveFn, "error in recv(): ip_addr=" + ip_addr + ", err=" + std::to_string(err));
  } else {
    log(kAsynchReceiveFn, "error in recv(): socket is already closed, ip_addr=" + ip_addr);
  }
  setStatus(broken);
  return std::nullopt;
}

}  // namespace tracker
