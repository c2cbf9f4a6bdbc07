// StateBackup writes the peer table and the content map to a digest-protected file and
// rebuilds them from one. The current file is kept with one previous generation
// (name + ".1"); a file is written as name + ".tmp" and renamed into place, and a file
// received from the primary tracker waits as name + ".rcv" until it is taken over.
//
// Saves and loads exclude each other (mutex_, held for a whole operation). Neither stops
// the peer service: the peer table and the content map are read and changed through their
// own operations, each file under its own shard lock only. Called from the backup thread,
// the replication thread and the start-up thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "content/state_format.h"

namespace tracker {

class ContentMap;
class Logger;
class MonitorEvents;
class PeerDirectory;

class StateBackup {
 public:
  static constexpr const char* kDefaultBaseName = "database";

  StateBackup(Logger& log, ContentMap& contentMap, PeerDirectory& peers, MonitorEvents& monitor,
              std::string backupBaseName = kDefaultBaseName);
  StateBackup(const StateBackup&) = delete;
  StateBackup& operator=(const StateBackup&) = delete;

  // Writes the state to name, keeping the previous file as name + ".1". Afterwards drops
  // from the content map every written file peer that is still not connected when its entry
  // is removed. The outcome is also logged ("Successfully saved the file.." or "Failed to
  // save the file..").
  Status save(const std::string& name);
  // Merges the state of the file into the peer table and the content map. Fails when the
  // file is missing or corrupt; a corrupt file is deleted and nothing of it is applied.
  Status restore(const std::string& name);
  // Restores name, else name + ".1", else name + ".tmp"; the last failure when none could be.
  Status loadState(const std::string& name);
  // Takes the received file over as the current one and loads it, merged with the state.
  void loadReceived();
  // The same, but the file replaces the state: connections and file entries that it does
  // not hold are removed (each logged as a leave is). A file that cannot be read is loaded
  // as loadReceived would.
  void replaceReceived();
  Status saveState() { return save(backupBaseName_); }

  const std::string& backupBaseName() const { return backupBaseName_; }

  // Figures of the saves, for the metrics; readable from any thread without waiting for a
  // save. Duration and size are those of the last successful save (0 before the first).
  uint64_t savesDone() const { return savesDone_.load(std::memory_order_relaxed); }
  uint64_t savesFailed() const { return savesFailed_.load(std::memory_order_relaxed); }
  int64_t lastSaveMicros() const { return lastSaveMicros_.load(std::memory_order_relaxed); }
  uint64_t lastSaveBytes() const { return lastSaveBytes_.load(std::memory_order_relaxed); }

  // For tests: runs within a save after the image is taken, before the entries of peers found
  // gone are removed, so that a test can make a peer come back in between.
  void setStaleRemovalHook(std::function<void()> hook) { staleRemovalHook_ = std::move(hook); }

 private:
  // Reads the state while the locks are held; notes file peers that are no longer connected.
  StateImage collect(std::vector<std::pair<FileId, Peer>>& stale);
  void collectPeerList(const FileId& id, const std::vector<Peer>& peers,
                       std::vector<std::pair<FileId, Peer>>& stale);
  void apply(const StateImage& image);
  // Removes the connections the image does not hold, before it is applied.
  void removeAbsentConnections(const StateImage& image);
  // Removes the file entries the image does not hold, after it is applied.
  void removeAbsentEntries(const StateImage& image);
  Status restore(const std::string& name, bool replace);
  // Renames the received file over the current one; false (logged) when there is none.
  bool takeOverReceived();
  void applyRanges(const StoredFile& file);
  void applyPeers(const StoredFile& file);
  void discardCorrupt(const std::string& name);
  // True when field-by-field lines would reach the log, so they are only built then.
  bool tracing() const;

  Logger& log_;
  ContentMap& contentMap_;
  PeerDirectory& peers_;
  MonitorEvents& monitor_;
  const std::string backupBaseName_;
  std::recursive_mutex mutex_;  // a load restores up to three files under one hold
  std::atomic<uint64_t> savesDone_{0};
  std::atomic<uint64_t> savesFailed_{0};
  std::atomic<int64_t> lastSaveMicros_{0};
  std::atomic<uint64_t> lastSaveBytes_{0};
  std::function<void()> staleRemovalHook_;  // set before saves begin
};

}  // namespace tracker
