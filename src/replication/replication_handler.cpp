/*
 * Drives one channel to each other tracker from a single polling thread: a round replaces broken
 * channels, elects the primary, sends a requested backup file and any due keep-alives, then reads
 * at most one message per channel. Once start-up has settled, the primary is the lowest-indexed
 * tracker heard from on a working connection, or this one if no lower tracker qualifies. A message
 * is a type byte, followed for files and hellos by a length and a body, so the reading code must
 * consume exactly the announced bytes or break the channel. Questions from other threads are
 * answered from atomics and from channel pointers guarded by channelsMutex_.
 */
#include "replication/replication_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/clock.h"
#include "base/logger.h"

namespace tracker {

namespace {

constexpr const char* kConstructorFn = "ReplicationHandler::ReplicationHandler(): ";
constexpr const char* kSendKeepAlivesFn = "ReplicationHandler::send_keep_alives(): ";
constexpr const char* kIgnoreFn = "ReplicationHandler::ignore_bakfile(): ";
constexpr const char* kSendFileFn = "ReplicationHandler::send_file(): ";
constexpr const char* kPrimaryFn = "ReplicationHandler::update_who_is_primary(): ";
constexpr const char* kDistributeFn = "ReplicationHandler::distribute_bakfile(): ";
constexpr const char* kFailedConnsFn = "ReplicationHandler::handle_failed_conns(): ";
constexpr const char* kPickFn = "ReplicationHandler::pick_bakfile(): ";
constexpr const char* kCheckFn = "ReplicationHandler::check_keep_alives(): ";

// A receive larger than the channel's buffer fails and breaks the channel, so files are sent and
// read in pieces of at most this size.
constexpr size_t kPiece = AsynchTCP::kTempBuffSize;


// (heartbeat - 1000) / 2, at most 3 s; heartbeats under 1.2 s would give a pause too
// short (or negative) to be useful, so the pause never drops below 100 ms.
int64_t pollIntervalFor(int64_t heartbeat) {
  // A heartbeat of 10000 ms gives 4500, capped at 3000; 2000 gives 500; 1000 gives 0, raised to
  // 100.
  return std::clamp<int64_t>((heartbeat - 1000) / 2, 100, 3000);
}

// The 4-byte little-endian length that follows a file message's type byte.
uint32_t decodeLength(const char* bytes) {
  // Reading through uint8_t keeps bytes of 0x80 and above from being sign-extended. The bytes 00
  // 28 00 00 give 0x2800 = 10240.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Shifts the lowest byte out first, so the result does not depend on this host's byte order: 300
// in 4 bytes becomes 2c 01 00 00.
void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The inverse of appendLE: it starts at the last, highest byte and shifts left for each further
// one, so 2c 01 00 00 gives 0x12c = 300.
uint64_t readLE(const char* bytes, int n) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | b[k];
  return v;
}

// The type byte and 4-byte little-endian length that begin a file message.
std::string fileMessageHead(uint8_t type, uint32_t length) {
  std::string head(1, static_cast<char>(type));
  appendLE(head, length, 4);
  return head;
}

// Zero-padded to 16 digits, so two digests can be compared by eye in the log; with the terminator
// that takes 17 of the 24 bytes.
std::string hexText(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::mutex instanceMutex;
ReplicationHandler* theInstance = nullptr;

}  // namespace

// The magic tells a greeting from the confirmation that a hand-over was taken in. Both magics must
// have the same size, because sizeof kMagic is used for either here and for the field offsets in
// decode().
std::string ListHello::encode() const {
  std::string body(taken ? kTakenMagic : kMagic, sizeof kMagic);
  appendLE(body, static_cast<uint32_t>(index), 4);
  appendLE(body, static_cast<uint32_t>(count), 4);
  appendLE(body, digest, 8);
  return body;
}

// The exact length is checked before any byte is compared. On false, out is left untouched, so the
// caller may go on to try something else with the same body.
bool ListHello::decode(const char* body, size_t length, ListHello& out) {
  if (length != kLength) return false;
  if (std::memcmp(body, kMagic, sizeof kMagic) == 0) {
    out.taken = false;
  } else if (std::memcmp(body, kTakenMagic, sizeof kTakenMagic) == 0) {
    out.taken = true;
  } else {
    return false;
  }
  const char* at = body + sizeof kMagic;
  out.index = static_cast<int32_t>(readLE(at, 4));
  out.count = static_cast<int32_t>(readLE(at + 4, 4));
  out.digest = readLE(at + 8, 8);
  return true;
}

// A 64-bit FNV-1a hash over the addresses in list order. The newline mixed in after each one makes
// the lists "ab", "c" and "a", "bc" differ, and swapping two trackers changes the digest too, as
// it must, since a tracker's index is its identity.
uint64_t ListHello::digestOf(const std::vector<std::string>& addresses) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](char c) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  };
  for (const std::string& a : addresses) {
    for (char c : a) mix(c);
    mix('\n');
  }
  return h;
}

