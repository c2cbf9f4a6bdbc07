// Test hosts in network namespaces of their own: a bridge in the root namespace with an
// address from 198.18.0.0/15, and per host a namespace joined to it by a veth pair, with
// the host's own address. Programs run inside a host with a UTS namespace whose host name
// is the host's dotted address. Everything is removed again when the object dies.
// Needs root and iproute2; available() tells.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testutil {

class TestNetwork {
 public:
  // hosts: how many hosts to create, numbered from 0. Names and the subnet come from a slot
  // that no other live test holds; leftovers of a crashed test in that slot are removed first.
  explicit TestNetwork(int hosts);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  static bool available();

  // 198.18.S.(i+1): host i's address; gateway(): the bridge's address in the root namespace.
  std::string hostAddress(int i) const;
  std::string gateway() const;

  // Adds a host one routed hop away from all others: a link of its own joins it to host
  // router, which forwards between that link and the bridge (and answers ARP for it there).
  // Its address is hostAddress(index) like any host's; returns the index.
  int addRoutedHost(int router);

  // A new socket, as socket(2) makes it, that lives in host i's network namespace, for the
  // test to use from any thread; -1 on failure. The caller closes it.
  int openSocket(int i, int domain, int type, int protocol) const;

  // Starts program inside host i with its host name set to the host's address.
  std::unique_ptr<ChildProcess> run(int i, const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir) const;

 private:
  std::string nsName(int i) const;
  std::string prefix_;
  std::string subnet_;  // "198.18.S"
  int hosts_;
  int slotLock_ = -1;
};

}  // namespace testutil
