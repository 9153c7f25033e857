/*
 * Checks the AEAD cipher layer against references that share no code with it: cipher name lookup,
 * password-to-key derivation, HKDF-SHA1, the nonce counter, sealing and opening, and TrialOpener,
 * which finds which of many keys opens a stream's first length block. referenceSubkey and
 * referenceOpen drive OpenSSL's HKDF and EVP AEAD directly, and referenceOpensLength combines them
 * to judge a stream start on its own. sealedStart builds stream starts with the code under test.
 * The trial tests then require the fast and the portable path to give the same answer as that
 * reference.
 */
#include "shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarvex::shadowsocks {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte. The `i + 1 < size` bound drops a trailing odd digit, an empty
// string gives an empty vector, and std::stoi throws on a non-hex pair.
Bytes unhex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes two lowercase digits per byte, so hex(unhex(s)) == s for any lowercase even-length s,
// which the literal comparisons below rely on.
std::string hex(std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

// kKinds and kEvpNames line up by position. referenceOpen and cipherFor index with
// static_cast<size_t>(kind), so they rely on CipherKind's values being 0, 1 and 2 in this order.
constexpr CipherKind kKinds[] = {CipherKind::Aes128Gcm, CipherKind::Aes256Gcm, CipherKind::Chacha20Poly1305};
constexpr const char* kEvpNames[] = {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"};

// The double dereference requires both a successful Result and a non-empty optional. It holds for
// the three AEAD names here; "dummy" would yield an empty optional.
AeadCipher cipherFor(CipherKind kind, std::string_view password) {
    const char* names[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
    return **PickAeadCipher(names[static_cast<size_t>(kind)], password);
}

// A stream start made by the code under test: salt, then the sealed length block, then filler.
Bytes sealedStart(const AeadCipher& c, std::span<const uint8_t> salt, uint16_t length, size_t total) {
    // The buffer is never shorter than salt plus 18 bytes, so the 2-byte length and its 16-byte
    // tag always fit even when `total` is smaller. Bytes past the block stay 0xA5 filler.
    Bytes out(std::max(total, salt.size() + 18), 0xA5);
    std::copy(salt.begin(), salt.end(), out.begin());
    Aead aead = *c.AeadForSalt(salt);
    // The length goes in big-endian, high byte first.
    out[salt.size()] = static_cast<uint8_t>(length >> 8);
    out[salt.size() + 1] = static_cast<uint8_t>(length);
    // The first length block of a stream is sealed under the all-zero nonce. Sealing 2 plaintext
    // bytes in an 18-byte span leaves exactly the 16 tag bytes after them.
    aead.seal(Nonce{}, std::span(out).subspan(salt.size(), 18), 2);
    return out;
}

// ---- Reference: plain OpenSSL HKDF and AEAD, sharing no code with the code under test ----

Bytes referenceSubkey(const AeadCipher& c, std::span<const uint8_t> salt) {
    // HKDF with SHA-1, the master key as input key material, the stream salt as salt and
    // "ss-subkey" as info. The output is as long as the key, for example 16 bytes for AES-128-GCM.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The arrays are non-const because the OSSL_PARAM constructors take non-const pointers.
    // `sizeof info - 1` below leaves out the terminating NUL.
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(c.key().data()), c.KeySize()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(c.KeySize());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Opens `sealed` (ciphertext ‖ tag) with aad; returns the plaintext or nothing.
std::optional<Bytes> referenceOpen(CipherKind kind, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, kEvpNames[static_cast<size_t>(kind)], nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // `sealed` must hold at least the 16-byte tag. The last 16 bytes are the tag and the rest is
    // ciphertext.
    const size_t len = sealed.size() - 16;
    // The extra 16 bytes give EVP_DecryptFinal_ex room to write at plain + n. They are trimmed off
    // by the resize before returning.
    Bytes plain(len + 16);
    int n = 0, m = 0;
    size_t ivLen = nonce.size();
    // The IV length is set from the nonce actually passed, so the 12-byte nonces used here are
    // configured explicitly rather than assumed.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                 OSSL_PARAM_construct_end()};
    // The first init picks the cipher and IV length, and the second sets key and nonce. The tag
    // must be set before Final, which does the check. AAD goes in with a null output only when
    // there is some. The && chain stops at the first failing step, and both contexts are freed
    // either way.
    bool ok = EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, params) == 1 &&
              EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + len)) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(len)) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    plain.resize(len);
    return plain;
}

