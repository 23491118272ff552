/*
 * Runs the epoll service loop that drives the sockets of one manager. Each serviced socket has a
 * slot in a collection, and the slot's index travels in its epoll registration, so an event leads
 * back to its socket. A pass of the loop runs the timers, waits, resolves the events to shared
 * pointers, dispatches them and then serves sockets with queued output. Other threads end the wait
 * through a pipe. With asynchronous post-processing, received packets pass through a ring to a
 * second thread. Stopping closes the remaining sockets on the service thread.
 */
#include "net/net_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/clocks.h"
#include "base/string_format.h"
#include "base/thread.h"
#include "diag/environment.h"
#include "net/tcp_listen_sock.h"
#include "net/tcp_secure_sock.h"
#include "net/tcp_sock.h"
#include "net/udp_sock.h"

namespace Network {

namespace {

// Read by Start, so a change affects managers started afterwards and not those already running.
std::atomic<bool> g_realtime{true};

std::mutex g_signalMutex;
int64_t init_counter = 0;  // managers whose OS setup ran; guarded by g_signalMutex
// What SIGUSR1 did before the first manager; the last one to go puts it back.
struct sigaction old_sa {};

const wchar_t* OnOff(bool on) { return on ? L"ON" : L"OFF"; }

const wchar_t* OpName(int op) {
  switch (op) {
    case EPOLL_CTL_ADD: return L"EPOLL_CTL_ADD";
    case EPOLL_CTL_DEL: return L"EPOLL_CTL_DEL";
    case EPOLL_CTL_MOD: return L"EPOLL_CTL_MOD";
    default: return L"EPOLL_CTL_UNDEFINED";
  }
}

// Indexed by NetStats through _stats, so the order must follow that enum.
const wchar_t* const kStatNames[] = {
    L"Total (mks)",   L"Wait (mks)",         L"UdpRecv (mks)", L"UdpRecvCallback (mks)",
    L"UdpSendSleep (mks)", L"UdpSendSync (mks)", L"UdpSendAsync (mks)", L"TcpRecv (mks)",
    L"TcpRecvCallback (mks)", L"TcpSend (mks)", L"TlsHandshake (mks)"};

// Indexed by NetStatCounters, so the order must follow that enum.
const wchar_t* const kCounterNames[] = {
    L" UdpRecvBytes=",      L" UdpSentSyncBytes=",  L" UdpSentAsyncBytes=",
    L" UdpSendSyncDrops=",  L" UdpSendAsyncDrops=", L" UdpSendSyncBlocks=",
    L" UdpSendAsyncBlocks=", L" TcpRecvBytes=",     L" TcpSendBytes="};

}  // namespace

void SetRealtimePriorityEnabled(bool on) { g_realtime = on; }
bool IsRealtimePriorityEnabled() { return g_realtime.load(); }

ErrInfo SetNonBlockingMode(int descriptor) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) return err.ApiLastError("NetManager::SetNonBlockingMode() failure; F_GETFL operation failed");
  // A descriptor that is already non-blocking needs no second system call.
  if (flags & O_NONBLOCK) return err;
  if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
    return err.ApiLastError("NetManager::SetNonBlockingMode() failure; F_SETFL operation failed");
  }
  return err;
}

// Joins the names in table order, so EPOLLIN with EPOLLHUP reads ":EPOLLIN:EPOLLHUP"; used for log
// text only.
std::wstring EpollMaskToStr(unsigned int mask) {
  static const struct { unsigned bit; const wchar_t* name; } kBits[] = {
      {EPOLLIN, L":EPOLLIN"},       {EPOLLPRI, L":EPOLLPRI"},       {EPOLLOUT, L":EPOLLOUT"},
      {EPOLLERR, L":EPOLLERR"},     {EPOLLHUP, L":EPOLLHUP"},       {EPOLLRDNORM, L":EPOLLRDNORM"},
      {EPOLLRDBAND, L":EPOLLRDBAND"}, {EPOLLWRNORM, L":EPOLLWRNORM"}, {EPOLLWRBAND, L":EPOLLWRBAND"},
      {EPOLLMSG, L":EPOLLMSG"},     {EPOLLRDHUP, L":EPOLLRDHUP"},   {EPOLLWAKEUP, L":EPOLLWAKEUP"},
      {EPOLLONESHOT, L":EPOLLONESHOT"}, {static_cast<unsigned>(EPOLLET), L":EPOLLET"}};
  std::wstring out;
  for (const auto& b : kBits) {
    if (mask & b.bit) out += b.name;
  }
  return out;
}

bool InitWinSocks() { return true; }
// Does nothing on purpose: having a handler at all keeps SIGUSR1 from ending the process, its
// default action, and makes it merely interrupt a blocking call.
void SignalHandler(int) {}

// ---- Construction -------------------------------------------------------------------------

NetManager::NetManager(const wchar_t* name, bool start, bool async)
    : NetManager(name, start, async, {}, {}) {}

