// color_space_converter.h
//
// 8-bit RGB/BGR pixels to and from packed 4:2:2 YCbCr (YUYV, UYVY, YUAYVA) for one colour space,
// given by its luma weights Kr, Kb and its range (limited/studio or full). The constructor builds
// the RGB-to-YCbCr matrix, inverts it and turns both into 16.16 integer coefficients; every
// conversion afterwards is 32-bit integer arithmetic on whole pixel pairs.
// BiColorSpaceConverter re-matrixes packed YUV from one converter's colour space into another's.
//
//   image::ColorSpaceConverter bt601(0.299, 0.114, false);
//   bt601.BGR2YUYV(dst, src, width, 3);                  // one row; false for an odd width
//   unsigned int yuyv = bt601.BGR2YUYV(bgr0, bgr1);      // one pixel pair as words
//
// Conversions are const and keep no state: one converter may serve any number of threads once
// constructed. Weights are not checked; odd weights give defined (if useless) coefficients.
#pragma once

#include <cstdint>

#include "dsp/matrix3x3.h"

namespace image {

class ColorSpaceConverter {
 public:
  ColorSpaceConverter(double Kr, double Kb, bool fullRange);

  // Rebuilds matrixDir from Kr and Kb and inverts it; false (matrixInv kept) when singular.
  bool CalculateColorSpaceMatrices();
  void CalculateScaledCoefficientsDir();
  void CalculateScaledCoefficientsInv();

  // Buffer conversions: pixelCount must be even and bytesPerPixel 3 or 4, else false and
  // nothing written. One call converts one contiguous run of pixels.
  bool RGB2YUYV(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool BGR2YUYV(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool RGB2UYVY(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool BGR2UYVY(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool YUYV2RGB(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool UYVY2RGB(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool RGB2YUAYVA(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool BGR2YUAYVA(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool YUAYVA2RGB(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;
  bool YUAYVA2BGR(void* dst, void const* src, unsigned int pixelCount, int bytesPerPixel) const;

  // One pixel pair as words, bytes least significant first in layout order (RGB word: R in
  // bits 0-7; YUYV word: Y0 in bits 0-7; 64-bit pair: first pixel in bytes 0-3).
  unsigned int RGB2YUYV(unsigned int rgb0, unsigned int rgb1) const;
  unsigned int BGR2YUYV(unsigned int bgr0, unsigned int bgr1) const;
  unsigned int RGB2UYVY(unsigned int rgb0, unsigned int rgb1) const;
  unsigned int BGR2UYVY(unsigned int bgr0, unsigned int bgr1) const;
  uint64_t YUYV2RGB(unsigned int yuyv) const;
  uint64_t YUYV2BGR(unsigned int yuyv) const;
  uint64_t UYVY2RGB(unsigned int uyvy) const;
  uint64_t UYVY2BGR(unsigned int uyvy) const;
  void RGB2YUAYVA(unsigned int rgb0, unsigned int rgb1, void* dst) const;
  void BGR2YUAYVA(unsigned int bgr0, unsigned int bgr1, void* dst) const;
  uint64_t YUAYVA2RGB(void const* src) const;
  uint64_t YUAYVA2BGR(void const* src) const;

  double Kr;
  double Kb;
  int32_t blackLevel;   // 16 limited, 0 full range
  int32_t lumaRange;    // 219 limited, 255 full range
  int32_t chromaRange;  // 224 limited, 255 full range
  math::Matrix3x3 matrixDir{};  // rows Y, Cb, Cr; columns R, G, B
  math::Matrix3x3 matrixInv{};  // rows R, G, B; columns Y, Cb, Cr
  int32_t coefDir[9] = {};      // 16.16, row-major like matrixDir
  int32_t coefInv[9] = {};      // 16.16, row-major like matrixInv
};

// Keeps both converters by address: they must outlive it.
class BiColorSpaceConverter {
 public:
  BiColorSpaceConverter(const ColorSpaceConverter& to, const ColorSpaceConverter& from);

  void CalculateScaledCoefficients();
  // Odd pixelCount: false, nothing written.
  bool YUYV2YUYV(void* dst, void const* src, unsigned int pixelCount) const;
  bool UYVY2UYVY(void* dst, void const* src, unsigned int pixelCount) const;

  const ColorSpaceConverter* to;
  const ColorSpaceConverter* from;
  int32_t coef[9] = {};  // 16.16: rows Y', Cb', Cr'; columns Y, Cb, Cr of the input
};

}  // namespace image
