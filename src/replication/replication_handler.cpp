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

constexpr size_t kPiece = AsynchTCP::TEMP_BUFF_SIZE;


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

ReplicationHandler::ReplicationHandler(int count_, int myIndex_, std::vector<std::string> addresses_,
                                       std::string receivedFile, std::string backupFile, int64_t heartbeat_,
                                       ReplicatedState& server_, const ReplicationConfig& config_)
    : Thread("ReplicationHandler"),
      count(count_),
      myIndex(myIndex_),
      last_keep_alive(static_cast<size_t>(std::max(count_, 0)), 0),
      addresses(std::move(addresses_)),
      received_file(std::move(receivedFile)),
      backup_file(std::move(backupFile)),
      heartbeat(heartbeat_),
      down_timeout(2 * heartbeat_),
      last_type2_send(nowMillis()),
      server(server_),
      config(config_),
      replog(config_.log ? *config_.log : ReplicationLog::standard()),
      poll_interval(pollIntervalFor(heartbeat_)),
      primary_index(myIndex_),
      wip_lock(openutils::objectLockName(this, "-wip")),
      ldbs_lock(openutils::objectLockName(this, "-ldbs")),
      hbf2s_lock(openutils::objectLockName(this, "-hbf2s")) {
  if (count < 1 || myIndex < 0 || myIndex >= count || addresses.size() < static_cast<size_t>(count)) {
    throw std::invalid_argument("ReplicationHandler: index " + std::to_string(myIndex) + " and " +
                                std::to_string(addresses.size()) + " addresses do not fit a list of " +
                                std::to_string(count) + " trackers");
  }
  log(kConstructorFn, "creating the only instance");
  channels.resize(static_cast<size_t>(count));
  // POSIX sockets need no library start-up.
  log(kConstructorFn, "connecting to " + std::to_string(myIndex) + " trackers");
  for (int i = 0; i < myIndex; ++i) channels[i] = make_channel(i);
  log(kConstructorFn, "done with connectings");
  log(kConstructorFn, "accepting " + std::to_string(count - myIndex - 1) + " trackers");
  for (int j = myIndex + 1; j < count; ++j) channels[j] = make_channel(j);
  log(kConstructorFn, "done with listening for connections");
  start();
}

ReplicationHandler::~ReplicationHandler() {
  finish.stop();
  // The channels are destroyed only after the thread that uses them has ended.
  join();
  std::lock_guard<std::mutex> guard(channels_mutex);
  channels.clear();
}

void ReplicationHandler::log(const char* prefix, const std::string& text) {
  replog.write(ReplicationLog::kHandlerLead, prefix + text + "\n");
}

std::unique_ptr<AsynchTCP> ReplicationHandler::make_channel(int i) {
  ChannelOptions options;
  options.local_address = addresses[myIndex];
  options.listen_on_local_address = config.listen_on_own_address;
  options.down_timeout_ms = down_timeout;
  options.log = &replog;
  if (i < myIndex) {
    return std::make_unique<AsynchTCP>(AsynchTCP::connect_mode, addresses[i], config.port_base + myIndex, options);
  }
  return std::make_unique<AsynchTCP>(AsynchTCP::listen_mode, addresses[i], config.port_base + i, options);
}

void ReplicationHandler::replace_channel(int i) {
  std::unique_ptr<AsynchTCP> old;
  {
    std::lock_guard<std::mutex> guard(channels_mutex);
    old = std::move(channels[i]);
  }
  old.reset();  // frees the listening port before the new channel binds it
  std::unique_ptr<AsynchTCP> fresh = make_channel(i);
  std::lock_guard<std::mutex> guard(channels_mutex);
  channels[i] = std::move(fresh);
}

int32_t ReplicationHandler::channelStatus(int i) const {
  std::lock_guard<std::mutex> guard(channels_mutex);
  if (i < 0 || i >= count || !channels[i]) return 0;
  return channels[i]->getStatus();
}

bool ReplicationHandler::isPrimary() const { return getPrimaryIndex() == myIndex; }

int32_t ReplicationHandler::getPrimaryIndex() const {
  openutils::ScopedLock hold(wip_lock.getName());
  return primary_index;
}

int ReplicationHandler::distribute_bakfile() {
  openutils::ScopedLock hold(hbf2s_lock.getName());
  if (distribution_requested) {
    log(kDistributeFn, std::string("the last request-for-distribution") +
                           " is not handled yet and is ignored now; replaced by the new one");
  } else {
    distribution_requested = true;
  }
  return 0;
}

bool ReplicationHandler::finishing() { return finish.stopped(); }

