/*
 * Computes MD5 digests by streaming bytes through a 64-byte block buffer. Input enters through
 * ProcessDataToHash, which tops up _buffer, passes full blocks to _Transform and keeps the
 * remainder for the next call. _count holds the message length in bits and also tells how full
 * _buffer is. CompleteHash sends the padding down the same path, then writes _state out as
 * _digest. An object must be reset before it takes a new message; the CalculateHash and
 * CalculateFileHash members do that themselves, and the free functions at the end run them on a
 * temporary object.
 */
#include "base/md5_hash.h"

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/fsapi.h"
#include "base/intconvs.h"

namespace cmn {

namespace {

constexpr unsigned kFileChunk = 65536;

// Assembles the word lowest byte first, so the result does not depend on host byte order or on the
// alignment of p: bytes 01 02 03 04 give 0x04030201. Each byte is widened to uint32_t before its
// shift, which keeps the arithmetic unsigned.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Bitwise select without a branch: where a bit of x is 1 the result takes y, otherwise z. G does
// the same with z choosing between x and y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t), int S>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t) {
  // The sums rely on uint32_t wrapping modulo 2^32. Fn and S are template arguments, so the
  // function and shift of each step are fixed at compile time.
  a = b + std::rotl(a + Fn(b, c, d) + x + t, S);
}

// Closes a file the hash opened and releases it on every path.
struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed open never gets here.
  void operator()(fs::IFile* f) const {
    f->Close();
    delete f;
  }
};

}  // namespace

MD5Hash::MD5Hash() { ResetHash(); }

void MD5Hash::ResetHash() {
  _state[0] = 0x67452301;
  _state[1] = 0xEFCDAB89;
  _state[2] = 0x98BADCFE;
  _state[3] = 0x10325476;
  _count[0] = _count[1] = 0;
  std::memset(_digest, 0, sizeof _digest);
  std::memset(_buffer, 0, sizeof _buffer);
  _completed = false;
}

