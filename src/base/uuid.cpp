/*
 * Builds 16-byte identifiers from a time stamp, a counter and random bits, and turns them into
 * text, hashes and an ordering. The MakeNew functions all go through Generate, then format the
 * bytes or a hash of them. Only generation uses shared state: an atomic counter and one generator
 * behind a mutex. FormatGUID and ReadGUID apply the same byte reversal to the first three groups,
 * so a change to one must be matched in the other.
 */
#include "base/uuid.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/clocks.h"
#include "base/intconvs.h"
#include "base/random.h"

namespace Random {

namespace {

std::atomic<uint64_t> uuidgen_counter{0};

// The process's generator, seeded from the clocks on first use and never destroyed, so
// identifiers can still be made while static objects are torn down.
struct SharedGenerator {
  std::mutex cs_gen;
  Generator64 gen{true};
};

SharedGenerator& Shared() {
  static SharedGenerator* const shared = new SharedGenerator;
  return *shared;
}

uint64_t NextRandom() {
  SharedGenerator& s = Shared();
  std::lock_guard<std::mutex> lock(s.cs_gen);
  return s.gen.Generate();
}

// Wall-clock 100 ns ticks since 1970 with the part below one second taken from the
// monotonic clock, whose resolution is finer than the wall clock's microseconds.
uint64_t TimeStamp() {
  FileTimeVal wall;
  os::GetSystemTime(wall);
  uint64_t t = static_cast<uint64_t>(wall.ticks);
  const uint64_t freq = hrt::GetClockFreq();
  // With freq 1,000,000,000 and a clock of 12,345,678,901, the remainder 345,678,901 gives
  // 3,456,789 ticks. Taking the remainder first keeps the product small enough for 64 bits. A zero
  // freq cannot be divided by, so the wall ticks then stand as they are.
  if (freq != 0) t = t / 10'000'000 * 10'000'000 + (hrt::GetClock() % freq) * 10'000'000 / freq;
  return t;
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

}  // namespace

void UUIDdata::Generate() {
  const uint64_t n = uuidgen_counter.fetch_add(1);
  const uint64_t t = TimeStamp();
  const uint64_t r = NextRandom();
  // The low 32 bits of t are stored high byte first, but FormatGUID prints these four reversed:
  // 0x11223344 is kept as 11 22 33 44 and reads 44332211.
  bytes[0] = static_cast<uint8_t>(t >> 24);
  bytes[1] = static_cast<uint8_t>(t >> 16);
  bytes[2] = static_cast<uint8_t>(t >> 8);
  bytes[3] = static_cast<uint8_t>(t);
  bytes[4] = static_cast<uint8_t>(t >> 40);
  bytes[5] = static_cast<uint8_t>(t >> 32);
  bytes[6] = static_cast<uint8_t>(0x40 | ((t >> 56) & 0x0F));
  bytes[7] = static_cast<uint8_t>(t >> 48);
  // Beside the variant bits there is room for 14 bits of the counter: n = 300 (0x12C) gives 81 2C,
  // and the pattern repeats after 16384 calls.
  bytes[8] = static_cast<uint8_t>(0x80 | ((n >> 8) & 0x3F));
  bytes[9] = static_cast<uint8_t>(n);
  for (int i = 0; i < 6; ++i) bytes[10 + i] = static_cast<uint8_t>(r >> (40 - 8 * i));
}

uint8_t UUIDdata::GetHash8() const {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum);
}

uint16_t UUIDdata::GetHash16() const {
  unsigned even = 0, odd = 0;
  for (int i = 0; i < 16; i += 2) {
    even += bytes[i];
    odd += bytes[i + 1];
  }
  return static_cast<uint16_t>((even << 8) + odd);
}

uint32_t UUIDdata::GetHash32() const {
  uint32_t s[4] = {};
  for (int i = 0; i < 16; ++i) s[i % 4] += bytes[i];
  return (s[0] << 24) + (s[1] << 16) + (s[2] << 8) + s[3];
}

// Bytes i and i + 8 share a sum. The halves are built apart, so a carry out of the top of low is
// dropped and does not reach high.
uint64_t UUIDdata::GetHash64() const {
  uint32_t s[8] = {};
  for (int i = 0; i < 16; ++i) s[i % 8] += bytes[i];
  const uint32_t high = (s[0] << 24) + (s[1] << 16) + (s[2] << 8) + s[3];
  const uint32_t low = (s[4] << 24) + (s[5] << 16) + (s[6] << 8) + s[7];
  return (uint64_t{high} << 32) | low;
}

uint64_t UUIDdata::_Word(int first) const {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | bytes[first + i];
  return w;
}

bool UUIDdata::operator==(const UUIDdata& o) const {
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

// This differs from memcmp order, since byte 0 weighs least in its word: bytes 02 01 make 0x0102
// and sort before 01 02, which make 0x0201 (the rest being zero).
bool UUIDdata::operator<(const UUIDdata& o) const {
  const uint64_t a = _Word(0), b = o._Word(0);
  if (a != b) return a < b;
  return _Word(8) < o._Word(8);
}

wchar_t* UUIDdata::FormatGUID(wchar_t* out) const {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  wchar_t* p = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8) *p++ = L'-';
    cmn::byte2hex(bytes[kOrder[i]], p);
    p += 2;
  }
  *p = 0;
  return out;
}

