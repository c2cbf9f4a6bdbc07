// One TCP channel between this tracker and one other tracker. The channel connects
// to the other tracker, or listens for it, on its own short-lived thread; afterwards
// the replication handler uses its blocking and non-blocking send and receive. It
// knows nothing of the replication protocol: it moves bytes and keeps a status.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "replication/replication_log.h"
#include "base/unique_fd.h"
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
  std::string local_address;
  // A listening channel binds to local_address instead of all local addresses (needed
  // when several trackers share one host and one port number).
  bool listen_on_local_address = false;
  // A blocking send or receive that makes no progress for this long gives up and
  // breaks the channel (the replication down time-out, 2 x heartbeat).
  int64_t down_timeout_ms = 20000;
  ReplicationLog* log = nullptr;  // none: the process-wide log
};

class AsynchTCP final : public openutils::Thread {
 public:
  enum Mode : uint8_t { listen_mode = 0, connect_mode = 1 };
  enum Status : int32_t { starting = 1, broken = 2, established = 3, pending = 4, connected = 5 };
  static constexpr size_t TEMP_BUFF_SIZE = 10240;

  // mode 1 connects to address:port; mode 0 listens on port and accepts only a
  // connection from address. Returns once the attempt is under way (pending), has
  // failed (broken) or has already succeeded (connected).
  AsynchTCP(int mode, const std::string& address, int port, const ChannelOptions& options);
  ~AsynchTCP() override;

  int32_t getStatus() const;
  void setStatus(int32_t value);

  // 0 when all bytes were sent, -1 on failure.
  int synch_send(const void* data, size_t length);
  // Exactly n bytes, or none on failure.
  std::optional<ReceivedBlock> synch_receive(size_t n);
  // 0 to n bytes without waiting (length 0 when nothing is waiting), or none on failure.
  std::optional<ReceivedBlock> asynch_receive(size_t n);

  int getPort() const { return port; }

 protected:
  void run() override;

 private:
  UniqueFd do_connect();
  UniqueFd do_listen();
  // Waits until fd is ready for events or the channel is being destroyed.
  // True when fd is ready (or has an error to report).
  bool waitOrAbandon(int fd, short events);
  // Waits at most timeoutMs until fd is ready for events; false on time-out.
  bool waitReady(int fd, short events, int64_t timeoutMs);
  bool refuseUnlessEstablished(const char* prefix);
  void log(const char* prefix, const std::string& text);

  const uint8_t mode;
  std::string ip_addr;
  const int port;
  UniqueFd listen_sock;
  UniqueFd talk_sock;
  int32_t status = starting;
  openutils::Mutex sock_lock;
  openutils::Mutex status_lock;
  char buffer[TEMP_BUFF_SIZE];

  const ChannelOptions options;
  ReplicationLog& replog;
  in_addr expected{};
  bool expected_valid = false;
  UniqueFd wake;  // signalled by the destructor to abandon a pending connect or accept
};

}  // namespace tracker
