/*
 * Writes a double as short decimal text with the Grisu2 method. float2ch deals with the sign and
 * zero, Grisu2 splits the bits and scales the value and its rounding limits by a cached power of
 * ten, DigitGen produces digits and a decimal exponent K, and Layout places the point or writes an
 * exponent. The wide and string forms go through the narrow float2ch. Results go to the caller's
 * buffer and the tables are constant, so calls share no changing state.
 */
#include "base/float_text.h"

#include <cstdint>
#include <cstring>

namespace cmn {
namespace impl {

// An unpacked floating-point value f * 2^e.
struct DiyFp {
  uint64_t f;
  int e;

  // Upper 64 bits of the 128-bit product, rounded up on bit 63 of the discarded half.
  DiyFp operator*(const DiyFp& other) const {
    unsigned __int128 p = static_cast<unsigned __int128>(f) * other.f;
    uint64_t high = static_cast<uint64_t>(p >> 64);
    uint64_t low = static_cast<uint64_t>(p);
    if (low & (uint64_t(1) << 63)) ++high;
    return {high, e + other.e + 64};
  }

  // Moves the top set bit to bit 63 and lowers the exponent as much, so the value is unchanged. f
  // must not be 0, for which __builtin_clzll is undefined; float2ch returns before that.
  DiyFp Normalized() const {
    int shift = __builtin_clzll(f);
    return {f << shift, e - shift};
  }
};

// 10^(8i - 348), i = 0..86: significand normalised to [2^63, 2^64), rounded to nearest.
const uint64_t kCachedPowers_F[87] = {
    0xFA8FD5A0081C0288, 0xBAAEE17FA23EBF76, 0x8B16FB203055AC76, 0xCF42894A5DCE35EA,
    0x9A6BB0AA55653B2D, 0xE61ACF033D1A45DF, 0xAB70FE17C79AC6CA, 0xFF77B1FCBEBCDC4F,
    0xBE5691EF416BD60C, 0x8DD01FAD907FFC3C, 0xD3515C2831559A83, 0x9D71AC8FADA6C9B5,
    0xEA9C227723EE8BCB, 0xAECC49914078536D, 0x823C12795DB6CE57, 0xC21094364DFB5637,
    0x9096EA6F3848984F, 0xD77485CB25823AC7, 0xA086CFCD97BF97F4, 0xEF340A98172AACE5,
    0xB23867FB2A35B28E, 0x84C8D4DFD2C63F3B, 0xC5DD44271AD3CDBA, 0x936B9FCEBB25C996,
    0xDBAC6C247D62A584, 0xA3AB66580D5FDAF6, 0xF3E2F893DEC3F126, 0xB5B5ADA8AAFF80B8,
    0x87625F056C7C4A8B, 0xC9BCFF6034C13053, 0x964E858C91BA2655, 0xDFF9772470297EBD,
    0xA6DFBD9FB8E5B88F, 0xF8A95FCF88747D94, 0xB94470938FA89BCF, 0x8A08F0F8BF0F156B,
    0xCDB02555653131B6, 0x993FE2C6D07B7FAC, 0xE45C10C42A2B3B06, 0xAA242499697392D3,
    0xFD87B5F28300CA0E, 0xBCE5086492111AEB, 0x8CBCCC096F5088CC, 0xD1B71758E219652C,
    0x9C40000000000000, 0xE8D4A51000000000, 0xAD78EBC5AC620000, 0x813F3978F8940984,
    0xC097CE7BC90715B3, 0x8F7E32CE7BEA5C70, 0xD5D238A4ABE98068, 0x9F4F2726179A2245,
    0xED63A231D4C4FB27, 0xB0DE65388CC8ADA8, 0x83C7088E1AAB65DB, 0xC45D1DF942711D9A,
    0x924D692CA61BE758, 0xDA01EE641A708DEA, 0xA26DA3999AEF774A, 0xF209787BB47D6B85,
    0xB454E4A179DD1877, 0x865B86925B9BC5C2, 0xC83553C5C8965D3D, 0x952AB45CFA97A0B3,
    0xDE469FBD99A05FE3, 0xA59BC234DB398C25, 0xF6C69A72A3989F5C, 0xB7DCBF5354E9BECE,
    0x88FCF317F22241E2, 0xCC20CE9BD35C78A5, 0x98165AF37B2153DF, 0xE2A0B5DC971F303A,
    0xA8D9D1535CE3B396, 0xFB9B7CD9A4A7443C, 0xBB764C4CA7A44410, 0x8BAB8EEFB6409C1A,
    0xD01FEF10A657842C, 0x9B10A4E5E9913129, 0xE7109BFBA19C0C9D, 0xAC2820D9623BF429,
    0x80444B5E7AA7CF85, 0xBF21E44003ACDD2D, 0x8E679C2F5E44FF8F, 0xD433179D9C8CB841,
    0x9E19DB92B4E31BA9, 0xEB96BF6EBADF77D9, 0xAF87023B9BF0EE6B
};
// Binary exponents matching kCachedPowers_F by index. Entry 44 stands for 10^4: 0x9C40 is 40000,
// shifted up 48 bits and then scaled by 2^-50, which gives 10000.
const int16_t kCachedPowers_E[87] = {
    -1220, -1193, -1166, -1140, -1113, -1087, -1060, -1034, -1007, -980,
    -954, -927, -901, -874, -847, -821, -794, -768, -741, -715,
    -688, -661, -635, -608, -582, -555, -529, -502, -475, -449,
    -422, -396, -369, -343, -316, -289, -263, -236, -210, -183,
    -157, -130, -103, -77, -50, -24, 3, 30, 56, 83,
    109, 136, 162, 189, 216, 242, 269, 295, 322, 348,
    375, 402, 428, 455, 481, 508, 534, 561, 588, 614,
    641, 667, 694, 720, 747, 774, 800, 827, 853, 880,
    907, 933, 960, 986, 1013, 1039, 1066
};

namespace {

const uint32_t kPow10[10] = {1,      10,      100,      1000,      10000,
                             100000, 1000000, 10000000, 100000000, 1000000000};

int CountDecimalDigits(uint32_t n) {
  int count = 1;
  while (count < 10 && n >= kPow10[count]) ++count;
  return count;
}

// Lowers the last digit while that brings the text nearer to the true value and keeps it inside
// the interval. With distance 50, rest 10, tenKappa 30 and delta 100 it steps once, to 40; a
// second step would end 20 away instead of 10.
void Round(char* digits, int count, uint64_t delta, uint64_t rest, uint64_t tenKappa,
           uint64_t distance) {
  while (rest < distance && delta - rest >= tenKappa &&
         (rest + tenKappa < distance || distance - rest > rest + tenKappa - distance)) {
    --digits[count - 1];
    rest += tenKappa;
  }
}

}  // namespace

// Digit generation of Grisu2: the shortest digits inside the safe interval [W-, W+].
void DigitGen(const DiyFp& w, const DiyFp& wPlus, uint64_t delta, char* digits, int* count, int* K) {
  // The chosen power keeps wPlus.e between -60 and -32, so the integer part fits 32 bits and p2,
  // below 2^60, can be multiplied by 10 without overflow.
  const int shift = -wPlus.e;
  const uint64_t one = uint64_t(1) << shift;
  const uint64_t distance = wPlus.f - w.f;
  uint32_t p1 = static_cast<uint32_t>(wPlus.f >> shift);
  uint64_t p2 = wPlus.f & (one - 1);
  int kappa = CountDecimalDigits(p1);
  *count = 0;
  while (kappa > 0) {
    uint32_t divisor = kPow10[kappa - 1];
    uint32_t d = p1 / divisor;
    p1 %= divisor;
    if (d || *count) digits[(*count)++] = static_cast<char>('0' + d);
    --kappa;
    // rest is how far the digits so far fall short of W+. Once it is within delta the number lies
    // in the interval, and kappa, the count of integer places not written, is added to K.
    uint64_t rest = (static_cast<uint64_t>(p1) << shift) + p2;
    if (rest <= delta) {
      *K += kappa;
      Round(digits, *count, delta, rest, static_cast<uint64_t>(kPow10[kappa]) << shift, distance);
      return;
    }
  }
  for (;;) {
    p2 *= 10;
    delta *= 10;
    char d = static_cast<char>(p2 >> shift);
    if (d || *count) digits[(*count)++] = static_cast<char>('0' + d);
    p2 &= one - 1;
    --kappa;
    if (p2 < delta) {
      *K += kappa;
      int index = -kappa;
      // distance needs the same power of ten as p2 and delta. Beyond 8 fraction digits the result
      // is kept without this adjustment.
      if (index <= 8) Round(digits, *count, delta, p2, one, distance * kPow10[index]);
      return;
    }
  }
}

namespace {

// Digits d1..dn (n <= 17) and K with |value| = d1..dn * 10^K; value is finite-looking and not 0.
void Grisu2(double value, char* digits, int* count, int* K) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint64_t hidden = uint64_t(1) << 52;
  uint64_t fraction = bits & (hidden - 1);
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  DiyFp v = biased ? DiyFp{fraction + hidden, biased - 1075} : DiyFp{fraction, -1074};

