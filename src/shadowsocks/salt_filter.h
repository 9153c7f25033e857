// The process-wide memory of recently seen UDP salts: a ring of Bloom filters, one generation
// current, configured once from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/error.h"

namespace tarvex::shadowsocks {

// A plain Bloom filter over two 64-bit hashes of an item (double hashing). Not thread-safe.
class BloomFilter {
public:
    // Sized for `items` entries at false-positive rate `fpr`.
    BloomFilter(size_t items, double fpr);

    void add(uint64_t h1, uint64_t h2);
    bool test(uint64_t h1, uint64_t h2) const;
    void clear();

    size_t bits() const { return bits_; }
    int hashes() const { return hashes_; }

private:
    size_t index(uint64_t h1, uint64_t h2, int i) const;
    std::vector<uint64_t> words_;
    size_t bits_;
    int hashes_;
};

// SLOT generations of Bloom filters; a full current generation makes the next one current,
// cleared. An item is held when any generation holds it. Thread-safe.
class BloomRing {
public:
    BloomRing(size_t slots, size_t perSlot, double fpr);

    void Add(std::span<const uint8_t> item);
    bool Test(std::span<const uint8_t> item) const;

private:
    struct Hashes {
        uint64_t h1, h2;
    };
    Hashes hash(std::span<const uint8_t> item) const;

    mutable std::shared_mutex mu_;
    std::vector<BloomFilter> slots_;
    size_t perSlot_;
    size_t current_ = 0;
    size_t count_ = 0;
    uint8_t hashKey_[16];  // random per process, so that no client can aim at chosen bits
};

struct SaltFilterSettings {
    int64_t capacity = 1000000;
    double fpr = 0.000001;
    int64_t slots = 10;
};

// Reads SHADOWSOCKS_SF_CAPACITY, _FPR and _SLOT through `getenv`; unset or empty variables keep
// their defaults. The error is the text the process stops with.
Result<SaltFilterSettings> readSaltFilterSettings(const std::function<const char*(const char*)>& getenv);

// The process-wide filter, made from the environment on the first call; null when it is off.
// Bad settings end the process with status 1, so call it once at start-up.
BloomRing* SaltFilter();

// Whether the process-wide filter holds the salt (false when it is off).
inline bool saltFilterTest(std::span<const uint8_t> salt) {
    BloomRing* f = SaltFilter();
    return f != nullptr && f->Test(salt);
}
inline void saltFilterAdd(std::span<const uint8_t> salt) {
    if (BloomRing* f = SaltFilter()) f->Add(salt);
}

}  // namespace tarvex::shadowsocks
