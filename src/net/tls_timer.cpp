/*
 * Runs one-shot time-outs for sockets, held in a map by descriptor. Setting one stores a start
 * time and a duration; CheckAndRunAll moves the due entries out under the mutex, fires them after
 * releasing it and reports how long the nearest of the rest still has. Clearing only disarms, and
 * the next pass erases the entry.
 */
#include "net/tls_timer.h"

#include <vector>

#include "net/base_sock.h"

namespace Network {

namespace {
void FireOnTimer(BaseSock& socket) { socket.OnTimerEvent(); }
}  // namespace

Timeout::Timeout(std::shared_ptr<BaseSock> socket, const SteadyClock* clock)
    : _socket(std::move(socket)), _clock(clock) {}

Timeout::Timeout(std::shared_ptr<BaseSock> socket, unsigned int ms, const SteadyClock* clock)
    : _socket(std::move(socket)), _clock(clock) {
  // A socket without a valid handle leaves the object unarmed, so it is never due.
  if (_socket && _socket->IsHandleValid()) Set(ms);
}

std::chrono::steady_clock::time_point Timeout::_Now() const {
  return _clock ? (*_clock)() : std::chrono::steady_clock::now();
}

void Timeout::Disarm() {
  _armed = false;
  _action = nullptr;
}

void Timeout::Set(unsigned int ms) {
  if (!_socket) return;
  if (!_socket->IsHandleValid()) return Disarm();
  _action = &FireOnTimer;
  _start = _Now();
  _armed = true;
  _duration = std::chrono::milliseconds(ms);
}

// Reaching the duration counts as due, so with 0 ms the entry is due at the first look.
bool Timeout::IsDue() const { return _armed && _socket && _Now() - _start >= _duration; }

std::chrono::milliseconds Timeout::TimeLeft() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(_Now() - _start);
  return elapsed >= _duration ? std::chrono::milliseconds(0) : _duration - elapsed;
}

bool Timeout::Check() {
  if (!_armed || !_socket || !IsDue() || !_action) return false;
  // The socket may have closed since Set; its time-out then ends without the action.
  if (!_socket->IsHandleValid()) {
    Disarm();
    return false;
  }
  _action(*_socket);
  Disarm();
  return true;
}

// Does not look at the time: CheckAndRunAll has already found the entry due.
void Timeout::Trigger() {
  if (!_armed || !_socket || !_action) return;
  if (_socket->IsHandleValid()) _action(*_socket);
  Disarm();
}

bool TlsTimerManagerImpl::SetTimerEvent(BaseSock& socket, unsigned int ms) {
  const int fd = socket.GetSystemHandle();
  if (fd == -1) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(fd);
  // Descriptor numbers are reused, so an entry may belong to an earlier socket; that one is
  // replaced below.
  if (it != _entries.end() && it->second.Socket().get() == &socket) {
    it->second.Set(ms);
    return true;
  }
  _entries.insert_or_assign(fd, Timeout(socket.SharedFromThis(), ms, _ClockPtr()));
  return true;
}

bool TlsTimerManagerImpl::ClearTimerEvent(BaseSock& socket) {
  const int fd = socket.GetSystemHandle();
  if (fd == -1) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(fd);
  if (it == _entries.end()) return false;
  it->second.Disarm();
  return true;
}

int TlsTimerManagerImpl::CheckAndRunAll() {
  std::vector<Timeout> due;
  int nearest = -1;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _entries.begin(); it != _entries.end();) {
      Timeout& entry = it->second;
      if (!entry.IsArmed()) {
        it = _entries.erase(it);
      } else if (entry.IsDue()) {
        // Out of the map before it fires, so a socket that arms itself again in OnTimerEvent gets
        // a new entry, which the Disarm in Trigger does not touch.
        due.push_back(std::move(entry));
        it = _entries.erase(it);
      } else {
        // TimeLeft reads the clock again after IsDue and may have reached 0 by now; 1 keeps the
        // result from being a zero wait.
        const int left = std::max<int>(1, static_cast<int>(entry.TimeLeft().count()));
        nearest = nearest < 0 ? left : std::min(nearest, left);
        ++it;
      }
    }
  }
  // Fired outside the mutex: the socket's close clears its entry under the same mutex.
  for (auto& entry : due) entry.Trigger();
  return nearest;
}

size_t TlsTimerManagerImpl::Size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _entries.size();
}

}  // namespace Network
