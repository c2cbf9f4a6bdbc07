/*
 * Opens a UDP socket with a 1 MB receive buffer request and records the address it is really bound
 * to.
 */
#include "load/load_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace benchload {

LoadSocket::LoadSocket(const tracker::Endpoint& local) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  int size = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sa = local.toSockaddr();
  // No destructor runs when a constructor throws, so the descriptor is closed here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind " + local.toString());
  }
  // Binding port 0 lets the kernel choose, hence the reading back.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = tracker::Endpoint::fromSockaddr(sa);
}

LoadSocket::~LoadSocket() { ::close(fd_); }

}  // namespace benchload
