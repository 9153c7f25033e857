// SHA1_* are deprecated in OpenSSL 3 but are the cheapest way to HMAC a few bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "shadowsocks/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvex::shadowsocks {

namespace {

struct CipherInfo {
    CipherKind kind;
    std::string_view name;
    std::string_view alias;
    size_t keySize;
    const char* evpName;
};

constexpr CipherInfo kCiphers[] = {
    {CipherKind::Aes128Gcm, "AEAD_AES_128_GCM", "AES-128-GCM", 16, "AES-128-GCM"},
    {CipherKind::Aes256Gcm, "AEAD_AES_256_GCM", "AES-256-GCM", 32, "AES-256-GCM"},
    {CipherKind::Chacha20Poly1305, "AEAD_CHACHA20_POLY1305", "CHACHA20-IETF-POLY1305", 32, "ChaCha20-Poly1305"},
};

const CipherInfo& infoOf(CipherKind kind) { return kCiphers[static_cast<size_t>(kind)]; }

// Fetched once per process: an implicit fetch per context set-up would cost a lookup under a lock.
const EVP_CIPHER* evpCipher(CipherKind kind) {
    static const EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, kCiphers[0].evpName, nullptr),
        EVP_CIPHER_fetch(nullptr, kCiphers[1].evpName, nullptr),
        EVP_CIPHER_fetch(nullptr, kCiphers[2].evpName, nullptr),
    };
    return ciphers[static_cast<size_t>(kind)];
}

// The text of OpenSSL's latest error (its queue is emptied), or `fallback` when there is none.
std::string opensslError(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fmt::format("{}: {}", fallback, text);
}

}  // namespace

// HMAC-SHA1 key schedule: the hash states after the key XOR ipad and XOR opad blocks.
struct HmacSha1 {
    SHA_CTX inner;
    SHA_CTX outer;

    explicit HmacSha1(std::span<const uint8_t> key) {
        uint8_t block[SHA_CBLOCK] = {};
        if (key.size() > SHA_CBLOCK) {
            SHA1(key.data(), key.size(), block);
        } else {
            std::copy(key.begin(), key.end(), block);
        }
        for (uint8_t& b : block) b ^= 0x36;
        SHA1_Init(&inner);
        SHA1_Update(&inner, block, sizeof block);
        for (uint8_t& b : block) b ^= 0x36 ^ 0x5c;
        SHA1_Init(&outer);
        SHA1_Update(&outer, block, sizeof block);
        OPENSSL_cleanse(block, sizeof block);
    }
    ~HmacSha1() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }

    // HMAC over a ‖ b ‖ c.
    void mac(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c,
             uint8_t out[SHA_DIGEST_LENGTH]) const {
        SHA_CTX ctx = inner;
        SHA1_Update(&ctx, a.data(), a.size());
        SHA1_Update(&ctx, b.data(), b.size());
        SHA1_Update(&ctx, c.data(), c.size());
        SHA1_Final(out, &ctx);
        ctx = outer;
        SHA1_Update(&ctx, out, SHA_DIGEST_LENGTH);
        SHA1_Final(out, &ctx);
        OPENSSL_cleanse(&ctx, sizeof ctx);
    }
};

void incrementNonce(Nonce& nonce) noexcept {
    for (uint8_t& b : nonce) {
        if (++b != 0) break;
    }
}

void passwordToKey(std::string_view password, std::span<uint8_t> key) {
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t digest[16];
    bool ok = md5 != nullptr && ctx != nullptr;
    for (size_t done = 0; ok && done < key.size();) {
        unsigned int len = 0;
        ok = EVP_DigestInit_ex2(ctx, md5, nullptr) &&
             (done == 0 || EVP_DigestUpdate(ctx, digest, sizeof digest)) &&
             EVP_DigestUpdate(ctx, password.data(), password.size()) && EVP_DigestFinal_ex(ctx, digest, &len);
        size_t n = std::min(key.size() - done, sizeof digest);
        std::memcpy(key.data() + done, digest, n);
        done += n;
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(digest, sizeof digest);
    if (!ok) {
        // A wrong key would silently give every user of the cipher the same key: refuse to go on.
        std::fputs("tarvex: MD5 is unavailable in OpenSSL; cannot derive keys\n", stderr);
        std::abort();
    }
}

void hkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out) {
    // Extract: PRK = HMAC(salt, ikm); an empty salt is a zero block either way.
    uint8_t prk[SHA_DIGEST_LENGTH];
    HmacSha1(salt).mac(ikm, {}, {}, prk);
    // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
    const HmacSha1 expand({prk, sizeof prk});
    uint8_t t[SHA_DIGEST_LENGTH];
    size_t tLen = 0;
    for (size_t done = 0, i = 1; done < out.size() && i <= 255; ++i) {
        const uint8_t counter = static_cast<uint8_t>(i);
        expand.mac({t, tLen}, info, {&counter, 1}, t);
        tLen = sizeof t;
        const size_t n = std::min(out.size() - done, sizeof t);
        std::memcpy(out.data() + done, t, n);
        done += n;
    }
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t, sizeof t);
}

