// AES-GCM tag of a stream's first length block (2 ciphertext bytes, no associated data, zero
// nonce) without OpenSSL's per-key set-up: AES-NI and PCLMULQDQ for one key, VAES and VPCLMULQDQ
// for four keys at once (one per 128-bit lane). The tests compare both with OpenSSL.
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvex::shadowsocks::trial {

#if defined(__x86_64__)

bool cpuHasAesClmul() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("sse4.1");
    return has;
}

bool cpuHasVaes() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq");
    return has;
}

#define TARVEX_AESNI __attribute__((target("aes,pclmul,sse4.1")))
#define TARVEX_INLINE inline __attribute__((always_inline))
#define TARVEX_VAES __attribute__((target("avx512f,avx512bw,vaes,vpclmulqdq")))
// GCC 12's AVX-512 intrinsics read an "undefined" vector on purpose, which -Wuninitialized reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

TARVEX_AESNI TARVEX_INLINE __m128i expandStep(__m128i prev, __m128i assist) {
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

TARVEX_AESNI TARVEX_INLINE void expandAes128(const uint8_t* key, __m128i rk[11]) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
#define TARVEX_STEP(i, rcon) \
    rk[i] = expandStep(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))
    TARVEX_STEP(1, 0x01);
    TARVEX_STEP(2, 0x02);
    TARVEX_STEP(3, 0x04);
    TARVEX_STEP(4, 0x08);
    TARVEX_STEP(5, 0x10);
    TARVEX_STEP(6, 0x20);
    TARVEX_STEP(7, 0x40);
    TARVEX_STEP(8, 0x80);
    TARVEX_STEP(9, 0x1b);
    TARVEX_STEP(10, 0x36);
#undef TARVEX_STEP
}

TARVEX_AESNI TARVEX_INLINE void expandAes256(const uint8_t* key, __m128i rk[15]) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define TARVEX_EVEN(i, rcon) \
    rk[i] = expandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))
#define TARVEX_ODD(i) \
    rk[i] = expandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], 0), 0xaa))
    TARVEX_EVEN(2, 0x01);
    TARVEX_ODD(3);
    TARVEX_EVEN(4, 0x02);
    TARVEX_ODD(5);
    TARVEX_EVEN(6, 0x04);
    TARVEX_ODD(7);
    TARVEX_EVEN(8, 0x08);
    TARVEX_ODD(9);
    TARVEX_EVEN(10, 0x10);
    TARVEX_ODD(11);
    TARVEX_EVEN(12, 0x20);
    TARVEX_ODD(13);
    TARVEX_EVEN(14, 0x40);
#undef TARVEX_EVEN
#undef TARVEX_ODD
}

// Product in GF(2^128) of two byte-reversed GHASH operands (result byte-reversed too): a 256-bit
// carry-less product, shifted left by one for GCM's reflected bit order, then reduced modulo
// x^128 + x^7 + x^2 + x + 1.
TARVEX_AESNI TARVEX_INLINE __m128i gfmul(__m128i a, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

    // (hi:lo) <<= 1
    const __m128i loCarry = _mm_srli_epi32(lo, 31);
    const __m128i hiCarry = _mm_srli_epi32(hi, 31);
    lo = _mm_or_si128(_mm_slli_epi32(lo, 1), _mm_slli_si128(loCarry, 4));
    hi = _mm_or_si128(_mm_slli_epi32(hi, 1), _mm_slli_si128(hiCarry, 4));
    hi = _mm_or_si128(hi, _mm_srli_si128(loCarry, 12));

    // Reduction: fold lo into hi by x^128 = x^7 + x^2 + x + 1, in two phases.
    const __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
    __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    u = _mm_xor_si128(u, _mm_srli_si128(t, 4));
    return _mm_xor_si128(hi, _mm_xor_si128(lo, u));
}

