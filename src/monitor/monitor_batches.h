// How the tracker splits one answer into messages: state in AllDataReqMsg_Ack messages of at
// most 26 files and 26 peers, policies by 25, media rows by 100 (fewer when the next row would
// overflow a frame). Every list answer ends with a message that carries nothing, so a client
// knows where the answer stops: an empty state or list gives that message alone.
#pragma once

#include <memory>
#include <vector>

#include "db/records.h"
#include "monitor/monitor_msgs.h"

namespace tracker {

inline constexpr size_t kAllDataBatch = 26;
inline constexpr size_t kPolicyBatch = 25;
inline constexpr size_t kMediaBatch = 100;

std::vector<std::unique_ptr<AllDataReqMsg_Ack>> allDataBatches(const std::vector<FileEntry>& files,
                                                               const std::vector<PeerEntry>& peers);
std::vector<std::unique_ptr<PolicyMsg_Ack>> policyBatches(const std::vector<PolicyData>& policies);
std::vector<std::unique_ptr<MediaMsg_Ack>> mediaBatches(const std::vector<GroupMediaData>& media);

}  // namespace tracker
