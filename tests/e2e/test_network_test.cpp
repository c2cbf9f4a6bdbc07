// Test networks claim their slot by what the kernel shows, so that suites from several clones
// (or a chroot, which sees other lock files) can build networks at the same time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/netns.h"
#include "support/test_util.h"

namespace {

using testutil::TestNetwork;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
bool linkExists(const std::string& name) { return sh("ip link show " + name); }
std::string subnetOf(int slot) { return "198." + std::to_string(18 + slot / 255) + "." + std::to_string(slot % 255); }

class TestNetworkClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestNetwork::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
    // The slot this process tries first: a network built and dropped again shows it.
    first = TestNetwork(1).slot();
  }
  void TearDown() override {
    for (const auto& l : foreign) sh("ip link del " + l);
  }
  // A link that belongs to somebody else, removed at the end of the test.
  void addForeign(const std::string& name, const std::string& kind) {
    ASSERT_TRUE(sh("ip link add " + name + " type " + kind));
    foreign.push_back(name);
  }

  int first = -1;
  std::vector<std::string> foreign;
};

TEST_F(TestNetworkClaim, LiveNetworksGetDistinctSlotsAndNames) {
  TestNetwork a(2), b(1);
  EXPECT_NE(a.slot(), b.slot());
  EXPECT_NE(a.gateway(), b.gateway());
  EXPECT_NE(a.prefix(), b.prefix());
  EXPECT_EQ(a.hostAddress(1), subnetOf(a.slot()) + ".2");
  EXPECT_TRUE(linkExists(a.prefix() + "br"));
  EXPECT_TRUE(linkExists(a.prefix() + "h1a"));
}

TEST_F(TestNetworkClaim, SubnetHeldByAnotherInterfaceIsSkippedAndLeftAlone) {
  // Named after this process: another suite may run this test at the same moment.
  const std::string other = "trkf" + std::to_string(getpid());
  addForeign(other, "bridge");
  ASSERT_TRUE(sh("ip addr add " + subnetOf(first) + ".7/24 dev " + other));
  {
    TestNetwork net(1);
    EXPECT_NE(net.slot(), first);
  }
  EXPECT_TRUE(sh("ip -o addr show dev " + other + " | grep -q " + subnetOf(first) + ".7/24"));
}

// Field 22 of /proc/self/stat: this process's start time (its name holds no blank).
std::string ownStart() {
  std::string text = testutil::readFile("/proc/self/stat");
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) in >> field;
  return field;
}

std::string ownPidNamespace() {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? std::to_string(st.st_ino) : "";
}

TEST_F(TestNetworkClaim, BridgeOfALiveOrUnseenOwnerIsSkippedAndSurvives) {
  const std::string bridge = "trk" + std::to_string(first) + "br";
  const std::string owners[] = {
      // another suite of this machine that still runs (this very process stands in for it)
      "trackertest pid=" + std::to_string(getpid()) + " start=" + ownStart() + " pidns=" + ownPidNamespace(),
      // a suite in another PID namespace, whose processes cannot be checked from here
      "trackertest pid=1 start=1 pidns=1",
      // not a test network at all
      "",
  };
  for (const auto& owner : owners) {
    addForeign(bridge, "bridge");
    if (!owner.empty()) {
      ASSERT_TRUE(sh("ip link set dev " + bridge + " alias '" + owner + "'"));
    }
    {
      TestNetwork net(1);
      EXPECT_NE(net.slot(), first) << owner;
    }
    EXPECT_TRUE(linkExists(bridge)) << owner;
    TearDown();
    foreign.clear();
  }
}

TEST_F(TestNetworkClaim, LeftoverOfAnEndedTestIsReclaimed) {
  // A test process that ended without cleaning up: its bridge names it, it no longer runs.
  const std::string prefix = "trk" + std::to_string(first);
  const std::string leftoverOwner =
      "trackertest pid=" + std::to_string(getpid()) + " start=0 pidns=" + ownPidNamespace();
  ASSERT_TRUE(sh("ip link add " + prefix + "br type bridge"));
  ASSERT_TRUE(sh("ip link add " + prefix + "h0a type veth peer name " + prefix + "h0b"));
  ASSERT_TRUE(sh("ip link set dev " + prefix + "br alias '" + leftoverOwner + "'"));
  // The bridge's owner now, as the claims read it; empty once there is no such bridge.
  auto ownerOfLeftoverSlot = [&] {
    std::string alias = testutil::readFile("/sys/class/net/" + prefix + "br/ifalias");
    while (!alias.empty() && alias.back() == '\n') alias.pop_back();
    return alias;
  };
  // The claim may also pass the slot by for a moment for reasons of other test processes (of
  // this suite or of another clone's): one may hold an address of the same /24 on a link of its
  // own, or be reclaiming the leftover itself. The claim is then tried again, for up to 10 s.
  bool reclaimedHere = false, reclaimedElsewhere = false;
  std::string lastOwner;
  for (int round = 0; round < 50 && !reclaimedHere && !reclaimedElsewhere; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Tests running in parallel may free a lower slot meanwhile: hold those until the claim
    // reaches the leftover's slot. A suite of another clone may reclaim the leftover first:
    // the slot then belongs to its live network, and this claim moves past it.
    std::vector<std::unique_ptr<TestNetwork>> held;
    for (int i = 0; i < 16 && !reclaimedHere && !reclaimedElsewhere; ++i) {
      held.push_back(std::make_unique<TestNetwork>(1));
      const int slot = held.back()->slot();
      reclaimedHere = slot == first;
      if (reclaimedHere) {
        EXPECT_TRUE(linkExists(prefix + "h0a"));
      } else if (slot > first) {
        lastOwner = ownerOfLeftoverSlot();
        // Gone, or a live network's: either way the leftover was reclaimed.
        reclaimedElsewhere = lastOwner != leftoverOwner;
        break;
      }
    }
  }
  EXPECT_TRUE(reclaimedHere || reclaimedElsewhere) << "slot " << first << " skipped, its bridge owned by '"
                                                    << lastOwner << "'";
  if (reclaimedHere) {  // and gone with the network that took its place
    EXPECT_FALSE(linkExists(prefix + "br"));
    EXPECT_FALSE(linkExists(prefix + "h0a"));
  }
}

}  // namespace
