#include "load/load_client.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "protocol/msg.h"

namespace benchload {

using tracker::FileId;
using tracker::Msg;

namespace {

// One place in a socket's window. While busy, it holds what the reply must match and when the
// request left; the other fields mean nothing once busy is false.
struct Slot {
  bool busy = false;
  uint8_t replyType = 0;
  FileId file;
  Clock::time_point sentAt;
};

// A refusal, or the number of peers a granted response offers (the count is not sent: it
// follows from the body length once the two strings are skipped).
void countAnswer(const uint8_t* d, ssize_t len, RunResult& r) {
  const long body = len - Msg::kHeaderSize;
  if (body < 1) return;
  if (d[Msg::kBodyOffset] != 0) {
    ++r.refused;
    return;
  }
  // A body too short for its own length fields is left out of both refused and granted, though it
  // has already counted as a reply.
  if (body < 5) return;
  // Lengths are two bytes, high byte first: 1 and 44 make 300. The first string starts at body
  // offset 5, so everything behind it shifts by its length.
  const long url = d[Msg::kBodyOffset + 3] << 8 | d[Msg::kBodyOffset + 4];
  if (body < 11 + url) return;
  const long enc = d[Msg::kBodyOffset + 9 + url] << 8 | d[Msg::kBodyOffset + 10 + url];
  if (body < 11 + url + enc) return;
  ++r.granted;
  // The fixed fields take 11 bytes. A 100-byte body with strings of 20 and 5 bytes leaves 64 bytes
  // of peers, and the division drops an incomplete last one.
  r.senders += (body - 11 - url - enc) / tracker::Peer::kWireSize;
}

}  // namespace

struct LoadClient::ThreadResult {
  RunResult r;
  Clock::time_point lastReply;
  long open = 0;
  // When a socket of this thread first had nothing more to send (max(): never).
  Clock::time_point dryAt = Clock::time_point::max();
  std::vector<Clock::time_point> replyTimes;
};

// A thread without a socket would have nothing to do, so 8 threads over 3 sockets become 3. The
// socket list is kept by reference and must outlive the client.
LoadClient::LoadClient(const std::vector<std::unique_ptr<LoadSocket>>& sockets, int threads)
    : sockets_(sockets), threads_(std::max(1, std::min<int>(threads, static_cast<int>(sockets.size())))) {}

void LoadClient::drain() {
  // Replies that arrived after an earlier run ended must not answer this run's requests.
  uint8_t buf[2048];
  // The loop ends when recv fails for want of data, which relies on the sockets being
  // non-blocking.
  for (const auto& s : sockets_) {
    while (::recv(s->fd(), buf, sizeof buf, 0) >= 0) {
    }
  }
}

void LoadClient::runThread(int t, const tracker::Endpoint& target, const RequestSource& source,
                           const RunLimits& limits, const ReplySink& onReply, std::atomic<long>& issued,
                           std::barrier<StartClock>& ready, const Clock::time_point& start, ThreadResult& out) {
  RunResult& r = out.r;
  const int epoll = epoll_create1(0);
  if (epoll < 0) throw std::runtime_error("epoll_create1 failed");
  std::vector<size_t> mine;
  for (size_t s = static_cast<size_t>(t); s < sockets_.size(); s += static_cast<size_t>(threads_)) {
    mine.push_back(s);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = s;
    epoll_ctl(epoll, EPOLL_CTL_ADD, sockets_[s]->fd(), &ev);
  }
  const sockaddr_in to = target.toSockaddr();
  const size_t window = static_cast<size_t>(std::max(1, limits.window));
  std::vector<std::vector<Slot>> slots(sockets_.size());
  for (size_t s : mine) slots[s].resize(window);
  const auto timeout = std::chrono::milliseconds(limits.timeoutMs);
  r.latenciesMs.reserve(static_cast<size_t>(std::min(limits.maxRequests, 1L << 22)) / static_cast<size_t>(threads_));
  out.replyTimes.reserve(r.latenciesMs.capacity());
  // The clock starts once every thread is set up: a thread still starting is no load.
  ready.arrive_and_wait();
  out.lastReply = start;
  const auto wallDeadline = start + std::chrono::seconds(limits.timeLimitS);

  auto issue = [&](size_t s, Slot& slot) {
    Request req;
    while (issued.fetch_add(1) < limits.maxRequests) {
      if (!source(static_cast<int>(s), req)) {
        issued.fetch_sub(1);
        out.dryAt = std::min(out.dryAt, Clock::now());
        return;
      }
      ++r.sent;
      const auto now = Clock::now();
      if (::sendto(sockets_[s]->fd(), req.datagram.data(), req.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(req.datagram.size())) {
        ++r.sendErrors;
        ++r.lost;
        continue;
      }
      if (!req.expectsReply) continue;
      slot = Slot{true, req.replyType, req.file, now};
      ++out.open;
      return;
    }
    issued.fetch_sub(1);
  };
  for (size_t s : mine) {
    for (Slot& slot : slots[s]) issue(s, slot);
  }

  // What one datagram that arrived on socket s does: answer its oldest matching request.
  auto onDatagram = [&](size_t s, const uint8_t* data, ssize_t len, Clock::time_point now) {
    Slot* match = nullptr;
    if (Msg::checkDatagram(data, static_cast<int>(len))) {
      const FileId file(data, 24);
      for (Slot& slot : slots[s]) {
        if (slot.busy && slot.replyType == data[0] && slot.file == file && (!match || slot.sentAt < match->sentAt)) {
          match = &slot;
        }
      }
    }
    if (!match) {
      ++r.late;
      return;
    }
    ++r.replies;
    out.lastReply = now;
    if (match->replyType == static_cast<uint8_t>(tracker::MsgType::kResponse)) countAnswer(data, len, r);
    if (onReply) onReply(static_cast<int>(s), data, static_cast<size_t>(len));
    r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - match->sentAt).count());
    out.replyTimes.push_back(now);
    match->busy = false;
    --out.open;
    issue(s, *match);
  };
  auto expire = [&](Clock::time_point now) {
    for (size_t s : mine) {
      for (Slot& slot : slots[s]) {
        if (slot.busy && now - slot.sentAt > timeout) {
          slot.busy = false;
          --out.open;
          ++r.lost;
          issue(s, slot);
        }
      }
    }
  };
  auto stopNow = [&] {
    if ((limits.interrupted && limits.interrupted->load()) || Clock::now() >= wallDeadline) {
      r.cutShort = true;
      return true;
    }
    return false;
  };