// Takes the salt from the first SaltSize bytes and opens the next 18 bytes under the zero nonce
// with no AAD. `first` must therefore hold at least salt size plus 18 bytes; for 32-byte salts
// that is 50.
bool referenceOpensLength(const AeadCipher& c, std::span<const uint8_t> first) {
    const size_t s = c.SaltSize();
    const Bytes subkey = referenceSubkey(c, first.first(s));
    const uint8_t zero[12] = {};
    return referenceOpen(c.kind(), subkey, zero, {}, first.subspan(s, 18)).has_value();
}

// ---- Names, keys, KDF, nonce ----

TEST(PickAeadCipher, AcceptsNamesAndAliasesInAnyCase) {
    struct Case {
        const char* name;
        CipherKind kind;
        size_t keySize, saltSize;
        const char* canonical;
    } cases[] = {
        {"AEAD_AES_128_GCM", CipherKind::Aes128Gcm, 16, 16, "AEAD_AES_128_GCM"},
        {"aes-128-gcm", CipherKind::Aes128Gcm, 16, 16, "AEAD_AES_128_GCM"},
        {"aead_aes_256_gcm", CipherKind::Aes256Gcm, 32, 32, "AEAD_AES_256_GCM"},
        {"AES-256-GCM", CipherKind::Aes256Gcm, 32, 32, "AEAD_AES_256_GCM"},
        {"Aead_ChaCha20_Poly1305", CipherKind::Chacha20Poly1305, 32, 32, "AEAD_CHACHA20_POLY1305"},
        {"Chacha20-IETF-Poly1305", CipherKind::Chacha20Poly1305, 32, 32, "AEAD_CHACHA20_POLY1305"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto picked = PickAeadCipher(c.name, "pw");
        // PickAeadCipher returns a Result wrapping an optional, and both layers must hold a value.
        ASSERT_TRUE(picked && picked->has_value());
        const AeadCipher& cipher = **picked;
        EXPECT_EQ(cipher.kind(), c.kind);
        EXPECT_EQ(cipher.name(), c.canonical);
        EXPECT_EQ(cipher.KeySize(), c.keySize);
        EXPECT_EQ(cipher.SaltSize(), c.saltSize);
    }
}

// "dummy" in any case succeeds with an empty optional. Unknown names fail with "cipher not
// supported", including a trailing space, the empty string and "chacha20-poly1305" without "ietf".
TEST(PickAeadCipher, DummyIsNoAeadAndOthersAreRefused) {
    for (const char* name : {"DUMMY", "dummy", "Dummy"}) {
        auto picked = PickAeadCipher(name, "pw");
        ASSERT_TRUE(picked) << name;
        EXPECT_FALSE(picked->has_value()) << name;
    }
    for (const char* name : {"AES-192-GCM", "aes-128-cfb", "chacha20-poly1305", "AEAD_AES_128_GCM ", ""}) {
        auto picked = PickAeadCipher(name, "pw");
        ASSERT_FALSE(picked) << name;
        EXPECT_EQ(picked.error().what(), "cipher not supported") << name;
    }
}

// Expected keys from `openssl enc -aes-{128,256}-cbc -md md5 -nosalt -P -pass pass:…`.
TEST(PasswordToKey, MatchesOpenSslBytesToKey) {
    struct Case {
        const char* password;
        const char* key32;  // the 16-byte key is its first half
    } cases[] = {
        {"password", "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317"},
        {"中文密码", "3d4acf94adca8562b4990599b15488de98e695d7c2ff192d6d7a8fce9d2fd419"},
        {"a", "0cc175b9c0f1b6a831c399e269772661cec520ea51ea0a47e87295fa3245a605"},
        {"correct horse battery staple", "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de6859cad92c665562831"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        Bytes key(32);
        // Derives a 32-byte key directly. The two cipher checks below show that the derived key is
        // sized by the chosen cipher.
        passwordToKey(c.password, key);
        EXPECT_EQ(hex(key), c.key32);
        // AES-128-GCM gets a 16-byte key whose hex is the first 32 digits of key32. The shorter
        // key is therefore the prefix of the longer one.
        EXPECT_EQ(hex(cipherFor(CipherKind::Aes128Gcm, c.password).key()), std::string(c.key32, 32));
        EXPECT_EQ(hex(cipherFor(CipherKind::Chacha20Poly1305, c.password).key()), c.key32);
    }
}

// RFC 5869 appendix A, the SHA-1 cases.
TEST(HkdfSha1, Rfc5869Cases) {
    struct Case {
        const char *ikm, *salt, *info, *okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c"
         "486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
    };
    for (const Case& c : cases) {
        const Bytes want = unhex(c.okm);
        // The output buffer is sized from each expected OKM, so every case checks the output
        // length its own vector has. The third case checks an empty salt and empty info.
        Bytes out(want.size());
        hkdfSha1(unhex(c.ikm), unhex(c.salt), unhex(c.info), out);
        EXPECT_EQ(hex(out), c.okm);
    }
}

// Byte 0 is least significant. For example, ff 00 … becomes 00 01 … as the carry moves up one
// byte, and twelve ff bytes wrap to all zeros.
TEST(Nonce, IncrementsLittleEndianWithCarry) {
    struct Case {
        const char *from, *to;
    } cases[] = {
        {"000000000000000000000000", "010000000000000000000000"},
        {"fe0000000000000000000000", "ff0000000000000000000000"},
        {"ff0000000000000000000000", "000100000000000000000000"},
        {"ffff00000000000000000000", "000001000000000000000000"},
        {"ffffffffffffffffffffff7f", "000000000000000000000080"},
        {"ffffffffffffffffffffffff", "000000000000000000000000"},
    };
    for (const Case& c : cases) {
        Nonce n;
        const Bytes from = unhex(c.from);
        std::copy(from.begin(), from.end(), n.begin());
        incrementNonce(n);
        EXPECT_EQ(hex(n), c.to) << c.from;
    }
}

// ---- AEAD ----

// Salt 00 01 02 …, length block 0x0005 at nonce 0, then "hello" at nonce 1, password "password";
// computed independently with Python's hashlib/hmac and the `cryptography` package.
TEST(Aead, KnownStreamStarts) {
    struct Case {
        CipherKind kind;
        const char* stream;
    } cases[] = {
        {CipherKind::Aes128Gcm,
         "000102030405060708090a0b0c0d0e0f5c2b27a26ad0cdf9cd7aa4f3c851b134b4b9947477b58a2f87d1affe84b78de9"
         "24b5f222d5ec8c"},
        {CipherKind::Aes256Gcm,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7ea089e1d8874f484867a34f5b648078"
         "a7379d45b3194573671c53431294750d0362127bcf8679"},
        {CipherKind::Chacha20Poly1305,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fad4d5c2599d42f6d9b26804b82a3b96d"
         "c584e8adc7498c0ff41f578989fe0c5ded753038d91134"},
    };
    for (const Case& c : cases) {
        const AeadCipher cipher = cipherFor(c.kind, "password");
        SCOPED_TRACE(cipher.name());
        const Bytes want = unhex(c.stream);
        const size_t s = cipher.SaltSize();
        // The stream starts with the known salt. resize then zero-fills the length field and the
        // payload area.
        Bytes stream(want.begin(), want.begin() + static_cast<ptrdiff_t>(s));
        stream.resize(want.size());
        // The big-endian length 0x0005 needs only its low byte set, at s + 1.
        stream[s + 1] = 5;
        std::memcpy(&stream[s + 18], "hello", 5);

        Aead writer = *cipher.AeadForSalt(std::span(want).first(s));
        Nonce nonce{};
        // The length block uses nonce 0 and fills 18 bytes. The payload "hello" uses nonce 1, and
        // its span from s + 18 holds exactly 5 bytes plus the 16-byte tag.
        writer.seal(nonce, std::span(stream).subspan(s, 18), 2);
        incrementNonce(nonce);
        writer.seal(nonce, std::span(stream).subspan(s + 18), 5);
        EXPECT_EQ(hex(stream), c.stream);

        // A fresh instance from the same salt must open both blocks in place with the same nonce
        // sequence. The payload then reads "hello" again.
        Aead reader = *cipher.AeadForSalt(std::span(want).first(s));
        nonce = {};
        ASSERT_TRUE(reader.open(nonce, std::span(stream).subspan(s, 18)));
        incrementNonce(nonce);
        ASSERT_TRUE(reader.open(nonce, std::span(stream).subspan(s + 18)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&stream[s + 18]), 5), "hello");

        // The trial opener, given the whole known stream, must also accept its first length block.
        TrialOpener opener(want);
        EXPECT_TRUE(opener.opensLength(cipher));
    }
}

TEST(Aead, RoundTripsAndRefusesAnyChange) {
    std::mt19937 rng(7);
    for (CipherKind kind : kKinds) {
        const AeadCipher cipher = cipherFor(kind, "secret");
        SCOPED_TRACE(cipher.name());
        Bytes salt(cipher.SaltSize(), 0x11);
        Aead aead = *cipher.AeadForSalt(salt);
        Nonce nonce{};
        // A non-zero starting nonce, so a cipher that ignored the nonce would disagree with the
        // reference.
        nonce[0] = 200;
        const Bytes subkey = referenceSubkey(cipher, salt);
        // Lengths on both sides of the 128-byte steps at which long blocks are cut for the cipher.
        for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{100}, size_t{128}, size_t{129}, size_t{1000},
                           size_t{16256}, kMaxPayloadSize}) {
            SCOPED_TRACE(len);
            Bytes plain(len);
            for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
            Bytes buf = plain;
            // The buffer holds the plaintext followed by tag room. seal encrypts the first len
            // bytes and writes the tag after them.
            buf.resize(len + kTagSize);
            aead.seal(nonce, buf, len);
            // With len 0 only a tag is produced, so there is nothing to compare against the
            // plaintext.
            EXPECT_TRUE(len == 0 || buf != plain);
            // One plain OpenSSL call over the whole block agrees.
            EXPECT_EQ(referenceOpen(kind, subkey, nonce, {}, buf), plain);

            // A flipped bit anywhere, or another nonce, fails; the instance stays usable afterwards.
            for (size_t pos : {size_t{0}, len / 2, len + kTagSize - 1}) {
                Bytes bad = buf;
                bad[pos] ^= 0x01;
                auto opened = aead.open(nonce, bad);
                ASSERT_FALSE(opened);
                EXPECT_TRUE(opened.error().is(ErrAuthFailed));
            }
            Nonce other = nonce;
            incrementNonce(other);
            Bytes copy = buf;
            EXPECT_FALSE(aead.open(other, copy));

            // The original still opens in place after the failed attempts, which shows that
            // failures leave the instance reusable.
            ASSERT_TRUE(aead.open(nonce, buf));
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len)), plain);
        }
        // Input shorter than one tag must give ErrAuthFailed rather than reading past the buffer.
        Bytes tooShort(kTagSize - 1);
        auto opened = aead.open(nonce, tooShort);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().is(ErrAuthFailed));

        // A moved instance keeps its key.
        Bytes buf(2 + kTagSize);
        // Sealed before the move and opened by the moved-to instance.
        aead.seal(nonce, buf, 2);
        Aead moved = std::move(aead);
        EXPECT_TRUE(moved.open(nonce, buf));
    }
}

