/*
 * Speaks the client's half of the monitor protocol over one blocking socket. A query sends its
 * request and then reads through receive(), which receiveAs() narrows to the expected message type
 * and receiveList() repeats up to the closing message. Answers are matched to requests by order
 * and type alone, so each answer must be read to its end before the next query. The edits other
 * than editPolicy() only send; sync() serves to wait for them.
 */
#include "monitor/monitor_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tracker {

Result<std::unique_ptr<MonitorClient>> MonitorClient::connect(const std::string& host, uint16_t port,
                                                              int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  // Frees the whole address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int lastError = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      lastError = errno;
      continue;
    }
    // Addresses are tried in the resolver's order and the first that accepts wins; a failure moves
    // on to the next one.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      return std::make_unique<MonitorClient>(std::move(fd), timeoutMs);
    }
    // Saved at once, since later calls may change errno; if no address works, the last error is
    // the one reported.
    lastError = errno;
  }
  return fail("cannot connect to " + host + ":" + service + ": " + std::strerror(lastError), lastError);
}

MonitorClient::MonitorClient(UniqueFd socket, int timeoutMs)
    : socket_(std::move(socket)), timeoutMs_(timeoutMs), buffer_(MonitorMsg::kBufferSize) {}

Status MonitorClient::send(const MonitorMsg& message) {
  // Anything but the full frame length counts as failure, a partly sent frame included.
  if (message.send(socket_.get()) != message.frameLength()) {
    return fail("sending " + message.toString() + " failed: " + std::strerror(errno), errno);
  }
  return okStatus();
}

Result<std::unique_ptr<MonitorMsg>> MonitorClient::receive() {
  // The limit is passed as a point in time on the monotonic clock, so it is fixed once for the
  // frame and does not move when the system time is changed.
  MonitorReceipt got = receiveMonitorAnswer(socket_.get(), buffer_.data(), monotonicMillis() + timeoutMs_);
  if (got.timedOut) return fail("no answer from the tracker within " + std::to_string(timeoutMs_) + " ms");
  if (got.count == 0) return fail("the tracker closed the connection");
  if (got.count < 0) return fail(std::string("receive failed: ") + std::strerror(got.error), got.error);
  // Bytes did arrive here, but they gave no message; the type is reported to help tell which
  // answer it was.
  if (!got.msg) return fail("malformed or unknown answer of type " + std::to_string(got.type));
  return std::move(got.msg);
}

bool MonitorClient::closedByTracker(int timeoutMs) {
  pollfd p{socket_.get(), POLLIN, 0};
  // A time-out and a failed poll both count as not closed.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  // recv returns 0 only when the peer has closed and no data is left to read. MSG_PEEK leaves a
  // waiting byte in place, so a later receive() still sees its frame whole.
  return ::recv(socket_.get(), &byte, 1, MSG_PEEK) == 0;
}

// Takes the next answer and requires it to be a T. An answer of another type has been read from
// the socket by then and is dropped with the error. The template can be defined here because it is
// private and used only in this file.
template <typename T>
Result<std::unique_ptr<T>> MonitorClient::receiveAs() {
  Result<std::unique_ptr<MonitorMsg>> got = receive();
  if (!got) return got.failure();
  std::unique_ptr<MonitorMsg> m = std::move(got).value();
  T* typed = dynamic_cast<T*>(m.get());
  if (!typed) return fail("unexpected answer " + m->toString());
  // Ownership is let go only after the cast has succeeded: before that m must still free the
  // message, and afterwards the returned pointer does.
  m.release();
  return std::unique_ptr<T>(typed);
}

// Collects messages until isLast accepts one, which is kept as the final element. A failure midway
// returns the error alone and discards the messages gathered so far.
template <typename T>
Result<std::vector<std::unique_ptr<T>>> MonitorClient::receiveList(bool (*isLast)(const T&)) {
  std::vector<std::unique_ptr<T>> out;
  for (;;) {
    Result<std::unique_ptr<T>> m = receiveAs<T>();
    if (!m) return m.failure();
    // Asked before the move below, which leaves m without its message.
    const bool last = isLast(**m);
    out.push_back(std::move(m).value());
    if (last) return out;
  }
}

Result<uint8_t> MonitorClient::login(const std::string& username, const std::string& password) {
  if (Status s = send(AuthMsg(username, password)); !s) return s.failure();
  Result<std::unique_ptr<AuthMsg_Ack>> ack = receiveAs<AuthMsg_Ack>();
  if (!ack) return ack.failure();
  return (*ack)->getPrivilege();
}

Result<MainData> MonitorClient::mainData() {
  if (Status s = send(MonitorMsg(MonitorType::kMainDataReq)); !s) return s.failure();
  Result<std::unique_ptr<MainDataReq_Ack>> ack = receiveAs<MainDataReq_Ack>();
  if (!ack) return ack.failure();
  return (*ack)->getData();
}

