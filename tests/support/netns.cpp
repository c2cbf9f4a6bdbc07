#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testutil {

namespace {
void sh(const std::string& cmd, bool mustWork = true) {
  const int rc = std::system((cmd + (mustWork ? "" : " >/dev/null 2>&1")).c_str());
  if (mustWork && rc != 0) throw std::runtime_error("command failed: " + cmd);
}
}  // namespace

bool TestNetwork::available() {
  return geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1 && command -v unshare >/dev/null") == 0;
}

TestNetwork::TestNetwork(int hosts) : hosts_(hosts) {
  // One /24 of 198.18.0.0/15 per live network: the first slot whose lock file this process
  // can lock. The lock dies with the process, so a crashed test frees its slot.
  int slot = -1;
  for (int s = 0; s < 510 && slot < 0; ++s) {
    const std::string lockPath = "/tmp/trackertest-net-" + std::to_string(s) + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      slot = s;
      slotLock_ = fd;
    } else {
      close(fd);
    }
  }
  if (slot < 0) throw std::runtime_error("no free test subnet");
  prefix_ = "tk" + std::to_string(slot) + "x";
  subnet_ = "198." + std::to_string(18 + slot / 255) + "." + std::to_string(slot % 255);
  const std::string br = prefix_ + "br";
  sh("ip link del " + br, false);
  sh("ip link add " + br + " type bridge");
  sh("ip addr add " + gateway() + "/24 dev " + br);
  sh("ip link set " + br + " up");
  for (int i = 0; i < hosts_; ++i) {
    const std::string ns = nsName(i), a = prefix_ + "h" + std::to_string(i) + "a",
                      b = prefix_ + "h" + std::to_string(i) + "b";
    sh("ip link del " + a, false);
    sh("ip netns del " + ns, false);
    sh("ip netns add " + ns);
    sh("ip link add " + a + " type veth peer name " + b);
    sh("ip link set " + a + " master " + br);
    sh("ip link set " + a + " up");
    sh("ip link set " + b + " netns " + ns);
    sh("ip netns exec " + ns + " ip addr add " + hostAddress(i) + "/24 dev " + b);
    sh("ip netns exec " + ns + " ip link set " + b + " up");
    sh("ip netns exec " + ns + " ip link set lo up");
    sh("ip netns exec " + ns + " ip route add default via " + gateway(), false);
  }
}

TestNetwork::~TestNetwork() {
  // The programs run inside are ChildProcess objects of the test, which kill them.
  for (int i = 0; i < hosts_; ++i) {
    sh("ip link del " + prefix_ + "h" + std::to_string(i) + "a", false);
    sh("ip netns del " + nsName(i), false);
  }
  sh("ip link del " + prefix_ + "br", false);
  if (slotLock_ >= 0) close(slotLock_);
}

int TestNetwork::addRoutedHost(int router) {
  const int i = hosts_++;  // counted at once, so the destructor removes whatever gets built
  const std::string ns = nsName(i), rns = nsName(router), a = prefix_ + "h" + std::to_string(i) + "a",
                    b = prefix_ + "h" + std::to_string(i) + "b",
                    routerBridgeSide = prefix_ + "h" + std::to_string(router) + "b";
  const std::string inRouter = "ip netns exec " + rns + " ", inHost = "ip netns exec " + ns + " ";
  sh("ip netns del " + ns, false);
  sh("ip netns add " + ns);
  sh("ip link add " + a + " netns " + rns + " type veth peer name " + b + " netns " + ns);
  // Point-to-point /32 routes on the new link; the host's address stays inside the bridge's
  // subnet, and the router answers ARP for it on the bridge.
  sh(inRouter + "ip addr add " + hostAddress(router) + "/32 dev " + a);
  sh(inRouter + "ip link set " + a + " up");
  sh(inRouter + "ip route add " + hostAddress(i) + "/32 dev " + a);
  sh(inRouter + "sysctl -qw net.ipv4.ip_forward=1");
  sh(inRouter + "sysctl -qw net.ipv4.conf." + routerBridgeSide + ".proxy_arp=1");
  sh(inRouter + "sysctl -qw net.ipv4.neigh." + routerBridgeSide + ".proxy_delay=0");
  sh(inHost + "ip addr add " + hostAddress(i) + "/32 dev " + b);
  sh(inHost + "ip link set " + b + " up");
  sh(inHost + "ip link set lo up");
  sh(inHost + "ip route add " + hostAddress(router) + "/32 dev " + b);
  sh(inHost + "ip route add default via " + hostAddress(router));
  return i;
}

int TestNetwork::openSocket(int i, int domain, int type, int protocol) const {
  // A thread of its own enters the namespace, so the test's threads stay where they are; the
  // socket keeps the namespace it was made in.
  int fd = -1;
  const std::string path = "/var/run/netns/" + nsName(i);
  std::thread([&] {
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    close(ns);
  }).join();
  return fd;
}

std::string TestNetwork::nsName(int i) const { return prefix_ + "n" + std::to_string(i); }
std::string TestNetwork::hostAddress(int i) const { return subnet_ + "." + std::to_string(i + 1); }
std::string TestNetwork::gateway() const { return subnet_ + ".254"; }

std::unique_ptr<ChildProcess> TestNetwork::run(int i, const std::string& program, const std::vector<std::string>& args,
                                               const std::string& workDir) const {
  std::vector<std::string> full = {"netns", "exec", nsName(i), "unshare", "--uts", "sh", "-c",
                                   "hostname " + hostAddress(i) + " && exec \"$0\" \"$@\"", program};
  full.insert(full.end(), args.begin(), args.end());
  const char* ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  return std::make_unique<ChildProcess>(ip, full, workDir);
}

}  // namespace testutil
