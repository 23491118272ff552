/*
 * Implements the counted socket mutex and the steps sockets share: closing, passing on errors and
 * closes, blocking mode and log lines. Closing and both callbacks run under the socket mutex,
 * which is recursive, so a callback may close its own socket. The descriptor is atomic and goes
 * back to -1 on closing, so log lines can read it without the lock.
 */
#include "net/base_sock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/string_format.h"
#include "diag/environment.h"

namespace Network {

namespace {
thread_local int heldByThread = 0;  // socket locks this thread holds, recursion included
}  // namespace

void SockMutex::lock() {
  _mutex.lock();
  ++heldByThread;
}

bool SockMutex::try_lock() {
  // A failed attempt must leave the count alone, since no unlock will follow it.
  if (!_mutex.try_lock()) return false;
  ++heldByThread;
  return true;
}

void SockMutex::unlock() {
  --heldByThread;
  _mutex.unlock();
}

bool SockMutex::AnyHeldByThisThread() { return heldByThread > 0; }

BaseSock::BaseSock(INetManagerImpl& manager, const std::wstring& className)
    : _sockMutex(className + L"::_SockMutex"),
      _log(Environment()->DebugLog()),
      _manager(manager),
      _managerName(manager.Name()),
      _logOn(manager.LogIsOn()) {}

BaseSock::~BaseSock() {
  _Log(2, L"%ls: destroy basic socket object %d (%08X)", _managerName.c_str(), _fd.load(), Identity());
}

bool BaseSock::doClose() {
  SockLock lock(_sockMutex, L"Close", 5, __func__, __FILE__, __LINE__);
  // A second close ends here with false, so the descriptor is not closed twice.
  if (_fd.load() == -1) return false;
  // The manager goes first because it needs the open descriptor to take the socket out of epoll;
  // once closed, the number could already belong to another file.
  _manager.NotifySocketClosed(*this);
  const int fd = _fd.load();
  if (fd != -1) {
    _Log(2, L"%ls: socket %d (%08X): close socket handle", _managerName.c_str(), fd, Identity());
    // Types 3 and 4 are the stream sockets, the ones with a connection to shut down.
    if (GetType() == 3 || GetType() == 4) shutdown(fd, SHUT_RDWR);
    close(fd);
    _fd = -1;
  }
  return true;
}

void BaseSock::OnError(const ErrInfo& error) {
  SockLock lock(_sockMutex, L"", 5, __func__, __FILE__, __LINE__);
  implOnError(error);
}

void BaseSock::OnClose(const ErrInfo& error) {
  SockLock lock(_sockMutex, L"", 5, __func__, __FILE__, __LINE__);
  implOnClose(error);
}

bool BaseSock::SetSocketBlockingMode(bool blocking) {
  const int fd = _fd.load();
  if (fd == -1) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != -1;
}

void BaseSock::LogRecord(const wchar_t* text) {
  _Log(2, L"%ls: socket %d (%08X): %ls", _managerName.c_str(), _fd.load(), Identity(), text);
}

// Each name brings its own trailing space, so 0x12 gives "FD_READ FD_CLOSE "; bits without an
// entry add nothing.
std::wstring BaseSock::EventNames(unsigned int events) {
  static const struct { unsigned int bit; const wchar_t* name; } kNames[] = {
      {IDLE, L"IDLE "},       {FD_ACCEPT, L"FD_ACCEPT "}, {FD_READ, L"FD_READ "},
      {FD_WRITE, L"FD_WRITE "}, {FD_CONNECT, L"FD_CONNECT "}, {FD_CLOSE, L"FD_CLOSE "},
      {FD_OOB, L"FD_OOB "},   {SOCK_ERR, L"SOCK_ERR "},
  };
  std::wstring names;
  for (const auto& n : kNames) {
    if (events & n.bit) names += n.name;
  }
  return names;
}

void BaseSock::doLogSocketEvents(const wchar_t* what, unsigned int events) {
  if (!_logOn || !_log) return;
  _log->LogRecord(wstring_format(L"%ls: %ls socket %d (%08X): handle events = %ls", _managerName.c_str(),
                                 what, _fd.load(), Identity(), EventNames(events).c_str()));
}

}  // namespace Network
