// net_manager.h
//
// The socket service: each NetManager owns one epoll instance, one service thread and the
// slot table of the sockets it serves. It creates TCP, listening and UDP sockets, registers
// them with epoll when they open (level-triggered; write readiness only while a socket has
// output or is connecting), translates readiness into handler bits and hands them to the
// socket on its service thread. It also keeps per-minute statistics, an optional
// post-processing thread for data callbacks, and the handshake time-outs.
//
//   auto net = std::make_shared<Network::NetManager>(L"Redundancy-Link-A", true, false);
//   auto listener = net->CreateTcpListenSock();
//   ...
//   net->Stop();   // closes every socket; never from the service thread itself
//
// Sockets and statistics calls come from any thread; Start and Stop from the owner's.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/debug_mutex.h"
#include "diag/statistics.h"
#include "net/base_sock.h"
#include "net/net_interfaces.h"
#include "net/tls_timer.h"

namespace Network {

ErrInfo SetNonBlockingMode(int descriptor);
std::wstring EpollMaskToStr(unsigned int mask);
bool InitWinSocks();
void SignalHandler(int);

class NetManager : public INetManagerImpl {
 public:
  struct EpollRequest {
    int operation = 0;  // EPOLL_CTL_ADD, EPOLL_CTL_DEL or EPOLL_CTL_MOD
    epoll_event event{};
  };
  static constexpr uint64_t kPipeMarker = ~0ull;
  static constexpr size_t kMaxEvents = 512;
  static constexpr size_t kJobSlots = 8193;

  NetManager(const wchar_t* name, bool start, bool async);
  // Tests: the wall clock of the per-minute statistics report and the steady clock of the
  // handshake time-outs.
  NetManager(const wchar_t* name, bool start, bool async, WallSecondsClock statClock,
             SteadyClock timerClock);
  ~NetManager() override;

  // INetManager
  bool Start() override;
  void Stop() override;
  bool IsStarted() override { return _started.load(); }
  std::shared_ptr<IUdpSock> CreateUdpSock() override;
  std::shared_ptr<ITcpSock> CreateTcpSock() override;
  std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
  std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
  bool IsLogOn() override { return _logOn; }
  size_t GetNumSockets() override;
  uint64_t GetLoadFactor() override { return _loadSum.load(); }

  // INetManagerImpl
  const std::wstring& Name() const override { return _name; }
  bool LogIsOn() const override { return _logOn; }
  void AddSocketToService(std::shared_ptr<BaseSock> socket) override;
  bool NotifySocketOpened(BaseSock& socket) override;
  void NotifySocketClosed(BaseSock& socket) override;
  void NotifySocketConnected(BaseSock&) override {}
  void NotifyPacketsReadyToSend(BaseSock& socket) override;
  void NotifySendBlock(BaseSock& socket) override { SetupSocketWriteWatching(socket); }
  void SetParentMultiManager(INetManagerMulti* parent) override { _parent = parent; }
  INetManagerMulti* GetParentMultiManager() const override { return _parent; }
  void KickOutOfWaiting() override;
  void NotifyStatistics(NetStats stat, unsigned long begin, unsigned long end) override;
  void NotifyStatCounter(NetStatCounters counter, unsigned long value) override;
  void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) override;
  bool IsAsyncPostProcessing() const override { return _async; }
  void NotifyHandshakeCompleted(BaseSock& socket) override { ClearTimerEvent(socket); }
  bool SetTimerEvent(BaseSock& socket, unsigned int ms) override;
  bool ClearTimerEvent(BaseSock& socket) override;
  void PauseSocketWatching(BaseSock& socket, unsigned int pauseMs) override;
  bool ResumeSocketWatching(BaseSock& socket) override;