// RFC 8439 section 2.8.2: both libraries we rely on (OpenSSL for streams, libsodium for trials)
// implement exactly this AEAD.
TEST(Chacha20Poly1305, Rfc8439AeadExample) {
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // A 12-byte nonce. The last 16 bytes of `sealed` are the tag.
    const Bytes nonce = unhex("070000004041424344454647");
    const Bytes sealed = unhex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");

    auto opened = referenceOpen(CipherKind::Chacha20Poly1305, key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

    // sodium_init returns 0 on first initialisation, 1 if already initialised and -1 on failure,
    // so only a negative value is an error.
    ASSERT_GE(sodium_init(), 0);
    Bytes out(plain.size());
    unsigned long long outLen = 0;
    // libsodium takes ciphertext and tag as one buffer. The unused secret-nonce argument is null.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &outLen, nullptr, sealed.data(), sealed.size(),
                                                        aad.data(), aad.size(), nonce.data(), key.data()),
              0);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
}

// ---- Trial opening ----

constexpr TrialOpener::Path kPaths[] = {TrialOpener::Path::Auto, TrialOpener::Path::Portable};

// The fast paths (AES-NI/PCLMULQDQ GCM, own ChaCha20-Poly1305, block-level and 16-lane AVX-512
// HKDF) and the portable one must answer exactly as plain OpenSSL does, for real and for damaged
// length blocks, alone (opensLength) and at any place among other keys (firstOpening).
TEST(TrialOpener, AgreesWithPlainOpenSsl) {
    // A fixed seed keeps the random cases the same from run to run.
    std::mt19937 rng(20240611);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    std::vector<AeadCipher> decoys;
    // 24 decoys, 8 of each kind, cycling through kKinds.
    for (int i = 0; i < 24; ++i) decoys.push_back(cipherFor(kKinds[i % 3], fmt::format("decoy-{}", i)));

    for (TrialOpener::Path path : kPaths) {
        for (CipherKind kind : kKinds) {
            int opened = 0;
            for (int round = 0; round < 150; ++round) {
                // The password is the hex of 1 to 20 random bytes. `other` has the same kind but a
                // different password.
                const AeadCipher cipher = cipherFor(kind, hex(randomBytes(1 + rng() % 20)));
                const AeadCipher other = cipherFor(kind, hex(randomBytes(8)));
                SCOPED_TRACE(fmt::format("{} path {} round {}", cipher.name(), static_cast<int>(path), round));
                const size_t s = cipher.SaltSize();
                // A random salt, a random 16-bit length and a total of 50 to 69 bytes.
                const Bytes genuine = sealedStart(cipher, randomBytes(s), static_cast<uint16_t>(rng()), 50 + rng() % 20);
                Bytes flipped = genuine;
                // Flips one bit somewhere in the 18-byte length block, which must make
                // authentication fail.
                flipped[s + rng() % 18] ^= static_cast<uint8_t>(1u << (rng() % 8));
                Bytes saltChanged = genuine;
                // A changed salt byte gives another subkey, so the untouched block no longer
                // opens.
                saltChanged[rng() % s] ^= 0x80;
                // 50 bytes is exactly enough for a 32-byte salt plus an 18-byte block, so the
                // noise case never stops early for lack of bytes.
                const Bytes noise = randomBytes(50);

                struct Try {
                    const AeadCipher& cipher;
                    const Bytes& first;
                    bool opens;
                } tries[] = {
                    {cipher, genuine, true},      {other, genuine, false}, {cipher, flipped, false},
                    {cipher, saltChanged, false}, {cipher, noise, false},
                };
                for (const Try& t : tries) {
                    // The reference is checked first, so a wrong expectation fails here and is not
                    // blamed on the opener.
                    ASSERT_EQ(referenceOpensLength(t.cipher, t.first), t.opens);
                    TrialOpener opener(t.first, path);
                    auto result = opener.opensLength(t.cipher);
                    ASSERT_EQ(result.has_value(), t.opens);
                    if (!t.opens) {
                        ASSERT_TRUE(result.error().is(ErrAuthFailed));
                    }
                    std::vector<const AeadCipher*> list;
                    // 0 to 39 decoys, drawn with repetition.
                    for (size_t i = 0, n = rng() % 40; i < n; ++i) list.push_back(&decoys[rng() % decoys.size()]);
                    // The tried cipher goes at a random index from 0 to the list's size.
                    // firstOpening must return that index, or list.size() when nothing opens.
                    const size_t at = rng() % (list.size() + 1);
                    list.insert(list.begin() + static_cast<ptrdiff_t>(at), &t.cipher);
                    ASSERT_EQ(opener.firstOpening(list), t.opens ? at : list.size());
                    opened += t.opens;
                }
            }
            // Exactly one try per round opens, so 150 rounds give 150.
            EXPECT_EQ(opened, 150);
        }
    }
}

