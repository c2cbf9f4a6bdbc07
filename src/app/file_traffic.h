// FileTraffic adds up what the peers' traffic reports say, for the dashboard and the metrics:
// the data bytes peers received from other peers, and the bytes a finished download (status
// 1) still had to take from the origin (its file length less what the peers gave), per file
// and over all files, and the bytes sent over all files. Only reports the statistics count
// (status 1 or 2) are added, and only files the media catalogue knows get a count of their
// own, so the table cannot be grown by reports for made-up files.
//
// Called by the message handlers (updateReported) and read by the dashboard's threads.
// The per-file counts sit in shards by file id, each under its own mutex held only for one
// addition or one read; the totals are relaxed atomics. Owned by the composition root.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "content/content_map.h"
#include "peerservice/service_context.h"

namespace tracker {

class MediaCatalog;

class FileTraffic : public UpdateListener {
 public:
  explicit FileTraffic(MediaCatalog& media) : media_(media) {}

  void updateReported(const UpdateMsg& update) override;

  // Data bytes peers reported receiving for the file from other peers.
  uint64_t receivedBytes(const FileId& id) const;
  // Bytes of the file that finished downloads took from the origin.
  uint64_t originBytes(const FileId& id) const;
  uint64_t sentBytes() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t receivedBytes() const { return received_.load(std::memory_order_relaxed); }
  uint64_t originBytes() const { return origin_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 16;
  struct Bytes {
    uint64_t fromPeers = 0;
    uint64_t fromOrigin = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<FileId, Bytes, FileIdHash> bytes;  // guarded by mutex
  };
  Bytes bytesOf(const FileId& id) const;
  const Shard& shardOf(const FileId& id) const { return shards_[FileIdHash()(id) % kShards]; }
  Shard& shardOf(const FileId& id) { return shards_[FileIdHash()(id) % kShards]; }

  MediaCatalog& media_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> origin_{0};
};

}  // namespace tracker