// Tag of a 2-byte ciphertext with no associated data and the zero nonce:
// GHASH_H(C ‖ 0^112, 0^64 ‖ 16) XOR E(J0), with H = E(0^128) and J0 = 0^96 ‖ 1.
template <int Rounds>
TARVEX_AESNI TARVEX_INLINE bool gcmTagMatches(const __m128i* rk, const uint8_t* sealed) {
    __m128i h = rk[0];
    __m128i j0 = _mm_xor_si128(_mm_set_epi32(0x01000000, 0, 0, 0), rk[0]);
    for (int r = 1; r < Rounds; ++r) {
        h = _mm_aesenc_si128(h, rk[r]);
        j0 = _mm_aesenc_si128(j0, rk[r]);
    }
    h = _mm_aesenclast_si128(h, rk[Rounds]);
    j0 = _mm_aesenclast_si128(j0, rk[Rounds]);

    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i hr = _mm_shuffle_epi8(h, reverse);
    const __m128i c = _mm_cvtsi32_si128(sealed[0] | (sealed[1] << 8));
    __m128i x = gfmul(_mm_shuffle_epi8(c, reverse), hr);
    x = gfmul(_mm_xor_si128(x, _mm_cvtsi32_si128(16)), hr);  // length block: 16 ciphertext bits
    const __m128i tag = _mm_xor_si128(_mm_shuffle_epi8(x, reverse), j0);
    const __m128i diff = _mm_xor_si128(tag, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sealed + 2)));
    return _mm_testz_si128(diff, diff);  // constant time
}

}  // namespace

TARVEX_AESNI bool aes128GcmOpens(const uint8_t* key, const uint8_t* sealed) {
    __m128i rk[11];
    expandAes128(key, rk);
    return gcmTagMatches<10>(rk, sealed);
}

TARVEX_AESNI bool aes256GcmOpens(const uint8_t* key, const uint8_t* sealed) {
    __m128i rk[15];
    expandAes256(key, rk);
    return gcmTagMatches<14>(rk, sealed);
}

// Four keys at once, one per 128-bit lane: the same steps on 512-bit vectors.

namespace {

using V = __m512i;

TARVEX_VAES TARVEX_INLINE V splat(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

TARVEX_VAES TARVEX_INLINE V lanes4(__m128i x) { return _mm512_broadcast_i32x4(x); }

// prev with each word XORed with the words before it (per lane), XOR assist.
TARVEX_VAES TARVEX_INLINE V expandStep4(V prev, V assist) {
    const V t = _mm512_ternarylogic_epi32(prev, _mm512_bslli_epi128(prev, 4), _mm512_bslli_epi128(prev, 8), 0x96);
    return _mm512_ternarylogic_epi32(t, _mm512_bslli_epi128(prev, 12), assist, 0x96);
}

// SubWord(RotWord(word 3)) ^ rcon in every word. With four equal columns ShiftRows changes
// nothing, so AESENCLAST is SubBytes followed by the XOR.
template <uint32_t Rcon>
TARVEX_VAES TARVEX_INLINE V rotSubWord(V prev) {
    const V rot = lanes4(_mm_set_epi8(12, 15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13));
    return _mm512_aesenclast_epi128(_mm512_shuffle_epi8(prev, rot), splat(Rcon));
}

// SubWord(word 3) in every word.
TARVEX_VAES TARVEX_INLINE V subWord(V prev) {
    const V word3 = lanes4(_mm_set_epi8(15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13, 12));
    return _mm512_aesenclast_epi128(_mm512_shuffle_epi8(prev, word3), _mm512_setzero_si512());
}

TARVEX_VAES TARVEX_INLINE V gfmul4(V a, V b) {
    V lo = _mm512_clmulepi64_epi128(a, b, 0x00);
    const V mid = _mm512_xor_si512(_mm512_clmulepi64_epi128(a, b, 0x10), _mm512_clmulepi64_epi128(a, b, 0x01));
    V hi = _mm512_clmulepi64_epi128(a, b, 0x11);
    lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8));
    hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8));
    const V loCarry = _mm512_srli_epi32(lo, 31);
    const V hiCarry = _mm512_srli_epi32(hi, 31);
    lo = _mm512_or_si512(_mm512_slli_epi32(lo, 1), _mm512_bslli_epi128(loCarry, 4));
    hi = _mm512_ternarylogic_epi32(_mm512_slli_epi32(hi, 1), _mm512_bslli_epi128(hiCarry, 4),
                                   _mm512_bsrli_epi128(loCarry, 12), 0xFE);  // OR of three
    const V t = _mm512_ternarylogic_epi32(_mm512_slli_epi32(lo, 31), _mm512_slli_epi32(lo, 30),
                                          _mm512_slli_epi32(lo, 25), 0x96);
    lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(t, 12));
    const V u = _mm512_ternarylogic_epi32(_mm512_srli_epi32(lo, 1), _mm512_srli_epi32(lo, 2), _mm512_srli_epi32(lo, 7), 0x96);
    return _mm512_ternarylogic_epi32(hi, lo, _mm512_xor_si512(u, _mm512_bsrli_epi128(t, 4)), 0x96);
}

