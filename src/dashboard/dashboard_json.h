// The dashboard's JSON answers, built from plain values: grouping the live peers by place,
// choosing the top files, and writing each answer. Texts from outside (city names, file
// names) are escaped by the JSON library; bytes that are not UTF-8 become U+FFFD instead of
// breaking the answer. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dashboard_source.h"
#include "dashboard/sample_ring.h"

namespace tracker {

struct LocationsView {
  std::vector<PlaceCount> groups;  // largest first; ties by country, region, city
  uint64_t unlocated = 0;          // peers of unknown place
  size_t totalGroups = 0;          // groups before the cut
  uint64_t omittedPeers = 0;       // peers of the groups cut off
};

// Adds up equal places, sets the unknown ones apart and keeps the maxGroups largest.
LocationsView groupPlaces(std::vector<PlaceCount> places, size_t maxGroups);

// The n files with the most peers, most first; ties by id.
std::vector<FileCount> topFiles(std::vector<FileCount> files, size_t n);

// The same choice made while the files go by: holds n of them at most, however many pass.
class TopFiles {
 public:
  explicit TopFiles(size_t n) : n_(n) {}
  void add(const FileCount& f);
  // How many files were added.
  size_t seen() const { return seen_; }
  // The chosen files, most first; empties the choice.
  std::vector<FileCount> take();

 private:
  size_t n_;
  size_t seen_ = 0;
  std::vector<FileCount> heap_;  // the lowest-ranked chosen file first
};

struct FileRow {
  FileCount count;
  FileDetails details;
};

std::string summaryJson(const DashboardFigures& figures, const std::optional<WindowRates>& rates, int64_t nowSeconds);
std::string locationsJson(const LocationsView& view);
std::string filesJson(const std::vector<FileRow>& rows, size_t totalFiles);
std::string timeseriesJson(const std::vector<Sample>& samples, int64_t intervalMs);
// What the answers achieved and the offload share over the span of samples (none: nothing
// yet), and since the start from `now`, under the named strategy.
std::string localityJson(const std::optional<SampleRing::Span>& span, const DashboardCounters& now,
                         const std::string& strategy);

}  // namespace tracker
