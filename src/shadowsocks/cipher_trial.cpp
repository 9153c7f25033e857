// Trial opening: does a key authenticate a stream's first length block? This runs for every key of
// a port on every new connection, so the per-key cost is kept to the hashing and block-cipher work
// itself: no generic KDF or cipher objects, no allocation, several keys in flight at once.

// SHA1_Transform is deprecated in OpenSSL 3 but is its fastest SHA-1 block function (SHA-NI).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <bit>
#include <cstring>

#include "shadowsocks/cipher.h"

namespace tarvex::shadowsocks {

// Defined in cipher_trial_gcm.cpp, cipher_trial_chacha.cpp and cipher_trial_hkdf.cpp.
namespace trial {
bool cpuHasAesClmul();
bool cpuHasAvx512();
bool cpuHasVaes();
bool aes128GcmOpens(const uint8_t* key, const uint8_t* sealed);
bool aes256GcmOpens(const uint8_t* key, const uint8_t* sealed);
void chachaPolyKey(const uint8_t* key, uint32_t polyKey[8]);
bool polyTagMatches(const uint32_t polyKey[8], const uint8_t* sealed);
void hkdfSubkeys16(const uint32_t ikmBlock[16][16], const uint32_t saltInner[5][16], const uint32_t saltOuter[5][16],
                   bool withT2, uint32_t subkey[8][16]);
void chachaPolyKeys16(const uint32_t subkey[8][16], uint32_t polyKey[8][16]);
unsigned aes128GcmOpens4(const uint8_t lo[64], const uint8_t* sealed);
unsigned aes256GcmOpens4(const uint8_t lo[64], const uint8_t hi[64], const uint8_t* sealed);
}  // namespace trial

namespace {

constexpr size_t kLengthBlock = 2 + kTagSize;
// Keys derived side by side: independent SHA-1 chains overlap in the CPU.
constexpr size_t kLanes = 4;
// Fewest remaining candidates for which a 16-key AVX-512 pass beats the narrow path.
constexpr size_t kWideMinimum = 6;

// ---- SHA-1 / HMAC / HKDF on whole blocks ----

using Sha1Words = std::array<uint32_t, 5>;
constexpr Sha1Words kSha1Init = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr size_t kBlock = 64;
constexpr size_t kDigest = 20;

inline void compress(Sha1Words& h, const uint8_t* block) {
    SHA_CTX c;
    c.h0 = h[0], c.h1 = h[1], c.h2 = h[2], c.h3 = h[3], c.h4 = h[4];
    SHA1_Transform(&c, block);
    h = {c.h0, c.h1, c.h2, c.h3, c.h4};
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline void storeBe32(uint8_t* p, uint32_t v) {
    if constexpr (kLittleEndian) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t loadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return kLittleEndian ? __builtin_bswap32(v) : v;
}

inline void storeDigest(uint8_t* p, const Sha1Words& h) {
    for (size_t i = 0; i < 5; ++i) storeBe32(p + 4 * i, h[i]);
}

// Pads the last block of an HMAC half: `len` message bytes follow the 64-byte key block.
inline void padAfterKeyBlock(uint8_t* block, size_t len) {
    block[len] = 0x80;
    std::memset(block + len + 1, 0, 56 - len - 1);
    uint64_t bits = (kBlock + len) * 8;
    if constexpr (kLittleEndian) bits = __builtin_bswap64(bits);
    std::memcpy(block + 56, &bits, 8);
}

constexpr char kInfo[] = "ss-subkey";
constexpr size_t kInfoLen = sizeof kInfo - 1;

// HMAC(PRK, info ‖ 0x01) inner block: the same for every key.
struct FirstExpandBlock {
    alignas(16) uint8_t b[kBlock];
    FirstExpandBlock() {
        std::memcpy(b, kInfo, kInfoLen);
        b[kInfoLen] = 0x01;
        padAfterKeyBlock(b, kInfoLen + 1);
    }
};
const FirstExpandBlock kFirstExpand;

// HMAC key states keyed by a key of at most 64 bytes.
struct HmacKeyStates {
    Sha1Words inner;
    Sha1Words outer;
};

struct Lane {
    alignas(16) uint8_t a[kBlock];
    alignas(16) uint8_t b[kBlock];
    Sha1Words h;
    HmacKeyStates prk;
    alignas(16) uint8_t subkey[kMaxKeySize];
};

// ---- Portable path: OpenSSL's AEAD, one context per cipher and thread, re-keyed per candidate ----

const EVP_CIPHER* fetchedCipher(CipherKind kind) {
    static const EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
    };
    return ciphers[static_cast<size_t>(kind)];
}

struct EvpTrialContexts {
    EVP_CIPHER_CTX* ctx[3] = {};
    ~EvpTrialContexts() {
        for (EVP_CIPHER_CTX* c : ctx) EVP_CIPHER_CTX_free(c);
    }
    EVP_CIPHER_CTX* get(CipherKind kind) {
        EVP_CIPHER_CTX*& c = ctx[static_cast<size_t>(kind)];
        if (c == nullptr) {
            const EVP_CIPHER* cipher = fetchedCipher(kind);
            c = cipher == nullptr ? nullptr : EVP_CIPHER_CTX_new();
            if (c != nullptr && EVP_DecryptInit_ex2(c, cipher, nullptr, nullptr, nullptr) != 1) {
                EVP_CIPHER_CTX_free(c);
                c = nullptr;
            }
        }
        return c;
    }
};

bool evpOpens(CipherKind kind, const uint8_t* key, const uint8_t* sealed) {
    thread_local EvpTrialContexts contexts;
    static constexpr uint8_t kZeroNonce[kNonceSize] = {};
    EVP_CIPHER_CTX* ctx = contexts.get(kind);
    uint8_t plain[2];
    int len = 0;
    int finalLen = 0;
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex2(ctx, nullptr, key, kZeroNonce, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(sealed + 2)) == 1 &&
                    EVP_DecryptUpdate(ctx, plain, &len, sealed, 2) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain + len, &finalLen) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace

struct TrialOpener::State {
    bool fastAes = false;     // AES-NI and PCLMULQDQ for AES-GCM tags
    bool fastChacha = false;  // own ChaCha20 block and Poly1305 instead of OpenSSL
    bool wide = false;        // AVX-512: 16 keys per pass in firstOpening
    bool wideAes = false;     // VAES and VPCLMULQDQ: 4 AES-GCM keys per instruction in that pass
    bool wideUsed = false;
    // HMAC key states keyed with the salt, for 16- and 32-byte salts; made on first use.
    bool saltReady[2] = {};
    HmacKeyStates salt[2];
    Lane lanes[kLanes];
    // The 16-key pass: word j of lane i's data at [j][i].
    alignas(64) uint32_t wideIkm[16][16];
    alignas(64) uint32_t wideSaltInner[5][16];
    alignas(64) uint32_t wideSaltOuter[5][16];
    alignas(64) uint32_t wideSubkey[8][16];
    alignas(64) uint32_t widePolyKey[8][16];

