// vector_clones.h
//
// Sample loops built twice, for baseline x86-64 and for x86-64-v3 (AVX2), with the loader
// picking the clone the CPU runs. -ffp-contract=off holds in both, so no multiply-add is fused
// and both clones give the same bits. The inner loop templates are forced inline so that they
// are compiled for the clone that calls them.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMAR_DSP_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define VELMAR_DSP_LOOP [[gnu::always_inline]] inline
#else
#define VELMAR_DSP_VECTOR_CLONES
#define VELMAR_DSP_LOOP inline
#endif
