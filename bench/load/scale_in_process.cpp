/*
 * Drives the tracker's message handler, content map and peer table by direct calls and measures
 * their time and memory. Each of the three entry points builds its own Service and fills it with
 * join messages. measureInProcess then runs its stages on that one filled state, and their order
 * matters: the save makes the file that the transfer and the restore read, and the sweep empties
 * the table, so it comes after every stage that needs the peers. handlerCostsInProcess times
 * prebuilt messages kind by kind, and memoryGrowthInProcess compares resident size before and
 * after the joins.
 */
#include "load/scale_in_process.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "content/content_map.h"
#include "content/state_file.h"
#include "dashboard/dashboard_json.h"
#include "matching/peer_match_algo.h"
#include "monitor/monitor_batches.h"
#include "peerservice/snapshot_pages.h"
#include "replication/asynch_tcp.h"
#include "db/records.h"
#include "load/load_client.h"
#include "load/peer_population.h"
#include "monitor/monitor_events.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/service_context.h"
#include "protocol/messages.h"

namespace benchload {
namespace {

using tracker::FileId;
using tracker::Peer;

// Accepts every file id without a look-up, so the generated catalogue ids need no database behind
// them.
class EveryMedia : public tracker::MediaCatalog {
 public:
  std::vector<tracker::MediaData> getMedia(const FileId&) override { return {}; }
  bool mediaExists(const FileId&) override { return true; }
};

// Empty callbacks keep the cost of reporting events to a monitor out of the timings.
class QuietMonitor : public tracker::MonitorEvents {
  void onPeerAdded(const Peer&, std::string_view) override {}
  void onPeerRemoved(const Peer&, std::string_view) override {}
  void onFileAdded(const Peer&, const FileId&, std::string_view, std::string_view) override {}
  void onFileRemoved(const Peer&, const FileId&, std::string_view, std::string_view) override {}
};

class AlwaysPrimary : public tracker::TrackerRole {
 public:
  bool isPrimary() const override { return true; }
  int32_t getPrimaryIndex() const override { return 0; }
};

// One tracker's objects without sockets; the handler is called directly.
struct Service {
  // The context keeps raw pointers to members of this object, so a Service must stay where it was
  // built. The members are declared in the order they depend on each other: media and monitor
  // exist before content takes them, and connMgr, declared last, is destroyed first, while all
  // that the context points to is still alive.
  Service(tracker::Logger& log, int algoType) : content(log, media, monitor, algoType) {
    ctx.log = &log;
    ctx.content = &content;
    ctx.role = &role;
    ctx.stats = &stats;
    tracker::ConnMgr::Options options;
    options.numThreads = 0;
    // The simulated peers crowd onto few addresses, 256 to one in peerOf and far more in
    // handlerCostsInProcess, so this limit has to be out of reach.
    options.limits.maxPeersPerAddress = 1000000000;
    options.limits.maxPeers = 1000000000;
    connMgr = std::make_unique<tracker::ConnMgr>(ctx, options);
  }
  EveryMedia media;
  QuietMonitor monitor;
  tracker::ContentMap content;
  AlwaysPrimary role;
  tracker::PeerStatistics stats;
  tracker::ServiceContext ctx;
  std::unique_ptr<tracker::ConnMgr> connMgr;
};

Peer peerOf(long i) {
  const uint32_t v = static_cast<uint32_t>(i);
  const tracker::Endpoint e(htonl((10u << 24) | (v >> 8)), static_cast<uint16_t>(20000 + (v & 0xff)));
  return Peer(e, e, e);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Query latencies from two threads while `work` runs (or for `seconds` when there is none).
double queryP99(tracker::ContentMap& content, long files, const std::function<void()>& work, double seconds) {
  // Only tells the threads when to end. Each thread writes its own sample vector, and the vectors
  // are read after the joins, which do the synchronising, so relaxed loads are enough.
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> samples(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < samples.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      const Peer requester = peerOf(static_cast<long>(t));
      // The cap bounds the samples to 5000000 doubles, 40 MB of values, per thread. A thread that
      // reaches it ends early, even if the work is still running.
      while (!stop.load(std::memory_order_relaxed) && samples[t].size() < 5000000) {
        const FileId f = catalogueFile(static_cast<long>(random() % static_cast<unsigned long>(files)));
        const auto began = std::chrono::steady_clock::now();
        (void)content.getPeers(requester, f);
        samples[t].push_back(secondsSince(began) * 1000.0);
      }
    });
  }
  if (work) {
    // Runs on the calling thread, so the two query threads compete with it for the content map
    // during its whole length.
    work();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return percentile(std::move(all), 0.99);
}

long statusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    // Skips the field name and the character after it; atol passes over further blanks and stops
    // at the unit. The caller's field includes the colon, so that a longer name with the same
    // beginning does not match.
    if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

// Growth of the peak resident size while work runs, in MB (the peak is reset first).
double peakGrowthMb(const std::function<void()>& work) {
  // On Linux, writing 5 here sets VmHWM back to the present resident size. Without it the peak
  // would still hold whatever earlier stages reached.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long before = statusKb("VmRSS:");
  work();
  return static_cast<double>(statusKb("VmHWM:") - before) / 1024.0;
}

// Polls every 2 ms for up to 5000 rounds, about 10 seconds, and gives up at once on a broken
// channel.
bool waitEstablished(tracker::AsynchTCP& c) {
  for (int i = 0; i < 5000; ++i) {
    const int32_t s = c.getStatus();
    if (s == tracker::AsynchTCP::kEstablished) return true;
    if (s == tracker::AsynchTCP::kConnected) {
      c.setStatus(tracker::AsynchTCP::kEstablished);  // what the handler does once the peer tracker is known
      return true;
    }
    if (s == tracker::AsynchTCP::kBroken) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Sends the file from one channel to the other over 127.0.0.1 and writes it at the other end.
bool transfer(const std::string& from, const std::string& to, double& seconds) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  tracker::ReplicationLog quiet(null.get());
  tracker::ChannelOptions options;
  options.log = &quiet;
  options.localAddress = "127.0.0.1";
  options.listenOnLocalAddress = true;
  // Derived from the process id so that runs side by side rarely meet on a port: process 45000
  // uses 20000 + 5000 = 25000.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  tracker::AsynchTCP listening(tracker::AsynchTCP::kListenMode, "127.0.0.1", port, options);
  tracker::AsynchTCP connecting(tracker::AsynchTCP::kConnectMode, "127.0.0.1", port, options);
  // Both ends must exist before either wait, since each needs the other to connect. The clock
  // starts after this, so connecting is not part of the transfer time.
  if (!waitEstablished(connecting) || !waitEstablished(listening)) return false;
  constexpr size_t kPiece = tracker::AsynchTCP::kTempBuffSize;
  const auto began = std::chrono::steady_clock::now();
  bool received = false;
  // Receives on a thread of its own, because a sender on the same thread could block once the
  // socket buffers are full, with nobody reading.
  std::thread backup([&] {
    auto head = listening.syncReceive(5);
    if (!head) return;
    uint32_t left = 0;
    // The length follows the first header byte, lowest byte first: 0x00 0x10 0x00 0x00 is 4096.
    for (int b = 0; b < 4; ++b) left |= uint32_t{static_cast<uint8_t>(head->data[1 + b])} << (8 * b);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) return;
    bool ok = true;
    while (ok && left > 0) {
      const size_t want = std::min<size_t>(kPiece, left);
      auto block = listening.syncReceive(want);
      ok = block && std::fwrite(block->data, 1, block->length, out) == block->length;
      if (ok) left -= static_cast<uint32_t>(block->length);
    }
    // fclose comes first in the condition so that the file is closed even after a failed piece,
    // and so that an error in its last flush counts as a failure.
    received = std::fclose(out) == 0 && ok;
  });
  bool sent = false;
  if (std::FILE* in = std::fopen(from.c_str(), "rb")) {
    struct stat st {};
    (void)::fstat(::fileno(in), &st);
    const uint32_t length = static_cast<uint32_t>(st.st_size);
    const uint8_t header[5] = {1, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    sent = connecting.syncSend(header, sizeof header).ok();
    char piece[kPiece];
    for (uint32_t left = length; sent && left > 0;) {
      // A read of nothing while bytes are still owed ends the loop as a failure instead of
      // spinning.
      const size_t got = std::fread(piece, 1, std::min<size_t>(kPiece, left), in);
      sent = got > 0 && connecting.syncSend(piece, got).ok();
      left -= static_cast<uint32_t>(got);
    }
    std::fclose(in);
  }
  // The receiver may still be waiting for bytes that will not come, so the channel is marked
  // broken before the join. Only after the join may received be read, as it is a plain bool.
  if (!sent) connecting.setStatus(tracker::AsynchTCP::kBroken);
  backup.join();
  seconds = secondsSince(began);
  return sent && received;
}

}  // namespace

ScaleInProcess measureInProcess(long peers, long files, int perPeer, int algoType, const std::string& dir) {
  ScaleInProcess f;
  // Declared before the logger, so it is destroyed after it and the logger's console stream stays
  // open for as long as the logger lives.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  tracker::Logger log(dir + "/scale.log", 5);  // threshold 5: writes nothing
  log.setConsole(null.get());
  log.setQuietConsole(true);  // the objects' own work, without the console's copy of each line
  {
    Service writer(log, algoType);
    auto began = std::chrono::steady_clock::now();
    std::mt19937 random(11);
    for (long i = 0; i < peers; ++i) {
      std::vector<FileId> held;
      // Draws are not compared with each other, so a list may name a file twice. The fixed seed
      // above gives the same lists on each run.
      for (int k = 0; k < perPeer; ++k) held.push_back(catalogueFile(static_cast<long>(random() % static_cast<unsigned long>(files))));
      const Peer p = peerOf(i);
      tracker::JoinMsg join(p, "scale-" + std::to_string(i), held);
      // No socket delivers this message, so the sender's address that a datagram would bring is
      // set by hand.
      join.applySender(p.getPublicEndpoint());
      join.setRemoteAddress(p.getPublicEndpoint());
      writer.connMgr->handler().handleMsg(join, -1);
    }
    // Includes drawing the files and building the messages, unlike the join figure of
    // handlerCostsInProcess.
    f.fillSeconds = secondsSince(began);

    const std::string name = dir + "/scale-state";
    tracker::StateBackup saving(log, writer.content, *writer.connMgr, writer.monitor, name);
    double saveSeconds = 0;
    bool saved = false;
    f.queryP99DuringSave = queryP99(writer.content, files, [&] {
      const auto t = std::chrono::steady_clock::now();
      saved = saving.save(name).ok();
      saveSeconds = secondsSince(t);
    }, 0);
    f.saveSeconds = saveSeconds;
    // Measured on the same filled map for as long as the save took, but at least half a second, so
    // that a very short save still leaves enough samples to compare with.
    f.queryP99Plain = queryP99(writer.content, files, nullptr, std::max(0.5, saveSeconds));
    struct stat st {};
    if (saved && ::stat(name.c_str(), &st) == 0) f.fileBytes = static_cast<uint64_t>(st.st_size);
    // Skipped when the save failed, which leaves transferOk false and the transfer time 0.
    f.transferOk = saved && transfer(name, name + ".received", f.transferSeconds);
    std::remove((name + ".received").c_str());

    // The query threads run inside the measured span, so the growth includes the latency samples
    // they store meanwhile.
    f.snapshotPeakMb = peakGrowthMb([&] {
      f.queryP99DuringSnapshot = queryP99(writer.content, files, [&] {
        const auto t = std::chrono::steady_clock::now();
        tracker::streamSnapshot(std::make_unique<tracker::LiveFilePages>(writer.content, *writer.connMgr),
                                std::make_unique<tracker::LivePeerPages>(*writer.connMgr), 1024, writer.media,
                                [&](const tracker::AllDataReqMsg_Ack& m) {
                                  // Each message is encoded only for its size and then dropped, so
                                  // the snapshot does not pile up in memory.
                                  f.snapshotBytes += m.encode().size();
                                  ++f.snapshotMessages;
                                });
        f.snapshotSeconds = secondsSince(t);
      }, 0);
    });
    f.dashboardPeakMb = peakGrowthMb([&] {
      const auto t = std::chrono::steady_clock::now();
      tracker::TopFiles top(100);
      writer.content.forEachFile([&](const FileId& id, tracker::PeerMatchAlgo& algo) {
        // Files that no peer holds at the moment are left out of the ranking.
        if (algo.getPeerCount() > 0) top.add({id, static_cast<uint64_t>(algo.getPeerCount())});
      });
      (void)top.take();
      f.dashboardSeconds = secondsSince(t);
    });

    // Every peer silent: the sweep at time-out 0 removes them all, a leave's work each.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double sweepSeconds = 0;
    f.queryP99DuringSweep = queryP99(writer.content, files, [&] {
      const auto t = std::chrono::steady_clock::now();
      writer.connMgr->removeTimedOut(0);
      sweepSeconds = secondsSince(t);
    }, 0);
    f.sweepSeconds = sweepSeconds;
    // Counts what is gone from the table: 1000 peers with 10 left over gives 990.
    f.swept = peers - static_cast<long>(writer.connMgr->table().size());

    Service reader(log, algoType);
    tracker::StateBackup restoring(log, reader.content, *reader.connMgr, reader.monitor, name);
    began = std::chrono::steady_clock::now();
    // Success needs the save, the restore and a table with exactly the original number of peers.
    // The transfer has its own flag and does not count here.
    f.ok = saved && restoring.restore(name).ok() && static_cast<long>(reader.connMgr->table().size()) == peers;
    f.restoreSeconds = secondsSince(began);
    std::remove(name.c_str());
    std::remove((name + ".1").c_str());
  }
  return f;
}

HandlerCosts handlerCostsInProcess(long peers, long files, int perPeer, int algoType, long messages,
                                   const std::string& dir) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  tracker::Logger log(dir + "/costs.log", 5);
  log.setConsole(null.get());
  log.startConsoleWriter(65536);  // as the tracker echoes its INFO lines
  Service service(log, algoType);
  tracker::RequestHandler& handler = service.connMgr->handler();
  // As PeerPopulation gives them over UDP: the public endpoint is one of 32 sockets'.
  const auto record = [](long p) {
    const uint32_t v = static_cast<uint32_t>(p);
    const uint32_t s = static_cast<uint32_t>(p % 32);
    const tracker::Endpoint pub(htonl((127u << 24) | ((1 + s % 4) << 16) | (1 + s / 4)), 40000);
    const tracker::Endpoint priv(htonl((127u << 24) | ((100u + (v >> 16)) << 16) | (v & 0xffff)),
                                 static_cast<uint16_t>(20000 + v % 40000));
    tracker::Endpoint tcp = pub;
    tcp.port = priv.port;
    return Peer(pub, priv, tcp);
  };
  const auto id = [](long p) { return "scale" + std::to_string(p); };
  const auto handle = [&](tracker::Msg& m, const Peer& p) {
    m.applySender(p.getPublicEndpoint());
    m.setRemoteAddress(p.getPublicEndpoint());
    // Lives for one message and ends inside the timed span, so the work at its end is charged to
    // that message.
    tracker::Logger::EchoBatch echoes(log);
    handler.handleMsg(m, -1);
  };
  // Messages are made before the clock starts; only their handling is timed.
  const auto timed = [](long n, const std::function<std::unique_ptr<tracker::Msg>(long)>& make,
                        const std::function<void(tracker::Msg&, long)>& run) {
    // Batches bound the number of messages alive at once, while the clock is read only twice per
    // batch. With n = 10000 the batches hold 4096, 4096 and 1808 messages. Building them, and
    // freeing the previous batch, happens outside the clock; run gets the same number that make
    // got.
    constexpr long kBatch = 4096;
    double seconds = 0;
    std::vector<std::unique_ptr<tracker::Msg>> batch;
    for (long first = 0; first < n; first += kBatch) {
      batch.clear();
      for (long i = first; i < std::min(n, first + kBatch); ++i) batch.push_back(make(i));
      const auto t = std::chrono::steady_clock::now();
      for (long i = 0; i < static_cast<long>(batch.size()); ++i) run(*batch[static_cast<size_t>(i)], first + i);
      seconds += secondsSince(t);
    }
    // Seconds become microseconds per message: 2 seconds over 1000000 messages is 2. No messages
    // give 0 instead of a division by zero.
    return n > 0 ? seconds * 1e6 / static_cast<double>(n) : 0;
  };
  std::mt19937 random(5);
  HandlerCosts c;
  // Each peer's files, drawn once: every join round below announces the same.
  std::vector<std::vector<FileId>> heldBy(static_cast<size_t>(peers));
  for (std::vector<FileId>& held : heldBy) {
    // Repeats are drawn again, so files must be at least perPeer or the loop cannot end.
    while (static_cast<int>(held.size()) < perPeer) {
      const FileId f = catalogueFile(static_cast<long>(random() % static_cast<unsigned long>(files)));
      if (std::find(held.begin(), held.end(), f) == held.end()) held.push_back(f);
    }
  }
  const auto makeJoin = [&](long p) {
    return std::make_unique<tracker::JoinMsg>(record(p), id(p), heldBy[static_cast<size_t>(p)]);
  };
  const auto runJoin = [&](tracker::Msg& m, long p) { handle(m, record(p)); };
  c.join = timed(peers, makeJoin, runJoin);
  // Round the peers socket by socket, as the load client's sources go.
  const auto nth = [&](long i) {
    // Rounded up, so that the last, partly filled round is reached too. With 100 peers it is 4: i
    // = 99 gives peer 99, while i = 100 gives 4 + 96 = 100, past the end, and falls back to 100 %
    // 100 = 0.
    const long perSocket = (peers + 31) / 32;
    long p = (i % 32) + 32 * ((i / 32) % perSocket);
    return p < peers ? p : i % peers;
  };
  c.query = timed(messages, [&](long i) {
    // The run step below calls nth(i) again, so the sender it sets is the peer named in the
    // message.
    const long p = nth(i);
    const FileId f = catalogueFile(static_cast<long>(random() % static_cast<unsigned long>(files)));
    return std::make_unique<tracker::QueryMsg>(record(p), f, id(p));
  }, [&](tracker::Msg& m, long i) { handle(m, record(nth(i))); });
  c.heartbeat = timed(messages, [&](long i) {
    const long p = nth(i);
    return std::make_unique<tracker::HeartBeatMsg>(record(p), id(p));
  }, [&](tracker::Msg& m, long i) { handle(m, record(nth(i))); });
  const auto makeLeave = [&](long p) { return std::make_unique<tracker::LeaveMsg>(record(p), id(p)); };
  // runJoin serves here too, as it only handles a message in the name of peer p. The peers must be
  // gone before the quiet joins, which are to start from the same state as the first round.
  c.leave = timed(peers, makeLeave, runJoin);