    ~State() {
        OPENSSL_cleanse(salt, sizeof salt);
        OPENSSL_cleanse(lanes, sizeof lanes);
        if (wideUsed) {
            OPENSSL_cleanse(wideIkm, sizeof wideIkm);
            OPENSSL_cleanse(wideSubkey, sizeof wideSubkey);
            OPENSSL_cleanse(widePolyKey, sizeof widePolyKey);
        }
    }

    const HmacKeyStates& saltStates(std::span<const uint8_t> first, size_t saltSize) {
        const size_t i = saltSize == 16 ? 0 : 1;
        if (!saltReady[i]) {
            alignas(16) uint8_t block[kBlock] = {};
            std::memcpy(block, first.data(), saltSize);
            for (uint8_t& b : block) b ^= 0x36;
            salt[i].inner = kSha1Init;
            compress(salt[i].inner, block);
            for (uint8_t& b : block) b ^= 0x36 ^ 0x5c;
            salt[i].outer = kSha1Init;
            compress(salt[i].outer, block);
            OPENSSL_cleanse(block, sizeof block);
            saltReady[i] = true;
        }
        return salt[i];
    }

    // Subkeys HKDF-SHA1(ikm = key, salt, info = "ss-subkey") of n ≤ kLanes ciphers, step by step
    // across the lanes so that their SHA-1 chains run side by side.
    void deriveSubkeys(std::span<const uint8_t> first, const AeadCipher* const* ciphers, size_t n) {
        const HmacKeyStates* saltKeys[kLanes];
        for (size_t i = 0; i < n; ++i) saltKeys[i] = &saltStates(first, ciphers[i]->SaltSize());

        // Extract: PRK = HMAC(salt, key).
        for (size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            const std::span<const uint8_t> key = ciphers[i]->key();
            std::memcpy(l.a, key.data(), key.size());
            padAfterKeyBlock(l.a, key.size());
            l.h = saltKeys[i]->inner;
            compress(l.h, l.a);
        }
        for (size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            storeDigest(l.a, l.h);
            padAfterKeyBlock(l.a, kDigest);
            l.h = saltKeys[i]->outer;
            compress(l.h, l.a);
        }
        // Expand: HMAC key states for PRK.
        for (size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            storeDigest(l.a, l.h);
            std::memset(l.a + kDigest, 0, kBlock - kDigest);
            for (size_t k = 0; k < kBlock; ++k) {
                l.b[k] = l.a[k] ^ 0x5c;
                l.a[k] ^= 0x36;
            }
            l.prk.inner = kSha1Init;
            compress(l.prk.inner, l.a);
            l.prk.outer = kSha1Init;
            compress(l.prk.outer, l.b);
        }
        // T(1) = HMAC(PRK, info ‖ 0x01).
        for (size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            l.h = l.prk.inner;
            compress(l.h, kFirstExpand.b);
        }
        for (size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            storeDigest(l.a, l.h);
            padAfterKeyBlock(l.a, kDigest);
            l.h = l.prk.outer;
            compress(l.h, l.a);
            storeDigest(l.b, l.h);  // T(1), also the start of T(2)'s message
            std::memcpy(l.subkey, l.b, 16);
        }
        // T(2) = HMAC(PRK, T(1) ‖ info ‖ 0x02), for 32-byte keys.
        for (size_t i = 0; i < n; ++i) {
            if (ciphers[i]->KeySize() <= kDigest) continue;
            Lane& l = lanes[i];
            std::memcpy(l.subkey + 16, l.b + 16, kDigest - 16);
            std::memcpy(l.b + kDigest, kInfo, kInfoLen);
            l.b[kDigest + kInfoLen] = 0x02;
            padAfterKeyBlock(l.b, kDigest + kInfoLen + 1);
            l.h = l.prk.inner;
            compress(l.h, l.b);
        }
        for (size_t i = 0; i < n; ++i) {
            if (ciphers[i]->KeySize() <= kDigest) continue;
            Lane& l = lanes[i];
            storeDigest(l.a, l.h);
            padAfterKeyBlock(l.a, kDigest);
            l.h = l.prk.outer;
            compress(l.h, l.a);
            storeDigest(l.a, l.h);
            std::memcpy(l.subkey + kDigest, l.a, kMaxKeySize - kDigest);
        }
    }

