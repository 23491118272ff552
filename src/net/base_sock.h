// base_sock.h
//
// The common base of every socket a network manager serves: the descriptor, the recursive
// socket mutex, the manager's bookkeeping (service index, write-watch flag), the virtual
// operations through which the manager's service thread drives a socket, and the steps all
// sockets share (closing, passing errors and closes on under the mutex, blocking mode, logs).
//
//   class TcpSock : public ITcpSock, public BaseSock, public std::enable_shared_from_this<TcpSock>
//
// Lock order: the socket mutex before the manager's collection mutex and before a socket's
// send-queue mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/debug_mutex.h"
#include "base/err_info.h"
#include "base/string_format.h"
#include "diag/usage_counters.h"
#include "net/net_interfaces.h"

namespace Network {

// The recursive socket mutex. It counts the socket locks each thread holds, so that a thread
// that holds one never waits for another (two connections closing each other would deadlock).
class SockMutex {
 public:
  explicit SockMutex(std::wstring name) : _name(std::move(name)) {}
  SockMutex(const SockMutex&) = delete;
  SockMutex& operator=(const SockMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  const std::wstring& GetName() const { return _name; }
  // This thread holds some socket's mutex.
  static bool AnyHeldByThisThread();

 private:
  std::recursive_mutex _mutex;
  const std::wstring _name;
};
using SockLock = LockGuard<SockMutex>;

class BaseSock {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

  BaseSock(INetManagerImpl& manager, const std::wstring& className);
  virtual ~BaseSock();
  BaseSock(const BaseSock&) = delete;
  BaseSock& operator=(const BaseSock&) = delete;

  virtual std::shared_ptr<BaseSock> SharedFromThis() = 0;
  virtual void Close() = 0;
  virtual int GetType() const { return 0; }
  virtual unsigned int GetHandlerEventMask() const { return 0; }
  virtual bool HandleSocketEvents(unsigned int events) = 0;
  virtual bool IsReadyToSend() const { return false; }
  virtual bool IsConnectInProgress() const { return false; }
  virtual uint32_t GetLoadFactor() const = 0;
  virtual void OnTimerEvent() {}
  // The manager found the outgoing connect refused: leave Connecting.
  virtual void OnConnectFailed() {}

  bool IsHandleValid() const { return _fd.load() != -1; }
  int GetSystemHandle() const { return _fd.load(); }
  operator SockMutex&() { return _sockMutex; }
  SockMutex& Mutex() { return _sockMutex; }
  bool SetSocketBlockingMode(bool blocking);
  std::chrono::steady_clock::time_point GetConnectStartTime() const { return _connectStart; }
  std::chrono::steady_clock::time_point GetConnectEndTime() const { return _connectEnd; }
  std::chrono::steady_clock::duration GetConnectTime() const { return _connectEnd - _connectStart; }
  void LogRecord(const wchar_t* text);
  void doLogSocketEvents(const wchar_t* what, unsigned int events);
  void OnError(const ErrInfo& error);
  void OnClose(const ErrInfo& error);
  bool doClose();

  // The identity printed in log lines: the low 32 bits of this base's address.
  unsigned int Identity() const { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(this)); }
  const std::wstring& ManagerName() const { return _managerName; }
  static std::wstring EventNames(unsigned int events);

  // Written by the manager only.
  std::atomic<uint32_t> _serviceIndex{kNoIndex};
  std::atomic<bool> _writeWatch{false};

 protected:
  virtual void implOnError(const ErrInfo& error) = 0;
  virtual void implOnClose(const ErrInfo& error) = 0;
  // Writes when the log switch is on and the log's level is at least `level`.
  template <typename... Args>
  void _Log(int level, const wchar_t* format, Args... args) const {
    if (_logOn && _log && _log->GetLogLevel() >= level) _log->LogRecord(wstring_format(format, args...));
  }

  SockMutex _sockMutex;
  std::shared_ptr<IDebugLog> _log;
  INetManagerImpl& _manager;
  const std::wstring _managerName;
  std::atomic<int> _fd{-1};
  const bool _logOn;
  std::chrono::steady_clock::time_point _connectStart{};
  std::chrono::steady_clock::time_point _connectEnd{};
  cmn::UsageCounter<BaseSock> _usage{"BaseSock"};
};

}  // namespace Network
