// Keeps one channel to every other tracker of the tracker list, exchanges keep-alives,
// decides which tracker is the primary (the lowest index among those that see each
// other) and moves the state backup file between trackers: the primary sends it after
// each periodic save, and a primary about to yield sends it to the lower-index newcomer.
// Everything runs on the handler's own thread except the distribution request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "replication/asynch_tcp.h"
#include "replication/replicated_state.h"
#include "replication/replication_log.h"
#include "base/stop_signal.h"
#include "base/thread.h"

namespace tracker {

// Deployment details of the replication handler; the defaults are the production values.
struct ReplicationConfig {
  // Tracker j opens its channel to tracker i < j at port port_base + j.
  int portBase = 1516;
  // No type-2 transfer within this time of the last one (or of start-up).
  int64_t handoverIntervalMs = 60000;
  // A type-2 transfer re-saves the state unless it did so within this time.
  int64_t handoverSaveIntervalMs = 20000;
  // Listen on this tracker's own list address instead of all local addresses.
  bool listenOnOwnAddress = false;
  ReplicationLog* log = nullptr;  // none: the process-wide log
};

class ReplicationHandler final : public openutils::Thread {
 public:
  static constexpr const char* kReceivedFileName = "database.rcv";
  static constexpr const char* kBackupFileName = "database";
  static constexpr uint8_t kKeepAlive = 'k';
  static constexpr uint8_t kBackupFile = 'b';
  static constexpr uint8_t kHandoverFile = 'h';

  // The process-wide handler. With count below 0 it only returns the existing one (or
  // none); otherwise it creates it when none exists yet. It is never destroyed.
  static ReplicationHandler* instance(int count, int myIndex, const std::vector<std::string>& addresses,
                                      const std::string& receivedFile, const std::string& backupFile,
                                      int64_t heartbeat, ReplicatedState* server);
  static ReplicationHandler* instance() { return instance(-1, 0, {}, "", "", 0, nullptr); }

  // addresses holds the dotted address of every tracker, by index. Creates the channels
  // and starts the thread.
  ReplicationHandler(int count, int myIndex, std::vector<std::string> addresses, std::string receivedFile,
                     std::string backupFile, int64_t heartbeat, ReplicatedState& server,
                     const ReplicationConfig& config = ReplicationConfig());
  ~ReplicationHandler() override;

  bool isPrimary() const;
  int32_t getPrimaryIndex() const;
  // Posts a request to send the backup file to every connected tracker.
  void distributeBakfile();

  // Status of the channel to tracker i, 0 when there is none (own index, or alone).
  int32_t channelStatus(int i) const;
  int64_t pollInterval() const { return pollInterval_; }
  // Polls completed by the handler's thread so far; lets a caller wait for whole polls.
  uint64_t pollCount() const { return pollCount_.load(); }
  // State files sent whole to another tracker, and received whole and handed to the state
  // (files read only to be discarded do not count). Readable from any thread.
  uint64_t stateFilesSent() const { return filesSent_.load(std::memory_order_relaxed); }
  uint64_t stateFilesReceived() const { return filesReceived_.load(std::memory_order_relaxed); }

 protected:
  void run() override;

 private:
  void handleFailedConns();
  void updateWhoIsPrimary();
  void sendKeepAlives();
  void checkKeepAlives(int64_t now);
  void sendToAll();
  // Each logs its failures as it meets them and returns the last one.
  Status sendFile(const std::string& path, int i, bool type2);
  Status pickBakfile(int i);
  Status ignoreBakfile(int i, std::optional<uint32_t> n = std::nullopt);
  std::unique_ptr<AsynchTCP> makeChannel(int i);
  void replaceChannel(int i);
  bool finishing();
  void log(const char* prefix, const std::string& text);
  // Logs text and returns it as a failure.
  Failure logged(const char* prefix, const std::string& text);

  const int32_t count_;
  const int32_t myIndex_;
  std::vector<int64_t> lastKeepAlive_;
  const std::vector<std::string> addresses_;
  const std::string receivedFile_;
  const std::string backupFile_;
  std::vector<std::unique_ptr<AsynchTCP>> channels_;
  mutable std::mutex channelsMutex_;  // guards replacing channels against channelStatus()
  const int64_t heartbeat_;
  const int64_t downTimeout_;
  int64_t lastType2Send_;
  ReplicatedState& server_;
  const ReplicationConfig config_;
  ReplicationLog& replog_;
  const int64_t pollInterval_;
  int64_t lastKeepAliveSent_ = 0;
  // The connection table as last written; an unchanged table is not written again, so an
  // idle tracker does not fill its log with the same lines every poll. Handler's thread only.
  std::string lastTable_;
  std::atomic<uint64_t> pollCount_{0};
  std::atomic<uint64_t> filesSent_{0};
  std::atomic<uint64_t> filesReceived_{0};

  openutils::StopSignal finish_;  // ends the thread; wakes the poll sleep at once
  // Read by every peer message, so readers take no lock; the handler's thread changes it
  // under lock "%d-wip", which also keeps its log line in step with the change.
  std::atomic<int32_t> primaryIndex_;
  openutils::Mutex wipLock_;
  int64_t lastHandoverSave_ = 0;  // lock "%d-ldbs"
  openutils::Mutex ldbsLock_;
  bool distributionRequested_ = false;  // lock "%d-hbf2s"
  openutils::Mutex hbf2sLock_;
};

}  // namespace tracker
