// What the replication machinery needs from the tracker's state: writing the state
// file that gets distributed, and taking over a state file received from another tracker.
#pragma once

namespace tracker {

class ReplicatedState {
 public:
  virtual ~ReplicatedState() = default;
  // Writes the current state to the backup file.
  virtual void saveState() = 0;
  // Takes the received file over as the backup file and loads it into the running state.
  virtual void loadReceived() = 0;
};

}  // namespace tracker
