// The AEAD cipher suite: cipher names, password-to-key derivation, subkeys per salt, the nonce
// counter, keyed AEAD instances that seal and open in place, and the fast trial opener.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvex::shadowsocks {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kMaxKeySize = 32;
inline constexpr size_t kMaxSaltSize = 32;
// Largest payload of one chunk; the top two bits of the length field are ignored.
inline constexpr size_t kMaxPayloadSize = 0x3FFF;

// A failed authentication when opening a block; compared by identity.
inline const Error ErrAuthFailed{"message authentication failed"};

enum class CipherKind { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

// The nonce counter of one stream direction: all zero at the start, incremented little-endian.
using Nonce = std::array<uint8_t, kNonceSize>;
void incrementNonce(Nonce& nonce) noexcept;

// One keyed AEAD instance (a subkey). Seals and opens in place; the key is set up once and only
// the nonce changes per call. Movable, not copyable; not thread-safe.
class Aead {
public:
    Aead(Aead&& other) noexcept;
    Aead& operator=(Aead&& other) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    ~Aead();

    static constexpr size_t NonceSize() { return kNonceSize; }
    static constexpr size_t Overhead() { return kTagSize; }

    // Encrypts buf[0, plaintextLen) in place and writes the tag at buf[plaintextLen, plaintextLen + 16).
    // buf.size() must be at least plaintextLen + 16.
    void seal(const Nonce& nonce, std::span<uint8_t> buf, size_t plaintextLen);
    // Verifies and decrypts `sealed` (ciphertext then tag) in place; the plaintext is the first
    // sealed.size() - 16 bytes. Fails with ErrAuthFailed (also for a block shorter than the tag).
    Result<void> open(const Nonce& nonce, std::span<uint8_t> sealed);

private:
    friend class AeadCipher;
    Aead(EVP_CIPHER_CTX* ctx, CipherKind kind) : ctx_(ctx), kind_(kind) {}
    EVP_CIPHER_CTX* ctx_ = nullptr;
    CipherKind kind_;
};

// One configured cipher: an algorithm and the key derived from a password. Immutable; shared by
// every stream of an access key on all threads.
class AeadCipher {
public:
    AeadCipher(CipherKind kind, std::span<const uint8_t> key);

    CipherKind kind() const { return kind_; }
    // The canonical name ("AEAD_AES_128_GCM", …).
    std::string_view name() const;
    size_t KeySize() const { return keySize_; }
    // The larger of 16 and the key size.
    size_t SaltSize() const { return keySize_ < 16 ? 16 : keySize_; }
    std::span<const uint8_t> key() const { return {key_.data(), keySize_}; }

    // Derives the subkey for `salt` (HKDF-SHA1, info "ss-subkey") and returns an instance keyed with it.
    Result<Aead> AeadForSalt(std::span<const uint8_t> salt) const;

private:
    CipherKind kind_;
    size_t keySize_;
    std::array<uint8_t, kMaxKeySize> key_{};
};

// Picks a cipher by name (any letter case) and derives its key from the password. An empty optional
// means the name is "DUMMY", which is no AEAD cipher; other unknown names fail with "cipher not supported".
Result<std::optional<AeadCipher>> PickAeadCipher(std::string_view name, std::string_view password);

// EVP_BytesToKey with MD5, no salt, one iteration: D1 = MD5(p), Dn = MD5(Dn-1 ‖ p).
void passwordToKey(std::string_view password, std::span<uint8_t> key);

// HKDF (RFC 5869) with SHA-1.
void hkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out);

// Tries many keys on the first bytes of one stream: does each key authenticate the first sealed
// length block? Work that depends only on the stream's salt is done once, not once per key.
// Not thread-safe; one per connection.
class TrialOpener {
public:
    // How keys are tried: Auto uses the CPU's vector instructions where it has them (AES-NI,
    // PCLMULQDQ, AVX-512, VAES); Portable uses OpenSSL's AEAD for every key (tests compare the two).
    enum class Path { Auto, Portable };

    // `firstBytes` must stay valid while the opener is used; it is never modified.
    explicit TrialOpener(std::span<const uint8_t> firstBytes, Path path = Path::Auto);
    ~TrialOpener();
    TrialOpener(const TrialOpener&) = delete;
    TrialOpener& operator=(const TrialOpener&) = delete;

    // Ok when `cipher` opens bytes [S, S + 18) of the first bytes (S its salt size) with the zero
    // nonce; ErrAuthFailed when it does not; another error when the bytes are too short.
    Result<void> opensLength(const AeadCipher& cipher);

    // The index of the first of `ciphers` (none null) that opens its length block, or
    // ciphers.size() when none does; too few bytes counts as not opening. Same answers as
    // opensLength, but up to 16 keys are derived at once and no error values are made, so a long
    // list costs a third or less per key.
    size_t firstOpening(std::span<const AeadCipher* const> ciphers);

private:
    struct State;
    std::span<const uint8_t> first_;
    State* state_;
};

}  // namespace tarvex::shadowsocks