// A negative count only looks the instance up and yields null before it has been created. Once it
// exists, the arguments of later calls are ignored. If the constructor throws, theInstance stays
// null and a later call can try again.
ReplicationHandler* ReplicationHandler::instance(int count, int myIndex, const std::vector<std::string>& addresses,
                                                 const std::string& receivedFile, const std::string& backupFile,
                                                 int64_t heartbeat, ReplicatedState* server) {
  std::lock_guard<std::mutex> guard(instanceMutex);
  if (count < 0 || theInstance != nullptr) return theInstance;
  if (server == nullptr) throw std::invalid_argument("ReplicationHandler::instance(): no server");
  theInstance = new ReplicationHandler(count, myIndex, addresses, receivedFile, backupFile, heartbeat, *server);
  return theInstance;
}

// The initialisers run before the body can reject a bad count, hence the max(count, 0): a count of
// -1 would otherwise turn into a huge size. The digest covers just the first count addresses, so
// surplus entries cause no disagreement. Setting lastType2Send_ to the current time means that the
// first hand-over, too, has to wait for the end of a window.
ReplicationHandler::ReplicationHandler(int trackerCount, int ownIndex, std::vector<std::string> trackerAddresses,
                                       std::string receivedFile, std::string backupFile, int64_t heartbeatMs,
                                       ReplicatedState& state, const ReplicationConfig& options)
    : Thread("ReplicationHandler"),
      count_(trackerCount),
      myIndex_(ownIndex),
      lastKeepAlive_(static_cast<size_t>(std::max(trackerCount, 0)), 0),
      addresses_(std::move(trackerAddresses)),
      receivedFile_(std::move(receivedFile)),
      backupFile_(std::move(backupFile)),
      heartbeat_(heartbeatMs),
      downTimeout_(2 * heartbeatMs),
      lastType2Send_(nowMillis()),
      server_(state),
      config_(options),
      replog_(options.log ? *options.log : ReplicationLog::standard()),
      pollInterval_(pollIntervalFor(heartbeatMs)),
      settleDeadline_(nowMillis() + heartbeatMs),
      listDigest_(ListHello::digestOf(std::vector<std::string>(
          addresses_.begin(), addresses_.begin() + std::min<size_t>(addresses_.size(), std::max(trackerCount, 0))))),
      heard_(new std::atomic<bool>[static_cast<size_t>(std::max(trackerCount, 0))]),
      settled_(new std::atomic<bool>[static_cast<size_t>(std::max(trackerCount, 0))]),
      wasEstablished_(static_cast<size_t>(std::max(trackerCount, 0)), 0),
      helloSent_(static_cast<size_t>(std::max(trackerCount, 0)), 0),
      reported_(static_cast<size_t>(std::max(trackerCount, 0))),
      sentHello_(static_cast<size_t>(std::max(trackerCount, 0)), 0),
      primaryIndex_(ownIndex),
      wipLock_(openutils::objectLockName(this, "-wip")),
      ldbsLock_(openutils::objectLockName(this, "-ldbs")),
      hbf2sLock_(openutils::objectLockName(this, "-hbf2s")) {
  if (count_ < 1 || myIndex_ < 0 || myIndex_ >= count_ || addresses_.size() < static_cast<size_t>(count_)) {
    throw std::invalid_argument("ReplicationHandler: index " + std::to_string(myIndex_) + " and " +
                                std::to_string(addresses_.size()) + " addresses do not fit a list of " +
                                std::to_string(count_) + " trackers");
  }
  // Before C++20 an atomic made by new[] holds no defined value, so each flag is set explicitly
  // before the thread starts.
  for (int i = 0; i < count_; ++i) {
    heard_[i].store(false);
    settled_[i].store(false);
  }
  log(kConstructorFn, "creating the only instance");
  channels_.resize(static_cast<size_t>(count_));
  // POSIX sockets need no library start-up.
  log(kConstructorFn, "connecting to " + std::to_string(myIndex_) + " trackers");
  // Connecting to lower indexes and listening for higher ones gives each pair exactly one
  // connection: in a list of three, tracker 1 connects to 0 and listens for 2.
  for (int i = 0; i < myIndex_; ++i) channels_[i] = makeChannel(i);
  log(kConstructorFn, "done with connectings");
  log(kConstructorFn, "accepting " + std::to_string(count_ - myIndex_ - 1) + " trackers");
  for (int j = myIndex_ + 1; j < count_; ++j) channels_[j] = makeChannel(j);
  log(kConstructorFn, "done with listening for connections");
  // Must come last, because run() uses the channels at once and without a null check.
  start();
}