bool UUIDdata::ReadGUID(const wchar_t* text, const wchar_t** end) {
  const wchar_t* p = text;
  const auto stop = [&](bool result) {
    if (end) *end = p;
    return result;
  };
  if (!p || *p == L'-' || *p == 0) return stop(false);
  int filled = 0;
  for (int group = 0;; ++group) {
    // A group is kept aside until it is complete, so a bad pair leaves the bytes as they were.
    uint8_t read[16];
    int count = 0;
    while (filled + count < 16 && *p != L'-' && *p != 0) {
      const int high = HexValue(p[0]);
      // The second digit is read only after a valid first one, so p[1] is at worst the terminator,
      // which HexValue rejects.
      const int low = high < 0 ? -1 : HexValue(p[1]);
      if (low < 0) return stop(false);
      read[count++] = static_cast<uint8_t>(high << 4 | low);
      p += 2;
    }
    // The first three groups are little-endian numbers: last pair first.
    for (int i = 0; i < count; ++i) bytes[filled + i] = group < 3 ? read[count - 1 - i] : read[i];
    filled += count;
    if (filled == 16) return stop(true);
    if (*p == 0) {
      // Text that ends early after whole pairs is zero-filled: "1A2B" leaves 2B 1A and fourteen
      // zero bytes, and the result is still false.
      std::memset(bytes + filled, 0, static_cast<size_t>(16 - filled));
      return stop(false);
    }
    ++p;  // the dash
    // A doubled or trailing dash stops without the zero fill, so bytes past filled keep their old
    // values.
    if (*p == L'-' || *p == 0) return stop(false);
  }
}

std::wstring UUIDdata::MakeNewUuid(UUIDdata* out) {
  UUIDdata local;
  UUIDdata& id = out ? *out : local;
  id.Generate();
  wchar_t text[GetFormattedGuidSize() + 1];
  return id.FormatGUID(text);
}

std::wstring UUIDdata::MakeNewHash64(UUIDdata* out, uint64_t* hash) {
  UUIDdata local;
  UUIDdata& id = out ? *out : local;
  id.Generate();
  const uint64_t h = id.GetHash64();
  if (hash) *hash = h;
  uint8_t le[8];
  // Low byte first whatever the machine's byte order: 0x0102030405060708 reads 0807060504030201,
  // the reverse of the digit order MakeNewHash32 uses.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(h >> (8 * i));
  wchar_t text[17];
  return cmn::bytes2hex(le, 8, text, 17);
}

std::wstring UUIDdata::MakeNewHash32(UUIDdata* out, uint32_t* hash) {
  UUIDdata local;
  UUIDdata& id = out ? *out : local;
  id.Generate();
  const uint32_t h = id.GetHash32();
  if (hash) *hash = h;
  wchar_t text[9];
  return cmn::int2hex(h, text);
}

}  // namespace Random
