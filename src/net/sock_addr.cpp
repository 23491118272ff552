/*
 * Parses, compares and prints IPv4 addresses with a port, and manages the growing byte buffer of a
 * packet. Setting an address starts with Clear, so a refused input leaves the marker address
 * behind, which IsSet tells from a real one. Packet keeps its data at the front of the buffer:
 * _Grow enlarges the reservation for SetDataSize and Append, and PopFront moves the rest down.
 */
#include "net/sock_addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <cwchar>
#include <limits>
#include <stdexcept>

#include "base/utfconv.h"

namespace Network {

namespace {

constexpr uint32_t kUnsetAddress = 0x00FFFF00;  // the stored bytes 00 FF FF 00 in either order

// Takes a long so that the range is checked before narrowing: 70000 cast to 16 bits would become
// 4464.
bool ValidPort(long port) { return port >= 0 && port <= 65535; }

}  // namespace

SockAddr::SockAddr(const wchar_t* address, int port) {
  Clear();
  if (!address || !*address || !ValidPort(port)) return;
  in_addr in{};
  if (inet_aton(text::UTF16_UTF8(address).c_str(), &in) == 0) return;
  _addr.sin_addr = in;
  _addr.sin_port = htons(static_cast<uint16_t>(port));
}

SockAddr::SockAddr(const wchar_t* text) {
  Clear();
  Set(text);
}

void SockAddr::Clear() {
  std::memset(&_addr, 0, sizeof(_addr));
  _addr.sin_family = AF_INET;
  _addr.sin_addr.s_addr = kUnsetAddress;
}

bool SockAddr::IsSet() const { return _addr.sin_addr.s_addr != kUnsetAddress; }

bool SockAddr::Set(const wchar_t* text) {
  Clear();
  if (!text) return false;
  const wchar_t* colon = std::wcschr(text, L':');
  if (!colon) return false;
  // With no digits after the colon wcstol gives 0, which passes as a port.
  const long port = std::wcstol(colon + 1, nullptr, 10);
  const std::wstring address(text, colon);
  if (address.empty()) return false;
  // A port that does not fit 16 bits is refused rather than stored wrapped.
  if (!ValidPort(port)) return false;
  in_addr in{};
  if (inet_aton(text::UTF16_UTF8(address).c_str(), &in) == 0) return false;
  _addr.sin_addr = in;
  _addr.sin_port = htons(static_cast<uint16_t>(port));
  return IsSet();
}

bool SockAddr::Set(const wchar_t* address, int port) {
  Clear();
  if (!address || !*address || !ValidPort(port)) return false;
  in_addr in{};
  if (inet_aton(text::UTF16_UTF8(address).c_str(), &in) == 0) return false;
  _addr.sin_addr = in;
  _addr.sin_port = htons(static_cast<uint16_t>(port));
  return IsSet();
}

bool SockAddr::operator==(const SockAddr& other) const {
  return _addr.sin_family == other._addr.sin_family &&
         _addr.sin_addr.s_addr == other._addr.sin_addr.s_addr &&
         _addr.sin_port == other._addr.sin_port;
}

bool SockAddr::operator<(const SockAddr& other) const {
  if (_addr.sin_family != other._addr.sin_family) return _addr.sin_family < other._addr.sin_family;
  if (_addr.sin_addr.s_addr != other._addr.sin_addr.s_addr) {
    return _addr.sin_addr.s_addr < other._addr.sin_addr.s_addr;
  }
  return GetPort() < other.GetPort();
}

std::wstring SockAddr::ToStringWithoutPort() const {
  char buffer[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &_addr.sin_addr, buffer, sizeof(buffer))) return std::wstring();
  return text::UTF8_UTF16(buffer);
}

std::wstring SockAddr::ToString() const {
  std::wstring address = ToStringWithoutPort();
  if (address.empty()) return address;
  return address + L":" + std::to_wstring(GetPort());
}

Packet::Packet(unsigned long reservation) {
  if (reservation == 0) return;
  _buffer.reset(new char[reservation]);
  _capacity = reservation;
}

// Grows by at least the current data size, so repeated small appends copy rarely. With 24 bytes of
// data in a buffer of 24, adding 1 reserves max(25, 24 + 24) = 48.
void Packet::_Grow(unsigned long needed, unsigned long added) {
  if (needed <= _capacity) return;
  const unsigned long growth = std::max(_size, added);
  if (growth > std::numeric_limits<unsigned long>::max() - _size) {
    throw std::length_error("Packet: size too large");
  }
  const unsigned long capacity = std::max(needed, _size + growth);
  std::unique_ptr<char[]> buffer(new char[capacity]);
  if (_size) std::memcpy(buffer.get(), _buffer.get(), _size);
  // The old buffer is replaced only after the copy, so a failed allocation leaves the packet as it
  // was.
  _buffer = std::move(buffer);
  _capacity = capacity;
}

void Packet::SetDataSize(unsigned long size) {
  if (size > _size) {
    _Grow(size, size - _size);
    // Bytes past the old size may hold data from before a shrink or PopFront.
    std::memset(_buffer.get() + _size, 0, size - _size);
  }
  _size = size;
}

void Packet::SetBufSize(unsigned long size) {
  if (size <= _capacity) return;
  std::unique_ptr<char[]> buffer(new char[size]);
  if (_size) std::memcpy(buffer.get(), _buffer.get(), _size);
  _buffer = std::move(buffer);
  _capacity = size;
}

void Packet::PopFront(unsigned long count) {
  if (count >= _size) {
    _size = 0;
    return;
  }
  // The ranges can overlap, which memcpy does not allow.
  std::memmove(_buffer.get(), _buffer.get() + count, _size - count);
  _size -= count;
}

void Packet::Append(const char* source, unsigned long count) {
  if (!source || count == 0) return;
  if (count > std::numeric_limits<unsigned long>::max() - _size) {
    throw std::length_error("Packet: size too large");
  }
  _Grow(_size + count, count);
  // The source must lie outside this packet, because _Grow may have freed the old buffer by now.
  std::memcpy(_buffer.get() + _size, source, count);
  _size += count;
}

std::unique_ptr<Packet> AllocateUdpPacket(unsigned long size) { return std::make_unique<Packet>(size); }

}  // namespace Network
