// Catalogue is an immutable in-memory copy of the media, group and policy tables: what a
// peer query, a join and the access log need to know about files, without a database round
// trip. Built once by CatalogueBuilder and then only read, from any number of threads at
// once, until a newer copy replaces it (CatalogueCache).
//
// Rows are kept as the database holds them, duplicates included, so that every rule that
// counts rows (exactly one media row, exactly one group link, exactly one policy) answers as
// the database queries would. File ids are matched as the database's text comparison does
// (ignoring letter case and trailing blanks); a row whose id is no file id text cannot match
// any file and is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "protocol/peer.h"

namespace tracker {

class Catalogue {
 public:
  // A media row: views into the catalogue's own text storage, valid while it lives.
  struct MediaView {
    std::string_view url;
    int32_t fileLength = 0;
    std::string_view encType;
    std::string_view id;
  };

  Catalogue() = default;

  // Every media row of the file, in load order.
  std::vector<MediaData> getMedia(const FileId& fileId) const;
  // The file's media row when it has exactly one.
  std::optional<MediaView> onlyMedia(const FileId& fileId) const;
  // True exactly when the file has one media row.
  bool mediaExists(const FileId& fileId) const { return mediaRowCount(fileId) == 1; }
  size_t mediaRowCount(const FileId& fileId) const;

  // The file's one group link, and that group's one policy, admit the peer at nowSeconds.
  // No link, several links, no policy or several policies: refused.
  enum class Access { kAllowed, kUnknownFile, kDenied };
  // kUnknownFile: the file has no group link (or only one to group 0); kDenied: the links
  // or the policies are not one each, or the policy refuses the peer.
  Access access(const FileId& fileId, uint32_t ipNumber, const GeoData& where, int64_t nowSeconds) const;
  bool isAccessAllowed(const FileId& fileId, const Peer& peer, int64_t nowSeconds) const {
    return isAccessAllowed(fileId, peer.publicEndpoint.ipNumber(), peer.location, nowSeconds);
  }
  // The same for a peer given by its public address (host-order number) and location.
  bool isAccessAllowed(const FileId& fileId, uint32_t ipNumber, const GeoData& where, int64_t nowSeconds) const;

  size_t mediaRows() const { return media_.size(); }
  size_t groupRows() const { return groups_.size(); }
  size_t policyRows() const { return policies_.size(); }
  // Bytes held by the copy (containers and texts), for the metrics and the benchmark.
  size_t memoryBytes() const;

 private:
  friend class CatalogueBuilder;

  struct MediaRow {
    FileId key;
    uint32_t urlOffset = 0;
    uint32_t urlLength = 0;
    uint32_t encOffset = 0;
    uint32_t encLength = 0;
    uint32_t idOffset = 0;  // the id text as stored; the canonical text needs no copy
    uint32_t idLength = 0;
    int32_t fileLength = 0;
    bool canonicalId = true;
  };
  struct GroupRow {
    FileId key;
    int32_t groupid = 0;
  };

  std::string_view text(uint32_t offset, uint32_t length) const { return {texts_.data() + offset, length}; }
  std::pair<const MediaRow*, const MediaRow*> mediaRange(const FileId& fileId) const;
  MediaView view(const MediaRow& row, std::string& canonical) const;

  // media_ and groups_ are sorted by a 16-bit bucket of the key's hash, then by key; media
  // rows of one key keep load order.
  std::vector<MediaRow> media_;
  std::vector<GroupRow> groups_;
  std::vector<PolicyData> policies_;  // sorted by groupid
  std::string texts_;                 // every url, encoding type and non-canonical id
  // Where each bucket begins in media_ and groups_ (empty in an empty copy).
  std::vector<uint32_t> mediaStarts_;
  std::vector<uint32_t> groupStarts_;
};

// Collects rows as they come from the database and turns them into a Catalogue.
class CatalogueBuilder {
 public:
  void addMedia(const MediaData& row);
  void addGroupLink(int32_t groupid, const std::string& fileid);
  void addPolicy(const PolicyData& row);
  Catalogue build() &&;

 private:
  Catalogue catalogue_;
  size_t loaded_ = 0;  // rows seen, to keep load order among equal keys
};

// The file id a database text names as the database's comparison would see it, if any.
std::optional<FileId> fileIdOfText(std::string_view text);

}  // namespace tracker
