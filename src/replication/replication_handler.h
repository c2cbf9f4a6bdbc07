// Keeps one channel to every other tracker of the tracker list, exchanges keep-alives,
// decides which tracker is the primary (the lowest index among those that see each
// other) and moves the state backup file between trackers: the primary sends it after
// each periodic save, and a primary about to yield sends it to the lower-index newcomer.
// Everything runs on the handler's own thread except the distribution request.
#pragma once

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
  int port_base = 1516;
  // No type-2 transfer within this time of the last one (or of start-up).
  int64_t handover_interval_ms = 60000;
  // A type-2 transfer re-saves the state unless it did so within this time.
  int64_t handover_save_interval_ms = 20000;
  // Listen on this tracker's own list address instead of all local addresses.
  bool listen_on_own_address = false;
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
  // Posts a request to send the backup file to every connected tracker; 0 once recorded.
  int distribute_bakfile();

  // Status of the channel to tracker i, 0 when there is none (own index, or alone).
  int32_t channelStatus(int i) const;
  int64_t pollInterval() const { return poll_interval; }

 protected:
  void run() override;

 private:
  void handle_failed_conns();
  void update_who_is_primary();
  void send_keep_alives();
  void check_keep_alives(int64_t now);
  void send_to_all();
  int send_file(const std::string& path, int i, bool type2);
  int pick_bakfile(int i);
  int ignore_bakfile(int i, std::optional<uint32_t> n = std::nullopt);
  std::unique_ptr<AsynchTCP> make_channel(int i);
  void replace_channel(int i);
  bool finishing();
  void log(const char* prefix, const std::string& text);

  const int32_t count;
  const int32_t myIndex;
  std::vector<int64_t> last_keep_alive;
  const std::vector<std::string> addresses;
  const std::string received_file;
  const std::string backup_file;
  std::vector<std::unique_ptr<AsynchTCP>> channels;
  mutable std::mutex channels_mutex;  // guards replacing channels against channelStatus()
  const int64_t heartbeat;
  const int64_t down_timeout;
  int64_t last_type2_send;
  ReplicatedState& server;
  const ReplicationConfig config;
  ReplicationLog& replog;
  const int64_t poll_interval;
  int64_t last_keep_alive_sent = 0;

  openutils::StopSignal finish;  // ends the thread; wakes the poll sleep at once
  int32_t primary_index;  // lock "%d-wip"
  openutils::Mutex wip_lock;
  int64_t last_handover_save = 0;  // lock "%d-ldbs"
  openutils::Mutex ldbs_lock;
  bool distribution_requested = false;  // lock "%d-hbf2s"
  openutils::Mutex hbf2s_lock;
};

}  // namespace tracker
