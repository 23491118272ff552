// sock_addr.h
//
// The two value types every socket passes around: SockAddr, an IPv4 address with a port laid
// out exactly as the system's sockaddr_in (so socket calls take it directly), and Packet, a
// block of bytes with a data size and a larger reservation.
//
//   Network::SockAddr a;
//   if (a.Set(L"127.0.0.1:80")) connect(fd, (sockaddr*)(sockaddr_in*)a, sizeof(sockaddr_in));
//   auto p = Network::AllocateUdpPacket(8192);   // reserve, fill, then SetDataSize(n)
//
// Neither type locks: a SockAddr is a value; a Packet is changed by the owner of its
// unique_ptr and only read once shared.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Network {

class SockAddr {
 public:
  SockAddr() { Clear(); }
  SockAddr(const wchar_t* address, int port);
  explicit SockAddr(const wchar_t* text);

  // "address:port"; false leaves the address unset (port 0). Ports outside 0..65535 are refused.
  bool Set(const wchar_t* text);
  bool Set(const std::wstring& text) { return Set(text.c_str()); }
  // Address text and port; the result is whether the address is set.
  bool Set(const wchar_t* address, int port);
  bool Set(const std::wstring& address, int port) { return Set(address.c_str(), port); }
  bool SetIP(const std::wstring& address) { return Set(address.c_str(), 0); }
  void Clear();

  bool IsSet() const;
  bool IsAddressAndPortSet() const { return IsSet() && GetPort() != 0; }
  uint32_t GetIPasBin() const { return _addr.sin_addr.s_addr; }
  uint16_t GetPort() const { return ntohs(_addr.sin_port); }

  operator sockaddr_in*() { return &_addr; }
  operator const sockaddr_in*() const { return &_addr; }

  bool operator==(const SockAddr& other) const;
  bool operator!=(const SockAddr& other) const { return !(*this == other); }
  bool operator<(const SockAddr& other) const;

  std::wstring ToString() const;
  std::wstring ToStringWithoutPort() const;

 private:
  sockaddr_in _addr;
};

static_assert(sizeof(SockAddr) == sizeof(sockaddr_in), "SockAddr is a sockaddr_in");

class Packet {
 public:
  explicit Packet(unsigned long reservation);
  virtual ~Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  char* GetDataPtr() const { return _buffer.get(); }
  unsigned long GetDataSize() const { return _size; }
  unsigned long GetBufSize() const { return _capacity; }
  // Bytes added at the end are zero; growing past the reservation reallocates.
  void SetDataSize(unsigned long size);
  void SetBufSize(unsigned long size);  // never shrinks
  // After `size` bytes were written through GetDataPtr(): takes them as the data, without
  // clearing; at most the reservation.
  void SetFilledSize(unsigned long size) { _size = size < _capacity ? size : _capacity; }
  void PopFront(unsigned long count);
  void Append(const char* source, unsigned long count);

 private:
  void _Grow(unsigned long needed, unsigned long added);

  std::unique_ptr<char[]> _buffer;
  unsigned long _size = 0;
  unsigned long _capacity = 0;
};

std::unique_ptr<Packet> AllocateUdpPacket(unsigned long size);

}  // namespace Network