  // Lines still waiting from the echoed rounds are written out first, so that they do not weigh on
  // the quiet ones.
  log.flushConsole();
  log.setQuietConsole(true);
  c.joinQuiet = timed(peers, makeJoin, runJoin);
  // No leave comes in between, so every peer here is known and holds its files already.
  c.rejoinQuiet = timed(peers, makeJoin, runJoin);
  (void)timed(peers, makeLeave, runJoin);
  // Allocated before the clock starts. Each entry is filled by its peer's insert and handed back
  // below to take that peer out of its files again.
  std::vector<tracker::PeerFiles> lists(static_cast<size_t>(peers));
  const auto start = std::chrono::steady_clock::now();
  for (long p = 0; p < peers; ++p) {
    service.content.addPeerToFiles(record(p), heldBy[static_cast<size_t>(p)], lists[static_cast<size_t>(p)]);
  }
  c.inserts = peers > 0 ? secondsSince(start) * 1e6 / static_cast<double>(peers) : 0;
  for (long p = 0; p < peers; ++p) service.content.removePeerFromOwnFiles(record(p), lists[static_cast<size_t>(p)]);
  return c;
}

namespace {
long residentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  // The second number in statm is the resident size in pages: with 4096-byte pages, 1000 pages are
  // 4000 kB.
  return n == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}
}  // namespace

double memoryGrowthInProcess(long peers, long files, int perPeer, int algoType, const std::string& dir) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  tracker::Logger log(dir + "/memory.log", 5);
  log.setConsole(null.get());
  log.setQuietConsole(true);
  auto service = std::make_unique<Service>(log, algoType);
  // Taken once the empty service stands, so its fixed size is not counted. The service is still
  // alive at the second reading, which therefore sees all the peers.
  const long before = residentKb();
  for (long i = 0; i < peers; ++i) {
    std::vector<FileId> held;
    // Consecutive peers take consecutive runs of files: with perPeer 5 and 12 files, peer 3 starts
    // at 15 % 12 = 3 and takes 3 to 7.
    for (int k = 0; k < perPeer; ++k) held.push_back(catalogueFile((i * perPeer + k) % files));
    const Peer p = peerOf(i);
    tracker::JoinMsg join(p, "mmem 1x1-" + std::to_string(i), held);  // the identifiers of the memory runs over UDP
    join.applySender(p.getPublicEndpoint());
    join.setRemoteAddress(p.getPublicEndpoint());
    service->connMgr->handler().handleMsg(join, -1);
  }
  return static_cast<double>(residentKb() - before) * 1024.0;
}

}  // namespace benchload
