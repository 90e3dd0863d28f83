// Function multiversioning for hot kernels: on x86-64 with GCC, a kernel
// marked TESSARYN_MULTIVERSION is compiled twice (baseline and AVX2/FMA) and
// the loader picks the variant the processor supports.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define TESSARYN_MULTIVERSION __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define TESSARYN_MULTIVERSION
#endif