NetManager::NetManager(const wchar_t* name, bool start, bool async, WallSecondsClock statClock,
                       SteadyClock timerClock)
    : _log(Environment()->DebugLog()),
      _async(async),
      _jobs(kJobSlots),
      _name(name ? name : L""),
      _timers(std::move(timerClock)) {
  if (_log) {
    // Statistics stay off when either the common stream or this manager's own stream reports state
    // 1.
    _statOn = _log->GetLogStreamState(L"NetManager-Stat") != 1 &&
              _log->GetLogStreamState(L"NetManager-" + _name + L"-Stat") != 1;
    _logOn = _log->GetLogLevel() > 3 &&
             (_log->IsLogEnabled(L"NetManager") || _log->IsLogEnabled(L"NetManager-" + _name));
  }
  DbgLogRecord(_log, 0,
               wstring_format(L"NetManager \"%ls\" created; statistic is %ls; logging is %ls; watcher %ls",
                              _name.c_str(), OnOff(_statOn), OnOff(_logOn), L"EPOLL"));
  // The statistics and the epoll descriptor must exist before Start, because the service thread
  // uses both from its first pass.
  _CreateStatistics(std::move(statClock));
  _OsSpecificSetup();
  if (start) Start();
}

NetManager::~NetManager() {
  // Both threads must be joined before the cleanup closes the descriptors they use.
  Stop();
  _OsSpecificCleanup();
  DbgLogRecord(_log, 0, wstring_format(L"NetManager \"%ls\" destroyed", _name.c_str()));
}

template <typename... Args>
void NetManager::_Log(int level, const wchar_t* format, Args... args) const {
  if (_logOn && _log && _log->GetLogLevel() >= level) _log->LogRecord(wstring_format(format, args...));
}

// Ignores the log switch and the level; it needs only a log to write to.
template <typename... Args>
void NetManager::_LogAlways(const wchar_t* format, Args... args) const {
  if (_log) _log->LogRecord(wstring_format(format, args...));
}

void NetManager::_OsSpecificSetup() {
  {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    // The handler belongs to the whole process, so only the first of the living managers installs
    // it.
    if (init_counter++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = &SignalHandler;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGUSR1, &sa, &old_sa);
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls Can not create pipe", _name.c_str()));
  } else {
    _pipeRead = fds[0];
    _pipeWrite = fds[1];
    // A full pipe must not block the thread that wakes the loop, and the loop's draining read must
    // end with an error rather than wait for more bytes.
    SetNonBlockingMode(_pipeWrite);
    SetNonBlockingMode(_pipeRead);
  }
  _epoll = epoll_create1(EPOLL_CLOEXEC);
  if (_epoll == -1) {
    ErrInfo(__func__, __FILE__, __LINE__).ApiLastError("Can not setup socket epoll engine");
    return;
  }
  if (_pipeRead == -1) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Sockets carry their slot index in this field; the marker tells the pipe's events from theirs.
  ev.data.u64 = kPipeMarker;
  if (epoll_ctl(_epoll, EPOLL_CTL_ADD, _pipeRead, &ev) != 0) {
    ErrInfo(__func__, __FILE__, __LINE__).ApiLastError("EPOLL_CTL_ADD pipe handling failed");
  }
}

void NetManager::_OsSpecificCleanup() {
  if (_epoll != -1) {
    if (_pipeRead != -1 && epoll_ctl(_epoll, EPOLL_CTL_DEL, _pipeRead, nullptr) != 0) {
      ErrInfo(__func__, __FILE__, __LINE__).ApiLastError("EPOLL_CTL_DEL pipe handling failed");
    }
    close(_epoll);
    _epoll = -1;
  }
  if (_pipeRead != -1) close(_pipeRead);
  if (_pipeWrite != -1) close(_pipeWrite);
  _pipeRead = _pipeWrite = -1;
  std::lock_guard<std::mutex> lock(g_signalMutex);
  // The last manager to go restores the earlier signal action, matching the first one's set-up.
  if (--init_counter == 0) sigaction(SIGUSR1, &old_sa, nullptr);
}

// ---- Start and stop -------------------------------------------------------------------------

bool NetManager::Start() {
  if (_started) return true;
  // Without an epoll descriptor there is nothing to wait on, so no thread is made.
  if (_epoll == -1) return false;
  // Set before the threads exist, since both loops test it on entry and would end at once.
  _started = true;
  // Copied once so that both threads of this run follow the same setting.
  _realtime = IsRealtimePriorityEnabled();
  _serviceThread = std::thread(&NetManager::_Process, this);
  if (_async) _postThread = std::thread(&NetManager::_PostProcess, this);
  return _started;
}

// Clears the running flag, wakes both threads and joins them; the service thread closes the
// sockets on its way out. It must be called from a thread other than these two, as a thread cannot
// join itself.
void NetManager::Stop() {
  if (!_started) return;
  _started = false;
  // The thread may not have noted its id yet: write the wake-up byte directly.
  if (_pipeWrite != -1) {
    char zero = 0;
    [[maybe_unused]] ssize_t n = write(_pipeWrite, &zero, 1);
  }
  if (_postThread.joinable()) {
    {
      // Setting the flag under the mutex closes the gap between the other thread's test of its
      // condition and its sleep, where a bare notify would be lost.
      std::lock_guard<std::mutex> lock(_jobMutex);
      _jobSignalled = true;
    }
    _jobCv.notify_one();
    _postThread.join();
  }
  if (_serviceThread.joinable()) _serviceThread.join();
  // With the id at 0, later kicks return early instead of writing to a pipe that has no reader.
  _threadId = 0;
}