  auto nextCheck = start + std::chrono::milliseconds(200);
  if (mine.size() == 1) {
    // One socket: wait in the receive itself, and take whatever else has arrived in the same
    // call, rather than an event wait and a receive per datagram.
    const size_t s = mine.front();
    const int fd = sockets_[s]->fd();
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval wait{0, 5000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    constexpr size_t kBatch = 16;
    std::vector<uint8_t> bufs(kBatch * 2048);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    while (out.open > 0 && !stopNow()) {
      for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {bufs.data() + i * 2048, 2048};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(fd, headers, kBatch, MSG_WAITFORONE, nullptr);
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) onDatagram(s, bufs.data() + static_cast<size_t>(i) * 2048, headers[i].msg_len, now);
      if (now >= nextCheck) {
        nextCheck = now + std::chrono::milliseconds(200);
        expire(now);
      }
    }
    fcntl(fd, F_SETFL, flags);
  } else {
    std::vector<uint8_t> buf(65536);
    epoll_event events[256];
    while (out.open > 0 && !stopNow()) {
      const int n = epoll_wait(epoll, events, 256, 5);
      for (int e = 0; e < n; ++e) {
        const size_t s = static_cast<size_t>(events[e].data.u64);
        for (;;) {
          const ssize_t len = ::recv(sockets_[s]->fd(), buf.data(), buf.size(), 0);
          if (len < 0) break;
          onDatagram(s, buf.data(), len, Clock::now());
        }
      }
      const auto now = Clock::now();
      if (now < nextCheck) continue;
      nextCheck = now + std::chrono::milliseconds(200);
      expire(now);
    }
  }
  r.lost += out.open;  // still unanswered at the wall-time limit
  ::close(epoll);
}

namespace {
// Total and stolen jiffies of all processors so far, {-1, -1} without /proc/stat.
std::pair<double, double> processorJiffies() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return {-1, -1};
  unsigned long long v[8] = {};
  // The eighth value is steal. The guest columns after it are left out because the kernel already
  // counts them within user time.
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n != 8) return {-1, -1};
  double total = 0;
  for (unsigned long long x : v) total += static_cast<double>(x);
  return {total, static_cast<double>(v[7])};
}
}  // namespace