    bool opens(CipherKind kind, const uint8_t* subkey, const uint8_t* sealed) const {
        switch (kind) {
            case CipherKind::Aes128Gcm:
                if (fastAes) return trial::aes128GcmOpens(subkey, sealed);
                break;
            case CipherKind::Aes256Gcm:
                if (fastAes) return trial::aes256GcmOpens(subkey, sealed);
                break;
            case CipherKind::Chacha20Poly1305:
                if (fastChacha) {
                    uint32_t polyKey[8];
                    trial::chachaPolyKey(subkey, polyKey);
                    return trial::polyTagMatches(polyKey, sealed);
                }
                break;
        }
        return evpOpens(kind, subkey, sealed);
    }

    // The lane of the first of n ≤ kLanes ciphers that opens its length block, or n.
    size_t firstOpening(std::span<const uint8_t> first, const AeadCipher* const* ciphers, size_t n) {
        deriveSubkeys(first, ciphers, n);
        for (size_t i = 0; i < n; ++i) {
            if (opens(ciphers[i]->kind(), lanes[i].subkey, first.data() + ciphers[i]->SaltSize())) return i;
        }
        return n;
    }

    // The same for n ≤ 16 ciphers in one AVX-512 pass.
    size_t firstOpeningWide(std::span<const uint8_t> first, const AeadCipher* const* ciphers, size_t n) {
        wideUsed = true;
        bool anyLongKey = false;
        bool anyChacha = false;
        for (size_t i = 0; i < 16; ++i) {
            // Unused lanes repeat lane 0; their results are never read.
            const AeadCipher& c = *ciphers[i < n ? i : 0];
            const std::span<const uint8_t> key = c.key();
            const size_t words = key.size() / 4;
            for (size_t j = 0; j < words; ++j) wideIkm[j][i] = loadBe32(key.data() + 4 * j);
            wideIkm[words][i] = 0x80000000;
            for (size_t j = words + 1; j < 15; ++j) wideIkm[j][i] = 0;
            wideIkm[15][i] = static_cast<uint32_t>((kBlock + key.size()) * 8);
            const HmacKeyStates& salt = saltStates(first, c.SaltSize());
            for (size_t j = 0; j < 5; ++j) wideSaltInner[j][i] = salt.inner[j], wideSaltOuter[j][i] = salt.outer[j];
            anyLongKey |= key.size() > kDigest;
            anyChacha |= c.kind() == CipherKind::Chacha20Poly1305;
        }
        trial::hkdfSubkeys16(wideIkm, wideSaltInner, wideSaltOuter, anyLongKey, wideSubkey);
        if (anyChacha) trial::chachaPolyKeys16(wideSubkey, widePolyKey);

        // Every lane is checked (no early exit), so the kinds can be batched.
        uint32_t opened = 0;
        size_t aes[2][16];
        size_t aesCount[2] = {};
        for (size_t i = 0; i < n; ++i) {
            const AeadCipher& c = *ciphers[i];
            const uint8_t* sealed = first.data() + c.SaltSize();
            if (c.kind() == CipherKind::Chacha20Poly1305) {
                uint32_t polyKey[8];
                for (size_t j = 0; j < 8; ++j) polyKey[j] = widePolyKey[j][i];
                opened |= trial::polyTagMatches(polyKey, sealed) ? 1u << i : 0;
            } else if (wideAes) {
                const size_t k = c.kind() == CipherKind::Aes128Gcm ? 0 : 1;
                aes[k][aesCount[k]++] = i;
            } else {
                alignas(16) uint8_t subkey[kMaxKeySize];
                for (size_t j = 0; j < c.KeySize() / 4; ++j) storeBe32(subkey + 4 * j, wideSubkey[j][i]);
                opened |= opens(c.kind(), subkey, sealed) ? 1u << i : 0;
            }
        }
        // AES keys in fours of one kind (one salt size, so one sealed block); a short four repeats its first key.
        for (size_t k = 0; k < 2; ++k) {
            const uint8_t* sealed = first.data() + (k == 0 ? 16 : 32);
            for (size_t q = 0; q < aesCount[k]; q += 4) {
                alignas(64) uint8_t halves[2][64];
                for (size_t m = 0; m < 4; ++m) {
                    const size_t lane = aes[k][q + m < aesCount[k] ? q + m : q];
                    for (size_t j = 0; j < 4; ++j) {
                        storeBe32(halves[0] + 16 * m + 4 * j, wideSubkey[j][lane]);
                        storeBe32(halves[1] + 16 * m + 4 * j, wideSubkey[4 + j][lane]);
                    }
                }
                const unsigned mask = k == 0 ? trial::aes128GcmOpens4(halves[0], sealed)
                                             : trial::aes256GcmOpens4(halves[0], halves[1], sealed);
                for (size_t m = 0; m < 4 && q + m < aesCount[k]; ++m) {
                    opened |= (mask >> m) & 1 ? 1u << aes[k][q + m] : 0;
                }
            }
        }
        return opened == 0 ? n : static_cast<size_t>(std::countr_zero(opened));
    }
};

TrialOpener::TrialOpener(std::span<const uint8_t> firstBytes, Path path) : first_(firstBytes), state_(new State) {
    state_->fastAes = path == Path::Auto && trial::cpuHasAesClmul();
    state_->fastChacha = path == Path::Auto;
    state_->wide = path == Path::Auto && trial::cpuHasAvx512();
    state_->wideAes = path == Path::Auto && trial::cpuHasVaes();
}

TrialOpener::~TrialOpener() { delete state_; }

Result<void> TrialOpener::opensLength(const AeadCipher& cipher) {
    const size_t need = cipher.SaltSize() + kLengthBlock;
    if (first_.size() < need) {
        return fail(errorf("{} needs {} first bytes, got {}", cipher.name(), need, first_.size()));
    }
    const AeadCipher* one = &cipher;
    if (state_->firstOpening(first_, &one, 1) == 0) return {};
    return fail(ErrAuthFailed);
}

size_t TrialOpener::firstOpening(std::span<const AeadCipher* const> ciphers) {
    // The first candidate goes alone: for a returning client it is usually the key. After that,
    // groups as large as the hardware makes cheap; a 16-key pass costs about as much as a few
    // single keys, so short remainders take the narrow path.
    const AeadCipher* group[16];
    size_t index[16];
    for (size_t next = 0; next < ciphers.size();) {
        const size_t left = ciphers.size() - next;
        const bool wide = state_->wide && next > 0 && left >= kWideMinimum;
        const size_t width = next == 0 ? 1 : wide ? 16 : kLanes;
        size_t n = 0;
        for (; next < ciphers.size() && n < width; ++next) {
            if (first_.size() < ciphers[next]->SaltSize() + kLengthBlock) continue;
            group[n] = ciphers[next];
            index[n++] = next;
        }
        if (n == 0) continue;
        const size_t hit = wide ? state_->firstOpeningWide(first_, group, n) : state_->firstOpening(first_, group, n);
        if (hit < n) return index[hit];
    }
    return ciphers.size();
}

}  // namespace tarvex::shadowsocks
