/*
 * Flattens what the tracker knows about peers and files into values a monitor client can be sent.
 * A FileRecord joins peer, file id and media lookup; the two from functions then keep just the
 * fields that travel.
 */
#include "monitor/monitor_records.h"

namespace tracker {

FileRecord FileRecord::make(uint8_t op, const Peer& peer, const FileId& fileId,
                            const std::vector<MediaData>& mediaRows) {
  FileRecord r;
  r.op = op;
  r.peer = peer;
  r.fileId = fileId;
  r.endpointText = peer.getPublicEndpoint().toString();
  if (mediaRows.size() == 1) {
    r.media = mediaRows.front();
  } else {
    r.media.url = "Unknown";
  }
  r.location = peer.location;
  return r;
}

FileEntry FileEntry::from(const FileRecord& r) {
  FileEntry e;
  e.op = r.op;
  e.peer = Peer(r.peer.getPublicEndpoint(), r.peer.getPrivateEndpoint(), r.peer.getTcpEndpoint());
  e.fileId = r.fileId;
  e.endpointText = r.endpointText;
  // "a/b/c.mp4" gives "c.mp4"; without a slash, as in "Unknown", the whole url is the name.
  const size_t slash = r.media.url.rfind('/');
  e.fileName = slash == std::string::npos ? r.media.url : r.media.url.substr(slash + 1);
  // The cast prints a negative length as unsigned: -1 becomes 4294967295.
  e.fileLength = std::to_string(static_cast<uint32_t>(r.media.file_length));
  e.country = r.location.country;
  e.region = r.location.region;
  e.city = r.location.city;
  return e;
}

PeerEntry PeerEntry::from(const PeerEvent& ev) {
  PeerEntry e;
  e.op = ev.op;
  e.publicEndpoint = ev.peer.getPublicEndpoint();
  e.city = ev.peer.location.city;
  e.region = ev.peer.location.region;
  e.country = ev.peer.location.country;
  return e;
}

}  // namespace tracker
