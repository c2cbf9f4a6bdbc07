#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testutil {

namespace {

constexpr int kSlots = 510;  // /24s of 198.18.0.0/15, leaving out x.y.255

struct Outcome {
  int status;
  std::string output;  // stdout and stderr together
};

Outcome capture(const std::string& cmd) {
  Outcome o{-1, ""};
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.output.append(buf, n);
    const int st = pclose(f);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return o;
}

bool ok(const std::string& cmd) { return capture(cmd).status == 0; }

void mustWork(const std::string& cmd) {
  const Outcome o = capture(cmd);
  if (o.status != 0) throw std::runtime_error("command failed: " + cmd + ": " + o.output);
}

// The start time of a process in clock ticks after boot (field 22 of /proc/PID/stat), or
// empty when no such process exists: with the PID, it names one process for good.
std::string processStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

std::string pidNamespace() {
  struct stat st {};
  if (stat("/proc/self/ns/pid", &st) != 0) return "";
  return std::to_string(st.st_ino);
}

// Written on the bridge as its alias: who holds the slot, so that a later test can tell a
// leftover of a killed test from a network in use.
std::string ownerTag() {
  return "trackertest pid=" + std::to_string(getpid()) + " start=" + processStart(getpid()) +
         " pidns=" + pidNamespace();
}

std::string tagField(const std::string& tag, const std::string& key) {
  const size_t p = tag.find(" " + key + "=");
  if (p == std::string::npos) return "";
  const size_t from = p + key.size() + 2;
  const size_t to = tag.find_first_of(" \n", from);
  return tag.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// True only when the tag names a process of this PID namespace that has ended: a network
// held by a live process, or by one this process cannot see, is never touched.
bool ownerIsGone(const std::string& tag) {
  if (tag.rfind("trackertest ", 0) != 0) return false;
  const std::string pid = tagField(tag, "pid"), start = tagField(tag, "start"), ns = tagField(tag, "pidns");
  if (pid.empty() || start.empty() || ns.empty() || ns != pidNamespace()) return false;
  return processStart(static_cast<pid_t>(std::atoi(pid.c_str()))) != start;
}

std::string bridgeAlias(const std::string& bridge) {
  std::ifstream in("/sys/class/net/" + bridge + "/ifalias");
  std::string line;
  std::getline(in, line);
  return line;
}

// Names of the links (root namespace) or namespaces that begin with prefix.
std::vector<std::string> namesWithPrefix(const std::string& listCmd, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(capture(listCmd).output);
  std::string word;
  while (lines >> word) {
    const size_t at = word.find('@');  // "name@peer" for veth pairs
    if (at != std::string::npos) word.resize(at);
    if (!word.empty() && word.back() == ':') word.pop_back();
    if (word.rfind(prefix, 0) == 0) out.push_back(word);
  }
  return out;
}

// Removes what a test that has ended left in a slot. Serialised by a lock file so that two
// suites sharing /tmp do not both judge the same leftover; the owner is checked again under it.
void reclaimLeftover(const std::string& prefix) {
  const std::string bridge = prefix + "br";
  int fd = open("/tmp/trackertest-net-reclaim.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) == 0 && ownerIsGone(bridgeAlias(bridge))) {
    for (const auto& link : namesWithPrefix("ip -o link show | awk -F': ' '{print $2}'", prefix + "h")) {
      ok("ip link del " + link);
    }
    for (const auto& ns : namesWithPrefix("ip netns list | awk '{print $1}'", prefix + "n")) ok("ip netns del " + ns);
    ok("ip link del " + bridge);
  }
  close(fd);
}

}  // namespace

bool TestNetwork::available() {
  return geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1 && command -v unshare >/dev/null") == 0;
}

TestNetwork::TestNetwork(int hosts) : hosts_(hosts) {
  // Start at a slot that depends on the process, so that suites starting together do not
  // all race for slot 0.
  const int first = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % kSlots);
  for (int k = 0; k < kSlots; ++k) {
    if (tryClaim((first + k) % kSlots)) return;
  }
  throw std::runtime_error("no free test subnet in 198.18.0.0/15");
}

