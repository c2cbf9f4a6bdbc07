/*
 * Turns a peer's traffic report into additions to the overall totals and to one per-file entry.
 * Both numbers of an entry change under its shard's mutex, and bytesOf() copies them under the
 * same mutex, so a reader gets a matching pair.
 */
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
  // A finished download took from the origin whatever of the file the peers did not give.
  const uint64_t length = update.getFileLength();
  // A length of 1000 with 700 received gives 300; with 1200 received it gives 0, where a plain
  // unsigned subtraction would wrap to a huge number.
  const uint64_t origin = status == 1 && length > received ? length - received : 0;
  sent_.fetch_add(sent, std::memory_order_relaxed);
  received_.fetch_add(received, std::memory_order_relaxed);
  origin_.fetch_add(origin, std::memory_order_relaxed);
  const FileId& file = update.getReqmedia();
  // The totals above already include this report, so they can exceed the sum of the per-file
  // counts.
  if ((received == 0 && origin == 0) || !media_.mediaExists(file)) return;
  Shard& shard = shardOf(file);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Bytes& bytes = shard.bytes[file];
  bytes.fromPeers += received;
  bytes.fromOrigin += origin;
}

FileTraffic::Bytes FileTraffic::bytesOf(const FileId& id) const {
  const Shard& shard = shardOf(id);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.bytes.find(id);
  return it == shard.bytes.end() ? Bytes{} : it->second;
}

uint64_t FileTraffic::receivedBytes(const FileId& id) const { return bytesOf(id).fromPeers; }

uint64_t FileTraffic::originBytes(const FileId& id) const { return bytesOf(id).fromOrigin; }

}  // namespace tracker
