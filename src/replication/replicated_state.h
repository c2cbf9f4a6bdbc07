// What the replication machinery needs from the tracker's state: writing the state
// file that gets distributed, and taking over a state file received from another tracker.
#pragma once

namespace tracker {

class ReplicatedState {
 public:
  virtual ~ReplicatedState() = default;
  // Writes the current state to the backup file.
  virtual void saveState() = 0;
  // Takes the received file over as the backup file and loads it into the running state,
  // merged with what is there (a hand-over from the tracker that was primary).
  virtual void loadReceived() = 0;
  // The same, but the file replaces the state (a periodic file from the primary): what
  // the file does not hold is removed.
  virtual void replaceWithReceived() { loadReceived(); }
};

}  // namespace tracker
