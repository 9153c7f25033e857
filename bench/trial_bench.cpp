// Trial decryption per key: the opener against a plain OpenSSL baseline (generic HKDF object and a
// fresh AEAD context for every candidate). Each iteration searches a list whose last key matches.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shadowsocks/cipher.h"
#include "shadowsocks/cipher_list.h"

namespace {

using namespace tarvex::shadowsocks;

struct KeyList {
    std::vector<AeadCipher> ciphers;
    CipherList::Snapshot snapshot;  // the same keys as a port's list, front first
    std::vector<uint8_t> first;  // salt ‖ sealed length block, made with the last key
};

const KeyList& keyList(const std::string& cipherName, size_t keys) {
    static std::map<std::pair<std::string, size_t>, std::unique_ptr<KeyList>> cache;
    std::unique_ptr<KeyList>& slot = cache[{cipherName, keys}];
    if (!slot) {
        slot = std::make_unique<KeyList>();
        for (size_t i = 0; i < keys; ++i) {
            slot->ciphers.push_back(**PickAeadCipher(cipherName, fmt::format("password-{}", i)));
        }
        CipherList list;
        for (size_t i = 0; i < keys; ++i) {
            (void)list.AddCipherEntry(MakeCipherEntry(std::to_string(i), slot->ciphers[i], fmt::format("password-{}", i)));
        }
        slot->snapshot = list.SnapshotForClientIP(std::nullopt);
        const AeadCipher& last = slot->ciphers.back();
        const size_t s = last.SaltSize();
        slot->first.resize(s + 2 + kTagSize);
        RAND_bytes(slot->first.data(), static_cast<int>(s));
        slot->first[s + 1] = 100;
        Aead aead = *last.AeadForSalt(std::span(slot->first).first(s));
        aead.seal(Nonce{}, std::span(slot->first).subspan(s), 2);
    }
    return *slot;
}

double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `search` (which must return the index of the matching key) and reports CPU nanoseconds per
// key (CPU time, like the CPU column, so that other load on the machine does not count).
template <typename Search>
void measure(benchmark::State& state, const KeyList& list, Search search) {
    const size_t keys = list.ciphers.size();
    const double start = threadCpuNs();
    for (auto _ : state) {
        const size_t found = search(list);
        benchmark::DoNotOptimize(found);
        if (found != keys - 1) {
            state.SkipWithError("the matching key was not found");
            break;
        }
    }
    state.counters["ns_per_key"] =
        (threadCpuNs() - start) / (static_cast<double>(state.iterations()) * static_cast<double>(keys));
}

// The node's search: findEntry over a snapshot of the port's list.
size_t searchFindEntry(const KeyList& list) {
    std::optional<FoundEntry> found = findEntry(list.first, list.snapshot.candidates);
    if (!found) return list.ciphers.size();
    return found->element == list.snapshot.candidates.back() ? list.ciphers.size() - 1 : 0;
}

size_t searchOneByOne(const KeyList& list) {
    TrialOpener opener(list.first);
    for (size_t i = 0; i < list.ciphers.size(); ++i) {
        if (opener.opensLength(list.ciphers[i])) return i;
    }
    return list.ciphers.size();
}

const char* evpName(CipherKind kind) {
    switch (kind) {
        case CipherKind::Aes128Gcm: return "AES-128-GCM";
        case CipherKind::Aes256Gcm: return "AES-256-GCM";
        case CipherKind::Chacha20Poly1305: return "ChaCha20-Poly1305";
    }
    return "";
}

// The plain way: a generic HKDF object and a fresh AEAD context for every candidate.
bool baselineOpens(const AeadCipher& cipher, std::span<const uint8_t> first, const EVP_CIPHER* evp) {
    const size_t s = cipher.SaltSize();
    uint8_t subkey[kMaxKeySize];
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(cipher.key().data()), cipher.KeySize()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(first.data()), s),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    bool ok = EVP_KDF_derive(kctx, subkey, cipher.KeySize(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);

    static const uint8_t zeroNonce[kNonceSize] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t plain[2];
    int n = 0, m = 0;
    ok = ok && EVP_DecryptInit_ex2(ctx, evp, subkey, zeroNonce, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(first.data() + s + 2)) == 1 &&
         EVP_DecryptUpdate(ctx, plain, &n, first.data() + s, 2) == 1 && EVP_DecryptFinal_ex(ctx, plain + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

size_t searchBaseline(const KeyList& list) {
    static std::map<CipherKind, EVP_CIPHER*> fetched;
    for (size_t i = 0; i < list.ciphers.size(); ++i) {
        const AeadCipher& c = list.ciphers[i];
        EVP_CIPHER*& evp = fetched[c.kind()];
        if (evp == nullptr) evp = EVP_CIPHER_fetch(nullptr, evpName(c.kind()), nullptr);
        if (baselineOpens(c, list.first, evp)) return i;
    }
    return list.ciphers.size();
}

// BM_TrialDecrypt: findEntry over the list; BM_TrialDecryptOneByOne: opensLength per key, as a
// caller that loops over the keys does; BM_TrialDecryptBaseline: the plain way.
const bool registered = [] {
    const struct {
        const char* bench;
        size_t (*search)(const KeyList&);
    } variants[] = {
        {"BM_TrialDecrypt", searchFindEntry},
        {"BM_TrialDecryptOneByOne", searchOneByOne},
        {"BM_TrialDecryptBaseline", searchBaseline},
    };
    for (const auto& v : variants) {
        for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
            for (size_t keys : {1, 100, 1000, 10000}) {
                const std::string name = fmt::format("{}/{}/{}", v.bench, cipher, keys);
                benchmark::RegisterBenchmark(name.c_str(), [cipher, keys, search = v.search](benchmark::State& state) {
                    measure(state, keyList(cipher, keys), search);
                });
            }
        }
    }
    return true;
}();

}  // namespace
