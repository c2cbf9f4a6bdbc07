/*
 * Resolves the system's own host name and takes the first IPv4 entry, turning each failing step
 * into a Failure with its own text.
 */
#include "base/local_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace tracker {

Result<uint32_t> localAddress() {
  char name[256] = {0};
  // The limit of 255 leaves the last zero byte of name untouched, so a host name cut short is
  // still terminated.
  if (gethostname(name, 255) != 0) return fail("cannot read the host name", errno);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &result);
  if (rc != 0) return fail(std::string("cannot resolve host name ") + name + ": " + gai_strerror(rc), rc);
  std::optional<uint32_t> addr;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(result);
  if (!addr) return fail(std::string("no IPv4 address for host name ") + name);
  return *addr;
}

}  // namespace tracker