bool NetManager::IsMyThread() const {
  static thread_local const long self = os::MyThread::GetCurId();  // one system call per thread
  return _threadId.load() == self;
}

// Ends the service thread's wait by writing one byte to the pipe. A call from the service thread
// itself returns early, since a thread that runs this is not waiting.
void NetManager::KickOutOfWaiting() {
  _Log(0, L"%ls: KickOutOfWaiting", _name.c_str());
  if (_threadId.load() == 0 || !_started || IsMyThread()) return;
  // Only the first kick since the last drain writes: three kicks in a row see 0, 1 and 2, and one
  // byte goes out. The loop sets the count back to 0.
  if (_kick.fetch_add(1) == 0 && _pipeWrite != -1) {
    char zero = 0;
    [[maybe_unused]] ssize_t n = write(_pipeWrite, &zero, 1);
  }
}

// The socket is not recorded, because the loop looks through the whole collection for those ready
// to send. The count is raised before the kick so that the woken thread finds it.
void NetManager::NotifyPacketsReadyToSend(BaseSock&) {
  _readyToSend.fetch_add(1);
  KickOutOfWaiting();
}

// ---- Socket creation ------------------------------------------------------------------------

template <typename T, typename... Args>
std::shared_ptr<T> NetManager::_Create(const wchar_t* message, Args&&... args) {
  auto socket = std::make_shared<T>(*this, std::forward<Args>(args)...);
  // Held while the socket enters the collection, which keeps the lock order of socket mutex before
  // collection mutex. The socket has only a slot at this point; epoll learns of it when it opens.
  SockLock lock(socket->Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  _Log(2, message, _name.c_str(), socket->Identity());
  AddSocketToService(socket);
  return socket;
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock() {
  return _Create<TcpSock>(L"%ls: Create TCP socket (%08X)");
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSecureSock() {
  return _Create<TcpSecureSock>(L"%ls: Create Secure TCP socket (%08X)");
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock() {
  return _Create<TcpListenSock>(L"%ls: Create server socket (%08X)");
}

std::shared_ptr<IUdpSock> NetManager::CreateUdpSock() {
  return _Create<UdpSock>(L"%ls: Create UDP socket (%08X)");
}

// ---- The service loop -----------------------------------------------------------------------

void NetManager::_Process() {
  // From here on IsMyThread can recognise this thread and kicks take effect.
  _threadId = os::MyThread::GetCurId();
  DbgLogRecord(_log, 1, wstring_format(L"NetManager \"%ls\" started; service thread ID=%ld",
                                       _name.c_str(), _threadId.load()));
  if (_realtime) {
    // A refusal is not fatal: the loop goes on at the priority it has.
    if (const long code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFifo, -10)) {
      ErrInfo(__func__, __FILE__, __LINE__).ApiError(static_cast<unsigned>(code), "Can not set realtime priority");
    }
  }
  uint64_t prevEnd = hrt::GetClock();
  epoll_event events[kMaxEvents];
  while (_started) {
    if (_logOn) {
      _Log(5, L"%ls: Wait for socket events: serviced == %u sockets", _name.c_str(),
           static_cast<unsigned>(CollectionSize()));
    }
    // Due timers run here, on the service thread, and their result decides how long the wait may
    // last.
    const int wait = WaitMillisecondsFor(_timers.CheckAndRunAll());
    uint64_t waitStart = 0;
    if (_statOn) {
      waitStart = hrt::GetClock();
      // Total covers the work between the end of the previous wait and the start of this one.
      NotifyStatistics(NetStats::Total, prevEnd, waitStart);
      LogStatistics();
    }
    int n = epoll_wait(_epoll, events, kMaxEvents, wait);
    if (n < 0) {
      // An interrupting signal is normal and counts as a wait without events.
      if (errno != EINTR) ErrInfo(__func__, __FILE__, __LINE__).ApiLastError("NetManager: epoll_wait() failure");
      n = 0;
    }
    uint64_t waitEnd = 0;
    if (_statOn) {
      waitEnd = hrt::GetClock();
      NotifyStatistics(NetStats::Wait, waitStart, waitEnd);
    }
    if (_logOn) {
      _Log(3, L"%ls: Wait for socket events: serviced == %u sockets; num events = %d; just.wait = %llu mcs; prev.proc = %llu mcs",
           _name.c_str(), static_cast<unsigned>(CollectionSize()), n,
           static_cast<unsigned long long>((waitEnd - waitStart) / 1000),
           static_cast<unsigned long long>((waitStart - prevEnd) / 1000));
    }
    if (_statOn) prevEnd = waitEnd;
    // Once stopped, the events just fetched are left alone; ClearAll closes their sockets.
    if (!_started) break;
    if (n <= 0) {
      if (_logOn && _log) _log->LogRecord(wstring_format(L"%ls: epoll_wait() has returned %d -- continue (no events to handle)", _name.c_str(), n));
      // Output may have been queued although no event came, so it is served here too. Clearing the
      // batch first lets go of sockets kept from an earlier pass.
      if (_readyToSend.load() != 0) {
        _batch.clear();
        _ProcessReadyToSend();
      }
      continue;
    }
    // The whole batch is resolved before the first handler runs. A handler may close another
    // socket of the batch or cause its slot to be reused; the shared pointers keep the old object
    // alive and its event from reaching the newcomer.
    _GetServicedSocketsByEpollEvents(events, n);
    for (int i = 0; i < n; ++i) _Dispatch(events[i], static_cast<unsigned>(i), _batch[i].get());
    // Runs after the events, so output that the handlers queued goes out before the next wait.
    _ProcessReadyToSend();
  }
  // Closing on this thread means that no handler call from the loop can overlap with it.
  ClearAll();
  _batch.clear();
  _scratch.clear();
  DbgLogRecord(_log, 1, wstring_format(L"NetManager \"%ls\" ended", _name.c_str()));
}

// Fills _batch so that entry i belongs to event i. The entry stays null for the pipe, for a free
// slot and for an index past the end of a collection that has shrunk meanwhile.
void NetManager::_GetServicedSocketsByEpollEvents(const epoll_event* events, int n) {
  _batch.clear();
  _batch.resize(static_cast<size_t>(n));
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  for (int i = 0; i < n; ++i) {
    const uint64_t data = events[i].data.u64;
    if (data == kPipeMarker) {
      if (events[i].events & (EPOLLIN | EPOLLRDNORM)) {
        char buffer[32];
        while (read(_pipeRead, buffer, sizeof(buffer)) > 0) {
        }
        // Must follow the drain. Were it reset first, a kick in between could have its byte
        // drained while the count stayed at 1, and later kicks would write nothing. A kick that
        // comes just before this reset writes no byte, but its raised ready count is seen later in
        // this pass.
        _kick.store(0);
      }
    } else if (data < _sockets.size()) {
      _batch[i] = _sockets[data].socket;
    }
  }
}

// Translates one epoll event into handler bits, settles a pending error or a finished connect,
// hands the bits to the socket and ends write watching that is no longer needed. The batch keeps
// the socket alive throughout.
void NetManager::_Dispatch(const epoll_event& event, unsigned index, BaseSock* s) {
  if (event.data.u64 == kPipeMarker) return;
  if (!s) {
    if (_logOn) _LogAlways(L"%ls: epoll_wait() has returned an event with bad socket pointer: indx = %zu",
                           _name.c_str(), static_cast<size_t>(event.data.u64));
    return;
  }
  const unsigned e = event.events;
  // An earlier handler of this batch or another thread may have closed the socket after the event
  // was fetched.
  if (!s->IsHandleValid()) {
    _LogAlways(L"%ls: Socket %3d (%08X): Event[%u] = -- (%08X%ls) for INVALID_SOCKET handle", _name.c_str(),
               -1, s->Identity(), index, e, EpollMaskToStr(e).c_str());
    return;
  }
  unsigned bits = 0;
  // Type 5 is the listening socket: EPOLLIN gives it FD_READ and FD_ACCEPT together, 0x22, where
  // other sockets get 0x02.
  if (e & (EPOLLIN | EPOLLRDNORM)) bits |= FD_READ | (s->GetType() == 5 ? static_cast<unsigned>(FD_ACCEPT) : 0u);
  if (e & (EPOLLHUP | EPOLLRDHUP)) bits |= FD_CLOSE;
  if (e & (EPOLLOUT | EPOLLWRNORM)) bits |= FD_WRITE;
  if (e & (EPOLLRDBAND | EPOLLWRBAND)) bits |= FD_OOB;
  if (e & EPOLLERR) bits |= SOCK_ERR;
  const bool rts = s->IsReadyToSend();
  // Lets a socket with queued output send in this same call, even if the event was only a read.
  if (rts) bits |= IDLE;
  unsigned deliver = bits & ~SOCK_ERR;
  // A finished connect shows up as writability whether it worked or not, so its result must be
  // asked for before anything is delivered.
  if (((bits & FD_WRITE) && s->IsConnectInProgress()) || (bits & SOCK_ERR)) {
    if (!_CheckPendingError(*s, index, bits, event, deliver)) return;
  }
  bool handled = false;
  if (deliver) handled = s->HandleSocketEvents(deliver);
  if (_logOn) {
    const bool plainRead = deliver == FD_READ;
    // In a run of plain reads only the first is logged, so a steady stream does not flood the log.
    if (!(plainRead && _lastWasPlainRead)) {
      _Log(4, L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  Handled = %u  RTS = %d", _name.c_str(),
           s->GetSystemHandle(), s->Identity(), index, deliver, e, EpollMaskToStr(e).c_str(),
           static_cast<unsigned>(handled), static_cast<int>(rts));
    }
    _lastWasPlainRead = plainRead;
  }
  _WriteWatchOff(*s);
}

// False when the pending error was reported (no bits to deliver).
bool NetManager::_CheckPendingError(BaseSock& s, unsigned index, unsigned bits, const epoll_event& event,
                                    unsigned& deliver) {
  // Reads the socket's pending error under its mutex and decides what to deliver. Handle and
  // connect state are looked at again here, because another thread could change them before the
  // lock was taken.
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  if (!s.IsHandleValid()) return false;
  const bool connecting = s.IsConnectInProgress();
  int error = 0;
  socklen_t length = sizeof(error);
  // If the query itself fails, its own error code takes the place of the socket's.
  if (getsockopt(s.GetSystemHandle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  _Log(0, L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  connect completed: result = %ls", _name.c_str(),
       s.GetSystemHandle(), s.Identity(), index, bits & ~SOCK_ERR, event.events,
       EpollMaskToStr(event.events).c_str(), os::SystemErrCodeTextW(error).c_str());
  // A peer that reset a connected stream has ended it: the socket's own handling reads what
  // is left and reports the end once (OnClose), as for a peer's close.
  const bool stream = s.GetType() == 3 || s.GetType() == 4;
  if (stream && !connecting && (error == ECONNRESET || error == EPIPE)) {
    // FD_READ with SOCK_ERR, for example, becomes FD_READ with FD_CLOSE.
    deliver = (bits & ~SOCK_ERR) | FD_CLOSE;
    return true;
  }
  if (error != 0) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.ApiError(static_cast<unsigned>(error),
                 connecting ? "NetManager: non-blocking connect() failure" : "NetManager: error on socket");
    err.Silent();
    if (connecting) {
      // SO_ERROR is cleared by the read: a refused connect must never look connected later.
      s.OnConnectFailed();
      // Epoll reports errors and hang-ups even when they are not asked for, so a failed socket
      // left registered would wake the loop again and again.
      _UninstallSocketEventHandling(s);
    }
    s.OnError(err);
    return false;
  }
  // A completed connect is delivered alone. Data that came with it is not lost: the registration
  // is level-triggered, so the next wait reports it again.
  deliver = connecting ? FD_CONNECT : (bits & ~SOCK_ERR);
  return true;
}

// A writable socket would end every wait at once, so EPOLLOUT is dropped when neither a connect
// nor queued output needs it.
void NetManager::_WriteWatchOff(BaseSock& s) {
  if (s._writeWatch.load() && !s.IsConnectInProgress() && !s.IsReadyToSend()) ClearSocketWriteWatching(s);
}

void NetManager::_ProcessReadyToSend() {
  if (_readyToSend.load() == 0) return;
  // Reset before the scan: a notification that arrives during it raises the count again and gets
  // another pass. Resetting afterwards would wipe it out.
  _readyToSend.store(0);
  {
    // The collection mutex covers only the gathering. The handlers below take socket mutexes,
    // which must come before the collection mutex and not after it.
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
    for (const auto& slot : _sockets) {
      if (slot.socket && slot.socket->IsReadyToSend()) _scratch.push_back(slot.socket);
    }
  }
  for (const auto& s : _scratch) {
    s->HandleSocketEvents(IDLE);
    _WriteWatchOff(*s);
  }
  // Drops the references so that a socket closed meanwhile is not kept alive by this list.
  _scratch.clear();
}

// ---- Registration with epoll ----------------------------------------------------------------

bool NetManager::NotifySocketOpened(BaseSock& s) {
  _Log(2, L"%ls: Socket %d (%08X) : Install event handling (EPOLL/Linux)", _name.c_str(), s.GetSystemHandle(),
       s.Identity());
  // A socket opened again after a close left the collection: without a slot its events
  // would carry the all-ones index.
  if (s._serviceIndex.load() == BaseSock::kNoIndex) AddSocketToService(s.SharedFromThis());
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  if (!s.IsHandleValid()) {
    ErrInfo(__func__, __FILE__, __LINE__).StrError("NetManager::SetSocketNonBlockingMode() failure; socket invalid?");
    return false;
  }
  // The loop serves many sockets on one thread, so a descriptor that could block it is not
  // registered.
  if (!SetNonBlockingMode(s.GetSystemHandle()).IsOk()) return false;
  // A new socket counts as writable: write readiness is watched only once a send would block
  // (a connect is watched through its own bit), so no accepted socket costs a wake-up.
  return _InvokeEpollCtl(s, false, s.IsReadyToSend());
}

bool NetManager::SetSocketNonBlockingMode(BaseSock& s) {
  if (!s.IsHandleValid()) return false;
  return SetNonBlockingMode(s.GetSystemHandle()).IsOk();
}

void NetManager::SetupSocketWriteWatching(BaseSock& s) {
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // The flag saves a system call when watching is already on.
  if (!s._writeWatch.load()) _InvokeEpollCtl(s, true, true);
}

void NetManager::ClearSocketWriteWatching(BaseSock& s) {
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // A socket without a slot has left the collection, and its registration was removed before that,
  // so there is nothing to modify.
  if (s._writeWatch.load() && s._serviceIndex.load() != BaseSock::kNoIndex) _InvokeEpollCtl(s, true, false);
}

// Turns the handler's event mask into an epoll registration, new or modified. For example,
// FD_READ, FD_WRITE and FD_CLOSE without write watching give EPOLLIN, EPOLLHUP and EPOLLRDHUP. If
// the mask holds FD_CONNECT, EPOLLOUT is set even then, and the write-watch flag ends up true.
bool NetManager::_InvokeEpollCtl(BaseSock& s, bool modify, bool writeWatching) {
  if (!s.IsHandleValid()) return false;
  s._writeWatch = writeWatching;
  unsigned mask = s.GetHandlerEventMask();
  if (!writeWatching) mask &= ~FD_WRITE;
  EpollRequest request;
  request.operation = modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  // The index must already be valid here, since the loop finds the socket through it alone.
  request.event.data.u64 = static_cast<uint64_t>(s._serviceIndex.load());
  if (mask & (FD_ACCEPT | FD_READ)) request.event.events |= EPOLLIN;
  if (mask & (FD_WRITE | FD_CONNECT)) request.event.events |= EPOLLOUT;
  if (mask & FD_CLOSE) request.event.events |= EPOLLHUP | EPOLLRDHUP;
  // A connect is watched through EPOLLOUT too: recorded, so the watch ends once it completes
  // rather than waking the loop for ever on a writable socket.
  s._writeWatch = (request.event.events & EPOLLOUT) != 0;
  // FD_OOB is deliberately not watched: one urgent byte keeps EPOLLPRI raised on every wait,
  // and urgent data is not delivered anyway.
  return _InvokeEpollRequest(s, request, mask);
}

bool NetManager::_InvokeEpollRequest(BaseSock& s, EpollRequest& request, unsigned int mask) {
  const int fd = s.GetSystemHandle();
  if (fd == -1) return false;
  const int rc = epoll_ctl(_epoll, request.operation, fd,
                           request.operation == EPOLL_CTL_DEL ? nullptr : &request.event);
  const wchar_t* format = L"%ls: Socket %3d (%08X): epoll_ctl() %ls: Mask = %08X (%08X%ls) Op = %ls";
  if (rc == 0) {
    _Log(4, format, _name.c_str(), fd, s.Identity(), L"OK", request.event.events, mask,
         EpollMaskToStr(request.event.events).c_str(), OpName(request.operation));
    return true;
  }
  // Removing a descriptor that is not registered fails, as when a paused socket is closed; that is
  // reported only with logging on.
  if (request.operation == EPOLL_CTL_DEL && !_logOn) return false;
  ErrInfo(__func__, __FILE__, __LINE__)
      .ApiLastError(wstring_format(format, _name.c_str(), fd, s.Identity(), L"FAILURE", request.event.events, mask,
                                   EpollMaskToStr(request.event.events).c_str(), OpName(request.operation)));
  return false;
}

void NetManager::_UninstallSocketEventHandling(BaseSock& s) {
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // Epoll needs the descriptor to find the registration, so this has to run before the descriptor
  // is closed.
  if (!s.IsHandleValid()) return;
  EpollRequest request;
  request.operation = EPOLL_CTL_DEL;
  request.event.data.u64 = static_cast<uint64_t>(s._serviceIndex.load());
  _InvokeEpollRequest(s, request, s.GetHandlerEventMask());
}

// Ends the timer, then the epoll registration, then the slot, so no registration outlives its
// slot. The collection's reference may be the last one, so the caller needs its own if it goes on
// using the socket, as doClose does.
void NetManager::NotifySocketClosed(BaseSock& s) {
  ClearTimerEvent(s);
  _UninstallSocketEventHandling(s);
  RemoveSocketFromService(s);
}

void NetManager::PauseSocketWatching(BaseSock& s, unsigned int pauseMs) {
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // Only the epoll registration goes; the slot stays, so resuming can register the same index
  // again.
  _UninstallSocketEventHandling(s);
  // A pause of 0 sets no timer and lasts until someone calls ResumeSocketWatching.
  if (pauseMs > 0) _timers.SetTimerEvent(s, pauseMs);
}

bool NetManager::ResumeSocketWatching(BaseSock& s) {
  SockLock lock(s.Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // Pausing removed the registration, so this adds a new one instead of modifying. A socket closed
  // during the pause gives false.
  return s.IsHandleValid() && _InvokeEpollCtl(s, false, false);
}

bool NetManager::SetTimerEvent(BaseSock& s, unsigned int ms) {
  const bool ok = _timers.SetTimerEvent(s, ms);
  // The logged seconds are rounded down: 1500 ms shows as 1.
  if (ok) _Log(2, L"%ls: Socket %d (%08X) : Set TLS timeout in %d sec", _name.c_str(), s.GetSystemHandle(),
               s.Identity(), static_cast<int>(ms / 1000));
  return ok;
}

bool NetManager::ClearTimerEvent(BaseSock& s) {
  const bool ok = _timers.ClearTimerEvent(s);
  if (ok) _Log(2, L"%ls: Socket %d (%08X) : Clear TLS timeout", _name.c_str(), s.GetSystemHandle(), s.Identity());
  return ok;
}

// ---- The serviced-sockets collection --------------------------------------------------------

void NetManager::AddSocketToService(std::shared_ptr<BaseSock> s) {
  // Puts the socket in a free slot, growing the collection when few are left, and adds its load to
  // the sum. A null socket or one that already has a slot is logged and refused.
  if (!s) {
    _LogAlways(L"%ls: Error: Attempt to add <null> socket to service", _name.c_str());
    return;
  }
  if (s->_serviceIndex.load() != BaseSock::kNoIndex) {
    _LogAlways(L"%ls: Error: Socket %3d (%08X) alredy added to service as %zu", _name.c_str(), s->GetSystemHandle(),
               s->Identity(), static_cast<size_t>(s->_serviceIndex.load()));
    return;
  }
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  // Growing while 43 slots are still free guarantees that the search below finds one and keeps it
  // short.
  if (_free <= 43) {
    const size_t size = _sockets.size();
    const size_t used = _free >= size ? 0 : size - _free;
    // Rounds up to the next multiple of 128: an empty collection gets 128 slots. With 85 of 128 in
    // use, 43 are free, so it grows to 256 and 171 are free.
    const size_t newSize = (size + 128) / 128 * 128;
    _sockets.resize(newSize);
    _free = newSize - used;
    _Log(2, L"%ls: Socket %d (%08X) : Socket collection expanded: size = %zu; free = %zu", _name.c_str(),
         s->GetSystemHandle(), s->Identity(), _sockets.size(), _free);
  }
  const size_t n = _sockets.size();
  // Starts three slots past the last one given out and walks on, wrapping at the end, until a slot
  // is free. In a new collection with the hint at 0 the first socket gets slot 3. The modulo also
  // covers a hint left beyond the end by shrinking.
  size_t i = (_hint + 3) % n;
  while (_sockets[i].socket) i = (i + 1) % n;
  const uint32_t load = s->GetLoadFactor();
  s->_serviceIndex = static_cast<uint32_t>(i);
  _sockets[i].socket = s;
  // Stored so that removal subtracts exactly what was added, even if the socket reports another
  // load by then.
  _sockets[i].load = load;
  _hint = i;
  --_free;
  _loadSum += load;
  _Log(2, L"%ls: Socket %d (%08X) : Added to socket collection: index = #%zu; size = %zu; free = %zu", _name.c_str(),
       s->GetSystemHandle(), s->Identity(), i, n, _free);
}

void NetManager::RemoveSocketFromService(BaseSock& s) {
  std::shared_ptr<BaseSock> kept;  // released after the unlock: the socket may die there
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  const size_t index = s._serviceIndex.load();
  // A socket without a slot has the all-ones index and ends here too. That is normal after
  // ClearAll, which empties the collection before closing the sockets, so an empty collection is
  // not logged.
  if (index >= _sockets.size()) {
    if (!_sockets.empty()) {
      _LogAlways(L"%ls: Error: Socket %3d (%08X) is not under service: indx = %zu (attempt to remove)",
                 _name.c_str(), s.GetSystemHandle(), s.Identity(), index);
    }
    return;
  }
  Slot& slot = _sockets[index];
  // Protects another socket's slot from being freed through a stale index.
  if (slot.socket.get() != &s) {
    _LogAlways(L"%ls: Error: Socket %3d (%08X) contains invalid indx = %zu (attempt to remove)", _name.c_str(),
               s.GetSystemHandle(), s.Identity(), index);
    return;
  }
  kept = std::move(slot.socket);
  s._serviceIndex = BaseSock::kNoIndex;
  ++_free;
  _loadSum -= slot.load;
  slot.load = 0;
  _Log(2, L"%ls: Socket %d (%08X) : Removed from socket collection: index = #%zu; size = %zu", _name.c_str(),
       s.GetSystemHandle(), s.Identity(), index, _sockets.size());
  bool shrunk = false;
  // Only the tail can be cut, because the index of a socket in use is stored in its epoll
  // registration and must not move. Cutting stops at 43 free slots: when the last of 128 is freed,
  // 43 remain.
  while (!_sockets.empty() && !_sockets.back().socket && _free > 43) {
    _sockets.pop_back();
    --_free;
    shrunk = true;
  }
  if (shrunk) {
    _Log(2, L"%ls: Socket %d (%08X) : Socket collection shrinked: size = %zu; free = %zu", _name.c_str(),
         s.GetSystemHandle(), s.Identity(), _sockets.size(), _free);
  }
}

size_t NetManager::GetNumSockets() {
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  // The free count is kept up to date, so no scan is needed: 128 slots with 125 free mean 3
  // sockets.
  return _sockets.size() - _free;
}

size_t NetManager::CollectionSize() {
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  return _sockets.size();
}

size_t NetManager::CollectionFree() {
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  return _free;
}

std::shared_ptr<BaseSock> NetManager::GetServicedSocket(size_t i) {
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  // Gives null both for a free slot and for an index past the end.
  return i < _sockets.size() ? _sockets[i].socket : nullptr;
}

// Copies shared pointers under the lock, so the caller can use the sockets without holding it.
void NetManager::GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out) {
  out.clear();
  LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
  for (const auto& slot : _sockets) {
    if (slot.socket) out.push_back(slot.socket);
  }
}

void NetManager::ClearAll() {
  DbgLogRecord(_log, 1, wstring_format(L"NetManager \"%ls\" proceed to stop and cleanup", _name.c_str()));
  std::vector<std::shared_ptr<BaseSock>> all;
  {
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_socketsMutex, L"", 5, __func__, __FILE__, __LINE__);
    for (auto& slot : _sockets) {
      if (!slot.socket) continue;
      // Clearing the index here makes the later removal during Close find nothing to do.
      slot.socket->_serviceIndex = BaseSock::kNoIndex;
      all.push_back(std::move(slot.socket));
    }
    _sockets.clear();
    _hint = 0;
    _free = 0;
    _loadSum = 0;
  }
  // Closing takes each socket's mutex, so it happens after the collection mutex is released, as
  // the lock order requires. The local list keeps the sockets alive until all are closed.
  for (const auto& s : all) s->Close();
}

// ---- Statistics -----------------------------------------------------------------------------

void NetManager::_CreateStatistics(WallSecondsClock statClock) {
  _statPrefix = L"STATISTICS: " + _name + L": ";
  _minute = std::make_unique<MinuteDetector>(1, std::move(statClock));
  for (const wchar_t* name : kStatNames) {
    _stats.push_back(std::make_unique<DurStatistic>(name));
    // The factor converts clock ticks to microseconds; a clock of 1,000,000,000 ticks a second
    // gives 0.001.
    _stats.back()->Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
  }
}

void NetManager::NotifyStatistics(NetStats stat, unsigned long begin, unsigned long end) {
  if (!_statOn) return;
  // The service thread and the post-processing thread both add steps, so the mutex guards the
  // statistics.
  std::lock_guard<std::mutex> lock(_statMutex);
  _stats[static_cast<size_t>(stat)]->AddStep(static_cast<int64_t>(begin), static_cast<int64_t>(end));
}

void NetManager::NotifyStatCounter(NetStatCounters counter, unsigned long value) {
  if (!_statOn) return;
  // Relaxed order is enough, as each counter is a plain sum and no other data depends on it.
  _counters[static_cast<size_t>(counter)].fetch_add(value, std::memory_order_relaxed);
}

void NetManager::LogStatistics() {
  // The loop calls this on each pass; the detector decides when a period is over and a report is
  // due.
  if (!_statOn || !_minute->CheckMinue()) return;
  std::wostringstream text;
  {
    std::lock_guard<std::mutex> lock(_statMutex);
    // This takes the collection mutex while the statistics mutex is held, so statistics must not
    // be notified by code that holds the collection mutex.
    text << _statPrefix << L"IoStat: Sockets=" << GetNumSockets();
    for (size_t i = 0; i < _counters.size(); ++i) {
      // Taken and cleared in one step: a count added meanwhile goes to the next period.
      const uint64_t count = _counters[i].exchange(0, std::memory_order_relaxed);
      if (count != 0) text << kCounterNames[i] << count;
    }
    const std::wstring newLine = _log ? _log->NewLine : L"\r\n";
    for (auto& stat : _stats) {
      // Kinds of work that had no steps are left out of the report.
      if (stat->GetStatData(false).steps == 0) continue;
      text << newLine << _statPrefix << *stat;
    }
  }
  if (_log) _log->LogRecord(text.str());
}

// ---- Asynchronous post-processing -----------------------------------------------------------

void NetManager::NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) {
  // Puts a job in the ring and wakes the post-processing thread. This side moves only the write
  // index and takes no lock for it, so only one thread may add jobs at a time.
  if (!job) return;
  const size_t write = _jobWrite.load();
  const size_t next = write + 1 == kJobSlots ? 0 : write + 1;
  // One slot stays empty so that equal indexes can mean an empty ring. With four slots, writing at
  // 3 and reading at 0, the next index would be 0, so the ring is full with three jobs.
  while (next == _jobRead.load()) {
    // UDP jobs are dropped when the ring is full; TCP jobs wait, since bytes may not be lost.
    if (!_started || job->Kind == 1) return;
    SleepMicrosec(10);
  }
  _jobs[write] = std::move(job);
  // Published after the job is in place, so the reader cannot see an index whose slot is still
  // unfilled.
  _jobWrite.store(next);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_jobMutex);
    // If the flag is already set, a wake-up is under way and another notify would be wasted.
    if (!_jobSignalled) {
      _jobSignalled = true;
      wake = true;
    }
  }
  if (wake) _jobCv.notify_one();
}

