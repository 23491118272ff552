// vector_clones.h
//
// Sample and colour loops built twice, for baseline x86-64 and x86-64-v3 (AVX2, the 8-wide float
// compares and blends the conversions need), with the loader picking the clone the CPU runs.
// One policy for every loop of the library: two clones keep its largest files within their
// compile-time budget, and AVX-512 machines run the x86-64-v3 clone. -ffp-contract=off holds in
// both, so no multiply-add is fused and every clone gives the same bits. The inner loop
// templates and helpers are forced inline so that they are compiled for the clone that calls
// them (left to the inliner, a large file stops inlining them and the loops stop vectorising).
#pragma once

// Clones are picked by an ifunc resolver that runs before ThreadSanitizer's runtime is up
// (the process crashes at start): such builds keep the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VELMAR_DSP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define VELMAR_DSP_LOOP [[gnu::always_inline]] inline
#else
#define VELMAR_DSP_CLONES
#define VELMAR_DSP_LOOP inline
#endif
