#include "monitor/monitor_batches.h"

#include <algorithm>

namespace tracker {

namespace {
template <typename T>
std::vector<T> slice(const std::vector<T>& from, size_t& next, size_t most) {
  const size_t end = std::min(from.size(), next + most);
  std::vector<T> out(from.begin() + static_cast<std::ptrdiff_t>(next),
                     from.begin() + static_cast<std::ptrdiff_t>(end));
  next = end;
  return out;
}
}  // namespace

std::vector<std::unique_ptr<AllDataReqMsg_Ack>> allDataBatches(const std::vector<FileEntry>& files,
                                                               const std::vector<PeerEntry>& peers) {
  std::vector<std::unique_ptr<AllDataReqMsg_Ack>> out;
  size_t f = 0;
  size_t p = 0;
  // 26 entries of the largest possible size of each kind still fit one frame.
  while (f < files.size() || p < peers.size()) {
    std::vector<FileEntry> someFiles = slice(files, f, kAllDataBatch);
    std::vector<PeerEntry> somePeers = slice(peers, p, kAllDataBatch);
    out.push_back(std::make_unique<AllDataReqMsg_Ack>(std::move(someFiles), std::move(somePeers)));
  }
  out.push_back(std::make_unique<AllDataReqMsg_Ack>(std::vector<FileEntry>(), std::vector<PeerEntry>()));
  return out;
}

std::vector<std::unique_ptr<PolicyMsg_Ack>> policyBatches(const std::vector<PolicyData>& policies) {
  std::vector<std::unique_ptr<PolicyMsg_Ack>> out;
  size_t next = 0;
  while (next < policies.size()) {
    out.push_back(std::make_unique<PolicyMsg_Ack>(slice(policies, next, kPolicyBatch)));
  }
  out.push_back(std::make_unique<PolicyMsg_Ack>(std::vector<PolicyData>()));
  return out;
}

std::vector<std::unique_ptr<MediaMsg_Ack>> mediaBatches(const std::vector<GroupMediaData>& media) {
  std::vector<std::unique_ptr<MediaMsg_Ack>> out;
  std::vector<GroupMediaData> batch;
  int length = 4;
  for (const GroupMediaData& m : media) {
    if (!MediaMsg_Ack::carriable(m)) continue;
    const int entry = MediaMsg_Ack::entryLength(m);
    if (!batch.empty() && (batch.size() == kMediaBatch || length + entry > MonitorMsg::kMaxBodyLength)) {
      out.push_back(std::make_unique<MediaMsg_Ack>(std::move(batch)));
      batch.clear();
      length = 4;
    }
    batch.push_back(m);
    length += entry;
  }
  if (!batch.empty()) out.push_back(std::make_unique<MediaMsg_Ack>(std::move(batch)));
  out.push_back(std::make_unique<MediaMsg_Ack>(std::vector<GroupMediaData>()));
  return out;
}

}  // namespace tracker
