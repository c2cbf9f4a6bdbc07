// The binary layout of the state backup file, as plain records. Integers are 32-bit
// little-endian, floats IEEE single precision little-endian, an endpoint is its 4 address
// bytes in network order followed by a 16-bit little-endian port. The digest that closes
// the file is not part of the body handled here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

// Algorithm type whose file records carry location ranges.
inline constexpr int32_t kRangeLayoutAlgoType = 2;

// One entry of the peer table: its identifier and endpoints.
struct StoredConnection {
  std::string id;
  Peer peer;  // endpoints only
};

// One location range of a file; each peer carries its own latitude and longitude.
struct StoredRange {
  float latitude = 0;
  float longitude = 0;
  std::vector<Peer> peers;
};

// One file of the content map: peers for the flat layout, ranges for the range layout.
struct StoredFile {
  FileId id;
  std::vector<Peer> peers;
  std::vector<StoredRange> ranges;
};

struct StateImage {
  int32_t algoType = 0;
  int32_t timestamp = 0;
  std::vector<StoredConnection> connections;
  std::vector<StoredFile> files;
};

// Everything of the file before the digest.
std::string encodeStateBody(const StateImage& image);

// Parses a body; false when a count or length runs past its end. Bytes left over after
// the last file record are ignored.
bool decodeStateBody(const uint8_t* data, size_t size, StateImage& out);

}  // namespace tracker