  std::shared_ptr<BaseSock> GetServicedSocket(size_t i);
  void GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out);
  void RemoveSocketFromService(BaseSock& socket);
  void ClearAll();
  bool IsMyThread() const;
  bool IsOsSetupOk() const { return _epoll != -1; }
  void SetupSocketWriteWatching(BaseSock& socket);
  void ClearSocketWriteWatching(BaseSock& socket);
  bool SetSocketNonBlockingMode(BaseSock& socket);
  void LogStatistics();

  // The epoll wait for a nearest time-out of t ms: t when 1 <= t <= 1000, else 1000.
  static int WaitMillisecondsFor(int t) { return t >= 1 && t <= 1000 ? t : 1000; }
  // Tests: the epoll descriptor, the collection's size and free count, the pipe's write end.
  int EpollHandle() const { return _epoll; }
  size_t CollectionSize();
  size_t CollectionFree();
  long ServiceThreadId() const { return _threadId.load(); }
  TlsTimerManagerImpl& Timers() { return _timers; }

 private:
  template <typename T, typename... Args>
  std::shared_ptr<T> _Create(const wchar_t* message, Args&&... args);
  template <typename... Args>
  void _Log(int level, const wchar_t* format, Args... args) const;
  template <typename... Args>
  void _LogAlways(const wchar_t* format, Args... args) const;

  void _OsSpecificSetup();
  void _OsSpecificCleanup();
  void _Process();
  void _PostProcess();
  void _GetServicedSocketsByEpollEvents(const epoll_event* events, int n);
  void _Dispatch(const epoll_event& event, unsigned index, BaseSock* socket);
  bool _CheckPendingError(BaseSock& socket, unsigned index, unsigned bits, const epoll_event& event,
                          unsigned& deliver);
  void _ProcessReadyToSend();
  bool _InvokeEpollCtl(BaseSock& socket, bool modify, bool writeWatching);
  bool _InvokeEpollRequest(BaseSock& socket, EpollRequest& request, unsigned int mask);
  void _UninstallSocketEventHandling(BaseSock& socket);
  void _WriteWatchOff(BaseSock& socket);
  void _CreateStatistics(WallSecondsClock statClock);

  std::shared_ptr<IDebugLog> _log;
  bool _statOn = true;
  bool _logOn = false;
  std::thread _serviceThread;
  std::thread _postThread;
  const bool _async;
  std::vector<std::shared_ptr<ICallbackJob>> _jobs;
  std::atomic<size_t> _jobRead{0};
  std::atomic<size_t> _jobWrite{0};
  std::mutex _jobMutex;
  std::condition_variable _jobCv;
  bool _jobSignalled = false;  // guarded by _jobMutex
  const std::wstring _name;
  std::atomic<bool> _started{false};
  bool _realtime = true;  // the process-wide switch, as it stood at Start

  std::vector<std::unique_ptr<DurStatistic>> _stats;
  // Added to without the lock: each byte count of a send or read would otherwise take it.
  std::array<std::atomic<uint64_t>, static_cast<size_t>(NetStatCounters::NetStatCounterCount)> _counters{};
  std::mutex _statMutex;
  std::unique_ptr<MinuteDetector> _minute;
  std::wstring _statPrefix;

  std::atomic<uint32_t> _readyToSend{0};
  int _pipeRead = -1;
  int _pipeWrite = -1;
  std::atomic<uint32_t> _kick{0};
  int _epoll = -1;
  std::atomic<long> _threadId{0};

  struct Slot {
    std::shared_ptr<BaseSock> socket;
    uint32_t load = 0;  // the load factor added, deducted again on removal
  };
  // Before the sockets: a socket closed by the slots' destruction still clears its timers.
  TlsTimerManagerImpl _timers;
  DebugMutex<std::recursive_mutex> _socketsMutex{L"NetManager::ServicedSocketsMutex"};
  std::vector<Slot> _sockets;
  size_t _hint = 0;
  size_t _free = 0;
  INetManagerMulti* _parent = nullptr;
  std::atomic<uint64_t> _loadSum{0};

  // Service-thread scratch, reused across cycles.
  std::vector<std::shared_ptr<BaseSock>> _batch;
  std::vector<std::shared_ptr<BaseSock>> _scratch;
  bool _lastWasPlainRead = false;
};

}  // namespace Network
