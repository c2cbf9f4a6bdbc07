// Every request and answer of the monitor protocol. Requests travel from the admin client
// to the tracker, answers back. Each class has a decoding constructor (the header's body
// length, fields filled by decodeBody) and a value constructor that computes the body
// length from the fields; texts longer than their field are cut to the field's limit.
// The body length of a decoding constructor is wrapped in BodyLength so that a plain
// number, as in AuthMsg_Ack(2), always means a field value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/records.h"
#include "monitor/monitor_msg.h"
#include "monitor/monitor_records.h"

namespace tracker {

// 1: log in. username and password are text8s (at most 127 bytes each).
class AuthMsg : public MonitorMsg {
 public:
  explicit AuthMsg(BodyLength bodyLength);
  AuthMsg(const std::string& username, const std::string& password);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const std::string& getUsername() const { return username; }
  const std::string& getPassword() const { return password; }

 private:
  std::string username;
  std::string password;
};

// 2: the login's result: 0 refused, 1 to 3 the privilege level.
class AuthMsg_Ack : public MonitorMsg {
 public:
  explicit AuthMsg_Ack(BodyLength bodyLength);
  explicit AuthMsg_Ack(uint8_t privilege);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getPrivilege() const { return privilege; }

 private:
  uint8_t privilege = 0;
};

// 3: the whole state (kind 1) or the changes queued since the last such request (any other).
class AllDataReqMsg : public MonitorMsg {
 public:
  static constexpr uint8_t kFull = 1;
  static constexpr uint8_t kChanges = 0;

  explicit AllDataReqMsg(BodyLength bodyLength);
  explicit AllDataReqMsg(bool full);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getKind() const { return kind; }
  bool isFull() const { return kind == kFull; }

 private:
  uint8_t kind = kChanges;
};

// 4: file entries then peer entries, each list at most 255 long.
class AllDataReqMsg_Ack : public MonitorMsg {
 public:
  explicit AllDataReqMsg_Ack(BodyLength bodyLength);
  AllDataReqMsg_Ack(std::vector<FileEntry> files, std::vector<PeerEntry> peers);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const std::vector<FileEntry>& getFiles() const { return files; }
  const std::vector<PeerEntry>& getPeers() const { return peers; }

  static int fileEntryLength(const FileEntry& e);
  static int peerEntryLength(const PeerEntry& e);

 private:
  std::vector<FileEntry> files;
  std::vector<PeerEntry> peers;
};

// The tracker's figures as the main-data answer carries them.
struct MainData {
  uint8_t first = 0;  // 1 on a connection's first main-data answer
  uint32_t uptime = 0;  // seconds
  int32_t fileCount = 0;
  int32_t peerCount = 0;
  int32_t updateCount = 0;
  int32_t peerSentMB = 0;
  int32_t peerReceivedMB = 0;
  int32_t remainderMB = 0;
  uint32_t primaryAddress = 0;  // host-order address numbers
  uint32_t ownAddress = 0;
  bool operator==(const MainData&) const = default;
  // A count as its signed 32-bit field holds it: at most the field's largest value.
  static int32_t field(uint64_t count) { return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count); }
};

// 6: the figures; always 37 body bytes.
class MainDataReq_Ack : public MonitorMsg {
 public:
  static constexpr int kBodyLength = 37;
  explicit MainDataReq_Ack(BodyLength bodyLength);
  explicit MainDataReq_Ack(const MainData& data);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const MainData& getData() const { return data; }

 private:
  MainData data;
};

// 7: asks for the policies (1) or the media list (3).
class ContentMgtReqMsg : public MonitorMsg {
 public:
  static constexpr uint8_t kPolicies = 1;
  static constexpr uint8_t kMedia = 3;
  explicit ContentMgtReqMsg(BodyLength bodyLength);
  explicit ContentMgtReqMsg(uint8_t what);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getWhat() const { return what; }

 private:
  uint8_t what = 0;
};

// 8: policies; the tracker sends at most 25 per message.
class PolicyMsg_Ack : public MonitorMsg {
 public:
  explicit PolicyMsg_Ack(BodyLength bodyLength);
  explicit PolicyMsg_Ack(std::vector<PolicyData> policies);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const std::vector<PolicyData>& getPolicies() const { return policies; }

  static int entryLength(const PolicyData& p);

 private:
  std::vector<PolicyData> policies;
};

