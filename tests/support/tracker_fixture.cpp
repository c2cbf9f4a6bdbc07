#include "support/tracker_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/logger.h"

namespace testutil {

namespace {

// The lowest port the kernel hands out to sockets bound to port 0 (and to outgoing ones).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) low = 32768;
  return low;
}

bool bindsOnLoopback(int fd, int port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

// A port found free by binding port 0 is an ephemeral one: until the tracker binds it, any
// socket of any other test on the machine may be given it. So the port is drawn below the
// ephemeral range, where only a program that asks for that very number can take it.
int freePort(bool udp) {
  static std::mt19937 draw{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  static std::mutex drawMutex;
  const int low = ephemeralLow();
  // 10000-19999 are the test cluster's (scripts/galera.sh): its nodes start one after another
  // and some tests restart one, so a port of theirs may be free for a moment.
  constexpr int kLowest = 20000;
  for (int attempt = 0; attempt < 200 && low > kLowest + 100; ++attempt) {
    int port;
    {
      std::lock_guard<std::mutex> lock(drawMutex);
      port = std::uniform_int_distribution<int>(kLowest, low - 1)(draw);
    }
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa;
    const bool ok = bindsOnLoopback(fd, port, sa);
    close(fd);
    if (ok) return port;
  }
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in sa;
  if (!bindsOnLoopback(fd, 0, sa)) {
    close(fd);
    throw std::runtime_error("freePort: bind failed");
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

TrackerInstance::TrackerInstance(const Options& o, const std::string& workDir) {
  if (workDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    dir_ = ownDir_->path();
  } else {
    dir_ = workDir;
  }
  // A port found free may be taken by a parallel test before the tracker binds it; the
  // tracker then ends with "Error binding", and another pair of ports is tried.
  for (int attempt = 0;; ++attempt) {
    port_ = freePort(true);
    int monitor = freePort(false);
    if (monitor == port_) monitor = freePort(false);
    monitorPort_ = monitor;
    writeFile(dir_ + "/settings.ini",
              "[DAEMON]\nDAEMON_PORT=" + std::to_string(port_) + "\nMONITOR_PORT=" + std::to_string(monitor) +
                  "\nDATABASE_DSN=" + o.dsn + "\nHBG_TIMEOUT=" + std::to_string(o.hbgTimeout) +
                  "\nDEBUG_LEVEL=" + std::to_string(o.debugLevel) + "\n" + o.extraDaemonSettings +
                  "[ADVANCED]\nNUM_THREADS=4\nPEER_MATCH_ALGO=" + o.algo + "\n" + o.extraAdvancedSettings);
    // Each run writes the first free server.log[.N]; this run's is the one free now.
    logFile_ = tracker::Logger::uniqueFileName(dir_ + "/server.log");
    process_ = std::make_unique<ChildProcess>(binaryPath("tracker"), std::vector<std::string>{}, dir_);
    // Datagrams sent once the socket is bound wait in the socket buffer until the receive loop runs.
    const bool started = eventually(20000, [&] {
      return process_->stdoutText().find("Creating server object") != std::string::npos || !process_->running();
    }) && process_->stdoutText().find("Creating server object") != std::string::npos;
    if (started) break;
    const bool portTaken = !process_->running() && process_->stdoutText().find("Error binding") != std::string::npos;
    if (portTaken && attempt < 2) continue;
    throw std::runtime_error("tracker did not start (" + process_->exitDescription() + "): " +
                             process_->stdoutText() + process_->stderrText());
  }
}

TrackerInstance::~TrackerInstance() { kill(); }

tracker::Endpoint TrackerInstance::endpoint() const {
  return tracker::Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port_), AF_INET);
}

std::string TrackerInstance::log() const { return readFile(logFile_); }

bool TrackerInstance::waitForLog(const std::string& text, int timeoutMs) const {
  return eventually(timeoutMs, [&] { return log().find(text) != std::string::npos; });
}

void TrackerInstance::kill() {
  if (process_ && process_->running()) {
    process_->kill(SIGKILL);
    process_->wait(10000);
  }
}

}  // namespace testutil
