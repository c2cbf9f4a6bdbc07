// One TCP channel between this tracker and one other tracker. The channel connects
// to the other tracker, or listens for it, on its own short-lived thread; afterwards
// the replication handler uses its blocking and non-blocking send and receive. It
// knows nothing of the replication protocol: it moves bytes and keeps a status.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <string>

#include "replication/replication_log.h"
#include "base/unique_fd.h"
#include "base/result.h"
#include "base/thread.h"

namespace tracker {

// A block handed out by a receive: it points into the channel's receive buffer and
// stays valid until the next receive on the same channel.
struct ReceivedBlock {
  const char* data;
  size_t length;
};

// How a channel attaches to this host and how long its blocking operations may wait.
struct ChannelOptions {
  // This tracker's own address from the tracker list. A connecting channel binds its
  // source address to it, so the other side's address check holds on hosts with
  // several addresses. Empty: let the system choose.
  std::string localAddress;
  // A listening channel binds to local_address instead of all local addresses (needed
  // when several trackers share one host and one port number).
  bool listenOnLocalAddress = false;
  // A blocking send or receive that makes no progress for this long gives up and
  // breaks the channel (the replication down time-out, 2 x heartbeat).
  int64_t downTimeoutMs = 20000;
  // A connect that has not completed after this long gives up (0: no limit), so that the
  // handler retries it: a SYN lost in a partition would otherwise wait for the kernel's
  // back-off, long after the network has healed.
  int64_t connectTimeoutMs = 0;
  ReplicationLog* log = nullptr;  // none: the process-wide log
  // The other tracker's index: lines of its channel repeat only once per period of the log
  // (ReplicationLog::write). Below 0: every line is written.
  int logKey = -1;
};

class AsynchTCP final : public openutils::Thread {
 public:
  enum Mode : uint8_t { kListenMode = 0, kConnectMode = 1 };
  enum ChannelStatus : int32_t { kStarting = 1, kBroken = 2, kEstablished = 3, kPending = 4, kConnected = 5 };
  static constexpr size_t kTempBuffSize = 10240;

  // mode 1 connects to address:port; mode 0 listens on port and accepts only a
  // connection from address. Returns once the attempt is under way (pending), has
  // failed (broken) or has already succeeded (connected).
  AsynchTCP(int mode, const std::string& address, int port, const ChannelOptions& options);
  ~AsynchTCP() override;

  int32_t getStatus() const;
  void setStatus(int32_t value);

  // Every byte sent, or the failure (logged; the channel is then broken unless it was
  // not established).
  Status syncSend(const void* data, size_t length);
  // Exactly n bytes, or the failure.
  Result<ReceivedBlock> syncReceive(size_t n);
  // 0 to n bytes without waiting (length 0 when nothing is waiting), or the failure.
  Result<ReceivedBlock> asyncReceive(size_t n);

  int getPort() const { return port_; }

 protected:
  void run() override;

 private:
  UniqueFd doConnect();
  UniqueFd doListen();
  enum class Wait { kReady, kAbandoned, kTimedOut };
  // Waits until fd is ready for events (or has an error to report), the channel is being
  // destroyed, or timeoutMs has passed (0: no limit).
  Wait waitOrAbandon(int fd, short events, int64_t timeoutMs = 0);
  // Waits at most timeoutMs until fd is ready for events; false on time-out.
  bool waitReady(int fd, short events, int64_t timeoutMs);
  // Failure (logged) unless the channel is established.
  Status refuseUnlessEstablished(const char* prefix);
  // Failure (logged, channel broken) when n exceeds the receive buffer.
  Status checkReceiveSize(const char* prefix, size_t n);
  // Logs text, breaks the channel and returns it as the failure.
  Failure breakChannel(const char* prefix, const std::string& text);
  void log(const char* prefix, const std::string& text);

  const uint8_t mode_;
  std::string ipAddr_;
  const int port_;
  UniqueFd listenSock_;
  UniqueFd talkSock_;
  int32_t status_ = kStarting;
  openutils::Mutex sockLock_;
  openutils::Mutex statusLock_;
  char buffer_[kTempBuffSize];

  const ChannelOptions options_;
  ReplicationLog& replog_;
  in_addr expected_{};
  bool expectedValid_ = false;
  UniqueFd wake_;  // signalled by the destructor to abandon a pending connect or accept
  // The constructor waits on these until the status leaves kStarting.
  std::mutex startedMutex_;
  std::condition_variable startedCv_;
};

}  // namespace tracker
