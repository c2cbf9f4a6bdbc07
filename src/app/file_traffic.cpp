#include "app/file_traffic.h"

#include "db/records.h"
#include "protocol/content_msgs.h"

namespace tracker {

void FileTraffic::updateReported(const UpdateMsg& update) {
  const uint8_t status = update.getStatus();
  if (status != 1 && status != 2) return;
  uint64_t sent = 0;
  uint64_t received = 0;
  for (const TrafficStats& s : update.getStats()) {
    sent += s.sndDataByte;
    received += s.rcvDataByte;
  }
  sent_.fetch_add(sent, std::memory_order_relaxed);
  received_.fetch_add(received, std::memory_order_relaxed);
  const FileId& file = update.getReqmedia();
  if (received == 0 || !media_.mediaExists(file)) return;
  Shard& shard = shardOf(file);
  std::lock_guard<std::mutex> guard(shard.mutex);
  shard.bytes[file] += received;
}

uint64_t FileTraffic::receivedBytes(const FileId& id) const {
  const Shard& shard = shardOf(id);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.bytes.find(id);
  return it == shard.bytes.end() ? 0 : it->second;
}

}  // namespace tracker
