/*
 * Sets up and measures the processes around a load benchmark: a MariaDB instance run by a script,
 * a tracker started on free ports, a bare UDP responder that shows what the machine can do, and
 * rows for the database. The database server yields a connection string, the fill functions write
 * through a database on it, and the tracker gets the string in its settings file. Processor
 * pinning and the CPU, memory and thread-state readings, mostly from /proc, keep the two sides
 * apart and show what each costs. Objects that own threads or processes end them in their
 * destructors, and each helper thread polls a stop flag with a bounded wait.
 */
#include "load/bench_env.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "load/peer_population.h"
#include "protocol/messages.h"
#include "support/tracker_fixture.h"

extern char** environ;

namespace benchload {

using tracker::Endpoint;

// Create this before any other thread. Threads inherit the signal mask, so those started later
// leave both signals pending for the watcher. A thread started earlier with the signals unblocked
// could receive one and end the process by the default action.
InterruptWatch::InterruptWatch() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] {
    // The 200 ms limit lets the loop look at done_ again, so the destructor's join waits about
    // that long at most. A timeout returns -1 and does not count as an interrupt.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done_.load()) {
      if (sigtimedwait(&set_, nullptr, &tick) > 0) interrupted_.store(true);
    }
  });
}

InterruptWatch::~InterruptWatch() {
  done_.store(true);
  watcher_.join();
}

namespace {

// Runs a program to its end with the default signal mask; its exit status and standard output.
std::pair<int, std::string> runProgram(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked mask survives exec. Without this empty one, the script and the servers it starts
  // would inherit the SIGINT and SIGTERM block set by InterruptWatch.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn. posix_spawn does not
  // search PATH, so args[0] has to be a path.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write end before reading, or the read loop would never see end of
  // file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  std::string text;
  char buf[4096];
  // The output is drained before waitpid: a child that fills the pipe would block, and waiting for
  // it first would hang both. End of file comes only when every process holding the write end has
  // closed it, including any the program leaves running.
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::string dbScript() { return std::string(TRACKER_SOURCE_DIR) + "/scripts/db.sh"; }

}  // namespace

// An empty reuseDir makes a temporary directory that this object owns, stops and deletes. A given
// directory is started too, but is left running and in place afterwards.
DatabaseServer::DatabaseServer(const std::string& reuseDir) {
  if (reuseDir.empty()) {
    char tmpl[] = "/tmp/peerload.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    owned_ = true;
  } else {
    dir_ = reuseDir;
  }
  auto [status, text] = runProgram({dbScript(), "start", dir_});
  if (status != 0) {
    // The destructor does not run when a constructor throws, so the temporary directory has to be
    // removed here.
    cleanUp();
    throw std::runtime_error("db.sh start " + dir_ + " failed");
  }
  // The connection string is the last non-empty line the script prints; earlier lines are
  // overwritten.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) dsn_ = line;
  }
}

DatabaseServer::~DatabaseServer() { cleanUp(); }

