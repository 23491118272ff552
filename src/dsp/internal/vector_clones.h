// vector_clones.h
//
// Sample and colour loops built three times, for baseline x86-64, x86-64-v3 (AVX2) and
// x86-64-v4 (AVX-512), with the loader picking the clone the CPU runs. -ffp-contract=off holds
// in all, so no multiply-add is fused and every clone gives the same bits. The inner loop
// templates and helpers are forced inline so that they are compiled for the clone that calls
// them (left to the inliner, a large file stops inlining them and the loops stop vectorising).
#pragma once

// Clones are picked by an ifunc resolver that runs before ThreadSanitizer's runtime is up
// (the process crashes at start): such builds keep the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VELMAR_DSP_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
// The conversion kernel's clone: AVX2 alone is what its compares and blends need.
#define VELMAR_DSP_CLONES __attribute__((target_clones("default", "avx2")))
#define VELMAR_DSP_LOOP [[gnu::always_inline]] inline
#else
#define VELMAR_DSP_VECTOR_CLONES
#define VELMAR_DSP_CLONES
#define VELMAR_DSP_LOOP inline
#endif
