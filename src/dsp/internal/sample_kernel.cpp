#include "dsp/internal/sample_kernel.h"

// Baseline x86-64 has no 8-wide float compares or blends; AVX2 doubles the work per step.
// The default clone keeps every other machine (and other compilers) on the plain loop.
#include "dsp/internal/vector_clones.h"

namespace dsp::kernel {

template <std::size_t kDstStride, std::size_t kSrcStride, SampleType D, SampleType S>
VELMAR_DSP_CLONES void ConvertFixedStride(D* dst, const S* src, std::uint64_t count) {
  ConvertLoop<kDstStride, kSrcStride>(dst, kDstStride, src, kSrcStride, count);
}

template <std::size_t kDstStride, std::size_t kSrcStride, SampleType D, SampleType S>
VELMAR_DSP_CLONES void ConvertOneStrided(D* dst, std::size_t dstStride, const S* src,
                                         std::size_t srcStride, std::uint64_t count) {
  ConvertLoop<kDstStride, kSrcStride>(dst, dstStride, src, srcStride, count);
}

#define VELMAR_DSP_INSTANTIATE_PAIR(D, S)                                          \
  template void ConvertFixedStride<1, 1, D, S>(D*, const S*, std::uint64_t);      \
  template void ConvertFixedStride<1, 2, D, S>(D*, const S*, std::uint64_t);      \
  template void ConvertFixedStride<2, 1, D, S>(D*, const S*, std::uint64_t);      \
  template void ConvertOneStrided<0, 1, D, S>(D*, std::size_t, const S*, std::size_t, \
                                              std::uint64_t);                          \
  template void ConvertOneStrided<1, 0, D, S>(D*, std::size_t, const S*, std::size_t, \
                                              std::uint64_t);
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_INSTANTIATE_PAIR)
#undef VELMAR_DSP_INSTANTIATE_PAIR

}  // namespace dsp::kernel
