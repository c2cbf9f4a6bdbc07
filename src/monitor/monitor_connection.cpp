/*
 * Serves one monitor client on a thread of its own: run() reads frames, login() has to succeed
 * first, and handle() then checks the account's level and carries out the request. Changes in the
 * tracker arrive on other threads through queuePeerEvent() and queueFileEvent(), which keep them
 * under "clientDesc" until sendState() swaps the queues out and sends them. If a queue had to drop
 * records, sendState() sends a paged snapshot instead. The login state belongs to the connection's
 * thread, while running_ is atomic because stop() may come from elsewhere.
 */
#include "monitor/monitor_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/login_guard.h"
#include "db/dbmgr.h"
#include "monitor/monitor_batches.h"
#include "monitor/monitor_daemon.h"
#include "monitor/monitor_msgs.h"
#include "monitor/monitor_source.h"

namespace tracker {

namespace {
using openutils::ScopedLock;
namespace locks = openutils::locks;

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string typeName(uint8_t type) {
  switch (static_cast<MonitorType>(type)) {
    case MonitorType::kAuth: return "AuthMsg";
    case MonitorType::kAllDataReq: return "AllDataReqMsg";
    case MonitorType::kMainDataReq: return "MonitorMsg";
    case MonitorType::kContentMgtReq: return "ContentMgtReqMsg";
    case MonitorType::kGroupMediaEdit: return "GroupMediaEditMsg";
    case MonitorType::kEditPolicy: return "EditPolicyMsg";
    case MonitorType::kAccountsEdit: return "AccountsEditMsg";
    case MonitorType::kAccountReq: return "AccountReqMsg";
    case MonitorType::kInsertMedia: return "InsertMediaMsg";
    default: return "unknown";
  }
}

template <typename Batches>
void sendAll(int socket, const Batches& batches) {
  // Answers other than the login and main data are sent once; a failed send shows up as
  // the end of the connection at its next receive.
  for (const auto& m : batches) (void)m->send(socket);
}
}  // namespace

MonitorConnection::MonitorConnection(MonitorDaemon& daemon, const MonitorServices& services,
                                     UniqueFd socket, const Endpoint& remote)
    : Thread("MonitorConnection"),
      daemon_(daemon),
      services_(services),
      socket_(std::move(socket)),
      remote_(remote),
      buffer_(MonitorMsg::kBufferSize) {}

// The thread uses the members until run() returns, so it is joined before they go. For the same
// reason the destructor must not run on the connection's own thread.
MonitorConnection::~MonitorConnection() {
  stop();
  join();
}

// running_ is cleared before the shutdown, so the thread that the shutdown wakes finds it false
// and leaves its loop. The socket is shut down, not closed: the descriptor number stays taken
// until the object is destroyed and cannot pass to another connection while this thread still uses
// it.
void MonitorConnection::stop() {
  running_ = false;
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
}

// handle() drops a request for which this returns 0, without a log line or an answer, so a new
// request type does nothing until it is listed here.
int MonitorConnection::requiredLevel(uint8_t type) {
  switch (static_cast<MonitorType>(type)) {
    case MonitorType::kMainDataReq:
    case MonitorType::kAllDataReq:
    case MonitorType::kContentMgtReq:
      return 1;
    case MonitorType::kInsertMedia:
    case MonitorType::kGroupMediaEdit:
    case MonitorType::kEditPolicy:
      return 2;
    case MonitorType::kAccountsEdit:
    case MonitorType::kAccountReq:
      return 3;
    default:
      return 0;
  }
}

std::string MonitorConnection::who() const {
  return authenticated_ ? "monitor user \"" + user_ + "\" at " + remote_.toString()
                        : "monitor client at " + remote_.toString();
}

void MonitorConnection::run() {
  say("MonitorClient Connected. Handling requests...\n");
  // One deadline for the whole login phase, taken before the loop, so failed attempts do not
  // extend it. With 10000 ms, a wrong guess at 9 s leaves 1 s.
  const int64_t loginDeadline = monotonicMillis() + services_.options.loginTimeoutMs;
  while (running_) {
    MonitorReceipt got = receiveMonitorMsg(socket_.get(), buffer_.data(), authenticated_ ? -1 : loginDeadline);
    // A receive cut short by stop() can look like a closed or failed one; leave without reporting
    // it.
    if (!running_) break;
    if (got.timedOut) {
      const int ms = services_.options.loginTimeoutMs;
      services_.log.warning("Closing the " + who() + ": no login within " +
                            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
      break;
    }
    if (got.count == 0) break;
    if (got.count < 0) {
      if (got.error > 0) say("WSAGetLastError() " + std::to_string(got.error) + "\n");
      break;
    }
    if (!authenticated_) {
      // Before a login nothing but a well-formed login is taken.
      if (!got.msg || got.type != static_cast<uint8_t>(MonitorType::kAuth)) {
        services_.log.warning("Closing the " + who() + ": request type " + std::to_string(got.type) +
                              " before logging in");
        break;
      }
      login(static_cast<const AuthMsg&>(*got.msg));
      continue;
    }
    if (!got.msg) {
      services_.log.warning("Monitor frame of type " + std::to_string(got.type) + " from " + who() +
                            " is unknown or malformed; skipped");
      continue;
    }
    handle(*got.msg);
  }
  say("Closing a monitor connection.\n");
  ::shutdown(socket_.get(), SHUT_RDWR);
  // The last use of the object by this thread: from here on the daemon may destroy it, and the
  // destructor's join waits until run() has returned.
  daemon_.removeClient(this);
}

// Sends one answer, 0 for a refusal or else the level granted, and only then decides whether the
// connection goes on, so a client that is shut out still gets its 0.
void MonitorConnection::login(const AuthMsg& request) {
  const std::string address = remote_.dotted();
  const LoginGuard::Outcome outcome = services_.logins.check(request.getUsername(), request.getPassword(), address);
  // The level counts only if the guard really checked the login; a locked-out or busy outcome
  // becomes level 0 and is counted as a failed login.
  const int level = outcome.kind == LoginGuard::Outcome::kChecked ? outcome.level : 0;
  uint8_t answer = 0;
  bool shutOut = false;
  if (level < 1) {
    say("MonitorClient (" + request.getUsername() +
        ") failed to authenticate, or does not have monitor privilages.\n");
    ++failedLogins_;
    daemon_.countFailedLogin();
    if (outcome.kind == LoginGuard::Outcome::kLockedOut) {
      // Checked no more on this connection: one line, not one a guess.
      services_.log.warning("Closing the " + who() + ": logins from " + LoginGuard::addressKey(address) +
                            " are refused for now after too many failed logins");
      shutOut = true;
    } else if (outcome.kind == LoginGuard::Outcome::kBusy) {
      if (outcome.busyToReport > 0) {
        services_.log.warning("Monitor login of user \"" + escapeForLog(request.getUsername()) + "\" from " +
                              address + " refused: " + services_.logins.busyReason(outcome));
      }
    } else if (outcome.lockoutStarted) {
      services_.log.warning("Monitor logins from " + LoginGuard::addressKey(address) + " " +
                            services_.logins.lockoutReason(outcome) + " (dashboard logins too)");
    }
  } else {
    authenticated_ = true;
    user_ = request.getUsername();
    // Levels above 3 are cut to 3: an account with level 7 is answered 3 and holds level_ 3.
    answer = level == 1 ? 1 : level == 2 ? 2 : 3;
    level_ = answer;
    say("MonitorClient authenticated.\n");
  }
  if (AuthMsg_Ack(answer).send(socket_.get()) != 4) {
    say("MonitorClient: Error sending AuthAck to monitor client\n");
  }
  // With maxFailedLogins 3, the third refusal on a connection is still answered, then logged, and
  // ends the loop in run(). A lockout ends it at once, whatever the count.
  if (shutOut) {
    running_ = false;
  } else if (!authenticated_ && failedLogins_ >= services_.options.maxFailedLogins) {
    services_.log.warning("Closing the " + who() + ": " + std::to_string(failedLogins_) +
                          " failed logins");
    running_ = false;
  }
}

// The order matters: the level is read again before it is compared, so the comparison uses the
// account's present rights, and the request itself touches nothing before it has passed. The casts
// below rely on the type byte naming the class of the message object.
void MonitorConnection::handle(const MonitorMsg& request) {
  const uint8_t type = request.getType();
  const int needed = requiredLevel(type);
  if (needed == 0) return;
  if (!recheckLevel()) return;
  if (level_ < needed) {
    services_.log.warning("Refused request type " + std::to_string(type) + " (" + typeName(type) +
                          ") of monitor user \"" + user_ + "\" with level " + std::to_string(level_) +
                          "; it needs level " + std::to_string(needed));
    return;
  }
  MonitorSource& source = services_.source;
  DBMgr& db = services_.db;
  switch (static_cast<MonitorType>(type)) {
    case MonitorType::kMainDataReq:
      sendMainData();
      break;
    case MonitorType::kAllDataReq:
      sendState(static_cast<const AllDataReqMsg&>(request).isFull());
      break;
    case MonitorType::kContentMgtReq:
      sendContentList(static_cast<const ContentMgtReqMsg&>(request).getWhat());
      break;
    case MonitorType::kInsertMedia: {
      const auto& m = static_cast<const InsertMediaMsg&>(request);
      services_.log.info("Monitor user \"" + user_ + "\": " + m.toString());
      (void)db.insertMedia(m.getMedia(), m.getGroupid());  // a failure is logged by the database layer
      source.catalogueChanged();
      break;
    }
    case MonitorType::kGroupMediaEdit: {
      const auto& m = static_cast<const GroupMediaEditMsg&>(request);
      services_.log.info("Monitor user \"" + user_ + "\": " + m.toString());
      db.editGroupMedia(m.getOp(), m.getGroupid(), m.getFileid());
      source.catalogueChanged();
      break;
    }
    case MonitorType::kEditPolicy: {
      const auto& m = static_cast<const EditPolicyMsg&>(request);
      services_.log.info("Monitor user \"" + user_ + "\": " + m.toString());
      const int32_t result = db.editPolicy(m.getOp(), m.getPolicy());
      source.catalogueChanged();
      (void)EditPolicyMsg_Ack(m.getOp(), result).send(socket_.get());
      break;
    }
    case MonitorType::kAccountsEdit: {
      const auto& m = static_cast<const AccountsEditMsg&>(request);
      services_.log.info("Monitor user \"" + user_ + "\": " + m.toString());
      // The password is handed on for op 1 alone; for any other op the database layer gets an
      // empty string in its place.
      db.editAccount(m.getOp(), m.getUsername(), m.getOp() == 1 ? m.getPassword() : std::string(),
                     m.getLevel());
      break;
    }
    case MonitorType::kAccountReq: {
      const AccountReqMsg_Ack answer(db.getAllUsers());
      if (answer.droppedAccounts() > 0) {
        services_.log.warning("Account list for " + who() + " leaves out " +
                              std::to_string(answer.droppedAccounts()) +
                              " accounts: one answer carries at most 255");
      }
      (void)answer.send(socket_.get());
      break;
    }
    default:
      break;
  }
}

// With level_ 3, a stored level of 2 lowers it to 2, so an accounts request is refused in this
// same call of handle(); a stored 0 ends the connection. With level_ 2, a stored 3 changes
// nothing.
bool MonitorConnection::recheckLevel() {
  Result<int32_t> now = services_.db.accountLevel(user_);
  if (!now) return true;  // logged by the database layer; the level last known stands meanwhile
  if (*now >= level_) return true;  // a raised level needs a new login
  if (*now < 1) {
    services_.log.warning("Closing the " + who() + ": the account is gone or has no monitor rights any more");
    running_ = false;
    return false;
  }
  services_.log.warning("The " + who() + " has level " + std::to_string(*now) + " now, down from " +
                        std::to_string(level_));
  level_ = *now;
  return true;
}

void MonitorConnection::sendMainData() {
  const MonitorFigures f = services_.source.figures();
  MainData d;
  d.first = firstUpdate_ ? 1 : 0;
  // If the clock reads earlier than the start time, the negative difference would become a huge
  // unsigned number. Start 1000 and now 990 give an uptime of 0.
  const int64_t up = nowSeconds() - f.startTime;
  d.uptime = static_cast<uint32_t>(up < 0 ? 0 : up);
  d.fileCount = f.fileCount;
  d.peerCount = f.peerCount;
  d.updateCount = MainData::field(f.updateCount);
  d.peerSentMB = MainData::field(f.peerSentMB);
  d.peerReceivedMB = MainData::field(f.peerReceivedMB);
  d.remainderMB = MainData::field(f.remainderMB);
  d.primaryAddress = f.primaryAddress;
  d.ownAddress = f.ownAddress;
  if (MainDataReq_Ack(d).send(socket_.get()) != MonitorMsg::kHeaderSize + MainDataReq_Ack::kBodyLength) {
    say("MonitorClient: Error sending main update to monitor\n");
  }
  firstUpdate_ = false;
}

// The page size is queueLimit held between kAllDataBatch and kSnapshotPage, so a limit of 5000
// gives 1024. std::clamp needs its lower bound not to exceed the upper one, so the two constants
// must keep that order.
void MonitorConnection::sendSnapshot() {
  // Records are copied a page at a time (never more than the change queue may hold) and
  // sent as they come, so a snapshot of a million peers holds a page, not the tables.
  const size_t page = std::clamp(services_.options.queueLimit, kAllDataBatch, kSnapshotPage);
  streamSnapshot(services_.source.filePages(), services_.source.peerPages(), page, services_.media,
                 [&](const AllDataReqMsg_Ack& m) { (void)m.send(socket_.get()); });
}

// A full request leaves the queues and the overflow flag as they are; what they hold is dealt with
// at the next change request.
void MonitorConnection::sendState(bool full) {
  if (full) {
    sendSnapshot();
    return;
  }
  std::deque<QueuedFile> queuedFiles;
  std::deque<PeerEvent> queuedPeers;
  bool overflowed = false;
  {
    // A swap takes constant time, so notifying threads wait only briefly, and the media lookups
    // and sends below run without the lock. The flag is taken in the same section so that it
    // belongs to exactly these records; a later drop counts for the next request.
    ScopedLock guard(locks::kClientDesc);
    queuedFiles.swap(fileEvents_);
    queuedPeers.swap(peerEvents_);
    overflowed = overflowed_;
    overflowed_ = false;
  }
  if (overflowed) {
    // Records were lost: what the client holds cannot be brought up to date by changes.
    // The queues were emptied together with the snapshot's start, so a change made during
    // the snapshot comes again with the next request, which does no harm.
    sendSnapshot();
    return;
  }
  std::vector<FileEntry> files;
  std::vector<PeerEntry> peers;
  // One catalogue lookup for each distinct file in this batch: ten queued changes of the same file
  // cost one getMedia() call.
  std::map<FileId, std::vector<MediaData>> media;
  for (const QueuedFile& q : queuedFiles) {
    auto it = media.find(q.fileId);
    if (it == media.end()) it = media.emplace(q.fileId, services_.media.getMedia(q.fileId)).first;
    files.push_back(FileEntry::from(FileRecord::make(q.op, q.peer, q.fileId, it->second)));
  }
  for (const PeerEvent& e : queuedPeers) peers.push_back(PeerEntry::from(e));
  sendAll(socket_.get(), allDataBatches(files, peers));
}

// Any other value of what matches neither branch and gets no answer.
void MonitorConnection::sendContentList(uint8_t what) {
  if (what == ContentMgtReqMsg::kPolicies) {
    sendAll(socket_.get(), policyBatches(services_.db.getAllPolicies()));
  } else if (what == ContentMgtReqMsg::kMedia) {
    sendAll(socket_.get(), mediaBatches(services_.db.getGroupMediaList()));
  }
}

// One flag covers both queues and stays set until sendState() takes it, so a long overflow gives
// one log line. who() is not used because it reads fields that the connection's thread may be
// changing.
void MonitorConnection::noteOverflow() {
  if (overflowed_) return;
  overflowed_ = true;
  // Runs on a notifying thread: only the connection's constant fields may be read here.
  services_.log.warning("Change queue of the monitor client at " + remote_.toString() + " is full (" +
                        std::to_string(services_.options.queueLimit) +
                        " records): dropping the oldest; its next change request gets a full snapshot");
}

// The limit holds for each queue by itself. With a limit of 3 and a, b, c queued, d pushes out a
// and leaves b, c, d. The limit must be at least 1, which the daemon's constructor sees to; with
// 0, pop_front() would meet an empty queue.
void MonitorConnection::queuePeerEvent(uint8_t op, const Peer& peer) {
  ScopedLock guard(locks::kClientDesc);
  if (peerEvents_.size() >= services_.options.queueLimit) {
    peerEvents_.pop_front();
    noteOverflow();
  }
  peerEvents_.push_back(PeerEvent{op, peer});
}

void MonitorConnection::queueFileEvent(uint8_t op, const Peer& peer, const FileId& fileId) {
  ScopedLock guard(locks::kClientDesc);
  if (fileEvents_.size() >= services_.options.queueLimit) {
    fileEvents_.pop_front();
    noteOverflow();
  }
  fileEvents_.push_back(QueuedFile{op, peer, fileId});
}

}  // namespace tracker
