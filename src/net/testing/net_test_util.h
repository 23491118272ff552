// net_test_util.h
//
// Test helpers of the networking tests: the in-memory process log with switchable streams,
// a wait for one service cycle, recording owners of stream and listening sockets, and blocking
// loopback clients.
//
//   net_testing::LogSettings logging(4, {L"NetManager"});   // manager logging on for the scope
//   ASSERT_TRUE(testing_wait::WaitUntil([&] { return owner->closes == 1; })) << "no OnClose";
//
// Owners are fed from service threads while tests read them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"
#include "net/net_interfaces.h"
#include "net/testing/loopback.h"

namespace net_testing {

class NetTestLog : public testing_log::RecordingDebugLog {
 public:
  bool IsLogEnabled(const std::wstring& id) override { return GetLogStreamState(id) == 2; }
  int GetLogStreamState(const std::wstring& id) override {
    std::lock_guard<std::mutex> lock(_streamMutex);
    auto it = _streams.find(id);
    return it == _streams.end() ? 0 : (it->second ? 2 : 1);
  }
  bool SetLogEnabled(const std::wstring& id, bool on) override {
    std::lock_guard<std::mutex> lock(_streamMutex);
    const bool previous = _streams[id];
    _streams[id] = on;
    return previous;
  }
  void ClearStreams() {
    std::lock_guard<std::mutex> lock(_streamMutex);
    _streams.clear();
  }

 private:
  std::mutex _streamMutex;
  std::map<std::wstring, bool> _streams;
};

NetTestLog& Log();
size_t CountRecords(const std::wstring& part);
std::vector<std::wstring> RecordsWith(const std::wstring& part);

// Level and switched-on streams for the scope; records cleared at the start.
class LogSettings {
 public:
  LogSettings(int level, const std::vector<std::wstring>& streamsOn,
              const std::vector<std::wstring>& streamsOff = {});
  ~LogSettings();

 private:
  int _previousLevel;
};

// Returns once the manager has run a whole service cycle (time-outs checked, ready sockets
// served) that began after the call; false at the deadline. The manager must have been made
// with its log on at level 5 or more, whose cycle lines this counts.
bool AwaitServiceCycle(Network::INetManagerImpl& manager, std::chrono::milliseconds deadline = testing_wait::kPatience);

// Records what a stream socket reports to its owner.
class RecordingOwner : public Network::ITcpSockManager {
 public:
  void OnConnect(Network::ITcpSock*) override { ++connects; }
  void OnDataReceived(Network::ITcpSock* socket, const std::shared_ptr<Network::Packet>& packet) override;
  void OnError(Network::ITcpSock*, const ErrInfo& error) override;
  void OnClose(Network::ITcpSock*, const ErrInfo& error) override;
  std::string Bytes() const;
  // The bytes of the packets kept (with `keep`), read now.
  std::string KeptBytes() const;
  std::vector<std::wstring> Errors() const;
  std::vector<std::wstring> Closes() const;

  bool echo = false;  // sends every packet back
  bool keep = false;  // holds on to every packet received
  std::atomic<int> connects{0};
  std::atomic<int> errors{0};
  std::atomic<int> closes{0};
  std::atomic<size_t> received{0};

 private:
  mutable std::mutex _mutex;
  std::string _bytes;
  std::vector<std::shared_ptr<Network::Packet>> _kept;
  std::vector<std::wstring> _errors;
  std::vector<std::wstring> _closes;
};

// Gives every accepted connection a new RecordingOwner (or none, when refusing).
class AcceptingOwner : public Network::ITcpListenSockManager {
 public:
  std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                  const std::shared_ptr<Network::ITcpSock>& socket) override;
  std::vector<std::shared_ptr<RecordingOwner>> Owners() const;
  std::vector<std::shared_ptr<Network::ITcpSock>> Sockets() const;

  bool refuse = false;
  bool echo = false;
  bool keep = false;
  std::atomic<int> accepts{0};

 private:
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<RecordingOwner>> _owners;
  std::vector<std::shared_ptr<Network::ITcpSock>> _sockets;
};

// Opens a listener on 127.0.0.1 with a port the system picks; returns the port (0 on failure).
uint16_t OpenOnFreePort(Network::ITcpListenSock& listener, Network::TcpListenSockInfo info);
// A listener on a free loopback port whose connections go to the owner.
std::shared_ptr<Network::ITcpListenSock> ListenOnFreePort(Network::INetManager& manager,
                                                         const std::shared_ptr<AcceptingOwner>& owner,
                                                         uint16_t& port);
// Older name for ConnectLoopback, kept for the many test call sites.
inline int ConnectClient(uint16_t port, int receiveBuffer = 0) { return ConnectLoopback(port, receiveBuffer); }
// Reads exactly n bytes (or until EOF/error); the bytes read.
std::string ReadBytes(int fd, size_t n);
bool WriteAll(int fd, const std::string& bytes);
// Whether the peer closed: recv returns 0 within the deadline.
bool WaitForEof(int fd, std::chrono::milliseconds deadline = testing_wait::kPatience);
// Starts this binary running one child-only test, with one more environment variable
// ("NAME=value"); the child's pid, or -1.
pid_t SpawnChild(const std::string& test, const std::string& variable,
                 posix_spawn_file_actions_t* actions = nullptr);
// Open descriptors of this process.
size_t OpenDescriptors();
// Raises the soft descriptor limit towards `wanted` (no higher than the hard limit); the soft limit now.
size_t RaiseDescriptorLimit(size_t wanted);

}  // namespace net_testing
