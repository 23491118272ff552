// recording_connect.h
//
// Test helper: a connection without a socket that keeps, as JSON, every message posted to it,
// so a test can run a session's handler on its own thread and read the reply.
//
//   auto conn = std::make_shared<dbservice_testing::RecordingConnect>();
//   session->HandleMessage(request, conn);
//   JSON::Value reply = conn->Last();
//
// Any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "jsonmsg/json_tcp_connect.h"

namespace dbservice_testing {

class RecordingConnect : public Network::IJsonTcpConnect {
 public:
  ErrInfo Post(const Network::JsonMsg& msg) override {
    JSON::Value value;
    ErrInfo err = msg.Serialize(value);
    std::lock_guard<std::mutex> lock(_mutex);
    _posted.push_back(value);
    return err;
  }
  // The last message posted; undefined when none was.
  JSON::Value Last() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _posted.empty() ? JSON::Value() : _posted.back();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _posted.size();
  }

  void SetId(const std::wstring& id) override { _id = id; }
  std::wstring GetId() const override { return _id; }
  unsigned long GetIndex() const override { return 0; }
  void SetUserVal(unsigned int value) override { _userVal = value; }
  unsigned int GetUserVal() const override { return _userVal; }
  std::shared_ptr<Network::ITcpSock> GetTcpSocket() const override { return nullptr; }
  bool IsOutgoingConnection() const override { return false; }
  int GetConnectState() const override { return 0; }
  uint64_t GetLastRecvTimeStamp() const override { return 0; }
  uint64_t GetLastSendTimeStamp() const override { return 0; }
  ErrInfo Post(std::unique_ptr<Network::Packet>&) override { return Refused(); }
  ErrInfo Post(const std::shared_ptr<Network::Packet>&) override { return Refused(); }
  ErrInfo PostFrame(const std::shared_ptr<const Network::JsonFrame>&) override { return Refused(); }
  ErrInfo Send(const Network::JsonMsg&, std::shared_ptr<Network::JsonMsg>&) override { return Refused(); }
  void Disconnect() override {}
  void SetPreprocessingFilter(const std::function<bool(const std::shared_ptr<Network::JsonMsg>&)>&) override {}
  void RemovePreprocessingFilter() override {}
  void SetBinPipesEnabled(bool, bool) override {}
  void SetBinPipes(Network::PacketPipeManager&, const std::wstring&, const std::wstring&) override {}
  void SetSendBinPipe(Network::PacketPipeManager&, const std::wstring&) override {}
  void SetRecvBinPipe(Network::PacketPipeManager&, const std::wstring&) override {}
  void ClearBinPipes() override {}

 private:
  static ErrInfo Refused() {
    ErrInfo err(__func__, __FILE__, __LINE__);
    return err.StrError(L"RecordingConnect keeps JSON messages only").Silent();
  }

  mutable std::mutex _mutex;
  std::vector<JSON::Value> _posted;
  std::wstring _id;
  unsigned int _userVal = 0;
};

}  // namespace dbservice_testing