ReplicationHandler::~ReplicationHandler() {
  finish_.stop();
  // The channels are destroyed only after the thread that uses them has ended.
  join();
  std::lock_guard<std::mutex> guard(channelsMutex_);
  channels_.clear();
}

void ReplicationHandler::log(const char* prefix, const std::string& text, int key) {
  replog_.write(ReplicationLog::kHandlerLead, prefix + text + "\n", key);
}

Failure ReplicationHandler::logged(const char* prefix, const std::string& text) {
  log(prefix, text);
  return fail(text);
}

// Both ends must arrive at the same port, so it is the base plus the higher index of the pair:
// tracker 2 connects to tracker 0 on portBase + 2, and tracker 0 listens for tracker 2 on that
// same port.
std::unique_ptr<AsynchTCP> ReplicationHandler::makeChannel(int i) {
  ChannelOptions options;
  options.localAddress = addresses_[myIndex_];
  options.listenOnLocalAddress = config_.listenOnOwnAddress;
  options.downTimeoutMs = downTimeout_;
  options.log = &replog_;
  options.logKey = i;
  // About one poll: a connect retried every other poll finds a healed network at once.
  options.connectTimeoutMs = std::max<int64_t>(pollInterval_, 250);
  if (i < myIndex_) {
    return std::make_unique<AsynchTCP>(AsynchTCP::kConnectMode, addresses_[i], config_.portBase + myIndex_, options);
  }
  return std::make_unique<AsynchTCP>(AsynchTCP::kListenMode, addresses_[i], config_.portBase + i, options);
}

// The old channel is destroyed and the new one built outside channelsMutex_, because building one
// waits until its attempt is under way and other threads may be asking for a status meanwhile.
// During the gap channelStatus() answers 0.
void ReplicationHandler::replaceChannel(int i) {
  std::unique_ptr<AsynchTCP> old;
  {
    std::lock_guard<std::mutex> guard(channelsMutex_);
    old = std::move(channels_[i]);
  }
  old.reset();  // frees the listening port before the new channel binds it
  std::unique_ptr<AsynchTCP> fresh = makeChannel(i);
  std::lock_guard<std::mutex> guard(channelsMutex_);
  channels_[i] = std::move(fresh);
}

// The lock keeps the channel from being replaced while its status is read. The 0 for a bad index
// or an absent channel equals no ChannelStatus value, so comparisons with a real status simply
// fail.
int32_t ReplicationHandler::channelStatus(int i) const {
  std::lock_guard<std::mutex> guard(channelsMutex_);
  if (i < 0 || i >= count_ || !channels_[i]) return 0;
  return channels_[i]->getStatus();
}

bool ReplicationHandler::isPrimary() const { return getPrimaryIndex() == myIndex_; }

int32_t ReplicationHandler::getPrimaryIndex() const {
  // Until start-up has settled the answer follows the channels themselves: a connect that
  // just failed makes this tracker primary at once, not only at the next poll.
  if (!allSettled_.load(std::memory_order_acquire)) return elect();
  return primaryIndex_.load(std::memory_order_acquire);
}

// An established connection is not enough: heard_ is set by the first keep-alive on the current
// connection and cleared when that connection ends or a new one begins.
bool ReplicationHandler::live(int i) const {
  return heard_[i].load(std::memory_order_acquire) && channelStatus(i) == AsynchTCP::kEstablished;
}

// The deadline, one heartbeat after construction, is tested here as well as in
// updateWhoIsPrimary(), so the answer changes on time even between two polls.
bool ReplicationHandler::settling() const {
  return !allSettled_.load(std::memory_order_acquire) && nowMillis() < settleDeadline_;
}

// Scans upwards and takes the first match. For tracker 2 with tracker 0 broken and tracker 1 live
// the answer is 1; with neither live it is 2, itself. Higher trackers are not looked at. It must
// not be called with channelsMutex_ held, because channelStatus() locks that mutex.
int32_t ReplicationHandler::elect() const {
  const bool starting = settling();
  for (int i = 0; i < myIndex_; ++i) {
    if (live(i)) return i;
    // A lower tracker whose first connect is still under way (or connected but silent) may
    // be the primary: answering as one meanwhile would serve a stale state.
    if (starting && !settled_[i].load(std::memory_order_acquire) && channelStatus(i) != AsynchTCP::kBroken) return i;
  }
  return myIndex_;
}

// Only sets a flag for the polling thread, so several requests within one poll lead to a single
// distribution. run() keeps the same lock while it sends, so a caller can wait here until a
// distribution under way has ended.
void ReplicationHandler::distributeBakfile() {
  openutils::ScopedLock hold(hbf2sLock_.getName());
  if (distributionRequested_) {
    log(kDistributeFn, std::string("the last request-for-distribution") +
                           " is not handled yet and is ignored now; replaced by the new one");
  } else {
    distributionRequested_ = true;
  }
}