Result<std::vector<std::unique_ptr<AllDataReqMsg_Ack>>> MonitorClient::stateMessages(bool full) {
  if (Status s = send(AllDataReqMsg(full)); !s) return s.failure();
  return receiveList<AllDataReqMsg_Ack>(
      [](const AllDataReqMsg_Ack& m) { return m.getFiles().empty() && m.getPeers().empty(); });
}

Result<MonitorClient::State> MonitorClient::state(bool full) {
  auto messages = stateMessages(full);
  if (!messages) return messages.failure();
  State out;
  // The closing message needs no special case, as it adds no entries.
  for (const auto& m : *messages) {
    out.files.insert(out.files.end(), m->getFiles().begin(), m->getFiles().end());
    out.peers.insert(out.peers.end(), m->getPeers().begin(), m->getPeers().end());
  }
  return out;
}

Result<std::vector<std::unique_ptr<PolicyMsg_Ack>>> MonitorClient::policyMessages() {
  if (Status s = send(ContentMgtReqMsg(ContentMgtReqMsg::kPolicies)); !s) return s.failure();
  return receiveList<PolicyMsg_Ack>([](const PolicyMsg_Ack& m) { return m.getPolicies().empty(); });
}

Result<std::vector<PolicyData>> MonitorClient::policies() {
  auto messages = policyMessages();
  if (!messages) return messages.failure();
  std::vector<PolicyData> out;
  for (const auto& m : *messages) out.insert(out.end(), m->getPolicies().begin(), m->getPolicies().end());
  return out;
}

Result<std::vector<GroupMediaData>> MonitorClient::media() {
  if (Status s = send(ContentMgtReqMsg(ContentMgtReqMsg::kMedia)); !s) return s.failure();
  auto messages = receiveList<MediaMsg_Ack>([](const MediaMsg_Ack& m) { return m.getMedia().empty(); });
  if (!messages) return messages.failure();
  std::vector<GroupMediaData> out;
  for (const auto& m : *messages) out.insert(out.end(), m->getMedia().begin(), m->getMedia().end());
  return out;
}

Result<std::vector<UserData>> MonitorClient::accounts() {
  if (Status s = send(AccountReqMsg()); !s) return s.failure();
  Result<std::unique_ptr<AccountReqMsg_Ack>> ack = receiveAs<AccountReqMsg_Ack>();
  if (!ack) return ack.failure();
  return (*ack)->getAccounts();
}

Result<int32_t> MonitorClient::editPolicy(uint8_t op, const PolicyData& policy) {
  if (Status s = send(EditPolicyMsg(op, policy)); !s) return s.failure();
  Result<std::unique_ptr<EditPolicyMsg_Ack>> ack = receiveAs<EditPolicyMsg_Ack>();
  if (!ack) return ack.failure();
  return (*ack)->getResult();
}

// Packs rows in order into as few messages as the body limit allows by filling each before
// starting the next. Success means that the messages were sent, not that the tracker stored the
// rows. An empty list sends nothing.
Status MonitorClient::insertMedia(int8_t groupid, const std::vector<MediaData>& media) {
  std::vector<MediaData> batch;
  int length = InsertMediaMsg::kFixed;
  // Sends what is gathered and starts over with the fixed part's length; with no rows it does
  // nothing.
  auto flush = [&]() -> Status {
    if (batch.empty()) return okStatus();
    Status s = send(InsertMediaMsg(groupid, batch));
    batch.clear();
    length = InsertMediaMsg::kFixed;
    return s;
  };
  for (const MediaData& m : media) {
    const int entry = InsertMediaMsg::entryLength(m);
    // A row that would not fit even a message of its own is refused before it is queued. Messages
    // flushed earlier have already gone out by then, while rows still in the batch are not sent.
    if (InsertMediaMsg::kFixed + entry > MonitorMsg::kMaxBodyLength) {
      return fail("media row " + m.id + " is too large for one message");
    }
    // Checked before adding, so a batch stays within both the body limit and 65535 rows.
    if (length + entry > MonitorMsg::kMaxBodyLength || batch.size() == 65535) {
      if (Status s = flush(); !s) return s;
    }
    batch.push_back(m);
    length += entry;
  }
  // The last rows are still waiting here, since the loop flushes only when another row needs the
  // room.
  return flush();
}

// Success says only that the request was sent; no answer is read, so a refusal by the tracker does
// not show here.
Status MonitorClient::editGroupMedia(uint8_t op, int32_t groupid, const FileId& fileId) {
  return send(GroupMediaEditMsg(op, groupid, fileId));
}

Status MonitorClient::editAccount(uint8_t op, const std::string& username, const std::string& password,
                                  uint8_t level) {
  return send(AccountsEditMsg(op, username, password, level));
}

// The figures are thrown away: only the arrival of their answer matters. Any earlier answer must
// have been read already, or it would be taken for this one and fail as unexpected.
Status MonitorClient::sync() {
  Result<MainData> d = mainData();
  if (!d) return d.failure();
  return okStatus();
}

}  // namespace tracker