template <int Rounds>
TARVEX_VAES TARVEX_INLINE unsigned gcmTagsMatch4(const V* rk, const uint8_t* sealed) {
    V h = rk[0];
    V j0 = _mm512_xor_si512(lanes4(_mm_set_epi32(0x01000000, 0, 0, 0)), rk[0]);
    for (int r = 1; r < Rounds; ++r) {
        h = _mm512_aesenc_epi128(h, rk[r]);
        j0 = _mm512_aesenc_epi128(j0, rk[r]);
    }
    h = _mm512_aesenclast_epi128(h, rk[Rounds]);
    j0 = _mm512_aesenclast_epi128(j0, rk[Rounds]);

    const V reverse = lanes4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const V hr = _mm512_shuffle_epi8(h, reverse);
    const V c = lanes4(_mm_cvtsi32_si128(sealed[0] | (sealed[1] << 8)));
    V x = gfmul4(_mm512_shuffle_epi8(c, reverse), hr);
    x = gfmul4(_mm512_xor_si512(x, lanes4(_mm_cvtsi32_si128(16))), hr);
    const V tag = _mm512_xor_si512(_mm512_shuffle_epi8(x, reverse), j0);
    const __mmask16 equal =
        _mm512_cmpeq_epi32_mask(tag, lanes4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sealed + 2))));
    unsigned opened = 0;
    for (unsigned k = 0; k < 4; ++k) opened |= ((equal >> (4 * k)) & 0xF) == 0xF ? 1u << k : 0;
    return opened;
}

}  // namespace

// Which of 4 AES-128 keys (lo: the keys one after another) open `sealed`: bit k for key k.
TARVEX_VAES unsigned aes128GcmOpens4(const uint8_t lo[64], const uint8_t* sealed) {
    V rk[11];
    rk[0] = _mm512_loadu_si512(lo);
#define TARVEX_STEP(i, rcon) rk[i] = expandStep4(rk[i - 1], rotSubWord<rcon>(rk[i - 1]))
    TARVEX_STEP(1, 0x01);
    TARVEX_STEP(2, 0x02);
    TARVEX_STEP(3, 0x04);
    TARVEX_STEP(4, 0x08);
    TARVEX_STEP(5, 0x10);
    TARVEX_STEP(6, 0x20);
    TARVEX_STEP(7, 0x40);
    TARVEX_STEP(8, 0x80);
    TARVEX_STEP(9, 0x1b);
    TARVEX_STEP(10, 0x36);
#undef TARVEX_STEP
    return gcmTagsMatch4<10>(rk, sealed);
}

// The same for 4 AES-256 keys: lo holds their first halves, hi their second halves.
TARVEX_VAES unsigned aes256GcmOpens4(const uint8_t lo[64], const uint8_t hi[64], const uint8_t* sealed) {
    V rk[15];
    rk[0] = _mm512_loadu_si512(lo);
    rk[1] = _mm512_loadu_si512(hi);
#define TARVEX_EVEN(i, rcon) rk[i] = expandStep4(rk[i - 2], rotSubWord<rcon>(rk[i - 1]))
#define TARVEX_ODD(i) rk[i] = expandStep4(rk[i - 2], subWord(rk[i - 1]))
    TARVEX_EVEN(2, 0x01);
    TARVEX_ODD(3);
    TARVEX_EVEN(4, 0x02);
    TARVEX_ODD(5);
    TARVEX_EVEN(6, 0x04);
    TARVEX_ODD(7);
    TARVEX_EVEN(8, 0x08);
    TARVEX_ODD(9);
    TARVEX_EVEN(10, 0x10);
    TARVEX_ODD(11);
    TARVEX_EVEN(12, 0x20);
    TARVEX_ODD(13);
    TARVEX_EVEN(14, 0x40);
#undef TARVEX_EVEN
#undef TARVEX_ODD
    return gcmTagsMatch4<14>(rk, sealed);
}
#else  // the opener then uses OpenSSL

bool cpuHasAesClmul() { return false; }
bool cpuHasVaes() { return false; }
bool aes128GcmOpens(const uint8_t*, const uint8_t*) { return false; }
bool aes256GcmOpens(const uint8_t*, const uint8_t*) { return false; }
unsigned aes128GcmOpens4(const uint8_t[64], const uint8_t*) { return 0; }
unsigned aes256GcmOpens4(const uint8_t[64], const uint8_t[64], const uint8_t*) { return 0; }

#endif

}  // namespace tarvex::shadowsocks::trial
