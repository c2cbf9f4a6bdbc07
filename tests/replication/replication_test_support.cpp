/*
 * Gives the replication tests their tools: polling for a condition, a log that can be searched,
 * plain TCP sockets that play another tracker, and a state object that records saves and loads.
 * Handlers work on their own threads, so results are polled for through waitUntil, on which
 * waitFor builds. The socket helpers report failure by an empty UniqueFd, false or a short string,
 * which the caller has to check.
 */
#include "replication_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace reptest {

using tracker::UniqueFd;

// The predicate is tested before the deadline, so it runs at least once and again after the last
// sleep.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

CapturedLog::CapturedLog(const std::string& path)
    : path_(path), file_(std::fopen(path.c_str(), "w")), log_(file_) {}

CapturedLog::~CapturedLog() {
  if (file_) std::fclose(file_);
}

// Counts matches that do not overlap. The needle must not be empty, because the search advances by
// its length.
size_t CapturedLog::count(const std::string& needle) const {
  const std::string all = text();
  size_t n = 0;
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
  return n;
}

// Counts from the start of the log, so entries written before the call are included.
bool CapturedLog::waitFor(const std::string& needle, size_t times, int timeoutMs) const {
  return waitUntil([&] { return count(needle) >= times; }, timeoutMs);
}

namespace {

sockaddr_in socketAddress(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// Binding the wildcard address also detects a listener on a single loopback address. The answer
// holds only for the moment of the check.
bool portFree(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = socketAddress("0.0.0.0", port);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

int freePortBase(int span) {
  // Below the ephemeral range, so outgoing connections never take these ports; random,
  // so test processes running side by side rarely pick the same ones.
  std::mt19937 gen(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // With a span of 3 the highest base is 31996 and the highest port tried 31999. The base itself
  // is not probed, only the ports after it.
  std::uniform_int_distribution<int> pick(20000, 32000 - span - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(gen);
    bool ok = true;
    for (int p = base + 1; p <= base + span && ok; ++p) ok = portFree(p);
    if (ok) return base;
  }
  return 0;
}

// Port 0 makes the kernel choose a port, which getsockname then reads back.
int unusedPort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa = socketAddress("127.0.0.1", 0);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

UniqueFd tcpConnect(const std::string& from, const std::string& to, int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = socketAddress(from, 0);
  sockaddr_in remote = socketAddress(to, port);
  // Binding first fixes the source address, by which the accepting tracker tells its peers apart
  // on one host.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return {};
  return s;
}

UniqueFd tcpListen(const std::string& addr, int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa = socketAddress(addr, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  if (::listen(s.get(), 4) != 0) return {};
  return s;
}

bool sendBytes(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The timeout applies to each wait, not to the whole read. A timeout, error or close returns the
// bytes read so far.
std::string receiveBytes(int fd, size_t n, int timeoutMs) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) break;
    // Never asks for more than is still missing, so bytes after the n-th stay in the socket for
    // the next call.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// The length follows the type with its lowest byte first: 20000 is 0x4E20 and gives 20 4E 00 00.
std::string fileHeader(char type, uint32_t length) {
  std::string h(1, type);
  for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

std::string sampleContent(size_t length, int seed) {
  std::mt19937 gen(static_cast<unsigned>(seed));
  std::string s(length, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

RecordingState::RecordingState(std::string backupFile, std::string receivedFile, std::string savedContent)
    : backupFile_(std::move(backupFile)),
      receivedFile_(std::move(receivedFile)),
      savedContent_(std::move(savedContent)) {}

// The file is written before the counter rises, so a test that sees the first save also finds the
// file.
void RecordingState::saveState() {
  testutil::writeFile(backupFile_, savedContent_);
  ++saves_;
}

// Keeps the content as it is now, since a later transfer may replace the file. The lock is needed
// because tests call loaded() from another thread.
void RecordingState::loadReceived() {
  std::lock_guard<std::mutex> guard(mutex_);
  loaded_.push_back(testutil::readFile(receivedFile_));
}

std::vector<std::string> RecordingState::loaded() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loaded_;
}

}  // namespace reptest