void ReplicationHandler::run() {
  last_keep_alive_sent = nowMillis();
  while (!finishing()) {
    handle_failed_conns();
    update_who_is_primary();
    {
      openutils::ScopedLock hold(hbf2s_lock.getName());
      if (distribution_requested) {
        send_to_all();
        distribution_requested = false;
        update_who_is_primary();
      }
    }
    if (nowMillis() - last_keep_alive_sent > heartbeat) {
      last_keep_alive_sent = nowMillis();
      send_keep_alives();
      update_who_is_primary();
    }
    check_keep_alives(nowMillis());
    update_who_is_primary();
    finish.sleepFor(static_cast<long>(poll_interval));
  }
}

void ReplicationHandler::update_who_is_primary() {
  int primary = myIndex;
  for (int i = 0; i < myIndex; ++i) {
    if (channels[i] && channels[i]->getStatus() == AsynchTCP::established) {
      primary = i;
      break;
    }
  }
  openutils::ScopedLock hold(wip_lock.getName());
  if (primary != primary_index) {
    log(kPrimaryFn, "index of primary tracker changed to " + std::to_string(primary) + " (" + addresses[primary] +
                        ")");
  }
  primary_index = primary;
}

void ReplicationHandler::send_keep_alives() {
  for (int i = 0; i < count; ++i) {
    if (i == myIndex || channels[i]->getStatus() != AsynchTCP::established) continue;
    const uint8_t k = kKeepAlive;
    if (channels[i]->synch_send(&k, 1) == 0) {
      log(kSendKeepAlivesFn, "sent a keep-alive to " + addresses[i]);
    } else {
      log(kSendKeepAlivesFn, "failed sending keep-alive to " + addresses[i]);
    }
  }
}

void ReplicationHandler::check_keep_alives(int64_t now) {
  for (int i = 0; i < count; ++i) {
    if (i == myIndex) continue;
    AsynchTCP& channel = *channels[i];
    if (channel.getStatus() != AsynchTCP::established) continue;
    std::optional<ReceivedBlock> block = channel.asynch_receive(1);
    if (block && block->length == 1) {
      const char type = block->data[0];
      if (type == static_cast<char>(kBackupFile)) {
        const int primary = getPrimaryIndex();
        if (primary == i) {
          pick_bakfile(i);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! received a ") + "backup file from " + addresses[i] +
                            " while the primary is " + addresses[primary] + "; ignore the file");
          ignore_bakfile(i);
        }
      } else if (type == static_cast<char>(kHandoverFile)) {
        if (isPrimary() && myIndex < i) {
          pick_bakfile(i);
        } else {
          log(kCheckFn, std::string("\t**\tWEIRED!!! unexpected ") + "type-2 bak-file from " + addresses[i] +
                            "; ignore it");
          ignore_bakfile(i);
        }
      } else if (type == static_cast<char>(kKeepAlive)) {
        log(kCheckFn, "received a keep-alive from " + addresses[i]);
        last_keep_alive[i] = now;
      } else {
        log(kCheckFn, std::string("\t**\tWEIRED!!! first byte of ") + "received data is " + type +
                          ", indicating neither a " + "keep-alive message nor a backup file --> disconnect and re-connect");
        channel.setStatus(AsynchTCP::broken);
      }
    }
    // A channel that broke just now is replaced at the next poll; calling it down as well would only mislead.
    if (channel.getStatus() == AsynchTCP::established && now - last_keep_alive[i] > down_timeout) {
      log(kCheckFn, "tracker " + addresses[i] + " is down (have not sent any keep-alive for " +
                        std::to_string(down_timeout / 1000) + "s)");
      channel.setStatus(AsynchTCP::broken);
    }
  }
}

void ReplicationHandler::handle_failed_conns() {
  std::string table = "\n";
  for (int i = 0; i < count; ++i) {
    table += "\t ** " + addresses[i] + ": ";
    if (i == myIndex) {
      table += "1 (myself)\n";
    } else {
      table += channels[i]->getStatus() == AsynchTCP::established ? "1\n" : "0\n";
    }
  }
  replog.write(ReplicationLog::kHandlerLead, kFailedConnsFn + table);

  bool type2Sent = false;
  for (int i = 0; i < count; ++i) {
    if (i == myIndex) continue;
    const int32_t status = channels[i]->getStatus();
    if (status == AsynchTCP::established || status == AsynchTCP::pending) continue;
    if (status == AsynchTCP::connected) {
      log(kFailedConnsFn, "updating last_keep_alive[i] for the just-established connection");
      const int64_t now = nowMillis();
      last_keep_alive[i] = now;
      channels[i]->setStatus(AsynchTCP::established);
      if (isPrimary() && i < myIndex && !type2Sent && now - last_type2_send > config.handover_interval_ms) {
        log(kFailedConnsFn, addresses[i] + " will be the new " + "primary, sending " + backup_file + " to it");
        last_type2_send = now;
        bool save;
        {
          openutils::ScopedLock hold(ldbs_lock.getName());
          save = now - last_handover_save > config.handover_save_interval_ms;
          if (save) last_handover_save = now;
        }
        if (save) server.saveState();
        send_file(backup_file, i, true);
        type2Sent = true;
      }
      continue;
    }
    log(kFailedConnsFn, "tracker " + addresses[i] + " is not connected, re-" +
                            (i < myIndex ? "connect to it" : "listen for it"));
    replace_channel(i);
  }
}

