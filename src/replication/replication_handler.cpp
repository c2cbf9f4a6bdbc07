#include "replication/replication_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/clock.h"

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

constexpr size_t kPiece = AsynchTCP::kTempBuffSize;


// (heartbeat - 1000) / 2, at most 3 s; heartbeats under 1.2 s would give a pause too
// short (or negative) to be useful, so the pause never drops below 100 ms.
int64_t pollIntervalFor(int64_t heartbeat) {
  return std::clamp<int64_t>((heartbeat - 1000) / 2, 100, 3000);
}

// The 4-byte little-endian length that follows a file message's type byte.
uint32_t decodeLength(const char* bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::mutex instanceMutex;
ReplicationHandler* theInstance = nullptr;

}  // namespace

ReplicationHandler* ReplicationHandler::instance(int count, int myIndex, const std::vector<std::string>& addresses,
                                                 const std::string& receivedFile, const std::string& backupFile,
                                                 int64_t heartbeat, ReplicatedState* server) {
  std::lock_guard<std::mutex> guard(instanceMutex);
  if (count < 0 || theInstance != nullptr) return theInstance;
  if (server == nullptr) throw std::invalid_argument("ReplicationHandler::instance(): no server");
  theInstance = new ReplicationHandler(count, myIndex, addresses, receivedFile, backupFile, heartbeat, *server);
  return theInstance;
}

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
      primaryIndex_(ownIndex),
      wipLock_(openutils::objectLockName(this, "-wip")),
      ldbsLock_(openutils::objectLockName(this, "-ldbs")),
      hbf2sLock_(openutils::objectLockName(this, "-hbf2s")) {
  if (count_ < 1 || myIndex_ < 0 || myIndex_ >= count_ || addresses_.size() < static_cast<size_t>(count_)) {
    throw std::invalid_argument("ReplicationHandler: index " + std::to_string(myIndex_) + " and " +
                                std::to_string(addresses_.size()) + " addresses do not fit a list of " +
                                std::to_string(count_) + " trackers");
  }
  log(kConstructorFn, "creating the only instance");
  channels_.resize(static_cast<size_t>(count_));
  // POSIX sockets need no library start-up.
  log(kConstructorFn, "connecting to " + std::to_string(myIndex_) + " trackers");
  for (int i = 0; i < myIndex_; ++i) channels_[i] = makeChannel(i);
  log(kConstructorFn, "done with connectings");
  log(kConstructorFn, "accepting " + std::to_string(count_ - myIndex_ - 1) + " trackers");
  for (int j = myIndex_ + 1; j < count_; ++j) channels_[j] = makeChannel(j);
  log(kConstructorFn, "done with listening for connections");
  start();
}

ReplicationHandler::~ReplicationHandler() {
  finish_.stop();
  // The channels are destroyed only after the thread that uses them has ended.
  join();
  std::lock_guard<std::mutex> guard(channelsMutex_);
  channels_.clear();
}

void ReplicationHandler::log(const char* prefix, const std::string& text) {
  replog_.write(ReplicationLog::kHandlerLead, prefix + text + "\n");
}

Failure ReplicationHandler::logged(const char* prefix, const std::string& text) {
  log(prefix, text);
  return fail(text);
}

std::unique_ptr<AsynchTCP> ReplicationHandler::makeChannel(int i) {
  ChannelOptions options;
  options.localAddress = addresses_[myIndex_];
  options.listenOnLocalAddress = config_.listenOnOwnAddress;
  options.downTimeoutMs = downTimeout_;
  options.log = &replog_;
  if (i < myIndex_) {
    return std::make_unique<AsynchTCP>(AsynchTCP::kConnectMode, addresses_[i], config_.portBase + myIndex_, options);
  }
  return std::make_unique<AsynchTCP>(AsynchTCP::kListenMode, addresses_[i], config_.portBase + i, options);
}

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

