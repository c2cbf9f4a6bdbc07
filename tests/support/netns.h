// Test hosts in network namespaces of their own: a bridge in the root namespace with an
// address from 198.18.0.0/15, and per host a namespace joined to it by a veth pair, with
// the host's own address. Programs run inside a host with a UTS namespace whose host name
// is the host's dotted address. Needs root and iproute2; available() tells.
//
// Bridges, veth pairs and addresses are kernel-wide, so another test suite (a second clone,
// a chroot) may be building networks at the same moment. A network therefore claims its slot
// (one /24 and the names derived from it) by what the kernel shows: creating the bridge is
// the claim, since the kernel refuses a second link of that name; the subnet must be on no
// interface; every link and namespace is created exclusively, and any clash releases the
// slot and tries the next one. The destructor removes exactly what this object created.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testutil {

class TestNetwork {
 public:
  // hosts: how many hosts to create, numbered from 0. A slot left behind by a test process
  // that no longer runs (same PID namespace) is cleaned up and reused.
  explicit TestNetwork(int hosts);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  static bool available();

  // 198.18.S.(i+1): host i's address; gateway(): the bridge's address in the root namespace.
  std::string hostAddress(int i) const;
  std::string gateway() const;
  // The slot this network holds (0..509) and the prefix of all its names.
  int slot() const { return slot_; }
  const std::string& prefix() const { return prefix_; }

  // Adds a host one routed hop away from all others: a link of its own joins it to host
  // router, which forwards between that link and the bridge (and answers ARP for it there).
  // Its address is hostAddress(index) like any host's; returns the index.
  int addRoutedHost(int router);

  // A new socket, as socket(2) makes it, that lives in host i's network namespace, for the
  // test to use from any thread; -1 on failure. The caller closes it.
  int openSocket(int i, int domain, int type, int protocol) const;

  // Runs a shell command inside host i's network namespace; true when it succeeded.
  bool exec(int i, const std::string& command) const;
  // Whether nft (nftables) can be run, for the tests that cut links between hosts.
  static bool haveNftables();
  // Drops every packet between host i and the address of host j, both ways, inside host i
  // (an nftables table of its own); unblock removes it again. True when it took effect.
  bool block(int i, int j) const;
  bool unblock(int i) const;

  // Starts program inside host i with its host name set to the host's address.
  std::unique_ptr<ChildProcess> run(int i, const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir) const;

 private:
  // Tries to build the whole network in slot s; false (with everything undone) on a clash.
  bool tryClaim(int s);
  void undo();
  std::string nsName(int i) const;

  std::string prefix_;
  std::string subnet_;  // "198.18.S"
  int hosts_;
  int slot_ = -1;
  // What this object created, in creation order, as the commands that remove each piece.
  std::vector<std::string> created_;
};

}  // namespace testutil