// Clearing owned_ first makes a second call do nothing. Exceptions are caught and remove_all gets
// an error code because this runs from the destructor, where a throw would end the program.
void DatabaseServer::cleanUp() {
  if (!owned_) return;
  owned_ = false;
  try {
    runProgram({dbScript(), "stop", dir_});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stopping the database in %s: %s\n", dir_.c_str(), e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Writes count media rows and their links to group 1 in one transaction, 1000 rows to a statement:
// a count of 2500 gives batches starting at 0, 1000 and 2000, the last with 500 rows. The seed
// fixes the sequence of file lengths, so equal arguments give equal rows. The single policy row is
// written even when count is 0.
void fillMedia(testutil::TestDatabase& db, long count, unsigned seed) {
  constexpr long kBatch = 1000;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> length(1000000, 700000000);
  db.exec("START TRANSACTION");
  for (long first = 0; first < count; first += kBatch) {
    std::string media = "INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ";
    std::string groups = "INSERT INTO `groups` (`groupid`,`fileid`) VALUES ";
    for (long n = first; n < std::min(count, first + kBatch); ++n) {
      const std::string hex = catalogueFile(n).toString();
      const char* sep = n == first ? "" : ",";
      media += sep + ("('http://media.test/v/" + hex + ".mp4'," + std::to_string(length(rng)) + ",'mp4','" + hex +
                      "')");
      groups += sep + ("(1,'" + hex + "')");
    }
    db.exec(media);
    db.exec(groups);
  }
  db.exec("INSERT INTO `policy` (`groupid`,`groupname`,`subnet_address`,`geolocation`,`start_time`,`stop_time`) "
          "VALUES (1,'bench','*','+*|*|*;','*','*')");
  db.exec("COMMIT");
}

// Adds four locations to the media rows, so that load sockets on 127.1.x.y to 127.4.x.y fall into
// known ranges. fillMedia commits its own transaction first, and the locations go in a second one.
void fillCatalogue(testutil::TestDatabase& db, long count, unsigned seed) {
  fillMedia(db, count, seed);
  db.exec("START TRANSACTION");
  struct Place {
    const char* city;
    const char* region;
    const char* country;
    float lat, lon;
  };
  const Place places[] = {{"Rome", "07", "IT", 41.9f, 12.5f},
                          {"Milan", "09", "IT", 45.5f, 9.2f},
                          {"Paris", "A8", "FR", 48.9f, 2.35f},
                          {"Berlin", "16", "DE", 52.5f, 13.4f}};
  for (int k = 0; k < 4; ++k) {
    const Place& p = places[k];
    const long long start = (127LL << 24) | (static_cast<long long>(k + 1) << 16);
    db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`region`,`city`,`postalcode`,`latitude`,"
            "`longitude`,`dmacode`,`areacode`) VALUES (" + std::to_string(k + 1) + ",'" + p.country + "','" +
            p.region + "','" + p.city + "',''," + std::to_string(p.lat) + "," + std::to_string(p.lon) + ",'','')");
    db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (" +
            std::to_string(start) + "," + std::to_string(start + 0xffff) + "," + std::to_string(k + 1) + ")");
  }
  db.exec("COMMIT");
}

// Gives the last serverCount allowed processors to the server side and the rest to the client.
// With 2, 3, 6 and 7 allowed and a count of 1, first is 3, so the client gets 2,3,6 and the server
// 7. Nothing is assigned when the count is not positive, the mask cannot be read, or no processor
// would remain for the client. Call it before pinning the thread, since it starts from the calling
// thread's current mask.
ProcessorSplit ProcessorSplit::of(int serverCount) {
  ProcessorSplit s;
  cpu_set_t mine;
  if (serverCount <= 0 || sched_getaffinity(0, sizeof mine, &mine) != 0) return s;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  if (static_cast<size_t>(serverCount) >= cpus.size()) return s;
  const size_t first = cpus.size() - static_cast<size_t>(serverCount);
  for (size_t i = 0; i < cpus.size(); ++i) {
    std::string& list = i < first ? s.clientList : s.serverList;
    CPU_SET(cpus[i], i < first ? &s.client : &s.server);
    list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
  }
  return s;
}

// Pid 0 means the calling thread only; threads it creates later inherit the mask, while those
// already running keep theirs.
void ProcessorSplit::pinToClient() const {
  if (active()) sched_setaffinity(0, sizeof client, &client);
}

void ProcessorSplit::pinToServer() const {
  if (active()) sched_setaffinity(0, sizeof server, &server);
}

std::string ProcessorSplit::describe() const {
  if (!active()) return "no processor split";
  return "server side on processors " + serverList + ", load client on " + clientList;
}

// User plus system time of the whole process, or -1 when its stat file cannot be read. At 100
// ticks a second, a utime of 250 and an stime of 50 give 3 seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last closing one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state (3rd field) ... utime (14th) and stime (15th).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns once the tracker has printed its start message, and throws if it does not get that far.
// The daemon text is placed directly before the [ADVANCED] header, so it must consist of whole
// lines ending in a newline.
TrackerProcess::TrackerProcess(const std::string& trackerPath, const std::string& dsn, const std::string& advanced,
                               const std::string& daemon, const std::string& cpuList, bool keepAddressBounds) {
  // A port found free may be taken before the tracker binds it; the tracker then ends with
  // "Error binding", and another pair of ports is tried.
  for (int attempt = 0;; ++attempt) {
    port_ = testutil::freePort(true);
    int monitor = testutil::freePort(false);
    if (monitor == port_) monitor = testutil::freePort(false);
    // The bounds meant for the open internet would throttle a load generator that sits on a
    // few loopback addresses; the probe's raw socket would copy every datagram once more.
    testutil::writeFile(dir_.file("settings.ini"),
                        "[DAEMON]\nDAEMON_PORT=" + std::to_string(port_) + "\nMONITOR_PORT=" + std::to_string(monitor) +
                            "\nDATABASE_DSN=" + dsn + "\nDEBUG_LEVEL=5\n" + daemon + "[ADVANCED]\nPROBE_RATE=0\n" +
                            (keepAddressBounds ? ""
                                               : "MAX_PEERS_PER_ADDRESS=1000000000\nMAX_REPLY_BYTES_PER_ADDRESS=2000000000\n") +
                            advanced);
    chmod(dir_.file("settings.ini").c_str(), 0600);  // it holds the database password
    if (cpuList.empty()) {
      process_ = std::make_unique<testutil::ChildProcess>(trackerPath, std::vector<std::string>{}, dir_.path());
    } else {
      const std::string path = std::filesystem::absolute(trackerPath).string();
      // taskset replaces itself with the tracker by exec, so the process id stays valid for the
      // readings and the kill.
      process_ = std::make_unique<testutil::ChildProcess>(
          "/usr/bin/taskset", std::vector<std::string>{"-c", cpuList, path}, dir_.path());
    }
    // An early exit also ends the wait, so the message is looked for again to tell a start from a
    // failure.
    const bool started = testutil::eventually(30000, [&] {
      return process_->stdoutText().find("Creating server object") != std::string::npos || !process_->running();
    }) && process_->stdoutText().find("Creating server object") != std::string::npos;
    if (started) return;
    const bool portTaken = !process_->running() && process_->stdoutText().find("Error binding") != std::string::npos;
    // Attempts 0 and 1 may be repeated, which makes three starts at most. Failures other than a
    // taken port are reported at once.
    if (portTaken && attempt < 2) continue;
    throw std::runtime_error("the tracker did not start: " + process_->stdoutText() + process_->stderrText());
  }
}

TrackerProcess::~TrackerProcess() {
  if (process_->running()) {
    process_->kill(SIGKILL);
    process_->wait(10000);
  }
}

Endpoint TrackerProcess::endpoint() const { return Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port_), AF_INET); }

