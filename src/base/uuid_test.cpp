/*
 * Checks the 16-byte id type: its text form and parser, generated ids, hashes, ordering and
 * uniqueness across threads. Sequence and Filled supply byte patterns whose results can be worked
 * out by hand. Generated ids have no fixed values, so their tests compare text, bytes and hashes
 * with one another or look at the fixed bits. Format is the shared way from bytes to text.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Random::UUIDdata;

// Each byte equals its index, so the text or hash shows which byte went where.
UUIDdata Sequence() {
  UUIDdata id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  return id;
}

UUIDdata Filled(uint8_t b) {
  UUIDdata id;
  std::memset(id.bytes, b, 16);
  return id;
}

// The buffer holds 35 characters and a terminator. The returned string owns its characters, so the
// local buffer may go away.
std::wstring Format(const UUIDdata& id) {
  wchar_t text[36];
  return id.FormatGUID(text);
}

TEST(UuidTest, FormatsGuidText) {
  // The first three groups print their bytes reversed: bytes 00 01 02 03 read 03020100. The last
  // eight stay in order with no dash among them, which gives 8+1+4+1+4+1+16 = 35 characters.
  EXPECT_EQ(Format(Sequence()), L"03020100-0504-0706-08090A0B0C0D0E0F");
  EXPECT_EQ(Format(UUIDdata()), L"00000000-0000-0000-0000000000000000");
  EXPECT_EQ(UUIDdata::GetFormattedGuidSize(), 35u);
  EXPECT_EQ(Format(Filled(0xAB)).size(), 35u);
}

TEST(UuidTest, ReadsGuidText) {
  struct Case {
    const wchar_t* text;
    bool ok;
    // Characters from the start of the text to where the parser stopped, also on failure.
    size_t endOffset;
    const char* bytes;  // 32 hex digits in byte order; "" when the bytes must stay as they were
  };
  // In 03020100-05G4 the dash is at 8 and 05 at 9 and 10, so the bad pair starts at 11. The good
  // 05 is not stored either, because a group is written only once it is complete.
  const Case cases[] = {
      {L"03020100-0504-0706-08090A0B0C0D0E0F", true, 35, "000102030405060708090A0B0C0D0E0F"},
      {L"03020100-0504-0706-0809-0A0B0C0D0E0F", true, 36, "000102030405060708090A0B0C0D0E0F"},
      {L"03020100-0504-0706-0809-0a0b0c0d0e0f", true, 36, "000102030405060708090A0B0C0D0E0F"},
      {L"03020100-0504-0706-08090A0B0C0D0E0Fxyz", true, 35, "000102030405060708090A0B0C0D0E0F"},
      // One group of 16 bytes is a first group: stored reversed.
      {L"000102030405060708090A0B0C0D0E0F", true, 32, "0F0E0D0C0B0A09080706050403020100"},
      // Ends after 8 bytes: the rest becomes zero.
      {L"03020100-0504-0706", false, 18, "00010203040506070000000000000000"},
      {L"{03020100-0504-0706-08090A0B0C0D0E0F}", false, 0, ""},
      {L"-03020100", false, 0, ""},
      {L"", false, 0, ""},
      // A bad pair stops at its start and leaves that group unwritten.
      {L"03020100-05G4-0706-08090A0B0C0D0E0F", false, 11, "00010203EEEEEEEEEEEEEEEEEEEEEEEE"},
      {L"03020100-050-0706", false, 11, "00010203EEEEEEEEEEEEEEEEEEEEEEEE"},
      // A doubled dash or a dash at the end stops with the later bytes untouched.
      {L"03020100--0504", false, 9, "00010203EEEEEEEEEEEEEEEEEEEEEEEE"},
      {L"03020100-", false, 9, "00010203EEEEEEEEEEEEEEEEEEEEEEEE"},
  };
  for (const auto& c : cases) {
    // No expected text byte is 0xEE, so bytes left alone can be told from bytes set to zero.
    UUIDdata id = Filled(0xEE);
    const wchar_t* end = nullptr;
    EXPECT_EQ(id.ReadGUID(c.text, &end), c.ok) << c.text;
    EXPECT_EQ(end, c.text + c.endOffset) << c.text;
    const std::string expected = *c.bytes ? c.bytes : "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE";
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", id.bytes[i]);
    EXPECT_EQ(std::string(hex), expected) << c.text;
  }
  UUIDdata id;
  // The end pointer is optional, on failure as on success.
  EXPECT_FALSE(id.ReadGUID(nullptr, nullptr));
  EXPECT_TRUE(id.ReadGUID(L"03020100-0504-0706-08090A0B0C0D0E0F", nullptr));
}

TEST(UuidTest, TextRoundTrips) {
  for (int i = 0; i < 1000; ++i) {
    UUIDdata id;
    const std::wstring text = UUIDdata::MakeNewUuid(&id);
    ASSERT_EQ(text, Format(id));
    // Starting from 0x55 makes a byte that the parser skipped show up as a difference.
    UUIDdata back = Filled(0x55);
    const wchar_t* end = nullptr;
    ASSERT_TRUE(back.ReadGUID(text.c_str(), &end));
    ASSERT_EQ(end, text.c_str() + text.size());
    ASSERT_EQ(back, id);
    ASSERT_EQ(Format(back), text);
  }
}

TEST(UuidTest, GeneratedLayout) {
  UUIDdata a, b;
  a.Generate();
  b.Generate();
  EXPECT_NE(a.bytes[9], b.bytes[9]);  // the counter moved on
  EXPECT_NE(a, b);
  for (const UUIDdata& id : {a, b}) {
    EXPECT_EQ(id.bytes[6] & 0xF0, 0x40);  // version 4
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);  // variant 10
  }
  EXPECT_EQ(UUIDdata::MakeNewUuid(nullptr).size(), 35u);
}

TEST(UuidTest, HashesAndOrder) {
  // Sixteen times 0x10 is 0x100, whose low byte is 0.
  EXPECT_EQ(Filled(0x10).GetHash8(), 0x00);
  EXPECT_EQ(Filled(0xFF).GetHash16(), 0xFFF8);  // odd-byte sum 0x7F8 carries upwards
  // Every fourth byte is summed, with the first sum on top: 0+4+8+12 = 24, then 28, 32 and 36.
  EXPECT_EQ(Sequence().GetHash32(), (24u << 24) + (28u << 16) + (32u << 8) + 36u);
  // Here every eighth byte is summed: 0+8 = 8 up to 7+15 = 22.
  EXPECT_EQ(Sequence().GetHash64(),
            (uint64_t{(8u << 24) + (10u << 16) + (12u << 8) + 14u} << 32) +
                ((16u << 24) + (18u << 16) + (20u << 8) + 22u));

  // A plain byte-by-byte comparison would give the opposite order, as 0xFF exceeds 0 in byte 0.
  UUIDdata lowFirst, highFirst;
  lowFirst.bytes[0] = 0xFF;
  highFirst.bytes[7] = 0x01;  // the most significant byte of the first word
  EXPECT_TRUE(lowFirst < highFirst);
  EXPECT_FALSE(highFirst < lowFirst);
  // Equal first words leave the decision to the second.
  UUIDdata second;
  second.bytes[8] = 1;
  EXPECT_TRUE(UUIDdata() < second);
  EXPECT_FALSE(second < second);
}

TEST(UuidTest, HashTexts) {
  UUIDdata id;
  uint64_t h64 = 0;
  const std::wstring text64 = UUIDdata::MakeNewHash64(&id, &h64);
  EXPECT_EQ(h64, id.GetHash64());
  ASSERT_EQ(text64.size(), 16u);
  // Lowest-order byte first: a hash 0x0102030405060708 would read 0807060504030201.
  wchar_t expected[17];
  for (int i = 0; i < 8; ++i)
    swprintf(expected + 2 * i, 3, L"%02X", static_cast<unsigned>((h64 >> (8 * i)) & 0xFF));
  EXPECT_EQ(text64, expected);

  uint32_t h32 = 0;
  const std::wstring text32 = UUIDdata::MakeNewHash32(&id, &h32);
  EXPECT_EQ(h32, id.GetHash32());
  // Unlike the 64-bit text, this one starts with the highest digit: 0x01020304 reads 01020304.
  swprintf(expected, 9, L"%08X", h32);
  EXPECT_EQ(text32, expected);
  EXPECT_EQ(UUIDdata::MakeNewHash32(nullptr, nullptr).size(), 8u);
  EXPECT_EQ(UUIDdata::MakeNewHash64(nullptr, nullptr).size(), 16u);
}

TEST(UuidTest, ManyThreadsMakeDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125'000;
  std::vector<std::vector<UUIDdata>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own element, and the outer vector keeps its size, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&made, t] {
      made[t].resize(kPerThread);
      for (UUIDdata& id : made[t]) id.Generate();
    });
  }
  for (auto& th : threads) th.join();
  std::vector<UUIDdata> all;
  all.reserve(kThreads * kPerThread);
  for (const auto& v : made) all.insert(all.end(), v.begin(), v.end());
  // Sorting puts equal ids side by side, so comparing neighbours finds any duplicate among the
  // million.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 1'000'000u);
}

}  // namespace
