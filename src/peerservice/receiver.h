// A receive thread of the peer daemon: reads datagrams from its socket in batches, drops and
// logs those that break the length rule (too short, a length other than the header says, or
// longer than the receive buffer), and queues the others for the handlers, sender by sender
// (groupBySender). It takes no more from the socket than can wait, so a burst stays in the
// kernel's buffer instead of being dropped on the way in. When the socket is dry it handles a
// share of what waits, rather than spin on the processor the handlers need.
//
// With a processor of its own (HANDLE_IN_RECEIVERS), the receiver handles each datagram itself,
// to the reply, instead of queueing it: no handoff, and the kernel keeps each sender on one
// socket, so one sender's datagrams are handled in the order they came.
//
// Runs until stop(); the socket is borrowed (several receivers may share a port).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "peerservice/thread_pool.h"
#include "peerservice/udp_socket.h"

namespace tracker {

class DatagramProcessor;
class Logger;

class Receiver : public openutils::Thread {
 public:
  static constexpr size_t kBufferSize = 64000;
  static constexpr size_t kBatch = 64;

  // processor: null to queue datagrams in the pool, else the handler this thread runs itself.
  Receiver(int index, UdpSocket& socket, ThreadPool& pool, Logger& log, DatagramProcessor* processor = nullptr);
  ~Receiver() override;

  // Ends the loop after the datagram in hand; the thread is joined by the destructor.
  void stop();

  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

  // Orders a batch by sender, each sender's datagrams in the order they came. Handlers take
  // neighbouring datagrams together and send their replies in one batch, so one sender's
  // requests then share a handler, and the sender is woken once for their replies. keys and
  // scratch are the caller's, kept from batch to batch so that none allocates.
  static void groupBySender(std::vector<ThreadPool::Incoming>& batch, std::vector<uint64_t>& keys,
                            std::vector<ThreadPool::Incoming>& scratch);

 protected:
  void run() override;

 private:
  // Waits until the socket is readable or the receiver stops; false when it stops.
  bool waitReadable();
  // Handles the valid datagrams of a batch on this thread.
  void handleHere(const std::vector<ThreadPool::Incoming>& valid);

  UdpSocket& socket_;
  ThreadPool& pool_;
  Logger& log_;
  DatagramProcessor* const processor_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace tracker
