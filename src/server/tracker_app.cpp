/*
 * Runs the tracker from start-up to its endless wait: settings are read, the tracker list is
 * optionally downloaded and parsed, a socket is bound and the server object is built. Control
 * passes from runTracker to serve, which returns normally only when the socket cannot be created
 * or bound. Failures come back as exit values: 1 for a download, socket or bind error, -1 for a
 * standard exception thrown while serving.
 */
#include "server/tracker_app.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "monitor/monitor_events.h"
#include "peerservice/udp_socket.h"
#include "server/config.h"
#include "server/local_address.h"
#include "server/logger.h"
#include "server/server.h"
#include "server/tracker_list.h"

namespace tracker {

namespace {

// A failed address lookup is not fatal: it is logged, and address 0, the wildcard, is used with
// the same port.
Peer makeOwnPeer(Logger& log, int daemonPort) {
  std::string failure;
  auto addr = localAddress(&failure);
  if (!addr) {
    log.severe("Unable to locate the local socket address: " + failure);
    log.info("Trying the wild card IP address..");
    return Peer(0, static_cast<uint16_t>(daemonPort));
  }
  return Peer(*addr, static_cast<uint16_t>(daemonPort));
}

int serve(const TrackerConfig& config, std::vector<uint32_t> trackers) {
  Logger log(config.logFileName, config.debugLevel);

  UdpSocket socket;
  if (!socket.create()) {
    std::printf("Invalid Socket %d. Program Aborted\n", errno);
    std::fflush(stdout);
    return 1;
  }
  if (!socket.bindAny(config.daemonPort)) {
    log.severe("Error binding. Program Aborted\n");
    return 1;
  }
  std::printf("Sockets setup. Waiting for data...\n");
  std::fflush(stdout);

  const Peer ownPeer = makeOwnPeer(log, config.daemonPort);
  LoggingMonitorEvents monitor(log);

  log.info("Creating server object");
  Server server(log, ownPeer, config.peerMatchAlgo, std::move(trackers), config.contentBackupInterval,
                config.trackerHeartbeat);

  // Server and logger are locals of this function, so returning would destroy them; sleeping
  // forever keeps them alive.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

int runTracker() {
  const TrackerConfig config = readConfig("settings.ini");
  // Stays empty when no list URL is configured.
  std::vector<uint32_t> trackers;
  if (config.trackerListUrl) {
    if (!downloadToFile(*config.trackerListUrl, "trackerlist.txt")) {
      std::printf("Error in downloading the Trackerlist from the url: %s\n", config.trackerListUrl->c_str());
      std::fflush(stdout);
      return 1;
    }
    trackers = readTrackerListFile("trackerlist.txt");
  }
  try {
    return serve(config, std::move(trackers));
  } catch (const std::exception& e) {
    std::printf("Standard exception - main() Err: %s\n", e.what());
    std::fflush(stdout);
    return -1;
  }
}

}  // namespace tracker
