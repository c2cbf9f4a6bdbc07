// A UDP socket of the load generator: bound on a loopback address, non-blocking, closed
// with the object.
#pragma once

#include "protocol/peer.h"

namespace benchload {

class LoadSocket {
 public:
  explicit LoadSocket(const tracker::Endpoint& local);
  ~LoadSocket();
  LoadSocket(const LoadSocket&) = delete;
  LoadSocket& operator=(const LoadSocket&) = delete;

  int fd() const { return fd_; }
  const tracker::Endpoint& local() const { return local_; }

 private:
  int fd_ = -1;
  tracker::Endpoint local_;
};

}  // namespace benchload