// Mixes exactly 64 bytes into _state. The caller must supply a full block; partial ones wait in
// _buffer.
void MD5Hash::_Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];

  // Each step overwrites its first argument and the next step reads that result as its second, so
  // the variables rotate a, d, c, b and the order of the lines matters. Each of the four groups
  // uses all 16 words once, in a different order.
  Step<F, 7>(a, b, c, d, x[0], 0xd76aa478);
  Step<F, 12>(d, a, b, c, x[1], 0xe8c7b756);
  Step<F, 17>(c, d, a, b, x[2], 0x242070db);
  Step<F, 22>(b, c, d, a, x[3], 0xc1bdceee);
  Step<F, 7>(a, b, c, d, x[4], 0xf57c0faf);
  Step<F, 12>(d, a, b, c, x[5], 0x4787c62a);
  Step<F, 17>(c, d, a, b, x[6], 0xa8304613);
  Step<F, 22>(b, c, d, a, x[7], 0xfd469501);
  Step<F, 7>(a, b, c, d, x[8], 0x698098d8);
  Step<F, 12>(d, a, b, c, x[9], 0x8b44f7af);
  Step<F, 17>(c, d, a, b, x[10], 0xffff5bb1);
  Step<F, 22>(b, c, d, a, x[11], 0x895cd7be);
  Step<F, 7>(a, b, c, d, x[12], 0x6b901122);
  Step<F, 12>(d, a, b, c, x[13], 0xfd987193);
  Step<F, 17>(c, d, a, b, x[14], 0xa679438e);
  Step<F, 22>(b, c, d, a, x[15], 0x49b40821);

  Step<G, 5>(a, b, c, d, x[1], 0xf61e2562);
  Step<G, 9>(d, a, b, c, x[6], 0xc040b340);
  Step<G, 14>(c, d, a, b, x[11], 0x265e5a51);
  Step<G, 20>(b, c, d, a, x[0], 0xe9b6c7aa);
  Step<G, 5>(a, b, c, d, x[5], 0xd62f105d);
  Step<G, 9>(d, a, b, c, x[10], 0x02441453);
  Step<G, 14>(c, d, a, b, x[15], 0xd8a1e681);
  Step<G, 20>(b, c, d, a, x[4], 0xe7d3fbc8);
  Step<G, 5>(a, b, c, d, x[9], 0x21e1cde6);
  Step<G, 9>(d, a, b, c, x[14], 0xc33707d6);
  Step<G, 14>(c, d, a, b, x[3], 0xf4d50d87);
  Step<G, 20>(b, c, d, a, x[8], 0x455a14ed);
  Step<G, 5>(a, b, c, d, x[13], 0xa9e3e905);
  Step<G, 9>(d, a, b, c, x[2], 0xfcefa3f8);
  Step<G, 14>(c, d, a, b, x[7], 0x676f02d9);
  Step<G, 20>(b, c, d, a, x[12], 0x8d2a4c8a);

  Step<H, 4>(a, b, c, d, x[5], 0xfffa3942);
  Step<H, 11>(d, a, b, c, x[8], 0x8771f681);
  Step<H, 16>(c, d, a, b, x[11], 0x6d9d6122);
  Step<H, 23>(b, c, d, a, x[14], 0xfde5380c);
  Step<H, 4>(a, b, c, d, x[1], 0xa4beea44);
  Step<H, 11>(d, a, b, c, x[4], 0x4bdecfa9);
  Step<H, 16>(c, d, a, b, x[7], 0xf6bb4b60);
  Step<H, 23>(b, c, d, a, x[10], 0xbebfbc70);
  Step<H, 4>(a, b, c, d, x[13], 0x289b7ec6);
  Step<H, 11>(d, a, b, c, x[0], 0xeaa127fa);
  Step<H, 16>(c, d, a, b, x[3], 0xd4ef3085);
  Step<H, 23>(b, c, d, a, x[6], 0x04881d05);
  Step<H, 4>(a, b, c, d, x[9], 0xd9d4d039);
  Step<H, 11>(d, a, b, c, x[12], 0xe6db99e5);
  Step<H, 16>(c, d, a, b, x[15], 0x1fa27cf8);
  Step<H, 23>(b, c, d, a, x[2], 0xc4ac5665);

  Step<I, 6>(a, b, c, d, x[0], 0xf4292244);
  Step<I, 10>(d, a, b, c, x[7], 0x432aff97);
  Step<I, 15>(c, d, a, b, x[14], 0xab9423a7);
  Step<I, 21>(b, c, d, a, x[5], 0xfc93a039);
  Step<I, 6>(a, b, c, d, x[12], 0x655b59c3);
  Step<I, 10>(d, a, b, c, x[3], 0x8f0ccc92);
  Step<I, 15>(c, d, a, b, x[10], 0xffeff47d);
  Step<I, 21>(b, c, d, a, x[1], 0x85845dd1);
  Step<I, 6>(a, b, c, d, x[8], 0x6fa87e4f);
  Step<I, 10>(d, a, b, c, x[15], 0xfe2ce6e0);
  Step<I, 15>(c, d, a, b, x[6], 0xa3014314);
  Step<I, 21>(b, c, d, a, x[13], 0x4e0811a1);
  Step<I, 6>(a, b, c, d, x[4], 0xf7537e82);
  Step<I, 10>(d, a, b, c, x[11], 0xbd3af235);
  Step<I, 15>(c, d, a, b, x[2], 0x2ad7d2bb);
  Step<I, 21>(b, c, d, a, x[9], 0xeb86d391);

  // The block's result is added to the state it started from, which chains this block to the ones
  // before it.
  _state[0] += a;
  _state[1] += b;
  _state[2] += c;
  _state[3] += d;
}