// ---- Aead ----

Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), kind_(other.kind_) {}

Aead& Aead::operator=(Aead&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        kind_ = other.kind_;
    }
    return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

namespace {

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Runs the cipher over data[0, len) in place. OpenSSL's vectorised ChaCha20 takes a markedly slower
// path for a whole call whose length is not a multiple of 128 bytes (a full 16383-byte chunk costs
// about a third more); handing it the 128-byte multiple first and the tail after keeps the fast path.
bool update(EVP_CIPHER_CTX* ctx, CipherKind kind, uint8_t* data, size_t len, UpdateFn fn) {
    constexpr size_t kVectorBlock = 128;
    const size_t head = kind == CipherKind::Chacha20Poly1305 ? len - len % kVectorBlock : len;
    int outLen = 0;
    if (head > 0 && (fn(ctx, data, &outLen, data, static_cast<int>(head)) != 1 || static_cast<size_t>(outLen) != head))
        return false;
    if (head == len) return true;
    return fn(ctx, data + head, &outLen, data + head, static_cast<int>(len - head)) == 1 &&
           static_cast<size_t>(outLen) == len - head;
}

}  // namespace

void Aead::seal(const Nonce& nonce, std::span<uint8_t> buf, size_t plaintextLen) {
    uint8_t* data = buf.data();
    int finalLen = 0;
    bool ok = buf.size() >= plaintextLen + kTagSize && plaintextLen <= 0x7FFFFFFF &&
              EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              update(ctx_, kind_, data, plaintextLen, EVP_EncryptUpdate) &&
              EVP_EncryptFinal_ex(ctx_, data + plaintextLen, &finalLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + plaintextLen) == 1;
    if (!ok) {
        // Never let plaintext out; the peer sees a block that fails authentication.
        ERR_clear_error();
        OPENSSL_cleanse(data, std::min(buf.size(), plaintextLen + kTagSize));
    }
}

Result<void> Aead::open(const Nonce& nonce, std::span<uint8_t> sealed) {
    if (sealed.size() < kTagSize || sealed.size() - kTagSize > 0x7FFFFFFF) return fail(ErrAuthFailed);
    const size_t len = sealed.size() - kTagSize;
    uint8_t* data = sealed.data();
    int finalLen = 0;
    bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + len) == 1 &&
              update(ctx_, kind_, data, len, EVP_DecryptUpdate) &&
              EVP_DecryptFinal_ex(ctx_, data + len, &finalLen) == 1;
    if (!ok) {
        ERR_clear_error();
        return fail(ErrAuthFailed);
    }
    return {};
}

// ---- AeadCipher ----

AeadCipher::AeadCipher(CipherKind kind, std::span<const uint8_t> key)
    : kind_(kind), keySize_(infoOf(kind).keySize) {
    std::copy_n(key.begin(), std::min(key.size(), keySize_), key_.begin());
}

std::string_view AeadCipher::name() const { return infoOf(kind_).name; }

Result<Aead> AeadCipher::AeadForSalt(std::span<const uint8_t> salt) const {
    std::array<uint8_t, kMaxKeySize> subkey{};
    static constexpr std::string_view kInfo = "ss-subkey";
    hkdfSha1(key(), salt, {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()},
             {subkey.data(), keySize_});

    const EVP_CIPHER* cipher = evpCipher(kind_);
    if (cipher == nullptr) return fail(Error(opensslError(fmt::format("{} is unavailable", name()))));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return fail(Error(opensslError("cannot allocate a cipher context")));
    // Keyed once here; seal and open then set only the nonce.
    const bool ok = EVP_CipherInit_ex2(ctx, cipher, subkey.data(), nullptr, 1, nullptr) == 1;
    OPENSSL_cleanse(subkey.data(), subkey.size());
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return fail(Error(opensslError("cannot key the cipher")));
    }
    return Aead(ctx, kind_);
}

Result<std::optional<AeadCipher>> PickAeadCipher(std::string_view name, std::string_view password) {
    std::string upper(name);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "DUMMY") return std::optional<AeadCipher>{};
    for (const CipherInfo& info : kCiphers) {
        if (upper == info.name || upper == info.alias) {
            std::array<uint8_t, kMaxKeySize> key{};
            passwordToKey(password, {key.data(), info.keySize});
            AeadCipher cipher(info.kind, {key.data(), info.keySize});
            OPENSSL_cleanse(key.data(), key.size());
            return std::optional<AeadCipher>(cipher);
        }
    }
    return fail(Error("cipher not supported"));
}

}  // namespace tarvex::shadowsocks