bool ReplicationHandler::finishing() { return finish_.stopped(); }

void ReplicationHandler::run() {
  // Starts the first heartbeat period now; new connections do not wait for it, since greet() sends
  // them a keep-alive of their own.
  lastKeepAliveSent_ = nowMillis();
  while (!finishing()) {
    // Goes first, so that a connection completed since the last poll is marked established and
    // greeted before this round elects, sends and reads.
    handleFailedConns();
    updateWhoIsPrimary();
    sendOwedHandover(nowMillis());
    {
      openutils::ScopedLock hold(hbf2sLock_.getName());
      if (distributionRequested_) {
        sendToAll();
        distributionRequested_ = false;
        updateWhoIsPrimary();
      }
    }
    // The test runs once per poll, so the real gap is longer than the heartbeat: with 10000 ms and
    // a 3000 ms poll, keep-alives leave about every 12 s, still within the 20 s down time-out.
    if (nowMillis() - lastKeepAliveSent_ > heartbeat_) {
      lastKeepAliveSent_ = nowMillis();
      sendKeepAlives();
      updateWhoIsPrimary();
    }
    checkKeepAlives(nowMillis());
    updateWhoIsPrimary();
    pollCount_.fetch_add(1);
    finish_.sleepFor(static_cast<long>(pollInterval_));
  }
}

// Decides first whether start-up is over: when each lower tracker has been heard from or has
// failed its first attempt, or when the deadline passes. Tracker 0 has no lower tracker, so it
// settles at its first poll.
void ReplicationHandler::updateWhoIsPrimary() {
  bool nowSettled = allSettled_.load(std::memory_order_relaxed);
  if (!nowSettled) {
    nowSettled = nowMillis() >= settleDeadline_;
    bool each = true;
    for (int i = 0; i < myIndex_; ++i) each = each && settled_[i].load(std::memory_order_relaxed);
    nowSettled = nowSettled || each;
  }
  const int primary = elect();
  if (primary == myIndex_) {
    // A primary owes nobody a hand-over and waits for no confirmation, so a debt left from before
    // must not be paid to a later primary.
    handoverOwed_.store(false, std::memory_order_relaxed);
    awaitingTakeover_ = -1;
  }
  // The polling thread is the one that replaces channels, so it may read channels_ without
  // channelsMutex_; code running on another thread must go through channelStatus().
  int32_t established = 0;
  for (int i = 0; i < count_; ++i) {
    if (i != myIndex_ && channels_[i]->getStatus() == AsynchTCP::kEstablished) ++established;
  }
  established_.store(established, std::memory_order_relaxed);
  openutils::ScopedLock hold(wipLock_.getName());
  if (primary != primaryIndex_.load(std::memory_order_relaxed)) {
    log(kPrimaryFn, "index of primary tracker changed to " + std::to_string(primary) + " (" + addresses_[primary] +
                        ")");
  }
  primaryIndex_.store(primary, std::memory_order_release);
  // Readers switch to the stored index only once it is up to date.
  if (nowSettled) allSettled_.store(true, std::memory_order_release);
}

void ReplicationHandler::sendKeepAlive(int i) {
  const uint8_t k = kKeepAlive;
  if (channels_[i]->syncSend(&k, 1).ok()) {
    log(kSendKeepAlivesFn, "sent a keep-alive to " + addresses_[i]);
  } else {
    log(kSendKeepAlivesFn, "failed sending keep-alive to " + addresses_[i]);
  }
}

void ReplicationHandler::sendKeepAlives() {
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_ || channels_[i]->getStatus() != AsynchTCP::kEstablished) continue;
    sendKeepAlive(i);
  }
}

void ReplicationHandler::greet(int i) {
  replog_.endPeriod(i);
  // Hello state belongs to a single connection. A helloSent_ left over from the last one would
  // stop checkHello() from answering on the new one, and a leftover sentHello_ would let a
  // confirmation go to a tracker that has sent no hello on it.
  wasEstablished_[i] = 1;
  helloSent_[i] = 0;
  sentHello_[i] = 0;
  // The connecting side speaks first; a listening side answers a hello with its own, so a
  // tracker that sends none is never sent one.
  if (i < myIndex_) helloSent_[i] = sendHello(i, false) ? 1 : 0;
  // A keep-alive at once: the other side counts this channel only once one has come.
  sendKeepAlive(i);
}

// Sends a greeting, or with taken set the confirmation of a hand-over, framed like a small file of
// ListHello::kLength bytes; the receiver's readHelloOrIgnore() recognises it by that length and
// its magic.
bool ReplicationHandler::sendHello(int i, bool taken) {
  const ListHello hello{taken, myIndex_, count_, listDigest_};
  const std::string body = hello.encode();
  // The frame type the receiver never takes as a file from this side.
  const uint8_t type = i < myIndex_ ? kBackupFile : kHandoverFile;
  const std::string message = fileMessageHead(type, static_cast<uint32_t>(body.size())) + body;
  return channels_[i]->syncSend(message.data(), message.size()).ok();  // a failure breaks the channel
}

