// How the tracker splits one answer into messages: state in AllDataReqMsg_Ack messages of at
// most 26 files and 26 peers, policies by 25, media rows by 100 (fewer when the next row would
// overflow a frame). Every list answer ends with a message that carries nothing, so a client
// knows where the answer stops: an empty state or list gives that message alone.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "db/records.h"
#include "monitor/monitor_msgs.h"
#include "monitor/monitor_source.h"

namespace tracker {

inline constexpr size_t kAllDataBatch = 26;
inline constexpr size_t kPolicyBatch = 25;
inline constexpr size_t kMediaBatch = 100;

std::vector<std::unique_ptr<AllDataReqMsg_Ack>> allDataBatches(const std::vector<FileEntry>& files,
                                                               const std::vector<PeerEntry>& peers);
// The same messages made while the records are pulled, one message at a time: each takes
// the next records (at most 26) of each source. A source appends at most `most` records
// and returns false once it has none left. send gets each message, the empty last included.
void streamAllData(const std::function<bool(std::vector<FileEntry>&, size_t most)>& files,
                   const std::function<bool(std::vector<PeerEntry>&, size_t most)>& peers,
                   const std::function<void(const AllDataReqMsg_Ack&)>& send);
// A full snapshot: the records of both sources (op 1 file records with their media rows,
// op 49 peer events) in those messages, at most a page of each source held at a time.
void streamSnapshot(std::unique_ptr<FilePages> files, std::unique_ptr<PeerPages> peers, size_t page,
                    MediaCatalog& media, const std::function<void(const AllDataReqMsg_Ack&)>& send);
std::vector<std::unique_ptr<PolicyMsg_Ack>> policyBatches(const std::vector<PolicyData>& policies);
std::vector<std::unique_ptr<MediaMsg_Ack>> mediaBatches(const std::vector<GroupMediaData>& media);

}  // namespace tracker
