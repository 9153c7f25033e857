/*
 * Makes server salts, either as plain random bytes or as random bytes whose last four bytes are a
 * truncated HMAC-SHA1 tag over the rest. The tag key is 20 bytes derived once from the secret with
 * HKDF-SHA1 and the fixed label, so IsServerSalt can recompute the tag from the prefix and
 * recognise its own salts. The plain generator is one shared instance; each marking generator
 * holds its own key.
 */
#include "shadowsocks/salt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "shadowsocks/cipher.h"

namespace tarvex::shadowsocks {
namespace {

constexpr size_t kMarkSize = 4;
// Any fixed 19-byte text: only this node makes and checks the marks.
constexpr std::string_view kServerSaltLabel = "tarvex-server-salt1";
static_assert(kServerSaltLabel.size() == 19);

struct RandomGenerator final : ServerSaltGenerator {
    Result<void> GetSalt(std::span<uint8_t> salt) const override { return randomBytes(salt); }
    bool IsServerSalt(std::span<const uint8_t>) const override { return false; }
};

class MarkingGenerator final : public ServerSaltGenerator {
public:
    explicit MarkingGenerator(std::string_view secret) {
        hkdfSha1({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}, {},
                 {reinterpret_cast<const uint8_t*>(kServerSaltLabel.data()), kServerSaltLabel.size()}, key_);
    }

    Result<void> GetSalt(std::span<uint8_t> salt) const override {
        if (salt.size() < kMarkSize) return fail(errorf("Salt is too short: {} < {}", salt.size(), kMarkSize));
        // A 16-byte salt keeps 12 random bytes and ends in the first 4 bytes of their tag.
        auto prefix = salt.first(salt.size() - kMarkSize);
        if (auto r = randomBytes(prefix); !r) return r;
        std::array<uint8_t, 20> tag = tagOf(prefix);
        std::memcpy(salt.data() + prefix.size(), tag.data(), kMarkSize);
        return {};
    }

    bool IsServerSalt(std::span<const uint8_t> salt) const override {
        if (salt.size() < kMarkSize) return false;
        auto prefix = salt.first(salt.size() - kMarkSize);
        std::array<uint8_t, 20> tag = tagOf(prefix);
        // Only the 4 mark bytes are compared, in constant time, so a random salt matches by chance
        // with odds of about 1 in 2^32.
        return CRYPTO_memcmp(tag.data(), salt.data() + prefix.size(), kMarkSize) == 0;
    }

private:
    std::array<uint8_t, 20> tagOf(std::span<const uint8_t> prefix) const {
        std::array<uint8_t, 20> out{};
        unsigned int len = 0;
        HMAC(EVP_sha1(), key_.data(), static_cast<int>(key_.size()), prefix.data(), prefix.size(), out.data(), &len);
        return out;
    }

    std::array<uint8_t, 20> key_{};
};

}  // namespace

Result<void> randomBytes(std::span<uint8_t> buf) {
    // An empty buffer succeeds without calling RAND_bytes, whose length argument is an int.
    if (buf.empty()) return {};
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        return fail(errorf("random source failed: error {:#x}", ERR_get_error()));
    }
    return {};
}

const std::shared_ptr<const ServerSaltGenerator>& RandomSaltGenerator() {
    // Built once on first use, and every caller gets this same instance.
    static const std::shared_ptr<const ServerSaltGenerator> shared = std::make_shared<RandomGenerator>();
    return shared;
}

std::shared_ptr<const ServerSaltGenerator> NewServerSaltGenerator(std::string_view secret) {
    return std::make_shared<MarkingGenerator>(secret);
}

}  // namespace tarvex::shadowsocks