void MD5Hash::ProcessDataToHash(const void* data, unsigned long size) {
  if (size == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Bits to bytes, modulo 64: the number of bytes already waiting in _buffer.
  const unsigned used = (_count[0] >> 3) & 0x3F;
  const uint32_t addBits = static_cast<uint32_t>(size << 3);
  _count[0] += addBits;
  // An unsigned sum smaller than its addend has wrapped, so one is carried into the high word.
  if (_count[0] < addBits) ++_count[1];
  // Adds the bits that the 32-bit addBits lost. For 2^29 bytes addBits is 0 and this adds 1, which
  // stands for 2^32 bits.
  _count[1] += static_cast<uint32_t>(size >> 29);

  unsigned long i = 0;
  const unsigned room = 64 - used;
  // With 60 bytes waiting and 10 arriving, room is 4: four bytes complete the block, the loop
  // finds no further full block, and the last six go to the start of _buffer.
  if (size >= room) {
    std::memcpy(_buffer + used, in, room);
    _Transform(_buffer);
    // Full blocks are hashed straight from the input without a copy through _buffer.
    for (i = room; i + 63 < size; i += 64) _Transform(in + i);
    std::memcpy(_buffer, in + i, size - i);
  } else {
    std::memcpy(_buffer + used, in, size);
  }
}

void MD5Hash::CompleteHash() {
  if (_completed) return;
  uint8_t bits[8];
  // The length must be saved before padding, because ProcessDataToHash counts the padding bytes in
  // _count as well.
  Store32(bits, _count[0]);
  Store32(bits + 4, _count[1]);
  const unsigned used = (_count[0] >> 3) & 0x3F;
  // Padding must leave 8 bytes for the length at the end of a block. With 55 bytes waiting it is 1
  // byte (55 + 1 + 8 = 64); with 56 it is 64, filling a second block (56 + 64 + 8 = 128). The
  // result lies between 1 and 64, so kPadding is long enough.
  const unsigned padLength = used < 56 ? 56 - used : 120 - used;
  static const uint8_t kPadding[64] = {0x80};
  ProcessDataToHash(kPadding, padLength);
  ProcessDataToHash(bits, 8);
  for (int i = 0; i < 4; ++i) Store32(_digest + 4 * i, _state[i]);
  _completed = true;
}

// A null pointer is fine when size is 0: ProcessDataToHash returns before touching it, and the
// digest is that of the empty message.
bool MD5Hash::CalculateHash(const void* data, unsigned long size) {
  ResetHash();
  ProcessDataToHash(data, size);
  CompleteHash();
  return true;
}

bool MD5Hash::CalculateHash(const std::string& text) { return CalculateHash(text.data(), text.size()); }

bool MD5Hash::CalculateHash(const std::wstring& text) {
  static_assert(sizeof(wchar_t) == 4);
  // On a little-endian host the characters already lie in memory in the order to be hashed, so the
  // text goes in as one piece. Otherwise each is converted, so the digest is the same on both
  // kinds of host.
  if constexpr (std::endian::native == std::endian::little) {
    return CalculateHash(text.data(), text.size() * 4);
  } else {
    ResetHash();
    for (wchar_t c : text) {
      uint8_t le[4];
      Store32(le, static_cast<uint32_t>(c));
      ProcessDataToHash(le, 4);
    }
    CompleteHash();
    return true;
  }
}

bool MD5Hash::CalculateFileHash(const wchar_t* path) {
  // Resetting before the first check means every false return leaves the object incomplete, even
  // if it held a digest before.
  ResetHash();
  if (!path) return false;
  const auto buffer = std::make_unique<uint8_t[]>(kFileChunk);
  std::unique_ptr<fs::IFile, FileCloser> file(fs::fsys->OpenFile(path, fs::OpenRead, 0));
  if (!file) return false;
  unsigned long size = 0;
  if (!file->GetSize(size) || size == 0) return false;
  unsigned long total = 0;
  while (total < size) {
    unsigned got = 0;
    // A read of 0 bytes before size is reached means the file got shorter; failing here also keeps
    // the loop from running forever.
    if (!file->Read(buffer.get(), kFileChunk, got) || got == 0) return false;
    ProcessDataToHash(buffer.get(), got);
    total += got;
  }
  // A file that grew while it was read has no consistent digest.
  if (total != size) return false;
  file.reset();
  CompleteHash();
  return true;
}

std::string MD5Hash::GetHashAsString() const {
  if (!_completed) return std::string();
  // Two digits for each of 16 bytes, and one character more for the terminator.
  char text[33];
  return cmn::bytes2hex(_digest, 16, text, sizeof text);
}

bool MD5Hash::operator==(const MD5Hash& o) const {
  if (_completed != o._completed) return false;
  return !_completed || std::memcmp(_digest, o._digest, sizeof _digest) == 0;
}

// Two incomplete objects are not less than each other, which agrees with operator== and keeps the
// ordering usable for sorted containers.
bool MD5Hash::operator<(const MD5Hash& o) const {
  if (_completed != o._completed) return !_completed;
  return _completed && std::memcmp(_digest, o._digest, sizeof _digest) < 0;
}

std::string CalculateMD5StringHash(const wchar_t* text) {
  // Checked first because std::wstring must not be built from a null pointer.
  if (!text) throw std::logic_error("CalculateMD5StringHash: null text");
  MD5Hash h;
  h.CalculateHash(std::wstring(text));
  return h.GetHashAsString();
}

std::string CalculateMD5BufferHash(const void* data, unsigned long size) {
  MD5Hash h;
  h.CalculateHash(data, size);
  return h.GetHashAsString();
}

std::string CalculateMD5FileHash(const wchar_t* path) {
  MD5Hash h;
  if (!h.CalculateFileHash(path)) return std::string();
  return h.GetHashAsString();
}

}  // namespace cmn
