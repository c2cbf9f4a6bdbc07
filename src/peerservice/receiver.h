// A receive thread of the peer daemon: reads datagrams from its socket in batches, drops and
// logs those that break the length rule (too short, a length other than the header says, or
// longer than the receive buffer), and queues the others for the handlers. It takes no more
// from the socket than can wait, so a burst stays in the kernel's buffer instead of being
// dropped on the way in.
//
// Runs until stop(); the socket is borrowed (several receivers may share a port).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "peerservice/udp_socket.h"

namespace tracker {

class Logger;
class ThreadPool;

class Receiver : public openutils::Thread {
 public:
  static constexpr size_t kBufferSize = 64000;
  static constexpr size_t kBatch = 64;

  Receiver(int index, UdpSocket& socket, ThreadPool& pool, Logger& log);
  ~Receiver() override;

  // Ends the loop at once; the thread is joined by the destructor.
  void stop();

  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

 protected:
  void run() override;

 private:
  // Waits until the socket is readable or the receiver stops; false when it stops.
  bool waitReadable();

  UdpSocket& socket_;
  ThreadPool& pool_;
  Logger& log_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace tracker