// 9: media rows with their group links; the tracker sends at most 100 per message. The file
// id travels as exactly 32 bytes, so a row whose id text has another length cannot be sent
// and is left out.
class MediaMsg_Ack : public MonitorMsg {
 public:
  static constexpr int kIdWidth = 32;
  explicit MediaMsg_Ack(BodyLength bodyLength);
  explicit MediaMsg_Ack(std::vector<GroupMediaData> media);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const std::vector<GroupMediaData>& getMedia() const { return media; }

  static bool carriable(const GroupMediaData& m) { return m.id.size() == kIdWidth; }
  static int entryLength(const GroupMediaData& m);

 private:
  std::vector<GroupMediaData> media;
};

// 16: op 1 links the file to the group, 2 removes the file (links and media row), 3 both.
class GroupMediaEditMsg : public MonitorMsg {
 public:
  static constexpr int kBody = 37;
  explicit GroupMediaEditMsg(BodyLength bodyLength);
  GroupMediaEditMsg(uint8_t op, int32_t groupid, const FileId& fileid);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getOp() const { return op; }
  int32_t getGroupid() const { return groupid; }
  const std::string& getFileid() const { return fileid; }

 private:
  uint8_t op = 0;
  int32_t groupid = 0;
  std::string fileid;  // 32 bytes as received
};

// 17: op 1 adds the policy (the database assigns its groupid), 2 deletes the policy of
// groupid with its group, 3 replaces it. Texts are text8s.
class EditPolicyMsg : public MonitorMsg {
 public:
  explicit EditPolicyMsg(BodyLength bodyLength);
  EditPolicyMsg(uint8_t op, const PolicyData& policy);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getOp() const { return op; }
  const PolicyData& getPolicy() const { return policy; }

 private:
  uint8_t op = 0;
  PolicyData policy;
};

// 18: the policy edit's op and result (op 1: the new groupid; 2 and 3: 1; 0: failed).
class EditPolicyMsg_Ack : public MonitorMsg {
 public:
  explicit EditPolicyMsg_Ack(BodyLength bodyLength);
  EditPolicyMsg_Ack(uint8_t op, int32_t result);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getOp() const { return op; }
  int32_t getResult() const { return result; }

 private:
  uint8_t op = 0;
  int32_t result = 0;
};

// 19: op 1 adds an account (with a password), 2 deletes it, 3 changes its level.
class AccountsEditMsg : public MonitorMsg {
 public:
  explicit AccountsEditMsg(BodyLength bodyLength);
  AccountsEditMsg(uint8_t op, const std::string& username, const std::string& password,
                  uint8_t level);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  uint8_t getOp() const { return op; }
  const std::string& getUsername() const { return username; }
  const std::string& getPassword() const { return password; }
  uint8_t getLevel() const { return level; }

 private:
  uint8_t op = 0;
  std::string username;
  std::string password;  // only with op 1
  uint8_t level = 0;
};

// 20: asks for the accounts; no body.
class AccountReqMsg : public MonitorMsg {
 public:
  AccountReqMsg();
  explicit AccountReqMsg(BodyLength bodyLength);
  std::string toString() const override;
};

// 21: user names and levels, never passwords. The count field has 8 bits and the frame
// 65535 bytes: the accounts that do not fit are left out (see droppedAccounts).
class AccountReqMsg_Ack : public MonitorMsg {
 public:
  static constexpr size_t kMaxAccounts = 255;
  explicit AccountReqMsg_Ack(BodyLength bodyLength);
  explicit AccountReqMsg_Ack(const std::vector<UserData>& accounts);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  const std::vector<UserData>& getAccounts() const { return accounts; }
  size_t droppedAccounts() const { return dropped; }

 private:
  std::vector<UserData> accounts;
  size_t dropped = 0;
};

// 22: new media rows, linked to groupid when it is not 0. groupid travels as one signed byte
// (groups -128 to 127); the file length as decimal text.
class InsertMediaMsg : public MonitorMsg {
 public:
  explicit InsertMediaMsg(BodyLength bodyLength);
  InsertMediaMsg(int8_t groupid, std::vector<MediaData> media);
  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  int8_t getGroupid() const { return groupid; }
  const std::vector<MediaData>& getMedia() const { return media; }

  // Bytes one entry takes; a sender splits longer lists over several messages.
  static int entryLength(const MediaData& m);
  static constexpr int kFixed = 3;

 private:
  int8_t groupid = 0;
  std::vector<MediaData> media;
};

// 23: defined with an empty body; the tracker never sends it.
class InsertMediaMsg_Ack : public MonitorMsg {
 public:
  InsertMediaMsg_Ack();
  explicit InsertMediaMsg_Ack(BodyLength bodyLength);
  std::string toString() const override;
};

}  // namespace tracker
