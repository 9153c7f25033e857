// Shared pieces of the AVX-512 trial code (16 keys per vector, one key per lane). Included only by
// cipher_trial_*.cpp, inside `#if defined(__x86_64__)`.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define TARVEX_AVX512 __attribute__((target("avx512f")))
#define TARVEX_INLINE inline __attribute__((always_inline))
// GCC 12's AVX-512 intrinsics read an "undefined" vector on purpose, which -Wuninitialized reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tarvex::shadowsocks::trial::avx512 {

using V = __m512i;

TARVEX_AVX512 TARVEX_INLINE V splat(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

}  // namespace tarvex::shadowsocks::trial::avx512