std::string TrackerProcess::stderrTail() const {
  const std::string e = process_->stderrText();
  return e.size() > 2000 ? e.substr(e.size() - 2000) : e;
}

// Resident memory in kB, or -1 once the process has no such entry. The offset 6 skips the label,
// and atol skips the blanks and stops at the unit.
long TrackerProcess::rssKb() const {
  std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens count sockets on one loopback port, among which the kernel spreads the datagrams. The
// first binds to port 0 and getsockname writes the chosen port into sa for the next ones.
// SO_REUSEPORT must be set on every socket before its bind, or the second bind would fail.
std::vector<tracker::UniqueFd> openResponderSockets(int count, bool nonBlocking, Endpoint& bound) {
  std::vector<tracker::UniqueFd> fds;
  sockaddr_in sa = Endpoint::fromDotted("127.0.0.1", 0).toSockaddr();
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    fds.emplace_back(fd);
    int on = 1;
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("responder bind failed");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);  // the others take the same port
  }
  bound = Endpoint::fromSockaddr(sa);
  return fds;
}

// The reply is encoded and the sockets are opened before any thread starts, since the threads read
// both. A null split leaves the threads unpinned; otherwise it must stay alive until they have
// pinned themselves.
UdpResponder::UdpResponder(const ProcessorSplit* split, int threads) {
  const std::string url(46, 'u');  // 40 + 11 + 46 + 3 = 100 bytes
  reply_ = tracker::ResponseMsg(tracker::Peer(), tracker::FileId(), std::vector<tracker::Peer>{}, 1000, url, "mp4", 2)
               .encode();
  fds_ = openResponderSockets(std::max(1, threads), true, endpoint_);
  for (const tracker::UniqueFd& s : fds_) {
    threads_.emplace_back([this, split, fd = s.get()] {
      if (split) split->pinToServer();
      serve(fd);
    });
  }
}

UdpResponder::~UdpResponder() {
  stop_.store(true);
  for (auto& t : threads_) t.join();
}

// Sums the CPU clocks of the serving threads alone, leaving out the load client in the same
// process. The handles are valid because the threads are joined only in the destructor.
double UdpResponder::cpuSeconds() const {
  double total = 0;
  for (const std::thread& t : threads_) {
    clockid_t clock;
    timespec ts{};
    // const_cast: native_handle() is not const, and reading the clock changes nothing.
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 &&
        clock_gettime(clock, &ts) == 0) {
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return total;
}

void UdpResponder::serve(int fd) {
  std::vector<uint8_t> buf(65536);
  // Each thread patches its own copy, so threads never write to the shared reply_.
  std::vector<uint8_t> reply = reply_;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Drains the socket after one poll, which saves a system call per datagram under load. It
    // relies on the socket being non-blocking: recvfrom then fails when the queue is empty and
    // control returns to the stop check.
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (n >= tracker::Msg::kHeaderSize) std::memcpy(reply.data() + 24, buf.data() + 24, tracker::FileId::kSize);
      // A join is answered by the type of its acknowledgement, so that joins can be timed too.
      reply[0] = static_cast<uint8_t>(n > 0 && buf[0] == static_cast<uint8_t>(tracker::MsgType::kJoin)
                                          ? tracker::MsgType::kJoinAck
                                          : tracker::MsgType::kResponse);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

// Looks at the state of every thread of the process about every 10 ms and counts those in R, which
// means running or waiting for a processor. If the task directory cannot be opened, the sample
// counts as zero running threads.
ThreadSampler::ThreadSampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    while (!stop_.load()) {
      int running = 0;
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          std::ifstream stat(dir + "/" + e->d_name + "/stat");
          std::string all;
          std::getline(stat, all);
          // The state follows the parenthesised command name.
          const auto close = all.rfind(')');
          if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'R') ++running;
        }
        closedir(d);
      }
      running_ += running;
      ++samples_;
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // the stored value is at least running.
      for (int seen = most_.load(); running > seen && !most_.compare_exchange_weak(seen, running);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

ThreadSampler::~ThreadSampler() {
  stop_.store(true);
  thread_.join();
}

// Mean number of runnable threads per sample, for example 2.0 after samples of 2, 3, 2 and 1, and
// 0 before the first sample.
double ThreadSampler::average() const {
  const long n = samples_.load();
  return n > 0 ? static_cast<double>(running_.load()) / static_cast<double>(n) : 0;
}

}  // namespace benchload