// A mixed list: the key is found wherever it stands (across the groups of keys derived together),
// salts of both sizes come from the same first bytes, and the earlier of two equal keys wins.
TEST(TrialOpener, FindsTheKeyAnywhereInAMixedList) {
    std::vector<AeadCipher> ciphers;
    // 11 ciphers of mixed kinds, enough to span more than one group of keys derived together.
    for (int i = 0; i < 11; ++i) ciphers.push_back(cipherFor(kKinds[i % 3], fmt::format("user-{}", i)));
    std::vector<const AeadCipher*> list;
    for (const AeadCipher& c : ciphers) list.push_back(&c);
    Bytes salt(32);
    // One 32-byte salt. 16-byte-salt ciphers use its first 16 bytes, so both sizes read their salt
    // from the same first bytes.
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7);

    for (TrialOpener::Path path : kPaths) {
        for (size_t target = 0; target < ciphers.size(); ++target) {
            SCOPED_TRACE(fmt::format("path {} target {}", static_cast<int>(path), target));
            const AeadCipher& c = ciphers[target];
            const Bytes first = sealedStart(c, std::span(salt).first(c.SaltSize()), 1000, 50);
            TrialOpener opener(first, path);
            // Exactly the target opens, and every other cipher must fail.
            for (size_t i = 0; i < ciphers.size(); ++i) EXPECT_EQ(opener.opensLength(ciphers[i]).has_value(), i == target);
            EXPECT_EQ(opener.firstOpening(list), target);
            // The sublist after the target holds no key that opens, so the answer is that
            // sublist's size, ciphers.size() - target - 1.
            EXPECT_EQ(opener.firstOpening(std::span(list).subspan(target + 1)), ciphers.size() - target - 1);

            std::vector<const AeadCipher*> twice = list;
            // The target is copied into index 1. For target 0 the original at index 0 still comes
            // first. For any other target, index 1 precedes the original at target + 1, so the
            // earlier copy wins.
            twice.insert(twice.begin() + 1, &ciphers[target]);
            EXPECT_EQ(opener.firstOpening(twice), target == 0 ? 0 : 1);
        }
    }
}