bool TestNetwork::tryClaim(int s) {
  prefix_ = "trk" + std::to_string(s);
  subnet_ = "198." + std::to_string(18 + s / 255) + "." + std::to_string(s % 255);
  const std::string br = prefix_ + "br";
  const std::string inSubnet = "ip -o -4 addr show to " + subnet_ + ".0/24";
  // Someone else's addresses in this /24 (any naming scheme): not ours to use.
  if (!capture(inSubnet).output.empty()) return false;
  if (!ok("ip link add " + br + " type bridge")) {
    // The name is taken. Only a leftover of an ended test is cleared, then tried once more.
    if (!ownerIsGone(bridgeAlias(br))) return false;
    reclaimLeftover(prefix_);
    if (!ok("ip link add " + br + " type bridge")) return false;
  }
  created_.push_back("ip link del " + br);
  slot_ = s;
  try {
    mustWork("ip link set dev " + br + " alias '" + ownerTag() + "'");
    mustWork("ip addr add " + gateway() + "/24 dev " + br);
    // Another scheme may have put an address of this /24 on its own link meanwhile.
    const std::string holders = capture(inSubnet).output;
    if (holders.find(": " + br + " ") == std::string::npos || holders.find('\n') != holders.size() - 1) {
      undo();
      return false;
    }
    mustWork("ip link set " + br + " up");
    for (int i = 0; i < hosts_; ++i) {
      const std::string ns = nsName(i), a = prefix_ + "h" + std::to_string(i) + "a",
                        b = prefix_ + "h" + std::to_string(i) + "b";
      // Both fail when the name exists: a clash, not something to remove.
      if (!ok("ip netns add " + ns)) {
        undo();
        return false;
      }
      created_.push_back("ip netns del " + ns);
      if (!ok("ip link add " + a + " type veth peer name " + b)) {
        undo();
        return false;
      }
      created_.push_back("ip link del " + a);
      mustWork("ip link set " + a + " master " + br);
      mustWork("ip link set " + a + " up");
      mustWork("ip link set " + b + " netns " + ns);
      mustWork("ip netns exec " + ns + " ip addr add " + hostAddress(i) + "/24 dev " + b);
      mustWork("ip netns exec " + ns + " ip link set " + b + " up");
      mustWork("ip netns exec " + ns + " ip link set lo up");
      ok("ip netns exec " + ns + " ip route add default via " + gateway());
    }
  } catch (...) {
    undo();
    throw;
  }
  return true;
}

void TestNetwork::undo() {
  // Newest first: veths and namespaces before the bridge they hang on.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ok(*it);
  created_.clear();
  slot_ = -1;
}

TestNetwork::~TestNetwork() {
  // The programs run inside are ChildProcess objects of the test, which kill them.
  undo();
}

int TestNetwork::addRoutedHost(int router) {
  const int i = hosts_++;
  const std::string ns = nsName(i), rns = nsName(router), a = prefix_ + "h" + std::to_string(i) + "a",
                    b = prefix_ + "h" + std::to_string(i) + "b",
                    routerBridgeSide = prefix_ + "h" + std::to_string(router) + "b";
  const std::string inRouter = "ip netns exec " + rns + " ", inHost = "ip netns exec " + ns + " ";
  // Names of this slot: a clash means another suite broke the claim, which is an error here.
  mustWork("ip netns add " + ns);
  created_.push_back("ip netns del " + ns);
  mustWork("ip link add " + a + " netns " + rns + " type veth peer name " + b + " netns " + ns);
  // Point-to-point /32 routes on the new link; the host's address stays inside the bridge's
  // subnet, and the router answers ARP for it on the bridge.
  mustWork(inRouter + "ip addr add " + hostAddress(router) + "/32 dev " + a);
  mustWork(inRouter + "ip link set " + a + " up");
  mustWork(inRouter + "ip route add " + hostAddress(i) + "/32 dev " + a);
  mustWork(inRouter + "sysctl -qw net.ipv4.ip_forward=1");
  mustWork(inRouter + "sysctl -qw net.ipv4.conf." + routerBridgeSide + ".proxy_arp=1");
  mustWork(inRouter + "sysctl -qw net.ipv4.neigh." + routerBridgeSide + ".proxy_delay=0");
  mustWork(inHost + "ip addr add " + hostAddress(i) + "/32 dev " + b);
  mustWork(inHost + "ip link set " + b + " up");
  mustWork(inHost + "ip link set lo up");
  mustWork(inHost + "ip route add " + hostAddress(router) + "/32 dev " + b);
  mustWork(inHost + "ip route add default via " + hostAddress(router));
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

bool TestNetwork::exec(int i, const std::string& command) const {
  return ok("ip netns exec " + nsName(i) + " sh -c '" + command + "'");
}

bool TestNetwork::haveNftables() { return ok("command -v nft"); }

bool TestNetwork::block(int i, int j) const {
  const std::string other = hostAddress(j);
  // The namespace is the test's own: the table touches nothing outside it.
  return exec(i, "nft add table inet trkcut && "
                 "nft add chain inet trkcut in \"{ type filter hook input priority 0; policy accept; }\" && "
                 "nft add chain inet trkcut out \"{ type filter hook output priority 0; policy accept; }\" && "
                 "nft add rule inet trkcut in ip saddr " + other + " drop && "
                 "nft add rule inet trkcut out ip daddr " + other + " drop");
}

bool TestNetwork::unblock(int i) const { return exec(i, "nft delete table inet trkcut"); }

std::string TestNetwork::nsName(int i) const { return prefix_ + "n" + std::to_string(i); }
std::string TestNetwork::hostAddress(int i) const { return subnet_ + "." + std::to_string(i + 1); }
std::string TestNetwork::gateway() const { return subnet_ + ".254"; }

std::unique_ptr<ChildProcess> TestNetwork::run(int i, const std::string& program, const std::vector<std::string>& args,
                                               const std::string& workDir) const {
  std::vector<std::string> full = {"netns", "exec", nsName(i), "unshare", "--uts", "sh", "-c",
                                   "hostname " + hostAddress(i) + " && exec \"$0\" \"$@\"", program};
  full.insert(full.end(), args.begin(), args.end());
  const char* ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  auto child = std::make_unique<ChildProcess>(ip, full, workDir);
  const size_t slash = program.rfind('/');
  child->setLabel((slash == std::string::npos ? program : program.substr(slash + 1)) + " on " + hostAddress(i));
  return child;
}

}  // namespace testutil