// Only the first keep-alive of a connection goes past the early return. The hand-over has to be
// decided before heard_ is set below, because from then on elect() names tracker i and the test
// for being primary would fail.
void ReplicationHandler::heardKeepAlive(int i, int64_t now) {
  lastKeepAlive_[i] = now;
  if (heard_[i].load(std::memory_order_relaxed)) return;
  // A lower tracker comes alive while this one is primary: this tracker yields now, and
  // hands its state over first, or once the window allows. (While start-up settles this
  // tracker is not primary and has nothing of its own to hand over.)
  if (i < myIndex_ && elect() == myIndex_) {
    // The exchange makes the waiting message appear once per debt. The remaining time is rounded
    // up to whole seconds: 4200 ms left gives (4200 + 999) / 1000 = 5.
    if (now - lastType2Send_ > config_.handoverIntervalMs) {
      sendHandover(i, now);
    } else if (!handoverOwed_.exchange(true, std::memory_order_relaxed)) {
      log(kFailedConnsFn, "the hand-over of " + backupFile_ + " to the new primary " + addresses_[i] +
                              " is due, it waits " +
                              std::to_string((config_.handoverIntervalMs - (now - lastType2Send_) + 999) / 1000) +
                              "s for the end of the hand-over window");
    }
  }
  settled_[i].store(true, std::memory_order_release);
  heard_[i].store(true, std::memory_order_release);
}

void ReplicationHandler::sendHandover(int i, int64_t now) {
  log(kFailedConnsFn, addresses_[i] + " will be the new " + "primary, sending " + backupFile_ + " to it");
  // Taken before the transfer, so an attempt that fails opens a new window too.
  lastType2Send_ = now;
  handoverOwed_.store(false, std::memory_order_relaxed);
  bool save;
  {
    openutils::ScopedLock hold(ldbsLock_.getName());
    // Limits how often hand-overs write the state; within the interval the existing backup file
    // goes out as it is. Only the decision is made under the lock, so the lock is not held during
    // the slow save.
    save = now - lastHandoverSave_ > config_.handoverSaveIntervalMs;
    if (save) lastHandoverSave_ = now;
  }
  if (save) server_.saveState();
  // Until the new primary says it has taken the file in, its periodic files may predate it.
  if (sendFile(backupFile_, i, true)) awaitingTakeover_ = i;
}

// Pays the debt noted by heardKeepAlive() once the window is over. The receiver is whoever is
// primary now, not necessarily the tracker that caused the debt; if that tracker is not live, the
// debt stays for a later poll.
void ReplicationHandler::sendOwedHandover(int64_t now) {
  if (!handoverOwed_.load(std::memory_order_relaxed) || now - lastType2Send_ <= config_.handoverIntervalMs) return;
  const int primary = getPrimaryIndex();
  if (primary < myIndex_ && live(primary)) sendHandover(primary, now);
}

void ReplicationHandler::checkHello(int i, const ListHello& hello) {
  log(kCheckFn, "tracker " + addresses_[i] + " is index " + std::to_string(hello.index) + " of " +
                    std::to_string(hello.count) + " trackers, list digest " + hexText(hello.digest));
  std::string problem;
  // Any of the three differences matters: trackers that number each other differently could elect
  // different primaries. The finding is only reported; the channel stays in use.
  if (hello.index != i || hello.count != count_ || hello.digest != listDigest_) {
    problem = "tracker lists disagree: tracker " + addresses_[i] + " says it is index " + std::to_string(hello.index) +
              " of a list of " + std::to_string(hello.count) + " trackers with digest " + hexText(hello.digest) +
              "; this tracker's list has it at index " + std::to_string(i) + " of " + std::to_string(count_) +
              " with digest " + hexText(listDigest_);
  }
  // Writes only when the finding changes, so reconnecting with the same problem does not repeat
  // it. reported_ starts empty, so a first hello that agrees adds no line here.
  if (problem != reported_[i]) {
    if (!problem.empty()) {
      log(kCheckFn, "\t**\t" + problem);
      if (config_.serverLog) config_.serverLog->severe(problem);
    } else {
      log(kCheckFn, "tracker lists of " + addresses_[i] + " and this tracker agree");
    }
    // Counts trackers whose latest hello disagrees: +1 when a problem appears, 0 when one problem
    // text replaces another, -1 when it clears.
    disagreements_.fetch_add(problem.empty() ? -1 : (reported_[i].empty() ? 1 : 0), std::memory_order_relaxed);
    reported_[i] = problem;
  }
  // Only the listening side answers, and at most once successfully per connection, so two trackers
  // cannot go on answering each other.
  if (i > myIndex_ && !helloSent_[i]) helloSent_[i] = sendHello(i, false) ? 1 : 0;
}

