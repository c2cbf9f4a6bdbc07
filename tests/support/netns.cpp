#include "support/netns.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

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
  const int id = static_cast<int>(getpid() % 100000);
  prefix_ = "tk" + std::to_string(id);
  // One /24 per test process, spread over 198.18.0.0/15 so parallel tests do not meet.
  const int slot = id % 510;
  subnet_ = "198." + std::to_string(18 + slot / 255) + "." + std::to_string(slot % 255);
  const std::string br = prefix_ + "br";
  sh("ip link del " + br, false);
  sh("ip link add " + br + " type bridge");
  sh("ip addr add " + gateway() + "/24 dev " + br);
  sh("ip link set " + br + " up");
  for (int i = 0; i < hosts_; ++i) {
    const std::string ns = nsName(i), a = prefix_ + "h" + std::to_string(i) + "a",
                      b = prefix_ + "h" + std::to_string(i) + "b";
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
  for (int i = 0; i < hosts_; ++i) {
    sh("ip netns pids " + nsName(i) + " | xargs -r kill -9", false);
    sh("ip link del " + prefix_ + "h" + std::to_string(i) + "a", false);
    sh("ip netns del " + nsName(i), false);
  }
  sh("ip link del " + prefix_ + "br", false);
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
