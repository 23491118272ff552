// Every environment of the net tests gets an in-memory log whose streams the tests switch;
// the service threads run at normal priority.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "diag/environment.h"
#include "net/sock_addr.h"
#include "net/tcp_listen_sock.h"
#include "net/testing/net_test_util.h"

// Backs socket tests from both ends: recording owners store what the service threads report, while
// blocking helpers drive a raw peer descriptor. A test typically opens a listener through an
// AcceptingOwner, connects a client, moves bytes, then waits on the owners' atomic counters before
// reading copies of the recorded data. Each owner guards its strings and lists with its own mutex.
// Log checks work on one shared log, which LogSettings clears and configures for a scope, so log
// counts only mean something within that scope.
extern char** environ;

namespace net_testing {

namespace {
// Runs during static initialization, so the factory is in place before main. Log() depends on it,
// since its downcast is unchecked.
[[maybe_unused]] const bool g_setup = [] {
  Environment::SetDebugLogFactory([] { return std::make_shared<NetTestLog>(); });
  Network::SetRealtimePriorityEnabled(false);
  return true;
}();
}  // namespace

// The static pointer shares ownership, so the log fetched on the first call stays alive and is
// returned from then on.
NetTestLog& Log() {
  static std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
  return *static_cast<NetTestLog*>(log.get());
}

size_t CountRecords(const std::wstring& part) { return RecordsWith(part).size(); }

std::vector<std::wstring> RecordsWith(const std::wstring& part) {
  std::vector<std::wstring> found;
  for (const auto& record : Log().Records()) {
    if (record.find(part) != std::wstring::npos) found.push_back(record);
  }
  return found;
}

LogSettings::LogSettings(int level, const std::vector<std::wstring>& streamsOn,
                         const std::vector<std::wstring>& streamsOff)
    : _previousLevel(Log().SetLogLevel(level)) {
  for (const auto& id : streamsOn) Log().SetLogEnabled(id, true);
  for (const auto& id : streamsOff) Log().SetLogEnabled(id, false);
  // Clearing comes last, so records written while the switches change are dropped too.
  Log().Clear();
}

// Restores the level but forgets every stream switch, so the end of an inner scope also turns off
// the streams of an outer one.
LogSettings::~LogSettings() {
  Log().SetLogLevel(_previousLevel);
  Log().ClearStreams();
}

bool AwaitServiceCycle(Network::INetManagerImpl& manager, std::chrono::milliseconds deadline) {
  const std::wstring line = manager.Name() + L": Wait for socket events: serviced";
  // The first line counted after the call opens a cycle begun after it; the next one closes it.
  const size_t start = CountRecords(line);
  return testing_wait::WaitUntil(
      [&] {
        manager.KickOutOfWaiting();
        return CountRecords(line) >= start + 2;
      },
      deadline);
}

void RecordingOwner::OnDataReceived(Network::ITcpSock* socket, const std::shared_ptr<Network::Packet>& packet) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bytes.append(packet->GetDataPtr(), packet->GetDataSize());
    if (keep) _kept.push_back(packet);
  }
  // Added after the bytes are stored, so a test that sees received reach n finds at least n bytes
  // in Bytes(). The lock is released before Send, because a callback into this owner on the same
  // thread would deadlock on the non-recursive mutex.
  received += packet->GetDataSize();
  if (echo) socket->Send(packet);
}

void RecordingOwner::OnError(Network::ITcpSock*, const ErrInfo& error) {
  std::lock_guard<std::mutex> lock(_mutex);
  _errors.push_back(error.GetErrorStr());
  // Raised after the text is stored, so whoever sees the count finds the matching entry in
  // Errors().
  ++errors;
}

void RecordingOwner::OnClose(Network::ITcpSock*, const ErrInfo& error) {
  std::lock_guard<std::mutex> lock(_mutex);
  _closes.push_back(error.GetErrorStr());
  ++closes;
}

std::string RecordingOwner::Bytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _bytes;
}

// Rereads the held packets, whereas Bytes() returns copies made on arrival; a difference between
// the two shows that a packet changed after delivery.
std::string RecordingOwner::KeptBytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::string bytes;
  for (const auto& packet : _kept) bytes.append(packet->GetDataPtr(), packet->GetDataSize());
  return bytes;
}

std::vector<std::wstring> RecordingOwner::Errors() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _errors;
}

std::vector<std::wstring> RecordingOwner::Closes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _closes;
}

std::weak_ptr<Network::ITcpSockManager> AcceptingOwner::OnAccept(Network::ITcpListenSock*,
                                                                const std::shared_ptr<Network::ITcpSock>& socket) {
  // Counts refused connections too, and runs ahead of the lists, so accepts can briefly exceed
  // Owners().size().
  ++accepts;
  if (refuse) return {};
  auto owner = std::make_shared<RecordingOwner>();
  // The flags are copied per connection; changing them later affects only later accepts.
  owner->echo = echo;
  owner->keep = keep;
  std::lock_guard<std::mutex> lock(_mutex);
  // This list keeps the owner alive, as the caller gets only a weak pointer. Both pushes share one
  // lock, so equal indexes in Owners() and Sockets() belong together.
  _owners.push_back(owner);
  _sockets.push_back(socket);
  return owner;
}

std::vector<std::shared_ptr<RecordingOwner>> AcceptingOwner::Owners() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _owners;
}

std::vector<std::shared_ptr<Network::ITcpSock>> AcceptingOwner::Sockets() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _sockets;
}

uint16_t OpenOnFreePort(Network::ITcpListenSock& listener, Network::TcpListenSockInfo info) {
  // Port 0 lets the kernel choose while binding, which leaves no gap for another process to take
  // the port; getsockname then tells which one it was.
  info.LocalAddr.Set(L"127.0.0.1", 0);
  if (!listener.Open(info).IsOk()) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  const int fd = dynamic_cast<Network::TcpListenSock&>(listener).GetSystemHandle();
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

// The listener is returned even when opening failed; port is then 0, so callers check that.
std::shared_ptr<Network::ITcpListenSock> ListenOnFreePort(Network::INetManager& manager,
                                                         const std::shared_ptr<AcceptingOwner>& owner,
                                                         uint16_t& port) {
  auto listener = manager.CreateTcpListenSock();
  Network::TcpListenSockInfo info;
  info.ListenManager = owner;
  port = OpenOnFreePort(*listener, info);
  return listener;
}

std::string ReadBytes(int fd, size_t n) {
  std::string out;
  out.reserve(n);
  char buffer[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // a deadline, not a hang
    // The cap leaves bytes beyond n in the socket for the next read: for n = 70000, a full first
    // read of 65536 is followed by a request for 4464.
    const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Pending data is read and thrown away, up to 4096 bytes a look, until the end shows; read wanted
// bytes first.
bool WaitForEof(int fd, std::chrono::milliseconds deadline) {
  char buffer[4096];
  // The poll blocks for the bytes itself: no sleep between the looks.
  return testing_wait::WaitUntil(
      [&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) > 0 && recv(fd, buffer, sizeof(buffer), 0) <= 0;
      },
      deadline, std::chrono::microseconds(0));
}

pid_t SpawnChild(const std::string& test, const std::string& variable, posix_spawn_file_actions_t* actions) {
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // The vector holds bare pointers, so this copy and the inherited strings must outlive the
  // posix_spawn call.
  std::string extra = variable;
  env.push_back(extra.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", actions, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

// The count includes the descriptor opendir itself uses, which cancels out when two counts are
// compared.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

size_t RaiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, this gives 4096. The limit
    // is read again afterwards, so a refused change is reported as the old value.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace net_testing
