#include "db/catalogue.h"

#include <algorithm>

#include "db/policy_check.h"

namespace tracker {

namespace {

// Heterogeneous comparisons for equal_range over rows sorted by key or by group.
struct ByKey {
  template <typename Row>
  bool operator()(const Row& r, const FileId& k) const { return r.key < k; }
  template <typename Row>
  bool operator()(const FileId& k, const Row& r) const { return k < r.key; }
};
struct ByGroup {
  bool operator()(const PolicyData& p, int32_t g) const { return p.groupid < g; }
  bool operator()(int32_t g, const PolicyData& p) const { return g < p.groupid; }
};

constexpr size_t kBuckets = size_t{1} << 16;

// Rows are grouped by 16 bits of their key's hash, not by the key's first bytes: ids that are
// sequential numbers share their leading bytes, and would all fall into one group.
size_t bucketOf(const FileId& k) { return static_cast<size_t>(k.hash() >> 48) & (kBuckets - 1); }

// The catalogue's row order: by bucket, then by key.
struct ByBucketThenKey {
  template <typename Row>
  bool operator()(const Row& a, const Row& b) const {
    const size_t x = bucketOf(a.key), y = bucketOf(b.key);
    return x != y ? x < y : a.key < b.key;
  }
};

// Where the rows of each bucket begin, plus the end: a search then looks at a handful of rows
// instead of some twenty cache misses over a million.
template <typename Row>
std::vector<uint32_t> bucketStarts(const std::vector<Row>& rows) {
  std::vector<uint32_t> starts(kBuckets + 1);
  size_t r = 0;
  for (size_t p = 0; p <= kBuckets; ++p) {
    while (r < rows.size() && bucketOf(rows[r].key) < p) ++r;
    starts[p] = static_cast<uint32_t>(r);
  }
  return starts;
}

// The rows of fileId, found within its bucket's rows (none in an empty copy).
template <typename Row>
std::pair<const Row*, const Row*> rowsOf(const std::vector<Row>& rows, const std::vector<uint32_t>& starts,
                                         const FileId& fileId) {
  if (starts.empty()) return {rows.data(), rows.data()};
  const size_t p = bucketOf(fileId);
  return std::equal_range(rows.data() + starts[p], rows.data() + starts[p + 1], fileId, ByKey());
}

}  // namespace

std::optional<FileId> fileIdOfText(std::string_view text) {
  // The column collation ignores case and trailing blanks.
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  FileId id;
  if (!FileId::fromString(std::string(text), id)) return std::nullopt;
  return id;
}

std::pair<const Catalogue::MediaRow*, const Catalogue::MediaRow*> Catalogue::mediaRange(const FileId& fileId) const {
  return rowsOf(media_, mediaStarts_, fileId);
}

size_t Catalogue::mediaRowCount(const FileId& fileId) const {
  auto [first, last] = mediaRange(fileId);
  return static_cast<size_t>(last - first);
}

Catalogue::MediaView Catalogue::view(const MediaRow& row, std::string& canonical) const {
  MediaView v;
  v.url = text(row.urlOffset, row.urlLength);
  v.fileLength = row.fileLength;
  v.encType = text(row.encOffset, row.encLength);
  if (row.canonicalId) {
    canonical = row.key.toString();
    v.id = canonical;
  } else {
    v.id = text(row.idOffset, row.idLength);
  }
  return v;
}

std::vector<MediaData> Catalogue::getMedia(const FileId& fileId) const {
  std::vector<MediaData> out;
  auto [first, last] = mediaRange(fileId);
  for (const MediaRow* row = first; row != last; ++row) {
    std::string canonical;
    const MediaView v = view(*row, canonical);
    out.push_back(MediaData{std::string(v.url), v.fileLength, std::string(v.encType), std::string(v.id)});
  }
  return out;
}

std::optional<Catalogue::MediaView> Catalogue::onlyMedia(const FileId& fileId) const {
  auto [first, last] = mediaRange(fileId);
  if (last - first != 1) return std::nullopt;
  MediaView v;
  v.url = text(first->urlOffset, first->urlLength);
  v.fileLength = first->fileLength;
  v.encType = text(first->encOffset, first->encLength);
  return v;  // the id is the file's own; callers that need its stored text use getMedia
}

Catalogue::Access Catalogue::access(const FileId& fileId, uint32_t ipNumber, const GeoData& where,
                                    int64_t nowSeconds) const {
  auto links = rowsOf(groups_, groupStarts_, fileId);
  const auto count = links.second - links.first;
  if (count == 0 || (count == 1 && links.first->groupid == 0)) return Access::kUnknownFile;
  if (count != 1) return Access::kDenied;
  const int32_t groupid = links.first->groupid;
  auto policies = std::equal_range(policies_.begin(), policies_.end(), groupid, ByGroup());
  if (policies.second - policies.first != 1) return Access::kDenied;
  return evaluatePolicy(*policies.first, ipNumber, where, nowSeconds) ? Access::kAllowed : Access::kDenied;
}

bool Catalogue::isAccessAllowed(const FileId& fileId, uint32_t ipNumber, const GeoData& where,
                                int64_t nowSeconds) const {
  return access(fileId, ipNumber, where, nowSeconds) == Access::kAllowed;
}

size_t Catalogue::memoryBytes() const {
  size_t bytes = sizeof(*this) + media_.capacity() * sizeof(MediaRow) + groups_.capacity() * sizeof(GroupRow) +
                 (mediaStarts_.capacity() + groupStarts_.capacity()) * sizeof(uint32_t) +
                 policies_.capacity() * sizeof(PolicyData) + texts_.capacity();
  for (const PolicyData& p : policies_) {
    bytes += p.groupname.capacity() + p.subnet_address.capacity() + p.geolocation.capacity() +
             p.start_time.capacity() + p.stop_time.capacity();
  }
  return bytes;
}

void CatalogueBuilder::addMedia(const MediaData& row) {
  ++loaded_;
  const std::optional<FileId> key = fileIdOfText(row.id);
  if (!key) return;
  Catalogue::MediaRow r;
  r.key = *key;
  std::string& texts = catalogue_.texts_;
  r.urlOffset = static_cast<uint32_t>(texts.size());
  r.urlLength = static_cast<uint32_t>(row.url.size());
  texts += row.url;
  r.encOffset = static_cast<uint32_t>(texts.size());
  r.encLength = static_cast<uint32_t>(row.enc_type.size());
  texts += row.enc_type;
  r.fileLength = row.file_length;
  r.canonicalId = row.id == key->toString();
  if (!r.canonicalId) {
    r.idOffset = static_cast<uint32_t>(texts.size());
    r.idLength = static_cast<uint32_t>(row.id.size());
    texts += row.id;
  }
  catalogue_.media_.push_back(r);
}

void CatalogueBuilder::addGroupLink(int32_t groupid, const std::string& fileid) {
  const std::optional<FileId> key = fileIdOfText(fileid);
  if (key) catalogue_.groups_.push_back({*key, groupid});
}

void CatalogueBuilder::addPolicy(const PolicyData& row) { catalogue_.policies_.push_back(row); }

Catalogue CatalogueBuilder::build() && {
  Catalogue& c = catalogue_;
  // Stable: rows of one file keep the order the database gave them.
  std::stable_sort(c.media_.begin(), c.media_.end(), ByBucketThenKey());
  std::stable_sort(c.groups_.begin(), c.groups_.end(), ByBucketThenKey());
  std::stable_sort(c.policies_.begin(), c.policies_.end(),
                   [](const PolicyData& a, const PolicyData& b) { return a.groupid < b.groupid; });
  c.media_.shrink_to_fit();
  c.groups_.shrink_to_fit();
  c.texts_.shrink_to_fit();
  c.mediaStarts_ = bucketStarts(c.media_);
  c.groupStarts_ = bucketStarts(c.groups_);
  return std::move(c);
}

}  // namespace tracker