// Called after the type byte has been read, for a type that cannot be a real file from tracker i.
// The length decides: exactly ListHello::kLength bytes are read and decoded, anything else is
// skipped as a stray file.
void ReplicationHandler::readHelloOrIgnore(int i, char type) {
  AsynchTCP& channel = *channels_[i];
  Result<ReceivedBlock> head = channel.syncReceive(4);
  if (!head) return;
  // Decoded before the next receive, which reuses the buffer that head points into.
  const uint32_t length = decodeLength(head->data);
  auto weird = [&] {
    if (type == static_cast<char>(kBackupFile)) {
      log(kCheckFn, std::string("\t**\tWEIRED!!! received a ") + "backup file from " + addresses_[i] +
                        " while the primary is " + addresses_[getPrimaryIndex()] + "; ignore the file");
    } else {
      log(kCheckFn, std::string("\t**\tWEIRED!!! unexpected ") + "type-2 bak-file from " + addresses_[i] +
                        "; ignore it");
    }
  };
  if (length != ListHello::kLength) {
    weird();
    (void)ignoreBakfile(i, length);
    return;
  }
  Result<ReceivedBlock> body = channel.syncReceive(length);
  if (!body) return;
  ListHello hello;
  if (ListHello::decode(body->data, body->length, hello) && hello.taken) {
    log(kCheckFn, "tracker " + addresses_[i] + " has taken the hand-over in");
    // The new primary's files now include what was handed over, so from here on they may replace
    // this tracker's state again.
    if (awaitingTakeover_ == i) awaitingTakeover_ = -1;
  } else if (ListHello::decode(body->data, body->length, hello)) {
    sentHello_[i] = 1;
    checkHello(i, hello);
  } else {
    // The body has already been read, so the stream is in step and ignoreBakfile() must not be
    // called for it.
    weird();
    log(kIgnoreFn, "read and ignored " + std::to_string(length) + " bytes from the socket");
  }
}

// Polls each established channel for one type byte without waiting, then blocks for the rest of
// that message if it has one. Further messages stay queued until the next poll. Only a keep-alive
// renews lastKeepAlive_; files and hellos do not.
void ReplicationHandler::checkKeepAlives(int64_t now) {
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_) continue;
    AsynchTCP& channel = *channels_[i];
    if (channel.getStatus() != AsynchTCP::kEstablished) continue;
    Result<ReceivedBlock> block = channel.asyncReceive(1);
    if (block && block->length == 1) {
      const char type = block->data[0];
      // A failed transfer is logged where it fails and breaks the channel; nothing else to do.
      if (type == static_cast<char>(kBackupFile)) {
        // A file from the primary replaces this tracker's state, except while awaitingTakeover_
        // names that primary: then it is merged, so that entries just handed over are not removed
        // by a file written before they arrived.
        const int primary = getPrimaryIndex();
        if (i > myIndex_) {
          // A higher tracker is never this tracker's primary: its 'b' can only be a hello.
          readHelloOrIgnore(i, type);
        } else if (primary == i && handoverOwed_.load(std::memory_order_relaxed)) {
          // The state still to be handed over is this tracker's own: it must not be replaced.
          log(kCheckFn, "holding back the file from " + addresses_[i] + ": this tracker still owes it a hand-over");
          (void)ignoreBakfile(i);
        } else if (primary == i) {
          (void)pickBakfile(i, /*replace=*/awaitingTakeover_ != i);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! received a ") + "backup file from " + addresses_[i] +
                            " while the primary is " + addresses_[primary] + "; ignore the file");
          (void)ignoreBakfile(i);
        }
      } else if (type == static_cast<char>(kHandoverFile)) {
        if (i < myIndex_) {
          // Hand-overs go to lower trackers only: an 'h' from a lower one can only be a hello.
          readHelloOrIgnore(i, type);
        } else if (isPrimary()) {
          // Confirms only after the file has been received and passed on for loading, and only to
          // a tracker that has itself sent a hello on this connection.
          if (pickBakfile(i, /*replace=*/false) && sentHello_[i]) (void)sendHello(i, true);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! unexpected ") + "type-2 bak-file from " + addresses_[i] +
                            "; ignore it");
          (void)ignoreBakfile(i);
        }
      } else if (type == static_cast<char>(kKeepAlive)) {
        log(kCheckFn, "received a keep-alive from " + addresses_[i]);
        heardKeepAlive(i, now);
      } else {
        log(kCheckFn, std::string("\t**\tWEIRED!!! first byte of ") + "received data is " + type +
                          ", indicating neither a " + "keep-alive message nor a backup file --> disconnect and re-connect");
        // An unknown type has no known length, so the start of the next message cannot be found;
        // only a new connection gets both sides back in step.
        channel.setStatus(AsynchTCP::kBroken);
      }
    }
    // A channel that broke just now is replaced at the next poll; calling it down as well would only mislead.
    if (channel.getStatus() == AsynchTCP::kEstablished && now - lastKeepAlive_[i] > downTimeout_) {
      log(kCheckFn, "tracker " + addresses_[i] + " is down (have not sent any keep-alive for " +
                        std::to_string(downTimeout_ / 1000) + "s)", i);
      // Only marks the channel; handleFailedConns() replaces it at the next poll. lastKeepAlive_
      // is also set when a connection is made, so a tracker that connects and then stays silent is
      // caught as well.
      channel.setStatus(AsynchTCP::kBroken);
    }
  }
}