int32_t ReplicationHandler::channelStatus(int i) const {
  std::lock_guard<std::mutex> guard(channelsMutex_);
  if (i < 0 || i >= count_ || !channels_[i]) return 0;
  return channels_[i]->getStatus();
}

bool ReplicationHandler::isPrimary() const { return getPrimaryIndex() == myIndex_; }

int32_t ReplicationHandler::getPrimaryIndex() const { return primaryIndex_.load(std::memory_order_acquire); }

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
  lastKeepAliveSent_ = nowMillis();
  while (!finishing()) {
    handleFailedConns();
    updateWhoIsPrimary();
    {
      openutils::ScopedLock hold(hbf2sLock_.getName());
      if (distributionRequested_) {
        sendToAll();
        distributionRequested_ = false;
        updateWhoIsPrimary();
      }
    }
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

void ReplicationHandler::updateWhoIsPrimary() {
  int primary = myIndex_;
  for (int i = 0; i < myIndex_; ++i) {
    if (channels_[i] && channels_[i]->getStatus() == AsynchTCP::kEstablished) {
      primary = i;
      break;
    }
  }
  openutils::ScopedLock hold(wipLock_.getName());
  if (primary != primaryIndex_.load(std::memory_order_relaxed)) {
    log(kPrimaryFn, "index of primary tracker changed to " + std::to_string(primary) + " (" + addresses_[primary] +
                        ")");
  }
  primaryIndex_.store(primary, std::memory_order_release);
}

void ReplicationHandler::sendKeepAlives() {
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_ || channels_[i]->getStatus() != AsynchTCP::kEstablished) continue;
    const uint8_t k = kKeepAlive;
    if (channels_[i]->syncSend(&k, 1).ok()) {
      log(kSendKeepAlivesFn, "sent a keep-alive to " + addresses_[i]);
    } else {
      log(kSendKeepAlivesFn, "failed sending keep-alive to " + addresses_[i]);
    }
  }
}

void ReplicationHandler::checkKeepAlives(int64_t now) {
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_) continue;
    AsynchTCP& channel = *channels_[i];
    if (channel.getStatus() != AsynchTCP::kEstablished) continue;
    Result<ReceivedBlock> block = channel.asyncReceive(1);
    if (block && block->length == 1) {
      const char type = block->data[0];
      if (type == static_cast<char>(kBackupFile)) {
        const int primary = getPrimaryIndex();
        // A failed transfer is logged where it fails and breaks the channel; nothing else to do.
        if (primary == i) {
          (void)pickBakfile(i);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! received a ") + "backup file from " + addresses_[i] +
                            " while the primary is " + addresses_[primary] + "; ignore the file");
          (void)ignoreBakfile(i);
        }
      } else if (type == static_cast<char>(kHandoverFile)) {
        if (isPrimary() && myIndex_ < i) {
          (void)pickBakfile(i);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! unexpected ") + "type-2 bak-file from " + addresses_[i] +
                            "; ignore it");
          (void)ignoreBakfile(i);
        }
      } else if (type == static_cast<char>(kKeepAlive)) {
        log(kCheckFn, "received a keep-alive from " + addresses_[i]);
        lastKeepAlive_[i] = now;
      } else {
        log(kCheckFn, std::string("\t**\tWEIRED!!! first byte of ") + "received data is " + type +
                          ", indicating neither a " + "keep-alive message nor a backup file --> disconnect and re-connect");
        channel.setStatus(AsynchTCP::kBroken);
      }
    }
    // A channel that broke just now is replaced at the next poll; calling it down as well would only mislead.
    if (channel.getStatus() == AsynchTCP::kEstablished && now - lastKeepAlive_[i] > downTimeout_) {
      log(kCheckFn, "tracker " + addresses_[i] + " is down (have not sent any keep-alive for " +
                        std::to_string(downTimeout_ / 1000) + "s)");
      channel.setStatus(AsynchTCP::kBroken);
    }
  }
}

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
  if (table != lastTable_) {
    replog_.write(ReplicationLog::kHandlerLead, kFailedConnsFn + table);
    lastTable_ = std::move(table);
  }

  bool type2Sent = false;
  for (int i = 0; i < count_; ++i) {
    if (i == myIndex_) continue;
    const int32_t status = channels_[i]->getStatus();
    if (status == AsynchTCP::kEstablished || status == AsynchTCP::kPending) continue;
    if (status == AsynchTCP::kConnected) {
      log(kFailedConnsFn, "updating last_keep_alive[i] for the just-established connection");
      const int64_t now = nowMillis();
      lastKeepAlive_[i] = now;
      channels_[i]->setStatus(AsynchTCP::kEstablished);
      if (isPrimary() && i < myIndex_ && !type2Sent && now - lastType2Send_ > config_.handoverIntervalMs) {
        log(kFailedConnsFn, addresses_[i] + " will be the new " + "primary, sending " + backupFile_ + " to it");
        lastType2Send_ = now;
        bool save;
        {
          openutils::ScopedLock hold(ldbsLock_.getName());
          save = now - lastHandoverSave_ > config_.handoverSaveIntervalMs;
          if (save) lastHandoverSave_ = now;
        }
        if (save) server_.saveState();
        (void)sendFile(backupFile_, i, true);  // logs its own failure
        type2Sent = true;
      }
      continue;
    }
    log(kFailedConnsFn, "tracker " + addresses_[i] + " is not connected, re-" +
                            (i < myIndex_ ? "connect to it" : "listen for it"));
    replaceChannel(i);
  }
}