TEST(TrialOpener, TooFewBytesIsNoAuthFailure) {
    const AeadCipher aes128 = cipherFor(CipherKind::Aes128Gcm, "short");
    const AeadCipher chacha = cipherFor(CipherKind::Chacha20Poly1305, "short");
    // 34 bytes are a 16-byte salt plus one 18-byte block. That is enough for AES-128-GCM, but a
    // 32-byte salt needs 50.
    const Bytes first = sealedStart(aes128, Bytes(16, 3), 7, 34);  // enough for 16-byte salts only

    TrialOpener opener(first);
    auto result = opener.opensLength(chacha);
    ASSERT_FALSE(result);
    // Too few bytes is reported as an error other than ErrAuthFailed. The same opener still opens
    // for the cipher whose salt fits.
    EXPECT_FALSE(result.error().is(ErrAuthFailed));
    EXPECT_TRUE(opener.opensLength(aes128));

    const AeadCipher* list[] = {&chacha, &chacha, &aes128};
    // Both ChaCha entries fail for lack of bytes and are passed over, so index 2 is returned.
    // Without the AES entry the answer is the list size, 2.
    EXPECT_EQ(opener.firstOpening(list), 2u);
    EXPECT_EQ(opener.firstOpening(std::span(list).first(2)), 2u);

    // One byte short of salt plus block, so even AES-128-GCM cannot be tried.
    TrialOpener tooShort{std::span(first).first(33)};
    result = tooShort.opensLength(aes128);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is(ErrAuthFailed));
}

}  // namespace
}  // namespace tarvex::shadowsocks