int ReplicationHandler::send_file(const std::string& path, int i, bool type2) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    log(kSendFileFn, "error opening " + path + " for reading: " + std::strerror(errno));
    return -1;
  }
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) {
    log(kSendFileFn, "error reading from " + path + ": " + std::strerror(errno));
    return -1;
  }
  const uint32_t length = static_cast<uint32_t>(info.st_size);
  log(kSendFileFn, "sending " + path + " (file_len: " + std::to_string(length) +
                       ", type_2: " + (type2 ? "true" : "false") + ") to " + addresses[i]);
  AsynchTCP& channel = *channels[i];
  const uint8_t header[5] = {type2 ? kHandoverFile : kBackupFile, static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
  bool sentAll = channel.synch_send(header, sizeof header) == 0;
  char piece[kPiece];
  uint32_t left = length;
  while (sentAll && left > 0) {
    const size_t want = std::min<size_t>(kPiece, left);
    const size_t got = std::fread(piece, 1, want, file.get());
    if (got != want) {
      // The length is already on the wire: a short file would leave the receiver
      // waiting for bytes that never come, so the channel is started afresh.
      log(kSendFileFn, "error reading from " + path + ": " +
                           (std::ferror(file.get()) ? std::strerror(errno) : "unexpected end of file"));
      channel.setStatus(AsynchTCP::broken);
      return -1;
    }
    if (channel.synch_send(piece, got) != 0) sentAll = false;
    left -= static_cast<uint32_t>(got);
  }
  if (!sentAll) log(kSendFileFn, "error sending the file " + path + " to " + addresses[i]);
  file.reset();
  if (sentAll) log(kSendFileFn, "done with sending the file " + path + " to " + addresses[i]);
  return 0;
}

void ReplicationHandler::send_to_all() {
  for (int i = 0; i < count; ++i) {
    if (i == myIndex || channels[i]->getStatus() != AsynchTCP::established) continue;
    send_file(backup_file, i, false);
    if (nowMillis() - last_keep_alive_sent > heartbeat) {
      last_keep_alive_sent = nowMillis();
      send_keep_alives();
      update_who_is_primary();
    }
  }
}

int ReplicationHandler::pick_bakfile(int i) {
  log(kPickFn, "reading the file from socket to tracker " + addresses[i]);
  AsynchTCP& channel = *channels[i];
  std::optional<ReceivedBlock> head = channel.synch_receive(4);
  if (!head) return -1;
  const uint32_t length = decodeLength(head->data);
  std::remove(received_file.c_str());
  File out(std::fopen(received_file.c_str(), "wb"));
  if (!out) {
    log(kPickFn, "error opening " + received_file + " for writing, ignoring the received bak-file: " +
                     std::strerror(errno));
    ignore_bakfile(i, length);
    return -1;
  }
  uint32_t left = length;
  while (left > 0) {
    const size_t want = std::min<size_t>(kPiece, left);
    std::optional<ReceivedBlock> block = channel.synch_receive(want);
    if (!block) {
      out.reset();
      std::remove(received_file.c_str());
      return -1;
    }
    left -= static_cast<uint32_t>(want);
    if (std::fwrite(block->data, 1, want, out.get()) != want) {
      log(kPickFn, "error writing to " + received_file + ": " + std::strerror(errno));
      out.reset();
      std::remove(received_file.c_str());
      if (left > 0) ignore_bakfile(i, left);
      return -1;
    }
  }
  // A failing close can lose buffered bytes; such a file must not be taken over.
  if (std::fclose(out.release()) != 0) {
    log(kPickFn, "error writing to " + received_file + ": " + std::strerror(errno));
    std::remove(received_file.c_str());
    return -1;
  }
  log(kPickFn, "bak-file received, load it");
  server.loadReceived();
  return 0;
}

int ReplicationHandler::ignore_bakfile(int i, std::optional<uint32_t> n) {
  AsynchTCP& channel = *channels[i];
  log(kIgnoreFn, "ignoring the file from socket to tracker " + addresses[i]);
  if (!n) {
    std::optional<ReceivedBlock> head = channel.synch_receive(4);
    if (!head) return -1;
    n = decodeLength(head->data);
  }
  uint32_t left = *n;
  while (left > 0) {
    const size_t want = std::min<size_t>(kPiece, left);
    if (!channel.synch_receive(want)) return -1;
    left -= static_cast<uint32_t>(want);
  }
  log(kIgnoreFn, "read and ignored " + std::to_string(*n) + " bytes from the socket");
  return 0;
}

}  // namespace tracker