  DiyFp plus = DiyFp{(v.f << 1) + 1, v.e - 1}.Normalized();
  // The limits lie halfway to the neighbouring doubles. At an exact power of two the lower
  // neighbour is normally twice as near, so the lower limit needs a quarter step.
  DiyFp minus = v.f == hidden ? DiyFp{(v.f << 2) - 1, v.e - 2} : DiyFp{(v.f << 1) - 1, v.e - 1};
  minus.f <<= minus.e - plus.e;
  minus.e = plus.e;

  // 347 keeps dk positive, so truncating and adding 1 rounds up. For 1.0 plus.e is -63, dk about
  // 347.6 and k 348, giving index 44 and K -4, which undoes the scaling by 10^4.
  double dk = (-61 - plus.e) * 0.30102999566398114 + 347;
  int k = static_cast<int>(dk);
  if (dk - k > 0.0) ++k;
  unsigned index = static_cast<unsigned>((k >> 3) + 1);
  *K = 348 - 8 * static_cast<int>(index);
  DiyFp cached{kCachedPowers_F[index], kCachedPowers_E[index]};

  DiyFp w = v.Normalized() * cached;
  DiyFp wPlus = plus * cached;
  DiyFp wMinus = minus * cached;
  // Both limits move inwards by one unit to cover the rounding of the products; otherwise a digit
  // string just outside could read back as another double.
  --wPlus.f;
  ++wMinus.f;
  DigitGen(w, wPlus, wPlus.f - wMinus.f, digits, count, K);
}

char* PutDigits(char* out, const char* digits, int count) {
  std::memcpy(out, digits, static_cast<size_t>(count));
  return out + count;
}

char* PutZeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

// Lays out d1..dn * 10^K in the fixed or the exponent form.
char* Layout(char* out, const char* digits, int n, int K) {
  // kk is the place of the decimal point: 1234 with K -2 gives 12.34. A single 1 gives 0.000001 at
  // K -6 but 1e-7 at K -7, and 1e16 at K 16.
  const int kk = n + K;
  if (K < 0 && kk > 0) {
    out = PutDigits(out, digits, kk);
    *out++ = '.';
    return PutDigits(out, digits + kk, n - kk);
  }
  if (K == 0 || (K > 0 && kk <= 16)) {
    out = PutDigits(out, digits, n);
    out = PutZeros(out, K);
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (kk <= 0 && kk >= -5) {
    *out++ = '0';
    *out++ = '.';
    out = PutZeros(out, -kk);
    return PutDigits(out, digits, n);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    out = PutDigits(out, digits + 1, n - 1);
  }
  *out++ = 'e';
  int exponent = kk - 1;
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  }
  if (exponent >= 100) *out++ = static_cast<char>('0' + exponent / 100);
  if (exponent >= 10) *out++ = static_cast<char>('0' + exponent / 10 % 10);
  *out++ = static_cast<char>('0' + exponent % 10);
  return out;
}

}  // namespace
}  // namespace impl

char* float2ch(double value, char* buffer) {
  char* out = buffer;
  // The sign bit is tested instead of value < 0 so that negative zero becomes -0.0.
  if (__builtin_signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 4);
    return buffer;
  }
  char digits[32];
  int count = 0;
  int K = 0;
  impl::Grisu2(value, digits, &count, &K);
  out = impl::Layout(out, digits, count, K);
  *out = '\0';
  return buffer;
}

wchar_t* float2ch(double value, wchar_t* buffer) {
  // The longest text is 25 characters, made of a minus, "0.", five zeros and 17 digits, so 32
  // leaves room for the terminator.
  char narrow[32];
  float2ch(value, narrow);
  size_t i = 0;
  do {
    buffer[i] = static_cast<wchar_t>(narrow[i]);
  } while (narrow[i++] != '\0');
  return buffer;
}

std::string float2str(double value) {
  char buffer[32];
  return float2ch(value, buffer);
}

std::wstring float2wstr(double value) {
  wchar_t buffer[32];
  return float2ch(value, buffer);
}

}  // namespace cmn
