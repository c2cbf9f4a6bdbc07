// Plain records that map rows of the tracker's tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

// A row of `media`.
struct MediaData {
  std::string url;
  int32_t file_length = 0;
  std::string enc_type;
  std::string id;  // 32 upper-case hexadecimal digits
};

// A row of `groups`.
struct GroupData {
  int32_t groupid = 0;
  std::string fileid;
};

// A media row joined with one of its group links.
struct GroupMediaData {
  int32_t groupid = 0;
  std::string url;
  std::string id;
};

// A row of `policy`.
struct PolicyData {
  int32_t groupid = 0;
  std::string groupname;
  std::string subnet_address;
  std::string geolocation;
  std::string start_time;
  std::string stop_time;
};

// A row of `users`.
struct UserData {
  std::string username;
  std::string password;
  int32_t privilege_level = 0;
};

// The media lookups that the content map, the access log and the monitor need.
// DBMgr implements it; unit tests of those parts may give them a small table instead.
class MediaCatalog {
 public:
  virtual ~MediaCatalog() = default;
  // Every media row whose id is the file id's hexadecimal text.
  virtual std::vector<MediaData> getMedia(const FileId& fileId) = 0;
  // True exactly when one such row exists.
  virtual bool mediaExists(const FileId& fileId) = 0;
};

}  // namespace tracker
