/*
 * Answers hop-counting probes from a raw UDP socket on one thread. The constructor tries the
 * set-up, then starts the thread whatever the outcome; run() ends at once when there is no socket.
 * Otherwise each received packet passes the format test and then the rate limit before its answer
 * is sent. lastSender_ carries the source address from the receive to handle(), so a packet must
 * be handled before the next receive.
 */
#include "probe/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <span>

#include "probe/probe_packet.h"

namespace tracker {

namespace {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A dotted address as it stands, anything else through the resolver: its first IPv4 address.
std::optional<in_addr> resolve(const std::string& name) {
  in_addr addr{};
  if (inet_pton(AF_INET, name.c_str(), &addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // With no socket type in the hints, one address may be listed several times; only the first
  // entry is used.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<in_addr> first;
  for (addrinfo* ai = found; ai && !first; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) first = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
  }
  freeaddrinfo(found);
  return first;
}

}  // namespace

Probe::Probe(Logger& log, ProbeOptions options)
    : Thread("Probe"), log_(log), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limit_(options.rate) {
  if (options.rate <= 0) {
    say("Probe: turned off by PROBE_RATE=" + std::to_string(options.rate) + "\n");
  } else {
    setUp(std::move(options.hostName));
  }
  // Comes last because run() reads socket_ on the new thread without a lock.
  start();
}

Probe::~Probe() {
  // Set before the wake-up, so the loop finds it true when poll returns. Without a valid eventfd,
  // a quiet loop notices it only when its wait of up to 5 seconds ends.
  stopping_ = true;
  if (wake_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  join();
}

void Probe::setUp(std::string hostName) {
  // Step 1, starting the socket library, has nothing to do here.
  UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!raw.valid()) return say("Probe: Couldn't create socket\n");
  if (hostName.empty()) {
    char name[128] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return say("Probe: Cannot get our hostname\n");
    hostName = name;
  }
  const std::optional<in_addr> address = resolve(hostName);
  if (!address) {
    say("Probe: Failed to resolve " + hostName + "\n");
    return say("Probe: Cannot resolve our hostname\n");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *address;
  local.sin_port = 0;
  if (::bind(raw.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return say("Probe: Couldn't bind to udp port\n");
  }
  const int on = 1;
  // The answer brings its own IP header; without this option the kernel would put another in front
  // of it.
  if (::setsockopt(raw.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    return say("Probe: Couldn't set IP_HDRINCL\n");
  }
  // Handed over only after every step has succeeded, so an early return leaves socket_ invalid.
  socket_ = std::move(raw);
  say("Probe: raw socket setup OK, waiting for packets\n");
}

void Probe::run() {
  uint8_t packet[kReceiveCapacity];
  while (socket_.valid() && !stopping_) {
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, wake_.valid() ? 2 : 1, kWaitMs);
    if (stopping_) break;
    if (ready > 0 && (waits[0].revents & (POLLIN | POLLERR))) {
      socklen_t fromLength = sizeof lastSender_;
      // A packet over 2000 bytes is cut to 2000, which still fails the 64-byte test in
      // isProbePacket.
      const ssize_t n = ::recvfrom(socket_.get(), packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&lastSender_), &fromLength);
      if (n <= 0) {
        say("Probe: recvfrom() failed.\n");
      } else {
        handle(packet, static_cast<size_t>(n));
      }
    }
    // Also after a quiet wait, so the count of a burst that has ended still gets reported.
    reportDrops();
  }
}

void Probe::handle(const uint8_t* packet, size_t length) {
  const std::span<const uint8_t> bytes(packet, length);
  if (!isProbePacket(bytes)) return;
  if (!limit_.admit(lastSender_.sin_addr.s_addr, ProbeRateLimit::Clock::now())) {
    // limit_ belongs to this thread, so its count is copied into an atomic that dropped() can read
    // from others.
    dropped_.store(limit_.dropped(), std::memory_order_relaxed);
    return;
  }
  const ProbeAnswer answer = buildProbeAnswer(bytes);
  // A lost answer is a lost probe to its sender, who asks again; nothing to do here.
  (void)::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&lastSender_),
                 sizeof lastSender_);
}

void Probe::reportDrops() {
  // For example, if the first 30 probes come from one address within a second, 10 are answered.
  // The 11th is reported at once as 1 dropped; the other 19 wait for a report at least a second
  // later, which reads 19 dropped, 20 since start.
  if (const std::optional<uint64_t> n = limit_.dueReport(ProbeRateLimit::Clock::now())) {
    log_.warning("Probe: answer rate limit reached, " + std::to_string(*n) + " probes dropped (" +
                 std::to_string(limit_.dropped()) + " since start)");
  }
}

}  // namespace tracker
