/*
 * Checks the text forms, memory layout and ordering of SockAddr, and the buffer handling of
 * Packet. The address tests run tables of inputs and compare both the result and the printed form,
 * so what a refused input leaves behind is checked too. The packet test walks one object through
 * growing, popping and refilling, where later expectations depend on the sizes left by earlier
 * steps.
 */
#include "net/sock_addr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace Network {
namespace {

TEST(SockAddrTest, SetFromTextParsesAndPrints) {
  struct Case {
    const wchar_t* text;
    bool ok;
    const wchar_t* printed;
  };
  const Case cases[] = {
      {L"10.1.2.3:8080", true, L"10.1.2.3:8080"},
      {L"127.1:80", true, L"127.0.0.1:80"},  // short inet_aton forms
      {L"10.1.2.3:65535", true, L"10.1.2.3:65535"},
      {L"10.1.2.3:0", true, L"10.1.2.3:0"},
      {L"10.1.2.3", false, L"0.255.255.0:0"},  // no colon
      {L":80", false, L"0.255.255.0:0"},
      {L"abc:80", false, L"0.255.255.0:0"},
      {L"10.1.2.3:70000", false, L"0.255.255.0:0"},  // once stored wrapped as 4464
      {L"10.1.2.3:-1", false, L"0.255.255.0:0"},     // once stored as 65535
      {L":70000", false, L"0.255.255.0:0"},
      {L":-1", false, L"0.255.255.0:0"},
      {L"0.255.255.0:5", false, L"0.255.255.0:5"},  // accepted text, but the unset marker
  };
  for (const auto& c : cases) {
    SockAddr a;
    EXPECT_EQ(c.ok, a.Set(c.text)) << c.text;
    EXPECT_EQ(c.ok, a.IsSet()) << c.text;
    EXPECT_EQ(std::wstring(c.printed), a.ToString()) << c.text;
  }
  SockAddr a;
  EXPECT_FALSE(a.Set(static_cast<const wchar_t*>(nullptr)));
}

TEST(SockAddrTest, AddressAndPortForms) {
  struct Case {
    const wchar_t* address;
    int port;
    bool ok;
    const wchar_t* printed;
  };
  const Case cases[] = {
      {L"10.1.2.3", 80, true, L"10.1.2.3:80"},
      {L"", 80, false, L"0.255.255.0:0"},
      {L"10.1.2.3", 70000, false, L"0.255.255.0:0"},
      {L"10.1.2.3", -1, false, L"0.255.255.0:0"},
      {L"0.255.255.0", 5, false, L"0.255.255.0:5"},
      {L"host.name", 5, false, L"0.255.255.0:0"},
  };
  for (const auto& c : cases) {
    SockAddr a;
    EXPECT_EQ(c.ok, a.Set(c.address, c.port)) << c.address << ":" << c.port;
    EXPECT_EQ(std::wstring(c.printed), a.ToString()) << c.address << ":" << c.port;
    // The constructor has no result to return, so its outcome is read from the printed form, which
    // must match that of Set.
    SockAddr built(c.address, c.port);
    EXPECT_EQ(std::wstring(c.printed), built.ToString()) << c.address;
  }
  EXPECT_FALSE(SockAddr(static_cast<const wchar_t*>(nullptr), 80).IsSet());
  EXPECT_EQ(L"127.0.0.1:9", SockAddr(L"127.0.0.1:9").ToString());
  SockAddr ip;
  EXPECT_TRUE(ip.SetIP(L"192.168.0.1"));
  EXPECT_EQ(L"192.168.0.1", ip.ToStringWithoutPort());
  // SetIP stores port 0, which counts as no port here although the address itself is set.
  EXPECT_FALSE(ip.IsAddressAndPortSet());
}

TEST(SockAddrTest, LayoutIsTheSystemRecord) {
  SockAddr a(L"10.1.2.3", 80);
  const auto* raw = reinterpret_cast<const unsigned char*>(static_cast<const sockaddr_in*>(a));
  EXPECT_EQ(AF_INET, static_cast<const sockaddr_in*>(a)->sin_family);
  // The port sits in bytes 2 and 3, high byte first: 80 is 0x0050, so 0 and then 80. The address
  // follows in bytes 4 to 7 in the order it is written.
  EXPECT_EQ(0, raw[2]);
  EXPECT_EQ(80, raw[3]);
  EXPECT_EQ(10, raw[4]);
  EXPECT_EQ(3, raw[7]);
  SockAddr unset;
  const auto* u = reinterpret_cast<const unsigned char*>(static_cast<const sockaddr_in*>(unset));
  // The marker reads the same from both ends, so these bytes do not depend on the machine's byte
  // order.
  EXPECT_EQ(0x00, u[4]);
  EXPECT_EQ(0xFF, u[5]);
  EXPECT_EQ(0xFF, u[6]);
  EXPECT_EQ(0x00, u[7]);
}

TEST(SockAddrTest, ComparesFamilyAddressThenPort) {
  SockAddr low(L"10.1.2.3", 80), high(L"10.1.2.3", 81);
  EXPECT_NE(low, high);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_EQ(low, SockAddr(L"10.1.2.3:80"));
}

TEST(PacketTest, GrowsKeepsAndPops) {
  Packet p(16);
  EXPECT_EQ(0u, p.GetDataSize());
  EXPECT_EQ(16u, p.GetBufSize());
  p.SetDataSize(4);
  EXPECT_EQ(std::string(4, '\0'), std::string(p.GetDataPtr(), 4));
  const char twenty[] = "abcdefghijklmnopqrst";
  p.Append(twenty, 20);
  EXPECT_EQ(24u, p.GetDataSize());
  // 4 + 20 = 24 bytes exceed the reservation of 16. The growth is max(4, 20) = 20, so the new
  // reservation is exactly 24.
  EXPECT_EQ(24u, p.GetBufSize());
  EXPECT_EQ(std::string(4, '\0') + "abcdefghijklmnopqrst", std::string(p.GetDataPtr(), 24));
  p.PopFront(10);
  // The 10 bytes popped are the 4 zeros and the letters a to f.
  EXPECT_EQ("ghijklmnopqrst", std::string(p.GetDataPtr(), p.GetDataSize()));
  p.PopFront(100);
  EXPECT_EQ(0u, p.GetDataSize());
  // Popping more than there is empties the packet but keeps its reservation.
  EXPECT_EQ(24u, p.GetBufSize());
  p.Append(nullptr, 5);
  EXPECT_EQ(0u, p.GetDataSize());
  p.SetBufSize(8);
  EXPECT_EQ(24u, p.GetBufSize());

  Packet empty(0);
  // A reservation of 0 allocates nothing; the first Append creates the buffer.
  EXPECT_EQ(nullptr, empty.GetDataPtr());
  empty.Append("xy", 2);
  EXPECT_EQ("xy", std::string(empty.GetDataPtr(), 2));

  auto udp = AllocateUdpPacket(1472);
  EXPECT_EQ(1472u, udp->GetBufSize());

  // Bytes written in place (as recv does) are kept, not cleared; never past the reservation.
  Packet filled(8);
  std::memcpy(filled.GetDataPtr(), "received", 8);
  filled.SetFilledSize(3);
  EXPECT_EQ("rec", std::string(filled.GetDataPtr(), filled.GetDataSize()));
  filled.SetFilledSize(100);
  EXPECT_EQ("received", std::string(filled.GetDataPtr(), filled.GetDataSize()));
}

}  // namespace
}  // namespace Network
