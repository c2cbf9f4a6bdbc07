// The administrator's side of the monitor protocol: one TCP connection to a tracker's monitor
// daemon, with one call per request that waits for the whole answer. Used by tools/monitor and
// by the tests. One thread uses an object at a time; every wait is bounded by the time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "db/records.h"
#include "monitor/monitor_msgs.h"

namespace tracker {

class MonitorClient {
 public:
  struct State {
    std::vector<FileEntry> files;
    std::vector<PeerEntry> peers;
  };

  // Connects to host (a name or dotted IPv4 address) and port.
  static Result<std::unique_ptr<MonitorClient>> connect(const std::string& host, uint16_t port,
                                                        int timeoutMs);
  MonitorClient(UniqueFd socket, int timeoutMs);

  int socket() const { return socket_.get(); }
  // Longest wait for one answer frame.
  void setTimeout(int timeoutMs) { timeoutMs_ = timeoutMs; }

  Status send(const MonitorMsg& message);
  // The next answer frame. Fails when the time-out passes, the tracker closes the connection
  // or the frame is not a well-formed answer.
  Result<std::unique_ptr<MonitorMsg>> receive();
  // True when the tracker closed the connection within timeoutMs (and sent nothing).
  bool closedByTracker(int timeoutMs);

  // The privilege level the tracker granted, 0 when it refused.
  Result<uint8_t> login(const std::string& username, const std::string& password);
  Result<MainData> mainData();
  // Every message of one state answer, the closing empty one included.
  Result<std::vector<std::unique_ptr<AllDataReqMsg_Ack>>> stateMessages(bool full);
  Result<State> state(bool full);
  // Every message of one policy answer, the closing empty one included.
  Result<std::vector<std::unique_ptr<PolicyMsg_Ack>>> policyMessages();
  Result<std::vector<PolicyData>> policies();
  Result<std::vector<GroupMediaData>> media();
  Result<std::vector<UserData>> accounts();
  // The tracker's result: op 1 the new groupid, ops 2 and 3 1, 0 on failure.
  Result<int32_t> editPolicy(uint8_t op, const PolicyData& policy);
  // Sends the rows in as many messages as they need. No answer comes back.
  Status insertMedia(int8_t groupid, const std::vector<MediaData>& media);
  Status editGroupMedia(uint8_t op, int32_t groupid, const FileId& fileId);
  Status editAccount(uint8_t op, const std::string& username, const std::string& password,
                     uint8_t level);
  // Returns once the tracker has handled every request sent before (one main-data round trip).
  Status sync();

 private:
  template <typename T>
  Result<std::unique_ptr<T>> receiveAs();
  template <typename T>
  Result<std::vector<std::unique_ptr<T>>> receiveList(bool (*isLast)(const T&));

  UniqueFd socket_;
  int timeoutMs_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tracker