Status ReplicationHandler::sendFile(const std::string& path, int i, bool type2) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return logged(kSendFileFn, "error opening " + path + " for reading: " + std::strerror(errno));
  }
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) {
    return logged(kSendFileFn, "error reading from " + path + ": " + std::strerror(errno));
  }
  const uint32_t length = static_cast<uint32_t>(info.st_size);
  log(kSendFileFn, "sending " + path + " (file_len: " + std::to_string(length) +
                       ", type_2: " + (type2 ? "true" : "false") + ") to " + addresses_[i]);
  AsynchTCP& channel = *channels_[i];
  const uint8_t header[5] = {type2 ? kHandoverFile : kBackupFile, static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
  bool sentAll = channel.syncSend(header, sizeof header).ok();
  char piece[kPiece];
  uint32_t left = length;
  while (sentAll && left > 0) {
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
    if (nowMillis() - lastKeepAliveSent_ > heartbeat_) {
      lastKeepAliveSent_ = nowMillis();
      sendKeepAlives();
      updateWhoIsPrimary();
    }
  }
}

Status ReplicationHandler::pickBakfile(int i) {
  log(kPickFn, "reading the file from socket to tracker " + addresses_[i]);
  AsynchTCP& channel = *channels_[i];
  Result<ReceivedBlock> head = channel.syncReceive(4);
  if (!head) return head.failure();
  const uint32_t length = decodeLength(head->data);
  std::remove(receivedFile_.c_str());
  File out(std::fopen(receivedFile_.c_str(), "wb"));
  if (!out) {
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
      out.reset();
      std::remove(receivedFile_.c_str());
      return block.failure();
    }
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
    Failure closing = fail("error writing to " + receivedFile_ + ": " + std::strerror(errno));
    log(kPickFn, closing.text);
    std::remove(receivedFile_.c_str());
    return closing;
  }
  log(kPickFn, "bak-file received, load it");
  filesReceived_.fetch_add(1, std::memory_order_relaxed);
  server_.loadReceived();
  return okStatus();
}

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
    if (Result<ReceivedBlock> block = channel.syncReceive(want); !block) return block.failure();
    left -= static_cast<uint32_t>(want);
  }
  log(kIgnoreFn, "read and ignored " + std::to_string(*n) + " bytes from the socket");
  return okStatus();
}

}  // namespace tracker
