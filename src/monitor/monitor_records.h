// The records that carry the tracker's state to monitor clients: a file held (or no longer
// held) by a peer, a peer arriving or leaving, and the wire forms of both inside an
// AllDataReqMsg_Ack. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <string>

#include "db/records.h"
#include "protocol/peer.h"

namespace tracker {

// op values of FileRecord and PeerEvent.
inline constexpr uint8_t kFileHeld = 1;
inline constexpr uint8_t kFileDropped = 2;
inline constexpr uint8_t kPeerJoined = 49;  // '1'
inline constexpr uint8_t kPeerLeft = 50;    // '2'

// One file held by one peer, with the file's media row ("Unknown" when the catalogue has no
// single row for it).
struct FileRecord {
  uint8_t op = kFileHeld;
  Peer peer;
  FileId fileId;
  std::string endpointText;  // the peer's public endpoint as printed
  MediaData media;
  GeoData location;  // a copy of the peer's location

  // The record for this file and peer with the media lookup's rows.
  static FileRecord make(uint8_t op, const Peer& peer, const FileId& fileId,
                         const std::vector<MediaData>& mediaRows);
};

struct PeerEvent {
  uint8_t op = kPeerJoined;
  Peer peer;
};

// A file entry as it travels in AllDataReqMsg_Ack.
struct FileEntry {
  uint8_t op = kFileHeld;
  Peer peer;  // the endpoint triple only
  FileId fileId;
  std::string endpointText;
  std::string fileName;    // the part of the url after its last '/'
  std::string fileLength;  // decimal, unsigned
  std::string country;
  std::string region;
  std::string city;

  static FileEntry from(const FileRecord& r);
  bool operator==(const FileEntry&) const = default;
};

// A peer entry as it travels in AllDataReqMsg_Ack.
struct PeerEntry {
  uint8_t op = kPeerJoined;
  Endpoint publicEndpoint;
  std::string city;
  std::string region;
  std::string country;

  static PeerEntry from(const PeerEvent& e);
  bool operator==(const PeerEntry&) const = default;
};

}  // namespace tracker
