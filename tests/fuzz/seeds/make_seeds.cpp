// Writes the seed corpus of every fuzz target into DIR/<target>/: the datagrams of every
// message class (built by the encoders whose output the byte-exact protocol tests check),
// state bodies of both layouts, and settings and tracker-list texts from the reader tests.
// Usage: fuzz_seeds DIR
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "content/md5_digest.h"
#include "content/state_format.h"
#include "protocol/messages.h"

using namespace tracker;

namespace {

// Set by main before any generator runs; put builds each path from it.
std::string root;
// Shared by all targets, so a number is used once per run and the numbers inside one directory
// have gaps: the datagram seeds alternate, even ones in parse_msg and odd ones in
// parse_peer_side_msg.
int written = 0;

void put(const std::string& target, const std::string& bytes) {
  const std::string dir = root + "/" + target;
  // Called for every seed; once the directory exists the call fails harmlessly, so its result is
  // ignored. It creates a single level, so root has to exist already.
  mkdir(dir.c_str(), 0755);
  const std::string file = dir + "/seed-" + std::to_string(written++);
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    // Length comes from size(), not from a terminator, because datagrams and state bodies contain
    // zero bytes.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

std::string bytesOf(const Msg& m) {
  const auto b = m.encode();
  return std::string(b.begin(), b.end());
}

void datagrams() {
  const Peer p(Endpoint::fromDotted("127.0.0.5", 6000), Endpoint::fromDotted("10.1.1.5", 6001),
               Endpoint::fromDotted("127.0.0.5", 6002));
  // The bytes not listed are zero.
  uint8_t raw[16] = {0x0A, 0x0B, 0x0C};
  const FileId file(raw);
  const TrafficStats t(p, 1, 2, 3, 4, 5, 6, 7, 8, 9);
  std::vector<std::unique_ptr<Msg>> msgs;
  msgs.push_back(std::make_unique<HeartBeatMsg>(p, "peer-1"));
  msgs.push_back(std::make_unique<HeartBeatMsg>(p, p));
  msgs.push_back(std::make_unique<JoinMsg>(p, "peer-1", std::vector<FileId>{file, FileId()}));
  // An empty id and an empty file list, next to the filled JoinMsg above, give the parsers both
  // extremes of the variable-length parts.
  msgs.push_back(std::make_unique<JoinMsg>(p, "", std::vector<FileId>{}));
  msgs.push_back(std::make_unique<JoinAckMsg>(p, p.getPublicEndpoint(), "Rome", "07", "IT", 1));
  msgs.push_back(std::make_unique<QueryMsg>(p, file, "peer-1"));
  msgs.push_back(std::make_unique<ResponseMsg>(p, file, 1));
  msgs.push_back(std::make_unique<ResponseMsg>(p, file, std::vector<Peer>{p, p}, 9, "http://media.example/a.mp4",
                                               "mp4", 2));
  msgs.push_back(std::make_unique<UpdateMsg>(p, file, "peer-1", std::vector<TrafficStats>{t, t}, 1, 100));
  msgs.push_back(std::make_unique<UpdateMsg>(p, file, "peer-1", std::vector<TrafficStats>{}, 0, 0));
  msgs.push_back(std::make_unique<NATConnMsg>(p, file, "peer-1", p, 0));
  msgs.push_back(std::make_unique<NATConnMsg>(p, file, p, 1));
  msgs.push_back(std::make_unique<StatMsg>(p, "peer-1", 5, 1, "some text"));
  msgs.push_back(std::make_unique<StatAckMsg>(p, 5));
  msgs.push_back(std::make_unique<LeaveMsg>(p, "peer-1"));
  msgs.push_back(std::make_unique<LeaveAckMsg>(p, file));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg>(p, "Paris", "Ile-de-France", "FR", 48.85f, 2.35f));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg_Ack>(p, 1, "Paris", "Ile-de-France", "FR"));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg_Ack>(p, 2, "", "", ""));
  // Each message goes to both parsers whichever way it normally travels; a parser that turns one
  // down simply ends that target's run early.
  for (const auto& m : msgs) {
    put("parse_msg", bytesOf(*m));
    put("parse_peer_side_msg", bytesOf(*m));
  }
}

void states() {
  const Peer a(Endpoint::fromDotted("10.0.0.1", 4001), Endpoint::fromDotted("192.168.0.1", 4001),
               Endpoint::fromDotted("10.0.0.1", 4002));
  Peer b(Endpoint::fromDotted("10.0.0.2", 4003), Endpoint::fromDotted("10.0.0.2", 4003),
         Endpoint::fromDotted("10.0.0.2", 4004));
  // The same coordinates as the first range below, which is the one that holds b.
  b.location.latitude = 40.5f;
  b.location.longitude = -70.25f;
  uint8_t raw[16] = {0x0A, 1};
  const FileId file(raw);

  StateImage flat;
  flat.algoType = 1;
  flat.timestamp = 1700000000;
  flat.connections = {{"p1", a}, {"p2", b}};
  // The flat layout fills the peer list and leaves the ranges empty; the range layout below does
  // the reverse.
  flat.files = {StoredFile{file, {a, b}, {}}};
  StateImage ranges;
  ranges.algoType = kRangeLayoutAlgoType;
  ranges.timestamp = 1700000000;
  ranges.connections = {{"p1", a}, {"p2", b}};
  ranges.files = {StoredFile{file, {}, {StoredRange{40.5f, -70.25f, {b}}, StoredRange{0, 0, {a}}}}};
  // The default StateImage adds a body without connections or files.
  for (const StateImage& image : {StateImage(), flat, ranges}) {
    const std::string body = encodeStateBody(image);
    // The first byte picks the target's path and is stripped before the file is written. Odd, as
    // here, means the bytes after it are a bare body.
    put("state_file", std::string(1, '\x01') + body);  // the target appends the digest
    const auto d = Md5Digest::of(body.data(), body.size());
    // An even first byte means a whole file, so the digest is added here and matches; for one
    // image both seeds make the target write identical files. The count-and-character constructor
    // is needed because a "\0" literal would convert to an empty string.
    put("state_file", std::string(1, '\0') + body + std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  }
}

void texts() {
  for (const char* s :
       {"[DAEMON]\nDAEMON_PORT = 4000 \nMONITOR_PORT=4001\nDATABASE_DSN=Driver=x;Server=y\n",
        "; comment\n# another\nNUM_THREADS=8\n[ADVANCED]\nPEER_MATCH_ALGO=NETWORK\nBACKLOG=9\n",
        "[ DAEMON ]\r\nKEY=[value]\r\n[\nnot a record\n=\n", "KEY=1\nKEY=2\n[S]x=y=z\n"}) {
    put("settings", s);
  }
  // Beyond well-formed lists: a missing final semicolon, a line break between entries, letters for
  // numbers, a three-part address, an entry without a port, and bare separators.
  for (const char* s : {"10.0.0.1:2000;10.0.0.2:2000;", "10.0.0.1:2000;\n 10.0.0.2:2000", "198.18.0.1:1516;\n",
                        "a.b.c.d:port;", "1.2.3:4;5.6.7.8", "...:;;"}) {
    put("tracker_list", s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];
  mkdir(root.c_str(), 0755);
  // The order fixes the file numbers: 0 to 37 datagrams, 38 to 43 states, 44 to 53 texts. A rerun
  // therefore overwrites the same names.
  datagrams();
  states();
  texts();
  std::printf("%d seed files in %s\n", written, root.c_str());
  return 0;
}