// Moves each channel on by its status: established and pending ones are left alone, a freshly
// connected one is taken into use, anything else is replaced by a new attempt.
void ReplicationHandler::handleFailedConns() {
  std::string table = "\n";
  for (int i = 0; i < count_; ++i) {
    table += "\t ** " + addresses_[i] + ": ";
    if (i == myIndex_) {
      table += "1 (myself)\n";
    } else {
      table += channels_[i]->getStatus() == AsynchTCP::kEstablished ? "1\n" : "0\n";
    }
  }
  // The table is built on each poll but written only when some tracker's state has changed.
  if (table != lastTable_) {
    replog_.write(ReplicationLog::kHandlerLead, kFailedConnsFn + table);
    lastTable_ = std::move(table);
  }

  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_) continue;
    const int32_t status = channels_[i]->getStatus();
    if (status == AsynchTCP::kEstablished || status == AsynchTCP::kPending) continue;
    if (status == AsynchTCP::kConnected) {
      log(kFailedConnsFn, "updating last_keep_alive[i] for the just-established connection");
      lastKeepAlive_[i] = nowMillis();
      // A keep-alive from an earlier connection must not make this one count as live.
      heard_[i].store(false, std::memory_order_release);
      // Must precede greet(), because a channel refuses to send until it is established.
      channels_[i]->setStatus(AsynchTCP::kEstablished);
      greet(i);
      continue;
    }
    // The first attempt to reach this lower tracker has failed, so the election need not wait for
    // it any longer. If it comes up later, its first keep-alive makes it primary in the normal
    // way.
    if (i < myIndex_ && !heard_[i].load(std::memory_order_relaxed)) settled_[i].store(true, std::memory_order_release);
    heard_[i].store(false, std::memory_order_release);
    // The end of a live channel is a change of state: what repeated before it is counted now.
    if (wasEstablished_[i]) replog_.endPeriod(i);
    wasEstablished_[i] = 0;
    log(kFailedConnsFn, "tracker " + addresses_[i] + " is not connected, re-" +
                            (i < myIndex_ ? "connect to it" : "listen for it"), i);
    replaceChannel(i);
  }
}

// Sends the type byte and length, then the file in pieces. Success means that the bytes were
// handed to the channel, not that the receiver has loaded them; for hand-overs sendHello() with
// taken set reports that.
Status ReplicationHandler::sendFile(const std::string& path, int i, bool type2) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return logged(kSendFileFn, "error opening " + path + " for reading: " + std::strerror(errno));
  }
  // The size comes from the open file rather than the path, so replacing the file at that path in
  // between cannot pair one file's length with another's bytes.
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) {
    return logged(kSendFileFn, "error reading from " + path + ": " + std::strerror(errno));
  }
  const uint32_t length = static_cast<uint32_t>(info.st_size);
  log(kSendFileFn, "sending " + path + " (file_len: " + std::to_string(length) +
                       ", type_2: " + (type2 ? "true" : "false") + ") to " + addresses_[i]);
  AsynchTCP& channel = *channels_[i];
  // The length goes out lowest byte first, as decodeLength() expects: 25600 is 0x6400 and is sent
  // as 00 64 00 00.
  const uint8_t header[5] = {type2 ? kHandoverFile : kBackupFile, static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
  bool sentAll = channel.syncSend(header, sizeof header).ok();
  char piece[kPiece];
  uint32_t left = length;
  while (sentAll && left > 0) {
    // A file of 25600 bytes goes out as 10240, 10240 and 5120.
    const size_t want = std::min<size_t>(kPiece, left);
    const size_t got = std::fread(piece, 1, want, file.get());
    if (got != want) {
      // The length is already on the wire: a short file would leave the receiver
      // waiting for bytes that never come, so the channel is started afresh.
      channel.setStatus(AsynchTCP::kBroken);
      return logged(kSendFileFn, "error reading from " + path + ": " +
                                     (std::ferror(file.get()) ? std::strerror(errno) : "unexpected end of file"));
    }
    if (!channel.syncSend(piece, got)) sentAll = false;
    left -= static_cast<uint32_t>(got);
  }
  file.reset();
  if (!sentAll) return logged(kSendFileFn, "error sending the file " + path + " to " + addresses_[i]);
  log(kSendFileFn, "done with sending the file " + path + " to " + addresses_[i]);
  filesSent_.fetch_add(1, std::memory_order_relaxed);
  return okStatus();
}

