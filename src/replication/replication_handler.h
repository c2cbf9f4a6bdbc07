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

class Logger;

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
  // Where a disagreement of tracker lists is reported as SEVERE; none: the replication log only.
  Logger* serverLog = nullptr;
};

// The first message of a channel that tells the other side how this tracker sees the list:
// its own index, the number of trackers and a digest of the addresses in list order. It is
// framed as a file message of the one type the receiver never takes from that sender (a
// 'b' from a higher index, an 'h' from a lower one), so a tracker that does not know it reads
// it to its end and ignores it, and the stream stays in step.
//
// The same frame, with another magic, is the notice a primary sends back once it has taken a
// hand-over in: its periodic files sent after it hold the handed-over state, so from then on
// they may replace the sender's state; files sent before it are merged.
struct ListHello {
  static constexpr char kMagic[14] = {'T', 'R', 'A', 'C', 'K', 'E', 'R', '-', 'L', 'I', 'S', 'T', '/', '1'};
  static constexpr char kTakenMagic[14] = {'T', 'R', 'A', 'C', 'K', 'E', 'R', '-', 'T', 'O', 'O', 'K', '/', '1'};
  static constexpr uint32_t kLength = sizeof kMagic + 4 + 4 + 8;

  bool taken = false;  // the notice of a hand-over taken in, not a hello
  int32_t index = 0;
  int32_t count = 0;
  uint64_t digest = 0;

  // The body, kLength bytes.
  std::string encode() const;
  // False unless body is a hello's body.
  static bool decode(const char* body, size_t length, ListHello& out);
  // 64-bit FNV-1a of the dotted addresses, each followed by a line feed, in list order.
  static uint64_t digestOf(const std::vector<std::string>& addresses);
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
  // Digest of this tracker's list (ListHello::digestOf), channels currently established, and
  // other trackers whose last hello did not match this tracker's list. Readable from any thread.
  uint64_t listDigest() const { return listDigest_; }
  int32_t establishedChannels() const { return established_.load(std::memory_order_relaxed); }
  int32_t listDisagreements() const { return disagreements_.load(std::memory_order_relaxed); }
  // Whether a hand-over to the new primary is waiting for its window (handler's thread only
  // writes it).
  bool handoverOwed() const { return handoverOwed_.load(std::memory_order_relaxed); }

 protected:
  void run() override;

 private:
  void handleFailedConns();
  void updateWhoIsPrimary();
  // The lowest index that is this tracker or has a live channel (one on which a keep-alive
  // came since it was established); while start-up settles, also the lowest lower index
  // whose first connect has not settled. Any thread.
  int32_t elect() const;
  bool live(int i) const;
  bool settling() const;
  // A channel just taken over: the first messages, and a new period of its log lines.
  void greet(int i);
  // A hello (or, taken, the notice of a hand-over taken in) to tracker i; false when the send failed.
  bool sendHello(int i, bool taken);
  void sendKeepAlive(int i);
  void heardKeepAlive(int i, int64_t now);
  // A hand-over that is owed and whose window has come: sent to the live primary.
  void sendOwedHandover(int64_t now);
  void sendHandover(int i, int64_t now);
  // A file message from a higher tracker ('b') or a lower one ('h'): a hello or a file to ignore.
  void readHelloOrIgnore(int i, char type);
  void checkHello(int i, const ListHello& hello);
  void sendKeepAlives();
  void checkKeepAlives(int64_t now);
  void sendToAll();
  // Each logs its failures as it meets them and returns the last one.
  Status sendFile(const std::string& path, int i, bool type2);
  // replace: the file replaces the state (a periodic file); otherwise it is merged (a hand-over).
  Status pickBakfile(int i, bool replace);
  Status ignoreBakfile(int i, std::optional<uint32_t> n = std::nullopt);
  std::unique_ptr<AsynchTCP> makeChannel(int i);
  void replaceChannel(int i);
  bool finishing();
  // key: the tracker the line is about, for the log's repeat counting (ReplicationLog::write).
  void log(const char* prefix, const std::string& text, int key = -1);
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
  const int64_t settleDeadline_;  // start-up time + one heartbeat
  const uint64_t listDigest_;
  // Per tracker, read by any thread: a keep-alive came on the channel since it was
  // established; (lower trackers) the first connect has settled.
  std::unique_ptr<std::atomic<bool>[]> heard_;
  std::unique_ptr<std::atomic<bool>[]> settled_;
  std::atomic<bool> allSettled_{false};
  // Handler's thread only: the channel was established (its break ends a log period); a
  // hello was sent on it; the last disagreement reported for the tracker.
  std::vector<uint8_t> wasEstablished_;
  std::vector<uint8_t> helloSent_;
  std::vector<std::string> reported_;
  std::atomic<int32_t> established_{0};
  std::atomic<int32_t> disagreements_{0};
  std::atomic<bool> handoverOwed_{false};
  // Handler's thread only: the tracker a hand-over went to whose notice of taking it in has
  // not come yet (-1: none); its periodic files are merged meanwhile. Trackers that sent a
  // hello (and so understand a notice).
  int awaitingTakeover_ = -1;
  std::vector<uint8_t> sentHello_;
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
