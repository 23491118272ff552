// redundancy_msg.h
//
// The three messages the servers of a pair send each other: "redundancy" (running state,
// storage identity and generation), "storage" (a copy of stored values) and "go_standby", and
// the factory that the peer links register to build them from received frames. Each names the
// sender's run ("sender-run"), a number drawn once per start of the sender.
//
//   Network::RedundancyMsg::JsonMsgRedundancy msg;
//   msg.SetServerState(Redundancy::ServerOpState2Str(state));
//   connection->Post(msg);
//
// Messages are read on the link's network thread, then handed read-only to the brain thread.
// The factory holds no state.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "jsonmsg/json_msg.h"
#include "storage/stored_value.h"

namespace Network::RedundancyMsg {

extern const std::wstring rjm_key_StorageGuid;  // "storage-guid"
extern const std::wstring rjm_key_StorageGene;  // "storage-generation"
extern const std::wstring rjm_key_ServerState;  // "server-state"
extern const std::wstring rjm_key_StorageData;  // "storage-data"
extern const std::wstring rjm_key_WholeStorag;  // "whole-storage-flag"
extern const std::wstring rjm_key_SenderRun;    // "sender-run"

// What the three share: the sender's run, by which the receiver tells a peer that started again
// from a link that held back what the same run sent earlier. Absent (an older sender), it reads
// as 0 and is not written.
class JsonMsgPeer : public JsonMsg {
 public:
  explicit JsonMsgPeer(const std::wstring& name) : JsonMsg(name) {}
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;

  uint64_t GetSenderRun() const { return _run; }
  void SetSenderRun(uint64_t run) { _run = run; }

 private:
  uint64_t _run = 0;
};

class JsonMsgRedundancy : public JsonMsgPeer {
 public:
  static const std::wstring NameString;
  JsonMsgRedundancy() : JsonMsgPeer(NameString) {}
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;

  const Random::UUIDdata& GetStorageGUID() const { return _guid; }
  void SetStorageGUID(const Random::UUIDdata& guid) { _guid = guid; }
  uint64_t GetStorageGeneration() const { return _generation; }
  void SetStorageGeneration(uint64_t generation) { _generation = generation; }
  const std::wstring& GetServerState() const { return _state; }
  void SetServerState(const std::wstring& state) { _state = state; }

 private:
  Random::UUIDdata _guid;
  uint64_t _generation = 0;
  std::wstring _state;
};

class JsonMsgStorage : public JsonMsgPeer {
 public:
  static const std::wstring NameString;
  JsonMsgStorage() : JsonMsgPeer(NameString) {}
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;

  const Random::UUIDdata& GetStorageGUID() const { return _guid; }
  void SetStorageGUID(const Random::UUIDdata& guid) { _guid = guid; }
  uint64_t GetStorageGeneration() const { return _generation; }
  void SetStorageGeneration(uint64_t generation) { _generation = generation; }
  // Type id, key and new value of each item (no value: deleted).
  const std::vector<Storage::NotifyStruct>& GetStorageData() const { return _items; }
  void SetStorageData(const std::vector<Storage::NotifyStruct>& items) { _items = items; }
  bool GetWholeStorageFlag() const { return _whole; }
  void SetWholeStorageFlag(bool whole) { _whole = whole; }
  // Keys of items whose value did not read: they stay in the item list with an empty type id
  // and no value, and must be neither written nor deleted.
  const std::set<std::wstring>& GetUnreadableKeys() const { return _unreadable; }
  // Appends the message's compact UTF-8 text with `items` as its data: the text Serialize and
  // the writer make, item by item, without a tree of the whole message.
  ErrInfo WriteUtf8(std::string& out, const std::vector<Storage::NotifyStruct>& items) const;

 private:
  // The message with `items` in place of its own.
  ErrInfo _SerializeWith(JSON::Value& out, const std::vector<Storage::NotifyStruct>& items) const;
  void _ReadItem(const JSON::Value& element);

  Random::UUIDdata _guid;
  uint64_t _generation = 0;
  std::vector<Storage::NotifyStruct> _items;
  bool _whole = false;
  std::set<std::wstring> _unreadable;
};

class JsonMsgGoStandby : public JsonMsgPeer {
 public:
  static const std::wstring NameString;
  JsonMsgGoStandby() : JsonMsgPeer(NameString) {}
};

class JsonMsgFactory : public IJsonMsgFactory {
 public:
  JsonMsg* CreateJsonMsg(const std::wstring& name) override;
};

extern JsonMsgFactory _globalJsonMsgFactory;

}  // namespace Network::RedundancyMsg