RunResult LoadClient::run(const tracker::Endpoint& target, const RequestSource& source, const RunLimits& limits,
                          const ReplySink& onReply) {
  drain();
  const auto jiffiesBefore = processorJiffies();
  std::atomic<long> issued{0};
  std::vector<ThreadResult> results(static_cast<size_t>(threads_));
  Clock::time_point start;
  std::barrier<StartClock> ready(threads_, StartClock{&start});
  std::atomic<bool> done{false};
  std::thread watch;
  if (limits.targetAlive) {
    watch = std::thread([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!done.load() && !limits.targetAlive()) {
          std::fprintf(stderr, "the target ended during the run\n");
          break;
        }
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads_; ++t) {
    workers.emplace_back([&, t] { runThread(t, target, source, limits, onReply, issued, ready, start, results[static_cast<size_t>(t)]); });
  }
  for (auto& w : workers) w.join();
  done = true;
  if (watch.joinable()) watch.join();

  RunResult total;
  Clock::time_point last = start;
  for (ThreadResult& t : results) {
    total.sent += t.r.sent;
    total.replies += t.r.replies;
    total.lost += t.r.lost;
    total.late += t.r.late;
    total.refused += t.r.refused;
    total.granted += t.r.granted;
    total.senders += t.r.senders;
    total.sendErrors += t.r.sendErrors;
    total.cutShort = total.cutShort || t.r.cutShort;
    total.latenciesMs.insert(total.latenciesMs.end(), t.r.latenciesMs.begin(), t.r.latenciesMs.end());
    last = std::max(last, t.lastReply);
  }
  // Requests lost at the very end would otherwise add their whole time-out to the span.
  total.seconds = std::chrono::duration<double>(last - start).count();
  Clock::time_point dry = Clock::time_point::max();
  for (const ThreadResult& t : results) dry = std::min(dry, t.dryAt);
  if (dry >= last || dry <= start) {
    total.fullLoadSeconds = total.seconds;
    total.fullLoadReplies = total.replies;
  } else {
    total.fullLoadSeconds = std::chrono::duration<double>(dry - start).count();
    for (const ThreadResult& t : results) {
      total.fullLoadReplies += std::upper_bound(t.replyTimes.begin(), t.replyTimes.end(), dry) - t.replyTimes.begin();
    }
    // A socket with nothing to send from the start (more sockets than requests): no such part.
    if (total.fullLoadReplies == 0) {
      total.fullLoadSeconds = total.seconds;
      total.fullLoadReplies = total.replies;
    }
  }
  const auto jiffiesAfter = processorJiffies();
  if (jiffiesBefore.first >= 0 && jiffiesAfter.first > jiffiesBefore.first) {
    total.stolenShare = (jiffiesAfter.second - jiffiesBefore.second) / (jiffiesAfter.first - jiffiesBefore.first);
  }
  return total;
}

// Takes a copy because nth_element reorders it. The rank is cut to a whole index and capped at the
// last element: with q = 0.5, five values give index 2, and four values also give index 2, the
// upper of the middle two.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void printRun(const char* what, const RunResult& r) {
  std::printf("%-14s %8ld sent %9ld replies %5ld lost %5ld late %5ld refused %7.2f s %9.0f replies/s  "
              "median %7.3f ms  p99 %7.3f ms",
              what, r.sent, r.replies, r.lost, r.late, r.refused, r.seconds, r.repliesPerSecond(),
              percentile(r.latenciesMs, 0.5), percentile(r.latenciesMs, 0.99));
  if (r.granted > 0) std::printf("  %.2f peers/answer", static_cast<double>(r.senders) / static_cast<double>(r.granted));
  if (r.stolenShare >= 0) std::printf("  steal %.0f %%", r.stolenShare * 100.0);
  if (r.fullLoadSeconds < r.seconds) {
    std::printf("  while every socket had requests: %.3f s %.0f replies/s", r.fullLoadSeconds, r.fullLoadRepliesPerSecond());
  }
  std::printf("%s%s\n", r.sendErrors ? "  (send errors)" : "", r.cutShort ? "  (stopped early)" : "");
  std::fflush(stdout);
}

}  // namespace benchload