void NetManager::_PostProcess() {
  DbgLogRecord(_log, 1, wstring_format(L"NetManager \"%ls\" post processing thread started", _name.c_str()));
  if (_realtime) {
    if (const long code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFifo, 0)) {
      ErrInfo(__func__, __FILE__, __LINE__).ApiError(static_cast<unsigned>(code), "Can not set realtime priority");
    }
  }
  while (_started) {
    {
      std::unique_lock<std::mutex> lock(_jobMutex);
      // The index test catches jobs that are already in the ring, and the running flag lets Stop
      // end the wait.
      _jobCv.wait(lock, [this] { return _jobSignalled || _jobRead.load() != _jobWrite.load() || !_started; });
      // Cleared before the ring is emptied, so a job added during that work sets it again and the
      // next wait returns at once.
      _jobSignalled = false;
    }
    while (_jobRead.load() != _jobWrite.load()) {
      const size_t read = _jobRead.load();
      std::shared_ptr<ICallbackJob> job = std::move(_jobs[read]);
      // The job has been moved out, so its slot can be given back before it runs; a slow callback
      // then does not hold up the producer.
      _jobRead.store(read + 1 == kJobSlots ? 0 : read + 1);
      if (!job) break;
      // After a stop the jobs still waiting are not run, and the indexes go back to an empty ring.
      if (!_started) {
        _jobRead.store(0);
        _jobWrite.store(0);
        break;
      }
      const uint64_t begin = hrt::GetClock();
      job->Run();
      // The time is filed by the job's kind: 3 counts as a TCP callback and 1 as a UDP one.
      if (job->Kind == 3) NotifyStatistics(NetStats::TcpRecvCallback, begin, hrt::GetClock());
      if (job->Kind == 1) NotifyStatistics(NetStats::UdpRecvCallback, begin, hrt::GetClock());
    }
  }
  DbgLogRecord(_log, 1, wstring_format(L"NetManager \"%ls\" post processing thread ended", _name.c_str()));
}

}  // namespace Network
