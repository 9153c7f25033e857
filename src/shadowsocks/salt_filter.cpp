/*
 * Keeps a process-wide memory of recent salts as a ring of Bloom filters. Each item is hashed once
 * with keyed SipHash into two 64-bit values. Add writes them into the current filter under an
 * exclusive lock, and Test checks every filter under a shared lock. When the current filter has
 * taken its share, the next filter is cleared and becomes current, which forgets the oldest
 * generation.
 */
#include "shadowsocks/salt_filter.h"

#include <sodium/crypto_shorthash.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "shadowsocks/salt.h"

namespace tarvex::shadowsocks {

namespace {
// Keeps the bit count finite and the conversion defined for any setting.
constexpr double kMaxBits = 1ull << 40;
}  // namespace

// With the default per-slot sizing of 100,000 items at fpr 1e-6, m = ceil(100000 × 13.8155 /
// 0.48045) = 2,875,519 bits, and k = round(28.76 × 0.693) = 20 hashes.
BloomFilter::BloomFilter(size_t items, double fpr) {
    // A zero, negative or NaN rate becomes 1e-15, and a rate of 1 or more becomes 0.5.
    if (!(fpr > 0)) fpr = 1e-15;
    if (fpr >= 1) fpr = 0.5;
    const double n = static_cast<double>(std::max<size_t>(items, 1));
    const double ln2 = std::log(2.0);
    double m = std::ceil(-n * std::log(fpr) / (ln2 * ln2));
    m = std::clamp(m, 64.0, kMaxBits);
    bits_ = static_cast<size_t>(m);
    hashes_ = std::clamp(static_cast<int>(std::lround(m / n * ln2)), 1, 64);
    words_.assign((bits_ + 63) / 64, 0);
}

size_t BloomFilter::index(uint64_t h1, uint64_t h2, int i) const {
    const uint64_t h = h1 + static_cast<uint64_t>(i) * h2;
    // Maps the 64-bit h onto [0, bits_) by taking the high half of h × bits_, which needs no
    // modulo; the sum h1 + i·h2 wraps freely.
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * bits_) >> 64);
}

void BloomFilter::add(uint64_t h1, uint64_t h2) {
    for (int i = 0; i < hashes_; ++i) {
        const size_t b = index(h1, h2, i);
        words_[b / 64] |= uint64_t{1} << (b % 64);
    }
}

bool BloomFilter::test(uint64_t h1, uint64_t h2) const {
    for (int i = 0; i < hashes_; ++i) {
        const size_t b = index(h1, h2, i);
        if ((words_[b / 64] & (uint64_t{1} << (b % 64))) == 0) return false;
    }
    return true;
}

void BloomFilter::clear() { std::fill(words_.begin(), words_.end(), 0); }

BloomRing::BloomRing(size_t slots, size_t perSlot, double fpr) : perSlot_(perSlot) {
    slots_.reserve(std::max<size_t>(slots, 1));
    for (size_t i = 0; i < std::max<size_t>(slots, 1); ++i) slots_.emplace_back(perSlot, fpr);
    // Falls back to a fixed key pattern when the random source fails, so the ring can still be
    // built.
    if (!randomBytes(hashKey_)) std::memset(hashKey_, 0x5a, sizeof hashKey_);
}

BloomRing::Hashes BloomRing::hash(std::span<const uint8_t> item) const {
    uint8_t out[crypto_shorthash_siphashx24_BYTES];
    crypto_shorthash_siphashx24(out, item.data(), item.size(), hashKey_);
    Hashes h;
    std::memcpy(&h.h1, out, 8);
    std::memcpy(&h.h2, out + 8, 8);
    h.h2 |= 1;  // an odd step visits distinct bits
    return h;
}

void BloomRing::Add(std::span<const uint8_t> item) {
    const Hashes h = hash(item);
    std::unique_lock lock(mu_);
    // count_ reaches perSlot_ + 1 before rotating, so each generation takes perSlot_ + 1 items;
    // with 3 slots, the third rotation clears slot 0 again.
    if (count_ > perSlot_) {
        current_ = (current_ + 1) % slots_.size();
        slots_[current_].clear();
        count_ = 0;
    }
    slots_[current_].add(h.h1, h.h2);
    ++count_;
}

bool BloomRing::Test(std::span<const uint8_t> item) const {
    const Hashes h = hash(item);
    std::shared_lock lock(mu_);
    for (const BloomFilter& f : slots_) {
        if (f.test(h.h1, h.h2)) return true;
    }
    return false;
}

namespace {

Error invalid(std::string_view name, std::string_view value) {
    return errorf("Invalid envrionment `{}` setting in saltfilter: {}", name, value);
}

bool parseInt(std::string_view text, int64_t& out) {
    // Accepts one leading plus sign but refuses leading whitespace, which strtoll would otherwise
    // skip.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == ' ' || text.front() == '\t') return false;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // Out-of-range values set errno to ERANGE, and trailing characters leave end short, so both
    // cases fail.
    if (errno != 0 || end != s.c_str() + s.size()) return false;
    out = v;
    return true;
}

bool parseFloat(std::string_view text, double& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return false;
    out = v;
    return true;
}

}  // namespace

Result<SaltFilterSettings> readSaltFilterSettings(const std::function<const char*(const char*)>& getenv) {
    SaltFilterSettings s;
    auto value = [&](const char* name) -> std::string_view {
        const char* v = getenv(name);
        return v == nullptr ? std::string_view() : std::string_view(v);
    };
    if (auto v = value("SHADOWSOCKS_SF_CAPACITY"); !v.empty() && !parseInt(v, s.capacity)) {
        return fail(invalid("SHADOWSOCKS_SF_CAPACITY", v));
    }
    if (auto v = value("SHADOWSOCKS_SF_FPR"); !v.empty() && !parseFloat(v, s.fpr)) {
        return fail(invalid("SHADOWSOCKS_SF_FPR", v));
    }
    if (auto v = value("SHADOWSOCKS_SF_SLOT"); !v.empty() && !parseInt(v, s.slots)) {
        return fail(invalid("SHADOWSOCKS_SF_SLOT", v));
    }
    // Checked here because SaltFilter divides the capacity by the slot count.
    if (s.slots <= 0) {
        return fail(errorf("Invalid envrionment `SHADOWSOCKS_SF_SLOT` setting in saltfilter: {} (must be at least 1)",
                           s.slots));
    }
    return s;
}

BloomRing* SaltFilter() {
    static BloomRing* const filter = []() -> BloomRing* {
        Result<SaltFilterSettings> s = readSaltFilterSettings([](const char* n) { return std::getenv(n); });
        if (!s) log::Logger("shadowsocks").fatal("{}", s.error().what());
        if (s->capacity <= 0) return nullptr;
        const auto slots = static_cast<size_t>(s->slots);
        // Each filter is sized for capacity / slots items, using integer division, so 1,000,000
        // items over 10 slots gives 100,000 each.
        return new BloomRing(slots, static_cast<size_t>(s->capacity) / slots, s->fpr);  // lives for the process
    }();
    return filter;
}

}  // namespace tarvex::shadowsocks