void ReplicationHandler::sendToAll() {
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_ || channels_[i]->getStatus() != AsynchTCP::kEstablished) continue;
    (void)sendFile(backupFile_, i, false);  // logs its own failure
    // Sending to several trackers can take longer than a heartbeat. Keep-alives between two files
    // stop the others from declaring this tracker down meanwhile.
    if (nowMillis() - lastKeepAliveSent_ > heartbeat_) {
      lastKeepAliveSent_ = nowMillis();
      sendKeepAlives();
      updateWhoIsPrimary();
    }
  }
}

// Expects the type byte to have been read. The data goes to receivedFile_, and the state is
// touched only once the file is complete and closed, so a broken transfer leaves the running state
// as it was.
Status ReplicationHandler::pickBakfile(int i, bool replace) {
  log(kPickFn, "reading the file from socket to tracker " + addresses_[i]);
  AsynchTCP& channel = *channels_[i];
  Result<ReceivedBlock> head = channel.syncReceive(4);
  if (!head) return head.failure();
  const uint32_t length = decodeLength(head->data);
  std::remove(receivedFile_.c_str());
  File out(std::fopen(receivedFile_.c_str(), "wb"));
  if (!out) {
    // The text is built before ignoreBakfile() runs, since the calls made there can change errno.
    Failure opening = fail("error opening " + receivedFile_ + " for writing, ignoring the received bak-file: " +
                           std::strerror(errno));
    log(kPickFn, opening.text);
    (void)ignoreBakfile(i, length);  // keeps the stream in step; its own failure is logged
    return opening;
  }
  uint32_t left = length;
  while (left > 0) {
    const size_t want = std::min<size_t>(kPiece, left);
    Result<ReceivedBlock> block = channel.syncReceive(want);
    if (!block) {
      // Closes the partial file before removing it, so that no half-received file stays behind to
      // be loaded.
      out.reset();
      std::remove(receivedFile_.c_str());
      return block.failure();
    }
    // Counted before the write is checked, because these bytes have left the socket either way. If
    // writing the first piece of a 25600-byte file fails, 15360 bytes remain to be skipped.
    left -= static_cast<uint32_t>(want);
    if (std::fwrite(block->data, 1, want, out.get()) != want) {
      Failure writing = fail("error writing to " + receivedFile_ + ": " + std::strerror(errno));
      log(kPickFn, writing.text);
      out.reset();
      std::remove(receivedFile_.c_str());
      if (left > 0) (void)ignoreBakfile(i, left);
      return writing;
    }
  }
  // A failing close can lose buffered bytes; such a file must not be taken over.
  if (std::fclose(out.release()) != 0) {
    // The whole body has been read by now, so unlike the failures above this one leaves nothing to
    // skip on the channel.
    Failure closing = fail("error writing to " + receivedFile_ + ": " + std::strerror(errno));
    log(kPickFn, closing.text);
    std::remove(receivedFile_.c_str());
    return closing;
  }
  log(kPickFn, "bak-file received, load it");
  filesReceived_.fetch_add(1, std::memory_order_relaxed);
  if (replace) {
    server_.replaceWithReceived();
  } else {
    server_.loadReceived();
  }
  return okStatus();
}

// Without n the length is still in the stream and is read first. With n the caller has already
// read it, and perhaps part of the body, so n is what remains; 0 reads nothing.
Status ReplicationHandler::ignoreBakfile(int i, std::optional<uint32_t> n) {
  AsynchTCP& channel = *channels_[i];
  log(kIgnoreFn, "ignoring the file from socket to tracker " + addresses_[i]);
  if (!n) {
    Result<ReceivedBlock> head = channel.syncReceive(4);
    if (!head) return head.failure();
    n = decodeLength(head->data);
  }
  uint32_t left = *n;
  while (left > 0) {
    const size_t want = std::min<size_t>(kPiece, left);
    // The block is dropped unread; receiving it is what moves the stream on to the next type byte.
    if (Result<ReceivedBlock> block = channel.syncReceive(want); !block) return block.failure();
    left -= static_cast<uint32_t>(want);
  }
  log(kIgnoreFn, "read and ignored " + std::to_string(*n) + " bytes from the socket");
  return okStatus();
}

}  // namespace tracker
